// Appliers whose read of what is stored here fails: the record is held in the
// quarantine (replayed later), never counted as applied, and nothing of it
// stays written. Each read is broken alone by an authorizer on the fixture's
// connection that refuses one column, so the writes around it still work.
#include <sqlite3.h>

#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// One column that the connection's statements may not read.
struct RefusedRead {
    // Both names are compared byte for byte with those SQLite hands to the authorizer, so they
    // must be spelled as in the schema, case included.
    std::string table;
    std::string column;
};

// SQLite calls this while it compiles a statement, once for each thing the statement would touch.
// Denying a read makes the prepare fail, so the applier sees a database error rather than an empty
// result.
int refuse_one_column(void* data, int action, const char* table, const char* column, const char*,
                      const char*) {
    const auto* refused = static_cast<const RefusedRead*>(data);
    // For SQLITE_READ the two strings are the table and the column. The null checks come before
    // the comparisons because comparing a std::string with a null pointer is undefined. Writing
    // the column is another action and passes, so an INSERT that fills it still works.
    if (action == SQLITE_READ && table && column && refused->table == table && refused->column == column) {
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

// Refuses the read while it lives (setting an authorizer expires the
// connection's prepared statements, so cached ones are prepared again).
class ReadRefusal {
  public:
    // SQLite keeps the pointer to refused_ and passes it back on later calls, so the data has to
    // be the member, which lives as long as the refusal, and not the constructor's parameter.
    ReadRefusal(db::Connection& conn, RefusedRead refused) : conn_(conn), refused_(std::move(refused)) {
        sqlite3_set_authorizer(conn_.raw(), &refuse_one_column, &refused_);
    }
    // Lifts the refusal before refused_ is destroyed, so SQLite is never left with a dangling
    // pointer, and the reads that follow the scope work again.
    ~ReadRefusal() { sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr); }
    // A copy's destructor would clear the connection's single authorizer while the original was
    // still meant to refuse reads.
    ReadRefusal(const ReadRefusal&) = delete;
    ReadRefusal& operator=(const ReadRefusal&) = delete;

  private:
    // Borrowed, not owned: the connection must outlive this object because the destructor uses it.
    db::Connection& conn_;
    RefusedRead refused_;
};

// Most stored rows are stamped kEarly and most incoming records kLater, so the record wins once
// its comparison can be read. The older quote turns this round: its row holds kLater and the
// record brings kEarly.
constexpr const char* kEarly = "2026-03-05T08:00:00+00:00";
constexpr const char* kLater = "2026-03-05T09:00:00+00:00";

// The refund is 500 a unit, so qty = 2 gives 1000 both on the return and on its one line. That
// line points at V1-L1, the line of the sale V1, so a return of 2 takes back the whole sale of 2
// units.
json return_of(const std::string& id, double qty) {
    return {{"id", id},
            {"sale_id", "V1"},
            {"seller_id", "ACC-1"},
            {"refund_amount", qty * 500},
            {"refund_mode", "Espèces"},
            {"created_at", "2026-03-05T11:00:00+00:00"},
            {"items", {{{"id", id + "-I"}, {"sale_item_id", "V1-L1"}, {"qty", qty}, {"refund", qty * 500}}}}};
}

// A database of its own for each case.
struct FreshApply : ApplyTest {
    // gtest's Test leaves TestBody pure virtual, so an empty body is needed to create the fixture
    // by hand. The runner does not drive such an object: SetUp and TearDown are not called on it.
    void TestBody() override {}
};

// A later edit of PRD-1 (barcode 123) made on a device that had read the
// version stamped `base`.
json product_edit(const std::string& name, double price, const std::string& base) {
    // With the row stamped 08:00, a base of 07:00 means the device had not seen the stored
    // version, and the edit raises a concurrent-edit conflict. A base of kEarly matches the row,
    // so in the barcode case the one conflict comes from the shared barcode 123.
    return {{"id", "PRD-1"},        {"code", "P1"},           {"name", name}, {"base_unit", "sac"},
            {"cost", 300},          {"price", price},         {"active", 1},  {"barcode", "123"},
            {"updated_at", kLater}, {"base_updated_at", base}};
}

TEST_F(ApplyTest, AFailedReadHoldsTheRecordAndCountsNothingAsApplied) {
    struct Case {
        const char* name;
        // May be empty. These go through the normal apply and must leave nothing in the
        // quarantine.
        std::vector<sync::PendingOp> before;  // applied before the read is broken
        // Runs after the records of `before`, so it can change what they created: the second case
        // cancels the sale that was just applied.
        std::string setup_sql;
        // Chosen so that the read fails in the middle of the applier's work. Most of these are
        // columns it compares or sums before it decides what to write.
        RefusedRead refused;
        // Each case names it SYN-9, which is possible because each has its own database.
        sync::PendingOp record;
        // Often counts conflicts as well as rows, since a half-applied record could leave a
        // conflict behind without its document, or the reverse.
        std::string kept_sql;  // what the record would have changed, read afterwards
        // The state before the record, proving that its partial writes were rolled back. For the
        // new product PRD-9 it is -/1: no product row, and the parked baseline still waiting.
        std::string kept;
        // For PRD-9 it is 42.0/0: the product takes the parked stock of 42 and the baseline row is
        // consumed. It equals `kept` where the record loses or is refused even when readable: the
        // older commerce profile, the older quote and the audit line.
        std::string replayed;  // the same once the read works again and the quarantine is replayed
    };
    // The explicit std::string is needed because a string literal and a const char* cannot be
    // joined with +.
    const std::string client_row =
        "INSERT INTO clients (id, commerce_id, name, created_at, updated_at) VALUES ('CL-1','COM-1','Awa','" +
        std::string(kEarly) + "','" + kEarly + "');";
    // Starts with the client row because the credit refers to CL-1. With 1000 owed and nothing
    // paid, the payment of 1500 goes beyond the credit: once readable it leaves one payment, one
    // customer advance and paid at 1500.0.
    const std::string credit_row = client_row +
                                   "INSERT INTO customer_credits (id, commerce_id, client_id, initial, paid, "
                                   "remaining, created_at, updated_at) "
                                   "VALUES ('CR-1','COM-1','CL-1',1000,0,1000,'" +
                                   kEarly + "','" + kEarly + "');";
    // Used by the supplier case as the row to update, and by the purchase case as the supplier
    // that PU-1 refers to.
    const std::string supplier_row =
        "INSERT INTO suppliers (id, commerce_id, name, created_at, updated_at) VALUES "
        "('SU-1','COM-1','Sow','" +
        std::string(kEarly) + "','" + kEarly + "');";
    // Used by the account case as the row to update, and by the treasury movement case as the
    // account that TM-1 refers to.
    const std::string account_row =
        "INSERT INTO treasury_accounts (id, commerce_id, title, created_at, updated_at) VALUES "
        "('TA-1','COM-1','Banque','" +
        std::string(kEarly) + "','" + kEarly + "');";
    // Sells 2 units on the line V1-L1. Three cases start from it. In the first, R1 has already
    // returned both units, so R2 asks for 2 more than were sold: once readable it is stored with
    // one conflict and the sale stays Retournée, giving 1/1/Retournée.
    const sync::PendingOp sale = op("SYN-1", "COM-1", "sale", "V1", "insert", sale_payload("V1", 2));
    // Where a record clashes with what is stored, the replay is expected to report it and keep the
    // right side. TM-1 arrives with 5000 against a stored 1000: the amount stays 1000.0 and one
    // conflict appears. The cancellation of a sale already returned goes through as Annulée, also
    // with one conflict. These outcomes depend on the read that was refused, so carrying on
    // without it would have lost the conflict.
    const Case cases[] = {
        {"a return whose sale's sold and returned quantities cannot be read",
         {sale, op("SYN-2", "COM-1", "sale_return", "R1", "insert", return_of("R1", 2))},
         "",
         {"sale_return_items", "qty"},
         op("SYN-9", "COM-1", "sale_return", "R2", "insert", return_of("R2", 2)),
         "SELECT (SELECT COUNT(*) FROM sale_returns WHERE id='R2') || '/' || (SELECT COUNT(*) FROM "
         "sync_conflicts) "
         "|| '/' || (SELECT state FROM sales WHERE id='V1')",
         "0/0/Retournée",
         "1/1/Retournée"},
        {"a return whose sale's state before it cannot be read",
         {sale},
         "UPDATE sales SET state='Annulée' WHERE id='V1'",
         {"sales", "state"},
         op("SYN-9", "COM-1", "sale_return", "R1", "insert", return_of("R1", 2)),
         "SELECT (SELECT COUNT(*) FROM sale_returns) || '/' || (SELECT COUNT(*) FROM sync_conflicts) || '/' "
         "|| "
         "(SELECT state FROM sales WHERE id='V1')",
         "0/0/Annulée",
         // The return and its conflict stand; the sale stays cancelled.
         "1/1/Annulée"},
        {"a cancellation whose sale's returns cannot be read",
         {sale, op("SYN-2", "COM-1", "sale_return", "R1", "insert", return_of("R1", 2))},
         "",
         {"sale_return_items", "sale_item_id"},
         op("SYN-9", "COM-1", "sale_cancel", "V1", "insert", json{{"sale_id", "V1"}, {"reason", "erreur"}}),
         "SELECT (SELECT COUNT(*) FROM sync_conflicts) || '/' || (SELECT state FROM sales WHERE id='V1')",
         "0/Retournée",
         "1/Annulée"},
        {"a treasury movement whose stored twin cannot be read",
         {},
         account_row +
             "INSERT INTO treasury_movements (id, commerce_id, account_id, amount, kind, created_at) "
             "VALUES ('TM-1','COM-1','TA-1',1000,'deposit','" +
             kEarly + "');",
         {"treasury_movements", "account_id"},
         op("SYN-9", "COM-1", "treasury_movement", "TM-1", "insert",
            json{{"treasury_movements",
                  {{{"id", "TM-1"}, {"account_id", "TA-1"}, {"amount", 5000}, {"kind", "deposit"}}}}}),
         "SELECT (SELECT COUNT(*) FROM sync_conflicts) || '/' || (SELECT amount FROM treasury_movements)",
         "0/1000.0",
         "1/1000.0"},
        {"a cash session whose stored times cannot be read",
         {},
         "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at, "
         "device_id) "
         "VALUES ('CS-1','COM-1','C-1','ACC-1','open',0,'" +
             std::string(kEarly) + "','feedfacefeedfacefeedfacefeedface')",
         {"cash_sessions", "closed_at"},
         op("SYN-9", "COM-1", "cash_session", "CS-1", "update",
            json{{"id", "CS-1"},
                 {"ref", "C-1"},
                 {"seller_id", "ACC-1"},
                 {"status", "closed"},
                 {"opened_at", kEarly},
                 {"closed_at", kLater},
                 {"counted_cash", 0},
                 {"expected_cash", 0},
                 {"gap", 0}}),
         "SELECT status || '/' || COALESCE(closed_at,'-') FROM cash_sessions",
         "open/-",
         "closed/" + std::string(kLater)},
        {"a cash movement whose root document cannot be read",
         {},
         "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, opened_at) VALUES "
         "('CS-1','COM-1','C-1','ACC-1','" +
             std::string(kEarly) +
             "');"
             "INSERT INTO expenses (id, commerce_id, label, amount, expense_date, status) VALUES "
             "('EXP-1','COM-1','Loyer',300,'2026-03-05','Validée')",
         {"expenses", "amount"},
         op("SYN-9", "COM-1", "cash_movement", "CM-1", "insert",
            json{{"id", "CM-1"},
                 {"cash_session_id", "CS-1"},
                 {"type", "sortie"},
                 {"amount", -300},
                 {"created_at", kLater},
                 {"root_type", "expense"},
                 {"root_id", "EXP-1"}}),
         "SELECT COUNT(*) FROM cash_movements",
         "0",
         "1"},
        {"a product edit whose stored prices cannot be read for its concurrent-edit conflict",
         {},
         "UPDATE products SET updated_at='" + std::string(kEarly) + "' WHERE id='PRD-1'",
         {"products", "cost"},
         op("SYN-9", "COM-1", "product", "PRD-1", "update",
            product_edit("Riz 5kg", 600, "2026-03-05T07:00:00+00:00")),
         "SELECT price || '/' || (SELECT COUNT(*) FROM sync_conflicts) FROM products WHERE id='PRD-1'",
         "500.0/0",
         "600.0/1"},
        {"a new product whose parked stock baseline cannot be read",
         {},
         "INSERT INTO pending_stock_baselines (product_id, commerce_id, payload) VALUES "
         "('PRD-9','COM-1','{\"id\":\"PRD-9\",\"stock\":42}')",
         {"pending_stock_baselines", "payload"},
         op("SYN-9", "COM-1", "product", "PRD-9", "insert",
            json{{"id", "PRD-9"},
                 {"code", "P9"},
                 {"name", "Huile"},
                 {"price", 800},
                 {"cost", 600},
                 {"updated_at", kEarly}}),
         "SELECT COALESCE((SELECT stock FROM products WHERE id='PRD-9'), '-') || '/' || (SELECT COUNT(*) "
         "FROM "
         "pending_stock_baselines WHERE product_id='PRD-9')",
         "-/1",
         "42.0/0"},
        {"a product whose barcodes cannot be read for their duplicates",
         {},
         "UPDATE products SET updated_at='" + std::string(kEarly) +
             "', barcode='123' WHERE id='PRD-1';"
             "INSERT INTO products (id, commerce_id, code, name, stock, price, cost, barcode) VALUES "
             "('PRD-2','COM-1','P2','Sucre',0,100,50,'123')",
         {"products", "barcode"},
         op("SYN-9", "COM-1", "product", "PRD-1", "update", product_edit("Riz 25kg", 500, kEarly)),
         "SELECT name || '/' || (SELECT COUNT(*) FROM sync_conflicts) FROM products WHERE id='PRD-1'",
         "Riz 5kg/0",
         "Riz 25kg/1"},
        {"a customer whose stored time cannot be read",
         {},
         client_row,
         {"clients", "updated_at"},
         op("SYN-9", "COM-1", "client", "CL-1", "update",
            json{{"id", "CL-1"}, {"name", "Awa D."}, {"updated_at", kLater}}),
         "SELECT name || '/' || updated_at FROM clients",
         "Awa/" + std::string(kEarly),
         "Awa D./" + std::string(kLater)},
        {"a supplier whose stored time cannot be read",
         {},
         supplier_row,
         {"suppliers", "updated_at"},
         op("SYN-9", "COM-1", "supplier", "SU-1", "update",
            json{{"id", "SU-1"}, {"name", "Sow et fils"}, {"updated_at", kLater}}),
         "SELECT name || '/' || updated_at FROM suppliers",
         "Sow/" + std::string(kEarly),
         "Sow et fils/" + std::string(kLater)},
        {"a treasury account whose stored time cannot be read",
         {},
         account_row,
         {"treasury_accounts", "updated_at"},
         op("SYN-9", "COM-1", "treasury_account", "TA-1", "update",
            json{{"id", "TA-1"}, {"title", "Banque centrale"}, {"updated_at", kLater}}),
         "SELECT title || '/' || updated_at FROM treasury_accounts",
         "Banque/" + std::string(kEarly),
         "Banque centrale/" + std::string(kLater)},
        {"a category whose stored time cannot be read",
         {},
         "INSERT INTO categories (id, commerce_id, name, updated_at) VALUES ('CAT-1','COM-1','Grains','" +
             std::string(kEarly) + "')",
         {"categories", "updated_at"},
         op("SYN-9", "COM-1", "category", "CAT-1", "update",
            json{{"id", "CAT-1"}, {"name", "Céréales"}, {"updated_at", kLater}}),
         "SELECT name || '/' || updated_at FROM categories",
         "Grains/" + std::string(kEarly),
         "Céréales/" + std::string(kLater)},
        {"an older commerce profile whose stored time cannot be read",
         {},
         "",
         {"commerces", "updated_at"},
         op("SYN-9", "COM-1", "commerce", "COM-1", "update",
            json{{"id", "COM-1"},
                 {"name", "Ancien nom"},
                 {"currency", "GNF"},
                 {"country_code", "GN"},
                 {"updated_at", "2025-12-01T08:00:00+00:00"}}),
         "SELECT name || '/' || updated_at FROM commerces WHERE id='COM-1'",
         "Boutique Awa/2026-01-01T08:00:00+00:00",
         "Boutique Awa/2026-01-01T08:00:00+00:00"},
        {"a purchase whose stored version cannot be read",
         {},
         supplier_row +
             "INSERT INTO purchases (id, commerce_id, ref, supplier_id, state, amount, remaining, "
             "ordered_at) VALUES ('PU-1','COM-1','A-1','SU-1','Commandé',1000,1000,'" +
             kEarly + "');",
         {"purchases", "received_at"},
         op("SYN-9", "COM-1", "purchase", "PU-1", "update",
            json{{"id", "PU-1"},
                 {"ref", "A-1"},
                 {"supplier_id", "SU-1"},
                 {"state", "Reçu"},
                 {"amount", 1000},
                 {"paid", 0},
                 {"remaining", 1000},
                 {"ordered_at", kEarly},
                 {"received_at", kLater},
                 {"items",
                  {{{"id", "PU-1-L1"},
                    {"product_id", "PRD-1"},
                    {"product_name", "Riz"},
                    {"qty", 2},
                    {"unit_cost", 500},
                    {"line_total", 1000}}}}}),
         "SELECT state || '/' || COALESCE(received_at,'-') FROM purchases",
         "Commandé/-",
         "Reçu/" + std::string(kLater)},
        {"an older quote whose stored time cannot be read",
         {},
         "INSERT INTO quotes (id, commerce_id, ref, seller_id, notes, created_at, updated_at) VALUES "
         "('Q-1','COM-1','D-1','ACC-1','récent','" +
             std::string(kEarly) + "','" + kLater + "')",
         {"quotes", "updated_at"},
         op("SYN-9", "COM-1", "quote", "Q-1", "update",
            json{{"id", "Q-1"},
                 {"ref", "D-1"},
                 {"seller_id", "ACC-1"},
                 {"notes", "ancien"},
                 {"created_at", kEarly},
                 {"updated_at", kEarly}}),
         "SELECT notes || '/' || updated_at FROM quotes",
         "récent/" + std::string(kLater),
         "récent/" + std::string(kLater)},
        {"a credit payment whose credit cannot be read for its overpayment",
         {},
         credit_row,
         {"customer_credits", "client_id"},
         op("SYN-9", "COM-1", "credit_payment", "PY-1", "insert",
            json{{"id", "PY-1"},
                 {"credit_id", "CR-1"},
                 {"amount", 1500},
                 {"mode_label", "Espèces"},
                 {"paid_at", kLater}}),
         "SELECT (SELECT COUNT(*) FROM customer_credit_payments) || '/' || (SELECT COUNT(*) FROM "
         "customer_advances) || '/' || (SELECT paid FROM customer_credits)",
         "0/0/0.0",
         "1/1/1500.0"},
        {"a credit whose recompute cannot read it",
         {},
         client_row,
         {"customer_credits", "initial"},
         op("SYN-9", "COM-1", "customer_credit", "CR-2", "insert",
            json{{"id", "CR-2"},
                 {"client_id", "CL-1"},
                 {"initial", 1000},
                 {"paid", 0},
                 {"remaining", 1000},
                 {"created_at", kEarly}}),
         "SELECT COUNT(*) FROM customer_credits",
         "0",
         "1"},
        {"an audit line whose author's account cannot be read",
         {},
         "",
         {"accounts", "id"},
         op("SYN-9", "COM-1", "audit", "AUD-1", "insert",
            json{{"id", "AUD-1"},
                 {"account_id", "ACC-1"},
                 {"account_name", "Awa Diallo"},
                 {"action", "x"},
                 {"detail", "y"},
                 {"created_at", kEarly}}),
         "SELECT COUNT(*) FROM audit_log",
         "0",
         "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database each time, because ids such as SYN-9, V1 and PRD-1 come back from case to
        // case and a record already applied would be skipped.
        FreshApply fresh;
        if (!c.before.empty()) fresh.apply(c.before);
        if (!c.setup_sql.empty()) fresh.f.exec(c.setup_sql);
        // Guards the checks below: a record held during the preparation would mean that the case
        // does not start from the state it describes. Being an ASSERT, it ends the whole test, not
        // just this case.
        ASSERT_EQ(fresh.count("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
        {
            // The refusal covers one apply and ends with the block. The checks after it often read
            // the very column that was refused, such as sales.state or quotes.updated_at, and
            // would fail inside it.
            ReadRefusal refusal(fresh.f.conn(), c.refused);
            fresh.apply(c.record);
        }
        EXPECT_TRUE(fresh.quarantined(c.record.id));
        // SQLite words a denied read as access to the column being prohibited. Finding that word
        // shows that the record is held because of the broken read and not for another reason,
        // such as a reference that has not arrived. The full error is printed on failure.
        EXPECT_NE(fresh.last_error(c.record.id).find("prohibited"), std::string::npos)
            << fresh.last_error(c.record.id);
        // A row here would make the replay take the record for one already applied and drop it
        // from the quarantine without its effects.
        EXPECT_EQ(fresh.count("SELECT COUNT(*) FROM sync_applied_ops WHERE id='" + c.record.id + "'"), 0);
        // Compared before the replay, while the record is still held.
        EXPECT_EQ(fresh.text(c.kept_sql), c.kept);
        // Read again, the held record applies (an audit line of a non-member is refused then).
        sync::apply::replay_quarantine(fresh.f.conn(), std::vector<std::string>{"COM-1"}, false);
        // The same query as above, now with the read working. Where both expected values are
        // equal, the case rests on the checks of the quarantine and of sync_applied_ops.
        EXPECT_EQ(fresh.text(c.kept_sql), c.replayed);
    }
}

// A level below zero is judged once the pull is applied: a sale below the
// stock whose product's name cannot be read then is applied, and its level
// waits for the next pull's judgement, which raises the conflict.
TEST_F(ApplyTest, ALevelThatCannotBeJudgedWaitsForTheNextPull) {
    // Two units are sold against a stock that the setup lowers to 1, so the level ends at 1 - 2 =
    // -1.
    json sold = sale_payload("V1", 2);
    sold["seller_id"] = "ACC-1";
    f.exec("UPDATE products SET stock=1 WHERE id='PRD-1';"
           "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES ('MBR-1','ACC-1','COM-1','Caissier')");
    // Reads, in order: sales stored, stock level, conflicts that quote the product's name, and
    // levels still waiting. The conflict is searched by « Riz 5kg » because the name is what its
    // text needs and what the refusal withholds.
    const std::string state =
        "SELECT (SELECT COUNT(*) FROM sales) || '/' || (SELECT stock FROM products WHERE id='PRD-1') || '/' || "
        "(SELECT COUNT(*) FROM sync_conflicts WHERE detail LIKE '%« Riz 5kg »%') || '/' || "
        "(SELECT COUNT(*) FROM stock_levels_to_judge)";
    {
        // Unlike the cases above, the refused column is not needed to apply the record itself, so
        // the sale must go through and not be held.
        ReadRefusal refusal(f.conn(), {"products", "name"});
        apply(op("SYN-9", "COM-1", "sale", "V1", "insert", sold));
    }
    // The sale and its stock movement are stored, no conflict is raised yet, and the one level is
    // remembered instead of being lost with the failed read.
    EXPECT_EQ(text(state), "1/-1.0/0/1");
    // A pull without records is enough, since the waiting levels are judged whatever the batch
    // contains.
    apply(std::vector<sync::PendingOp>{});
    // The stock is still -1.0, so the sale was not applied twice. The conflict now exists once and
    // the waiting row is gone, so a further pull has no level left to judge.
    EXPECT_EQ(text(state), "1/-1.0/1/0");
}

}  // namespace
}  // namespace tarveno::testing
