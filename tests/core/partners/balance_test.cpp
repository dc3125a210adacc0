// A balance opened by its document: the row of each kind and the change
// record that the other devices of the commerce receive, byte for byte.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "core/partners/balance.hpp"
#include "tests/core/commerce_fixture.hpp"

namespace tarveno {
namespace {

// Opens one customer credit and one supplier debt through open_balance, then reads the stored row
// and its sync_operations record back as text and compares them with fixed strings. The set-up
// first inserts the client, sale, supplier and purchase that the two balances refer to. Both cases
// run on one database at one fixed time, so the record stamp of the second depends on the first
// having been written. The time is a constant because it appears in the rows, the payloads and the
// stamps.
constexpr const char* kNow = "2026-03-05T14:07:09.123+00:00";

class BalanceOpeningTest : public testing::CommerceTest {
  protected:
    void SetUp() override {
        CommerceTest::SetUp();
        shop = make_commerce();
        exec("INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1', ?1, 'Awa')");
        exec("INSERT INTO sales (id, commerce_id, ref, seller_id) VALUES ('SAL-1', ?1, 'V-1', ?2)");
        exec("INSERT INTO suppliers (id, commerce_id, name) VALUES ('SUP-1', ?1, 'Sodiaf')");
        exec("INSERT INTO purchases (id, commerce_id, ref, supplier_id) VALUES ('ACH-1', ?1, 'A-1', 'SUP-1')");
    }
    // Binds ?1 to the commerce and ?2 to its owner, where the statement has them.
    db::Stmt prepare(const std::string& sql) {
        db::Stmt st = conn().prepare(sql);
        // SQLite returns the highest parameter number here, so a statement may use none, ?1 alone,
        // or both. Binding a number the statement doesn't have would be a range error.
        const int params = sqlite3_bind_parameter_count(st.raw());
        if (params >= 1) st.bind(1, shop.commerce_id);
        if (params >= 2) st.bind(2, shop.account_id);
        return st;
    }
    void exec(const std::string& sql) {
        auto r = prepare(sql).run();
        ASSERT_TRUE(r) << r.error().text;
    }
    std::string text(const std::string& sql) {
        db::Stmt st = prepare(sql);
        auto row = st.step();
        // The outer test is for a failed step and the inner one for a result without rows. EXPECT
        // is used because ASSERT can't return from a function that gives a value; the empty string
        // then fails the caller's comparison too.
        EXPECT_TRUE(row && *row) << sql;
        return row && *row ? st.text(0) : std::string();
    }
    MemberContext shop;
};

TEST_F(BalanceOpeningTest, RowAndChangeRecordOfEachKind) {
    struct Case {
        const char* name;
        const BalanceKind* kind;
        const char* id;
        const char* party;
        const char* document;
        double initial;
        // Left empty, it must be stored as NULL and sent as null in the payload.
        std::optional<std::string_view> due_date;
        // ?1 the commerce, ?2 the member who opened it.
        const char* row_sql;
        // The columns joined by '|'. In SQLite one NULL makes the whole joined text NULL, so
        // row_sql wraps the columns that may be NULL in ifnull, shown as '-'. A comparison such as
        // commerce_id=?1 shows as 1 when it holds.
        const char* row;
        const char* payload;
        // The record's stamp: the time given, or just after the stamp of the
        // record written before it at that same time.
        const char* record_at;
    };
    // The order of the cases matters: the debt is opened second at the same time, so its record is
    // stamped one nanosecond later, .123000001 after .123, while its row keeps the time given. The
    // payloads have their keys in alphabetical order and leave out commerce_id, and the debt's
    // also leaves out created_by and invoice_date.
    const Case cases[] = {
        {"a customer credit keeps no opener", &kCustomerCreditBalance, "CRD-T", "CL-1", "SAL-1", 2500.5, {},
         "SELECT id||'|'||client_id||'|'||sale_id||'|'||initial||'|'||paid||'|'||remaining||'|'||status||'|'"
         "||ifnull(due_date,'-')||'|'||created_at||'|'||updated_at||'|'||(commerce_id=?1)"
         " FROM customer_credits",
         "CRD-T|CL-1|SAL-1|2500.5|0.0|2500.5|Crédit|-|2026-03-05T14:07:09.123+00:00|"
         "2026-03-05T14:07:09.123+00:00|1",
         R"({"client_id":"CL-1","created_at":"2026-03-05T14:07:09.123+00:00","due_date":null,"id":"CRD-T",)"
         R"("initial":2500.5,"paid":0.0,"remaining":2500.5,"sale_id":"SAL-1","status":"Crédit"})",
         "2026-03-05T14:07:09.123+00:00"},
        {"a supplier debt keeps its opener and its invoice date", &kSupplierDebtBalance, "DEB-T", "SUP-1", "ACH-1",
         30000, "2026-04-01",
         "SELECT id||'|'||supplier_id||'|'||purchase_id||'|'||initial||'|'||paid||'|'||remaining||'|'||status"
         "||'|'||due_date||'|'||created_at||'|'||updated_at||'|'||(commerce_id=?1)||'|'||(created_by=?2)||'|'"
         "||invoice_date||'|'||ifnull(invoice_ref,'-') FROM supplier_debts",
         "DEB-T|SUP-1|ACH-1|30000.0|0.0|30000.0|Ouverte|2026-04-01|2026-03-05T14:07:09.123+00:00|"
         "2026-03-05T14:07:09.123+00:00|1|1|2026-03-05T14:07:09.123+00:00|-",
         R"({"created_at":"2026-03-05T14:07:09.123+00:00","due_date":"2026-04-01","id":"DEB-T",)"
         R"("initial":30000.0,"paid":0.0,"purchase_id":"ACH-1","remaining":30000.0,"status":"Ouverte",)"
         R"("supplier_id":"SUP-1"})",
         "2026-03-05T14:07:09.123000001+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_balance(conn(), *c.kind,
                                   {.id = c.id,
                                    .commerce_id = shop.commerce_id,
                                    .party_id = c.party,
                                    .document_id = c.document,
                                    .initial = c.initial,
                                    .due_date = c.due_date,
                                    .opened_by = shop.account_id,
                                    .now = kNow});
        ASSERT_TRUE(opened) << opened.error().text;
        EXPECT_EQ(text(c.row_sql), c.row);
        EXPECT_EQ(text("SELECT entity_type||'|'||entity_id||'|'||operation||'|'||created_at||'|'||(commerce_id=?1)"
                       " FROM sync_operations WHERE entity_id='" +
                       std::string(c.id) + "'"),
                  std::string(c.kind->rows.entity_type) + "|" + c.id + "|insert|" + c.record_at + "|1");
        EXPECT_EQ(text("SELECT payload FROM sync_operations WHERE entity_id='" + std::string(c.id) + "'"),
                  c.payload);
    }
}

}  // namespace
}  // namespace tarveno
