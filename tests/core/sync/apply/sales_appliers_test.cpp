// Appliers of pulled sales, returns and cancellations, with their stock
// movements and conflicts.
#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// The cases share one database, which is reset before each of them, so the expected figures are
// totals after all the ops of that case.
TEST_F(ApplyTest, SaleAppliersOnATableOfRecords) {
    struct Case {
        const char* name;
        std::vector<sync::PendingOp> ops;
        int64_t sales;        // rows in sales afterwards
        double stock;         // PRD-1 stock afterwards
        int64_t quarantined;  // records held or refused afterwards
    };
    // Each altered payload differs from a valid sale in one respect: a missing product code, a
    // product of the other commerce, or no lines.
    json no_code = sale_payload("V2", 1);
    no_code["items"][0].erase("product_code");
    json foreign = sale_payload("V3", 1, "PRD-B");
    json empty = sale_payload("V4", 1);
    empty["items"] = json::array();
    // Stock starts at 10, so a sale of 3 leaves 7 and a sale of 1 leaves 9; refused sales leave it
    // at 10. The repeated sale comes under a new record id, so it has to be recognised by its sale
    // id.
    const std::vector<Case> cases = {
        {"insert", {op("SYN-1", "COM-1", "sale", "V1", "insert", sale_payload("V1", 3))}, 1, 7, 0},
        {"repeat under another record id",
         {op("SYN-1", "COM-1", "sale", "V1", "insert", sale_payload("V1", 3)),
          op("SYN-2", "COM-1", "sale", "V1", "insert", sale_payload("V1", 3))},
         1, 7, 0},
        {"item without product code stored with the empty code",
         {op("SYN-1", "COM-1", "sale", "V2", "insert", no_code)}, 1, 9, 0},
        {"product of another commerce refused", {op("SYN-1", "COM-1", "sale", "V3", "insert", foreign)}, 0, 10, 1},
        {"sale without lines refused", {op("SYN-1", "COM-1", "sale", "V4", "insert", empty)}, 0, 10, 1},
        {"sale id of another commerce refused",
         {op("SYN-1", "COM-2", "sale", "VB", "insert", sale_payload("VB", 1, "PRD-B")),
          op("SYN-2", "COM-1", "sale", "VB", "insert", sale_payload("VB", 1))},
         1, 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The applied ids are cleared as well, because every case reuses SYN-1 and would otherwise
        // look already applied. Both stocks return to their starting levels.
        f.exec("DELETE FROM sales; DELETE FROM sale_items; DELETE FROM sale_payments; DELETE FROM stock_movements;"
               "DELETE FROM sync_unknown_ops; DELETE FROM sync_refused_ops; DELETE FROM sync_applied_ops;"
               "DELETE FROM sync_conflicts;"
               "UPDATE products SET stock = 10 WHERE id='PRD-1'; UPDATE products SET stock = 40 WHERE id='PRD-B';");
        apply(c.ops);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), c.sales);
        EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), c.stock);
        // PRD-B drops to 39 only in the last case, where the COM-2 sale of one unit is accepted.
        // The refused foreign sale leaves it at 40.
        EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-B'"), c.sales == 1 && c.ops[0].commerce_id == "COM-2" ? 39 : 40);
        EXPECT_EQ(set_aside(), c.quarantined);
    }
    // This reads the row left by the last case, so that case must stay last. The COM-1 record with
    // the same sale id did not take the sale over.
    EXPECT_EQ(text("SELECT commerce_id FROM sales WHERE id='VB'"), "COM-2");
}

// The global search finds sale references through their trigram table: a
// pulled sale is there as soon as it is applied, once even when pulled again.
TEST_F(ApplyTest, PulledSaleJoinsTheReferenceSearch) {
    apply(op("SYN-1", "COM-1", "sale", "V1", "insert", sale_payload("V1", 3)));
    // The new record id means the list of applied ids cannot stop this second pass; the search
    // entry itself must not be doubled.
    apply(op("SYN-2", "COM-1", "sale", "V1", "insert", sale_payload("V1", 3)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales_ref_search WHERE ref LIKE '%V-V1%'"), 1);
    EXPECT_EQ(text("SELECT sale_id || ' ' || ref FROM sales_ref_search WHERE ref LIKE '%V-V1%'"), "V1 V-V1");
}

// Missing optional fields get defaults instead of causing a refusal: an empty code and a factor of
// 1. A missing original price stays NULL, which COALESCE turns into 'none' so that it cannot be
// mistaken for an empty text.
TEST_F(ApplyTest, ItemWithoutProductCodeKeepsItsLine) {
    json p = sale_payload("V2", 1);
    p["items"][0].erase("product_code");
    p["items"][0].erase("unit_factor");
    apply(op("SYN-1", "COM-1", "sale", "V2", "insert", p));
    EXPECT_EQ(text("SELECT product_code FROM sale_items WHERE id='V2-L1'"), "");
    EXPECT_EQ(number("SELECT unit_factor FROM sale_items WHERE id='V2-L1'"), 1);
    EXPECT_EQ(text("SELECT COALESCE(orig_price,'none') FROM sale_items WHERE id='V2-L1'"), "none");
}

// A sale beyond the stock is still applied, since it has already taken place elsewhere: 10 - 12
// gives -2, and a conflict reports it.
TEST_F(ApplyTest, OversoldStockRecordsOneNegativeStockConflict) {
    auto record = op("SYN-1", "COM-1", "sale", "V1", "insert", sale_payload("V1", 12));
    apply(record);
    // Counted twice, the sale would bring the stock to -14 and the level in the conflict id would
    // change with it.
    apply(op("SYN-2", "COM-1", "sale", "V1", "insert", sale_payload("V1", 12)));
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), -2);
    // One conflict per level, count it stands on (none here) and value.
    EXPECT_EQ(text("SELECT id FROM sync_conflicts WHERE kind='stock_negatif'"), "CFL-stock_negatif-PRD-1::-2");
    EXPECT_NE(text("SELECT detail FROM sync_conflicts").find("« Riz 5kg » à -2"), std::string::npos);
}

// Builds a return against the first line of V1 at 500 a unit: a qty of 2 refunds 1000 and puts 2
// units back in stock. Item and movement ids derive from the return id, so R1 and R2 never
// collide, while R1 sent again carries the same ids.
json return_payload(const std::string& id, double qty) {
    return {{"id", id},
            {"sale_id", "V1"},
            {"refund_amount", qty * 500},
            {"refund_mode", "Espèces"},
            {"created_at", "2026-03-05T11:00:00+00:00"},
            {"items", {{{"id", id + "-I"}, {"sale_item_id", "V1-L1"}, {"qty", qty}, {"refund", qty * 500}}}},
            {"stock_movements", {{{"id", id + "-M"}, {"product_id", "PRD-1"}, {"qty_delta", qty}, {"kind", "return"}}}}};
}

// Walks one sale of 5 units through a partial return, a full return and a cancellation, checking
// the state after each step.
TEST_F(ApplyTest, ReturnsSetTheSaleStateAndCancellationsAfterThemRecordAConflict) {
    apply(op("SYN-1", "COM-1", "sale", "V1", "insert", sale_payload("V1", 5)));
    apply(op("SYN-2", "COM-1", "sale_return", "R1", "insert", return_payload("R1", 2)));
    EXPECT_EQ(text("SELECT state FROM sales WHERE id='V1'"), "Retour partiel");
    // The sale takes the return's time, as on the installation that made it.
    EXPECT_EQ(text("SELECT updated_at FROM sales WHERE id='V1'"), "2026-03-05T11:00:00+00:00");
    apply(op("SYN-2b", "COM-1", "sale_return", "R1", "insert", return_payload("R1", 2)));  // arrives again
    // 10 - 5 + 2 = 7; the repeated R1 adds nothing, although its record id is new.
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 7);
    // With R2 the returned units reach 2 + 3 = 5, the whole sale, so the state moves from partial
    // to full return.
    apply(op("SYN-3", "COM-1", "sale_return", "R2", "insert", return_payload("R2", 3)));
    EXPECT_EQ(text("SELECT state FROM sales WHERE id='V1'"), "Retournée");
    apply(op("SYN-4", "COM-1", "sale_cancel", "V1", "insert",
             json{{"sale_id", "V1"}, {"reason", "erreur"}}));
    EXPECT_EQ(text("SELECT state || '/' || cancelled_reason FROM sales WHERE id='V1'"), "Annulée/erreur");
    // A change time never goes back: the cancellation is older than the returns.
    EXPECT_EQ(text("SELECT updated_at FROM sales WHERE id='V1'"), "2026-03-05T11:00:00+00:00");
    // The conflict id ends in the id of the record that caused it, which ties each conflict to one
    // record.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE id='CFL-cancel_after_return-SYN-4'"), 1);
}

// A cancel and a return of one sale made on two devices: whichever comes
// first, the sale stays cancelled beside its return, each record's conflict
// kept. Applied again, once the ids of the applied records are forgotten,
// neither changes a row.
TEST(CancelAndReturnOfOneSale, LeaveTheSaleCancelledInEitherOrderAndAppliedAgain) {
    using nlohmann::json;
    const sync::PendingOp sale =
        ApplyTest::op("SYN-1", "COM-1", "sale", "V1", "insert", ApplyTest::sale_payload("V1", 5));
    const sync::PendingOp cancel = ApplyTest::op("SYN-2", "COM-1", "sale_cancel", "V1", "insert",
                                                 json{{"sale_id", "V1"}, {"reason", "erreur"}});
    const sync::PendingOp give_back =
        ApplyTest::op("SYN-3", "COM-1", "sale_return", "R1", "insert", return_payload("R1", 2));
    struct Order {
        const char* name;
        std::vector<sync::PendingOp> records;
        const char* conflict;
    };
    // The conflict is named after the record that arrives second, so the two orders differ in that
    // kind and in nothing else checked here.
    const Order orders[] = {
        {"l'annulation d'abord", {sale, cancel, give_back}, "return_after_cancel"},
        {"le retour d'abord", {sale, give_back, cancel}, "cancel_after_return"},
    };
    set_log_sink([](std::string_view) {});
    for (const Order& o : orders) {
        SCOPED_TRACE(o.name);
        SyncFixture f;
        f.exec(
            "INSERT INTO products (id, commerce_id, code, name, stock, price, cost) VALUES "
            "('PRD-1', 'COM-1', 'P1', 'Riz 5kg', 10, 500, 300)");
        // Each record goes in a batch of its own, so the arrival order is the one listed.
        for (const auto& record : o.records) ASSERT_TRUE(sync::apply::apply_remote_batch(f.conn(), {record}));
        // Puts state, reason, stock and conflict kinds in one text. A second conflict would
        // lengthen the group_concat list and fail the comparison.
        const std::string shown =
            "SELECT (SELECT state || '/' || cancelled_reason FROM sales) || ' ' || (SELECT stock FROM "
            "products) || ' ' "
            "|| (SELECT group_concat(kind) FROM sync_conflicts)";
        // The stock is 10 - 5 + 2 = 7 in both orders, because this cancellation carries no stock
        // movements.
        EXPECT_EQ(f.text(shown), std::string("Annulée/erreur 7.0 ") + o.conflict);
        // The replay uses a third order, with the return first. Clearing the applied ids before
        // each record makes its applier run again instead of the record being skipped by id.
        for (const auto& record : {give_back, sale, cancel}) {
            f.exec("DELETE FROM sync_applied_ops");
            ASSERT_TRUE(sync::apply::apply_remote_batch(f.conn(), {record}));
            EXPECT_EQ(f.text(shown), std::string("Annulée/erreur 7.0 ") + o.conflict) << record.entity_type;
        }
    }
    set_log_sink({});
}

TEST_F(ApplyTest, ReturnAfterCancellationAndBeyondTheSoldQuantityRecordConflicts) {
    apply(op("SYN-1", "COM-1", "sale", "V1", "insert", sale_payload("V1", 2)));
    apply(op("SYN-2", "COM-1", "sale_return", "R1", "insert", return_payload("R1", 2)));
    // Setting the state directly, without a cancellation record, means the only conflicts come
    // from the returns.
    f.exec("UPDATE sales SET state='Annulée' WHERE id='V1'");
    // A concurrent second return of the same two units on another device.
    json second = return_payload("R2", 2);
    // This one record breaks two rules, so it leaves two conflicts, kept apart by the kind in
    // their ids. The return is stored all the same, as the goods did come back.
    apply(op("SYN-3", "COM-1", "sale_return", "R2", "insert", second));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_returns WHERE id='R2'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE id='CFL-return_after_cancel-SYN-3'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE id='CFL-return-SYN-3'"), 1);
    // The count covers both returns: 2 + 2 units against the 2 sold.
    EXPECT_NE(text("SELECT detail FROM sync_conflicts WHERE kind='return'").find("4 retourné(s) pour 2 vendu(s)"),
              std::string::npos);
}

// A return that names no seller is stored without one (NULL), never with an
// empty id that no account holds; a seller it names is kept.
TEST_F(ApplyTest, AReturnWithoutSellerStoresNoSeller) {
    // Links the seller account to COM-1 before records that name it arrive.
    f.exec(
        "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES "
        "('MBR-1','ACC-1','COM-1','Caissier')");
    json sale = sale_payload("V1", 5);
    sale["seller_id"] = "ACC-1";
    apply(op("SYN-1", "COM-1", "sale", "V1", "insert", sale));
    json named = return_payload("R2", 1);
    named["seller_id"] = "ACC-1";
    // Both returns travel in one batch, so the seller of one must not carry over to the other.
    apply({op("SYN-2", "COM-1", "sale_return", "R1", "insert", return_payload("R1", 1)),
           op("SYN-3", "COM-1", "sale_return", "R2", "insert", named)});
    EXPECT_EQ(text("SELECT group_concat(id || ':' || COALESCE(seller_id, 'NULL'), ',') FROM "
                   "(SELECT * FROM sale_returns ORDER BY id)"),
              "R1:NULL,R2:ACC-1");
    // SQLite accepts NULL in a foreign key column, while an empty id would count as a violation
    // because no account matches it.
    EXPECT_EQ(sync::apply::count_foreign_key_violations(f.conn()), 0);
}

TEST_F(ApplyTest, CancellationSettlesTheSaleCreditsOfItsOwnCommerceOnly) {
    // The credits name V1 before that sale is stored, so foreign key checks are turned off first.
    // Both credits point to the same sale id and differ in their commerce.
    f.exec(
        "PRAGMA foreign_keys=OFF; INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa'), "
        "('CL-B','COM-2','Bob');"
        "INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, remaining, updated_at) "
        "VALUES "
        "('CR-1','COM-1','CL-1','V1',1000,1000,'2026-01-01T00:00:00+00:00'), "
        "('CR-B','COM-2','CL-B','V1',1000,1000,'2026-01-01T00:00:00+00:00');");
    // A cancellation that overtook its sale waits in the quarantine until the sale comes.
    apply(op("SYN-1", "COM-1", "sale_cancel", "V1", "insert", json{{"sale_id", "V1"}}));
    EXPECT_TRUE(quarantined("SYN-1"));
    // While the cancellation waits, it has no partial effect: the credit is still open.
    EXPECT_EQ(text("SELECT status FROM customer_credits WHERE id='CR-1'"), "Crédit");
    // Storing the sale also releases the waiting cancellation, so this single call ends with the
    // sale cancelled and the quarantine entry gone.
    apply(op("SYN-0", "COM-1", "sale", "V1", "insert", sale_payload("V1", 2)));
    EXPECT_FALSE(quarantined("SYN-1"));
    EXPECT_EQ(text("SELECT state FROM sales WHERE id='V1'"), "Annulée");
    // The credit is settled and its January time replaced by that of the cancellation.
    EXPECT_EQ(text("SELECT status || '|' || updated_at FROM customer_credits WHERE id='CR-1'"),
              "Soldé|2026-03-05T10:00:00+00:00");
    // Matching on the sale id alone would have settled this credit too.
    EXPECT_EQ(text("SELECT status FROM customer_credits WHERE id='CR-B'"), "Crédit");
}

}  // namespace
}  // namespace tarveno::testing
