// The apply engine: dispatch, unreadable payloads, money rounding, refusals,
// records applied once, and the quarantine with its replay.
#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

TEST_F(ApplyTest, UnknownOperationsAndUnreadablePayloadsAreQuarantinedAndTheBatchGoesOn) {
    apply({op("SYN-a", "COM-1", "sale", "V1", "update", json{{"id", "V1"}}),
           op("SYN-b", "COM-1", "sale", "V2", "insert", std::optional<std::string>("{")),
           op("SYN-c", "COM-1", "mystery", "X1", "delete", std::nullopt),
           op("SYN-d", "COM-1", "sale", "V4", "insert", sale_payload("V4", 1))});
    // Quarantined with their reason, then replayed once after the batch
    // (where the replay's own failure replaces the reason).
    EXPECT_TRUE(logged("opération CONSERVÉE en quarantaine (type=sale, op=update, id=SYN-a) : type d'opération "
                       "inconnu de cette version"));
    EXPECT_TRUE(logged("op au PAYLOAD ILLISIBLE mise en quarantaine (type=sale, id=SYN-b)"));
    EXPECT_TRUE(logged("(type=sale, op=insert, id=SYN-b) : payload JSON illisible"));
    EXPECT_EQ(count("SELECT attempts FROM sync_unknown_ops WHERE id='SYN-a'"), 1);
    EXPECT_EQ(text("SELECT payload FROM sync_unknown_ops WHERE id='SYN-b'"), "{");
    EXPECT_FALSE(quarantined("SYN-c"));  // an unknown type's delete is ignored
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE id='V4'"), 1);
    EXPECT_EQ(count("PRAGMA foreign_keys"), 1);  // switched back on after the batch
}

TEST_F(ApplyTest, TopLevelMoneyIsRoundedToTheCurrencyQuantumNestedMoneyIsNot) {
    json p = {{"id", "CS-1"}, {"ref", "C1"}, {"seller_id", "ACC-1"}, {"initial_fund", 12.5},
              {"opened_at", "2026-03-05T08:00:00+00:00"}, {"nested", {{"amount", 1.5}}}};
    apply(op("SYN-r", "COM-1", "cash_session", "CS-1", "insert", p));
    EXPECT_EQ(number("SELECT initial_fund FROM cash_sessions WHERE id='CS-1'"), 13);
    EXPECT_TRUE(logged("montant hors devise ramené au quantum : initial_fund=12.5 → 13" + std::string(18, ' ') +
                       "(op SYN-r type=cash_session)"));
}

TEST_F(ApplyTest, RefusedRecordIsSetAsideWithOneConflictEvenWhenPulledAgain) {
    json bad = sale_payload("V9", 1);
    bad["total"] = 400;  // total does not match its lines
    auto record = op("SYN-x", "COM-1", "sale", "V9", "insert", bad);
    apply(record);
    apply(record);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
    EXPECT_EQ(text("SELECT id || '|' || payload FROM sync_refused_ops"), "SYN-x|" + bad.dump());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE kind='effet_argent_non_justifie'"), 1);
    EXPECT_EQ(text("SELECT id FROM sync_conflicts"), "CFL-effet_argent_non_justifie-SYN-x");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
}

TEST_F(ApplyTest, ARecordAppliedOnceIsNeverAppliedAgain) {
    auto record = op("SYN-s", "COM-1", "sale", "V1", "insert", sale_payload("V1", 2));
    apply(record);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 8);
    // Local changes after the first apply: the stock is counted again and the
    // movement row is purged; the record arriving again must not move stock.
    f.exec("UPDATE products SET stock = 20 WHERE id='PRD-1'; DELETE FROM stock_movements;");
    apply(record);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 20);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_applied_ops WHERE id='SYN-s'"), 1);
}

TEST_F(ApplyTest, HeldRecordIsAppliedByTheReplayOnceItsReferenceArrives) {
    auto sale = op("SYN-1", "COM-1", "sale", "V1", "insert", sale_payload("V1", 1, "PRD-NEW"));
    apply(sale);
    ASSERT_TRUE(quarantined("SYN-1"));
    EXPECT_NE(last_error("SYN-1").find("vente V1 en attente : produit PRD-NEW pas encore répliqué"), std::string::npos);
    EXPECT_EQ(count("SELECT attempts FROM sync_unknown_ops WHERE id='SYN-1'"), 1);  // replayed once after its batch
    f.exec("INSERT INTO products (id, commerce_id, code, name, stock) VALUES ('PRD-NEW','COM-1','PN','Sucre',5)");
    apply(std::vector<sync::PendingOp>{op("SYN-2", "COM-1", "client", "CL-1", "insert",
                                          json{{"id", "CL-1"}, {"name", "Awa"}})});
    EXPECT_FALSE(quarantined("SYN-1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE id='V1'"), 1);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-NEW'"), 4);
}

TEST_F(ApplyTest, BlockedAfterTheAttemptLimitThenResetAtStartUp) {
    auto sale = op("SYN-1", "COM-1", "sale", "V1", "insert", sale_payload("V1", 1, "PRD-NEW"));
    apply(sale);
    f.exec("UPDATE sync_unknown_ops SET attempts = 22");
    apply(std::vector<sync::PendingOp>{});  // an empty batch replays nothing
    EXPECT_EQ(count("SELECT attempts FROM sync_unknown_ops"), 22);
    auto other = op("SYN-2", "COM-1", "client", "CL-1", "insert", json{{"id", "CL-1"}, {"name", "Awa"}});
    apply(other);
    EXPECT_EQ(count("SELECT attempts FROM sync_unknown_ops"), 23);
    apply(op("SYN-3", "COM-1", "client", "CL-2", "insert", json{{"id", "CL-2"}, {"name", "Binta"}}));
    EXPECT_EQ(count("SELECT attempts FROM sync_unknown_ops"), 24);
    EXPECT_EQ(text("SELECT id FROM sync_conflicts"), "CFL-op_bloquee-SYN-1");
    apply(op("SYN-4", "COM-1", "client", "CL-3", "insert", json{{"id", "CL-3"}, {"name", "Codou"}}));
    EXPECT_EQ(count("SELECT attempts FROM sync_unknown_ops"), 24);  // batches no longer select it

    EXPECT_EQ(sync::apply::replay_quarantine_at_startup(f.conn()), 0);
    EXPECT_EQ(count("SELECT attempts FROM sync_unknown_ops"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts"), 1);
}

// A chain of held records is taken in the batch that frees its first link,
// whatever attempts its rows had counted: a sale's cash movement, held first
// and one attempt short of the limit, waits for the sale, which waits for its
// product. The batch after the product arrives takes both in its passes,
// and a row that stays held (a sale of a product that never came) counts one
// attempt for the batch, however many passes it ran.
TEST_F(ApplyTest, AHeldChainIsTakenInTheBatchThatFreesItWhateverItsAttempts) {
    f.exec(
        "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at) VALUES "
        "('CS-1', 'COM-1', 'C-1', 'ACC-1', 'open', 0, '2026-03-05T08:00:00+00:00')");
    apply(op("SYN-W", "COM-1", "sale", "V9", "insert", sale_payload("V9", 1, "PRD-NONE")));
    apply(op("SYN-M", "COM-1", "cash_movement", "MV-1", "insert",
             json{{"id", "MV-1"},
                  {"cash_session_id", "CS-1"},
                  {"type", "vente"},
                  {"amount", 500},
                  {"created_at", "2026-03-05T09:00:00+00:00"},
                  {"root_type", "sale"},
                  {"root_id", "V1"}}));
    apply(op("SYN-V", "COM-1", "sale", "V1", "insert", sale_payload("V1", 1, "PRD-NEW")));
    ASSERT_TRUE(quarantined("SYN-M") && quarantined("SYN-V"));
    f.exec("UPDATE sync_unknown_ops SET attempts = 23 WHERE id='SYN-M'");
    f.exec("UPDATE sync_unknown_ops SET attempts = 5 WHERE id='SYN-W'");
    f.exec(
        "INSERT INTO products (id, commerce_id, code, name, stock) VALUES "
        "('PRD-NEW','COM-1','PN','Sucre',5)");
    apply(op("SYN-C", "COM-1", "client", "CL-1", "insert", json{{"id", "CL-1"}, {"name", "Awa"}}));
    EXPECT_EQ(text("SELECT group_concat(id || ' ' || attempts) FROM sync_unknown_ops"), "SYN-W 6");
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements WHERE id='MV-1'"), 1);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-NEW'"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts"), 0);
}

TEST_F(ApplyTest, StartUpReplayAppliesChainsInLaterPassesAndEnds) {
    // A return held for its sale, the sale held for its product: the start-up
    // replay applies them in successive passes once the product exists.
    apply(op("SYN-R", "COM-1", "sale_return", "R1", "insert",
             json{{"id", "R1"}, {"sale_id", "V1"}, {"refund_amount", 500},
                  {"items", {{{"id", "RI1"}, {"sale_item_id", "V1-L1"}, {"qty", 1}, {"refund", 500}}}}}));
    apply(op("SYN-V", "COM-1", "sale", "V1", "insert", sale_payload("V1", 2, "PRD-NEW")));
    ASSERT_EQ(count("SELECT COUNT(*) FROM sync_unknown_ops"), 2);
    f.exec("INSERT INTO products (id, commerce_id, code, name, stock) VALUES ('PRD-NEW','COM-1','PN','Sucre',5)");
    EXPECT_EQ(sync::apply::replay_quarantine_at_startup(f.conn()), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
    EXPECT_EQ(text("SELECT state FROM sales WHERE id='V1'"), "Retour partiel");
    EXPECT_TRUE(logged("2 opération(s) en quarantaine enfin appliquée(s)."));
}

TEST_F(ApplyTest, ReplayLoopEndsWhenAnAppliedRowCannotBeDeleted) {
    apply(op("SYN-1", "COM-1", "sale", "V1", "insert", sale_payload("V1", 1, "PRD-NEW")));
    f.exec("INSERT INTO products (id, commerce_id, code, name, stock) VALUES ('PRD-NEW','COM-1','PN','Sucre',5);"
           "CREATE TEMP TRIGGER keep_quarantine BEFORE DELETE ON sync_unknown_ops BEGIN SELECT RAISE(IGNORE); END;");
    // The row applies but stays: it must not count as applied, or the loop
    // would never end.
    EXPECT_EQ(sync::apply::replay_quarantine_at_startup(f.conn()), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE id='V1'"), 1);
    // Replayed again later, it is known as applied and leaves once it can.
    f.exec("DROP TRIGGER keep_quarantine");
    EXPECT_EQ(sync::apply::replay_quarantine_at_startup(f.conn()), 1);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-NEW'"), 4);
}

TEST_F(ApplyTest, SensitiveRecordOfAnOlderVersionIsHeldNotReplayed) {
    f.exec("INSERT INTO sync_unknown_ops (id, commerce_id, entity_type, operation, payload, created_at, entity_id, "
           "last_error) VALUES ('SYN-h','COM-1','setting','upsert','{}','2026-01-01','k',"
           "'type d''opération inconnu de cette version')");
    sync::apply::replay_quarantine_at_startup(f.conn());
    sync::apply::replay_quarantine_at_startup(f.conn());
    EXPECT_TRUE(refused("SYN-h"));
    EXPECT_NE(last_error("SYN-h").find("type sensible reçu par un protocole inconnu"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE kind='effet_argent_non_justifie'"), 1);
    EXPECT_TRUE(logged("appareil=?"));
}

TEST_F(ApplyTest, QuarantineFailureStopsTheBatchAndKeepsEarlierRecords) {
    f.exec("CREATE TEMP TRIGGER no_quarantine BEFORE INSERT ON sync_unknown_ops BEGIN SELECT RAISE(ABORT,'plein'); END;");
    std::vector<sync::PendingOp> ops;
    for (int i = 1; i <= 5; ++i) {
        std::string id = "CL-" + std::to_string(i);
        ops.push_back(op("SYN-" + std::to_string(i), "COM-1", "client", id, i == 3 ? "upsert" : "insert",
                         json{{"id", id}, {"name", "n"}}));
    }
    auto r = sync::apply::apply_remote_batch(f.conn(), ops);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Database));
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 2);
    EXPECT_TRUE(logged("arrêt du lot, curseur non avancé"));
}

TEST_F(ApplyTest, LongBatchCommitsInGroupsAndAFailedRecordRollsBackAlone) {
    // Several commit groups long, with held and refused records spread over
    // them: every good record is applied, every bad one is held, and the
    // batch leaves no transaction open and the writer lock free.
    std::vector<sync::PendingOp> ops;
    int good = 0;
    for (int i = 1; i <= 700; ++i) {
        std::string id = "CL-" + std::to_string(i);
        if (i % 97 == 0) {
            ops.push_back(op("SYN-" + std::to_string(i), "COM-1", "client", id, "upsert",
                             json{{"id", id}, {"name", "n"}}));
        } else {
            ops.push_back(op("SYN-" + std::to_string(i), "COM-1", "client", id, "insert",
                             json{{"id", id}, {"name", "n"}}));
            ++good;
        }
    }
    apply(ops);
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), good);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_unknown_ops"), 700 - good);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_applied_ops"), good);
    EXPECT_FALSE(f.conn().in_transaction());
    std::unique_lock<std::mutex> free_lock(db::writer_lock(), std::try_to_lock);
    EXPECT_TRUE(free_lock.owns_lock());
}

TEST_F(ApplyTest, KeysAreBackOnAfterABatchThatStops) {
    f.exec("CREATE TEMP TRIGGER no_quarantine BEFORE INSERT ON sync_unknown_ops BEGIN SELECT RAISE(ABORT,'plein'); END;");
    auto r = sync::apply::apply_remote_batch(
        f.conn(), {op("SYN-1", "COM-1", "client", "CL-1", "upsert", json{{"id", "CL-1"}, {"name", "n"}})});
    ASSERT_FALSE(r);
    EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
    EXPECT_FALSE(f.conn().in_transaction());
}

}  // namespace
}  // namespace tarveno::testing
