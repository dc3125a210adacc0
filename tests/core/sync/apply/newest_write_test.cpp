// Values that records write outright keep the newest write, by the records'
// own times (created_at, then id), whichever record arrives first: two
// records of one value applied in both orders end the same.
#include <algorithm>

#include "core/sync/capture/catalogue.hpp"
#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// Applies pairs of records about one stored value, the older first and then the newer first, and
// expects the same queried text both ways. cases() builds the pairs with at(), which stamps a copy
// of a record with a chosen time, and the first test runs each pair on a new Fresh fixture per
// order. The other two tests follow one value through several steps: a stock level set by a count
// and then moved by restocks, which must end at 9 in six arrival orders, and a due date held back
// until its credit exists.
sync::PendingOp at(sync::PendingOp op, const std::string& created_at) {
    op.created_at = created_at;
    return op;
}

// The two times share one format and one offset, so they sort the same as text and as instants.
// Keep that if they are changed: kT1 must stay the earlier.
const std::string kT1 = "2026-03-05T09:00:00+00:00";
const std::string kT2 = "2026-03-05T09:30:00+00:00";

// One pair and the single text that both orders must leave. The names older and newer go by the
// records' times, or by id when the times are equal, and not by arrival. The setup is SQL run
// before the records, and may be empty.
struct Case {
    const char* name;
    std::string setup;
    sync::PendingOp older;
    sync::PendingOp newer;
    std::string query;
    std::string expected;
};

std::vector<Case> cases() {
    const json rule = {
        {"id", "AR-1"}, {"type", "stock_bas"}, {"label", "Stock bas"}, {"severity", "Attention"}};
    json rule_later = rule;
    // Only the severity differs from the first rule, so the text read back tells which of the two
    // writes was kept.
    rule_later["severity"] = "Critique";
    // group_concat gives NULL over no rows, which COALESCE turns into 'aucune', so a removed rule
    // reads differently from a kept one. A second rule left behind would show too, joined by a
    // comma.
    const std::string rules =
        "SELECT COALESCE(group_concat(type || '/' || severity), 'aucune') FROM alert_rules "
        "WHERE commerce_id='COM-1'";
    const json attachment = {
        {"id", "AT-1"}, {"owner_type", "expense"}, {"owner_id", "EX-1"}, {"data_url", "data:,x"}};
    const json account = {{"id", "TA-9"}, {"title", "Mobile"}, {"type", "mobile"}, {"updated_at", kT1}};
    // In the first pair the newer record has the smaller id (R0 against R1), so the time has to
    // decide before the id does. The category pair is the one where the later record does not win:
    // the delete stands although the edit is dated kT2. The second due date record carries no
    // due_date key, which clears the date. In the last pair the sale of 3 predates the count of 4,
    // so the level stays 4 and does not drop to 1 when the sale arrives last.
    return {
        {"an alert rule edited twice", "",
         at(ApplyTest::op("R1", "COM-1", "alert_rule", "AR-1", "upsert", rule), kT1),
         at(ApplyTest::op("R0", "COM-1", "alert_rule", "AR-1", "upsert", rule_later), kT2), rules,
         "stock_bas/Critique"},
        {"an alert rule edited, then removed", "",
         at(ApplyTest::op("R1", "COM-1", "alert_rule", "AR-1", "upsert", rule), kT1),
         at(ApplyTest::op("R2", "COM-1", "alert_rule", "AR-1", "delete", json{{"type", "stock_bas"}}), kT2),
         rules, "aucune"},
        {"two records of one instant: the greater id is the newer", "",
         at(ApplyTest::op("SYN-1", "COM-1", "alert_rule", "AR-1", "upsert", rule), kT1),
         at(ApplyTest::op("SYN-2", "COM-1", "alert_rule", "AR-1", "upsert", rule_later), kT1), rules,
         "stock_bas/Critique"},
        {"an attachment added, then deleted", "",
         at(ApplyTest::op("J1", "COM-1", "attachment", "AT-1", "insert", attachment), kT1),
         at(ApplyTest::op("J2", "COM-1", "attachment", "AT-1", "delete", std::nullopt), kT2),
         "SELECT COUNT(*) FROM attachments", "0"},
        {"a treasury account created, then deleted", "",
         at(ApplyTest::op("K1", "COM-1", "treasury_account", "TA-9", "upsert", account), kT1),
         at(ApplyTest::op("K2", "COM-1", "treasury_account", "TA-9", "delete", std::nullopt), kT2),
         "SELECT COUNT(*) FROM treasury_accounts WHERE id='TA-9'", "0"},
        {"a category deleted, then edited on a device that had not seen the delete",
         "INSERT INTO categories (id, commerce_id, name, sort_order, updated_at) VALUES "
         "('CA-1','COM-1','Riz',0,'2026-03-05T08:00:00+00:00');",
         at(ApplyTest::op("D1", "COM-1", "category", "CA-1", "delete", std::nullopt), kT1),
         at(ApplyTest::op("D2", "COM-1", "category", "CA-1", "upsert",
                          json{{"id", "CA-1"}, {"name", "Céréales"}, {"sort_order", 0}, {"updated_at", kT2}}),
            kT2),
         "SELECT COUNT(*) FROM categories WHERE id='CA-1'", "0"},
        {"a due date set twice",
         "INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa');"
         "INSERT INTO customer_credits (id, commerce_id, client_id, initial, remaining) VALUES "
         "('CR-1','COM-1','CL-1',100,100);",
         at(ApplyTest::op("E1", "COM-1", "customer_credit", "CR-1", "due_date",
                          json{{"id", "CR-1"}, {"due_date", "2031-01-01"}}),
            kT1),
         at(ApplyTest::op("E2", "COM-1", "customer_credit", "CR-1", "due_date", json{{"id", "CR-1"}}), kT2),
         "SELECT COALESCE(due_date, 'aucune') FROM customer_credits WHERE id='CR-1'", "aucune"},
        {"a conflict resolved on two devices",
         "INSERT INTO sync_conflicts (id, commerce_id, kind, detail, status) VALUES "
         "('CFL-x', 'COM-1', 'stock_negatif', 'Stock', 'open');",
         at(ApplyTest::op("Q1", "COM-1", "sync_conflict", "CFL-x", "resolve",
                          json{{"id", "CFL-x"}, {"resolved_by", "ACC-1"}, {"resolution_note", "recompté"}}),
            kT1),
         at(ApplyTest::op("Q2", "COM-1", "sync_conflict", "CFL-x", "resolve",
                          json{{"id", "CFL-x"}, {"resolved_by", "ACC-2"}, {"resolution_note", "livré"}}),
            kT2),
         "SELECT status || '/' || resolved_by || '/' || resolution_note FROM sync_conflicts WHERE id='CFL-x'",
         "resolved/ACC-2/livré"},
        {"a count and a sale written before it", "",
         at(ApplyTest::op("V1", "COM-1", "sale", "V1", "insert", ApplyTest::sale_payload("V1", 3)), kT1),
         at(ApplyTest::op("C1", "COM-1", "stock_set", "PRD-1", "set", json{{"id", "PRD-1"}, {"stock", 4}}),
            kT2),
         "SELECT stock FROM products WHERE id='PRD-1'", "4.0"},
    };
}

// A fresh fixture for each order.
struct Fresh : ApplyTest {
    // GoogleTest leaves TestBody pure virtual, so this empty body is what lets a test create the
    // fixture as a plain object. SetUp and TearDown are not run for such an object: it has just
    // what construction gives it.
    void TestBody() override {}
};

TEST_F(ApplyTest, ANewestWriteWinsWhicheverArrivesFirst) {
    for (const Case& c : cases()) {
        for (bool newer_first : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (newer_first ? ", the newer first" : ", the older first"));
            // Declared inside the inner loop so that the rows left by one order cannot decide the
            // result of the other.
            Fresh fresh;
            if (!c.setup.empty()) fresh.f.exec(c.setup);
            fresh.apply(newer_first ? std::vector{c.newer, c.older} : std::vector{c.older, c.newer});
            EXPECT_EQ(fresh.text(c.query), c.expected);
            // The right text is not enough: a record set aside could leave it in place by chance.
            // The conflict count below looks at open ones alone, so the conflict seeded by the
            // setup must have been closed as well.
            EXPECT_EQ(fresh.set_aside(), 0) << fresh.last_error(c.older.id) << fresh.last_error(c.newer.id);
            EXPECT_EQ(fresh.count("SELECT COUNT(*) FROM sync_conflicts WHERE status='open'"), 0);
        }
    }
}

// A movement written here after a count was applied here (a count pulled from
// a device whose clock runs ahead, or one committed while a sale waited for
// the writer lock) is written after that count, whatever this clock says: it
// moves the level here and on every other installation.
TEST_F(ApplyTest, AMovementWrittenHereAfterAPulledCountCountsAfterIt) {
    const sync::PendingOp count =
        at(op("C1", "COM-1", "stock_set", "PRD-1", "set", json{{"id", "PRD-1"}, {"stock", 4}}), kT2);
    apply(count);
    ASSERT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 4);
    // A restock of 3 made here, the level moved first as the routes do.
    auto restock = [&](double qty, const std::string& when) {
        f.exec("UPDATE products SET stock = stock + " + std::to_string(qty) + " WHERE id='PRD-1'");
        ASSERT_TRUE(sync::record_stock_movement(f.conn(), "COM-1", "PRD-1", std::nullopt, qty, "adjustment",
                                                std::nullopt, when));
    };
    // kT1 is half an hour before the count's own time, as if this clock ran behind. The level goes
    // from 4 to 7 here, and the record must be stored so that it still sorts after the count;
    // taken as written at kT1, the 3 would be lost elsewhere.
    restock(3, kT1);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 7);
    restock(2, "2026-03-05T10:00:00+00:00");
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-1'"), 9);

    // Another installation that gets the count and both records, in any
    // order, holds the same.
    std::vector<sync::PendingOp> records{count};
    {
        db::Stmt st = f.conn().prepare(
            "SELECT id, entity_id, payload, created_at FROM sync_operations WHERE "
            "entity_type='stock_adjustment' "
            "ORDER BY created_at");
        // The time is read back from the stored row, not taken from what was passed to restock,
        // because the stored one is what another installation receives.
        while (*st.step())
            records.push_back(at(op(st.text(0), "COM-1", "stock_adjustment", st.text(1), "update",
                                    std::optional<std::string>(st.text(2))),
                                 st.text(3)));
    }
    // The count and two restocks. The permutations below index records 0 to 2, so the test must
    // stop here if one is lacking.
    ASSERT_EQ(records.size(), 3u);
    // next_permutation visits all six orders only when it starts from the sorted one; the do loop
    // runs that first order before asking for the next.
    std::vector<size_t> order{0, 1, 2};
    do {
        SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) +
                     std::to_string(order[2]));
        Fresh other;
        std::vector<sync::PendingOp> ops;
        for (size_t i : order) ops.push_back(records[i]);
        other.apply(ops);
        // The count replaces the level and the two restocks add to it: 4 + 3 + 2 = 9, even when a
        // restock arrives before the count.
        EXPECT_EQ(other.number("SELECT stock FROM products WHERE id='PRD-1'"), 9);
    } while (std::next_permutation(order.begin(), order.end()));
}

// A due date that arrives before its credit waits for it, and then wins over
// the one the credit was opened with.
TEST_F(ApplyTest, ADueDateBeforeItsCreditWaitsForIt) {
    apply(at(op("E1", "COM-1", "customer_credit", "CR-1", "due_date",
                json{{"id", "CR-1"}, {"due_date", "2032-02-02"}}),
             kT2));
    EXPECT_TRUE(quarantined("E1"));
    f.exec("INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa')");
    // The credit is dated before the waiting due date and carries a date of its own, 2031-01-01.
    // No further apply follows, so this one call has to write the credit and also take up E1,
    // whose later time makes 2032-02-02 the final date.
    apply(at(op("C1", "COM-1", "customer_credit", "CR-1", "insert",
                json{{"id", "CR-1"},
                     {"client_id", "CL-1"},
                     {"initial", 100},
                     {"paid", 0},
                     {"remaining", 100},
                     {"status", "Crédit"},
                     {"due_date", "2031-01-01"},
                     {"created_at", kT1}}),
             kT1));
    EXPECT_FALSE(quarantined("E1")) << last_error("E1");
    EXPECT_EQ(text("SELECT due_date FROM customer_credits WHERE id='CR-1'"), "2032-02-02");
}

}  // namespace
}  // namespace tarveno::testing
