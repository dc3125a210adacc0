// Cancellation and returns: stock, drawer, accounts, advances and credits
// put back exactly; the refund split and the credit cut; refusals.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "core/sales/cancel.hpp"
#include "core/sales/sale.hpp"
#include "core/sales/sale_return.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/rows.hpp"
#include "tests/core/sales/sales_fixture.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;

// Holds the helpers of the tests: make() sells as the owner, line_id() finds a stored line of a
// sale, and ret() turns such lines into a return request. The tests then read the tables directly,
// so they check what was stored as well as what was answered.
class CancelAndReturn : public testing::SalesTest {
  protected:
    sales::SaleOutput make(sales::CreateSaleInput in) {
        auto out = sales::create_sale(conn(), owner, in);
        // The error text is read just when the sale failed. A failed sale then gives an empty
        // output, so that no missing value is dereferenced.
        EXPECT_TRUE(out) << out.error().text;
        return out ? *out : sales::SaleOutput{};
    }
    std::string line_id(const std::string& sale_id, int index) {
        // Lines are counted from 0 in the order in which they were inserted, because their
        // generated ids say nothing about position.
        return text("SELECT id FROM sale_items WHERE sale_id='" + sale_id + "' ORDER BY rowid LIMIT 1 OFFSET " +
                    std::to_string(index));
    }
    sales::CreateReturnInput ret(const std::string& sale_id, std::vector<sales::ReturnItemInput> items) {
        // Reason and refund account stay unset, so the return finds its own place to pay from
        // unless a test fills them in.
        sales::CreateReturnInput in;
        in.sale_id = sale_id;
        in.items = std::move(items);
        return in;
    }
};

TEST_F(CancelAndReturn, CancelPutsBackStockDrawerAndAccountsOnce) {
    // One part in cash (a "Comptant" label would be the same), one into the
    // bank with a cash-like label: the drawer gives back only its own cash.
    auto in = sale({item("P-RIZ", 2, 2500), item("P-LIB", 1, 5000)},
                   {pay("Espèces", 4000), pay("Comptant", 6000, "TA-BANK")});
    // A carton holds 12 base units, so 2 cartons take 24 off the stock of 100 and leave 76. The
    // price of 2500 counts per carton: 5000 plus 5000 for the other line gives the 10000 paid.
    in.items[0].unit_name = "carton";
    auto s = make(in);
    ASSERT_EQ(number("SELECT stock FROM products WHERE id='P-RIZ'"), 76);
    ASSERT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-BANK'"), 6000);

    ASSERT_TRUE(sales::cancel_sale(conn(), owner, s.id, "erreur de caisse"));
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='P-RIZ'"), 100);
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-BANK'"), 0);
    // The reversal is a movement of its own next to the sale's +4000, so the history stays and the
    // sum comes to 0.
    EXPECT_EQ(number("SELECT SUM(amount) FROM cash_movements"), 0);
    // The id is built from the sale's id. The amount is the 4000 of the drawer alone, as the 6000
    // labelled "Comptant" went to the bank account named with it.
    EXPECT_EQ(number("SELECT amount FROM cash_movements WHERE id='CMV-CANCEL-" + s.id + "'"), -4000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements WHERE kind='sale_cancel' AND amount=-6000"), 1);
    EXPECT_EQ(text("SELECT state FROM sales"), "Annulée");
    EXPECT_EQ(text("SELECT cancelled_reason FROM sales"), "erreur de caisse");
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE kind='cancel' AND qty_delta=24"), 1);
    Json payload = Json::parse(text("SELECT payload FROM sync_operations WHERE entity_type='sale_cancel'"));
    EXPECT_EQ(payload["reason"], "erreur de caisse");
    EXPECT_EQ(payload["stock_movements"].size(), 1u);  // the untracked line moves nothing

    // A second cancellation has to be refused before it moves anything, or stock and money would
    // be put back twice.
    auto again = sales::cancel_sale(conn(), owner, s.id, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "Cette vente est déjà annulée.");
    // The sale is already cancelled here, yet this member gets NotFound: the answer does not even
    // show that the sale exists.
    auto foreign = sales::cancel_sale(conn(), other, s.id, std::nullopt);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind, ErrorKind::NotFound);
}

// Without a drawer, cash goes to the first cash account of the table; the
// cancellation takes it back from that same account, even when another cash
// account is older by its date.
TEST_F(CancelAndReturn, CancelTakesCashBackFromTheAccountTheSaleFilled) {
    // With 500 in the older account, money taken from the wrong place would show as 200 there.
    exec("INSERT INTO treasury_accounts (id, commerce_id, title, type, balance, active, as_payment, created_at)"
         " VALUES ('TA-CASH-OLD', 'COM-1', 'Espèces (ancien)', 'cash', 500, 1, 1, '2025-01-01 00:00:00')");
    exec("INSERT INTO settings (key, commerce_id, value) VALUES ('require_cash_open', 'COM-1', 'false')");
    auto s = sales::create_sale(conn(), seller, sale({item("P-LIB", 1, 300)}, {pay("Espèces", 300)}));
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-CASH'"), 300);

    ASSERT_TRUE(sales::cancel_sale(conn(), owner, s->id, std::nullopt));
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-CASH'"), 0);
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-CASH-OLD'"), 500);
    // SQLite writes a REAL joined to text with its decimal point, hence -300.0.
    EXPECT_EQ(text("SELECT account_id || ' ' || amount FROM treasury_movements WHERE kind='sale_cancel'"),
              "TA-CASH -300.0");
}

TEST_F(CancelAndReturn, StockChangesLeaveAnEditMadeElsewhereTheLastWord) {
    // The price was edited on another installation at 10:00, after this
    // product's last edit here; a sale, a return or a cancellation made here
    // before that edit is pulled moves the stock only, so the edit applies.
    const std::string edited_at = "2026-01-02T10:00:00+00:00";
    nlohmann::json edit = {{"id", "P-RIZ"}, {"code", "RIZ"}, {"name", "Riz"}, {"base_unit", "kg"},
                           {"price", 125},  {"cost", 50},    {"updated_at", edited_at}};
    struct Case {
        const char* name;
        // Called after the sale was made, so the empty function of the first case tests the sale
        // alone.
        std::function<void(const std::string& sale_id)> change;
    };
    const Case cases[] = {
        {"sale", [](const std::string&) {}},
        {"return",
         [&](const std::string& sale_id) {
             // The ASSERT leaves this function and not the test, so the checks after the call
             // still run.
             ASSERT_TRUE(sales::create_return(conn(), owner, ret(sale_id, {{line_id(sale_id, 0), 1}})));
         }},
        {"cancellation",
         [&](const std::string& sale_id) { ASSERT_TRUE(sales::cancel_sale(conn(), owner, sale_id, std::nullopt)); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass starts from the old price and date again. The pass before has left 125 and the
        // date of the edit, and with those the price check would pass without the edit being
        // applied.
        exec("UPDATE products SET price=100, updated_at='2026-01-01T00:00:00+00:00' WHERE id='P-RIZ'");
        auto s = make(sale({item("P-RIZ", 2, 100)}, {pay("Espèces", 200)}));
        c.change(s.id);
        // A stock change must not touch this date: the pulled edit is judged by it, and a later
        // date here would make the edit look out of date.
        EXPECT_EQ(text("SELECT updated_at FROM products WHERE id='P-RIZ'"), "2026-01-01T00:00:00+00:00");
        // A new id for each pass, so that the edit arrives as a new operation and not as a repeat
        // of the last one.
        const std::string id = "SYN-EDIT-" + std::to_string(++n);
        ASSERT_TRUE(sync::apply::apply_remote_batch(
            conn(), {{id, "COM-1", "product", "P-RIZ", "update", edit.dump(),
                      std::string("feedfacefeedfacefeedfacefeedface"), edited_at}}));
        EXPECT_EQ(number("SELECT price FROM products WHERE id='P-RIZ'"), 125);
        EXPECT_EQ(text("SELECT updated_at FROM products WHERE id='P-RIZ'"), edited_at);
    }
}

TEST_F(CancelAndReturn, CancelGivesAdvancesBackAndClosesCredits) {
    exec("INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind, created_at) "
         "VALUES ('ADV-0', 'COM-1', 'CL-1', 5000, 'depot', '2026-01-01T00:00:00+00:00')");
    // 10 at 1000 cost 10000, paid with 3000 of the client's advance and 7000 on credit. The
    // advance is a sum of signed rows, so 5000 becomes 2000 and is 5000 again once the
    // cancellation adds its row.
    auto in = sale({item("P-RIZ", 10, 1000)}, {pay("Avance client", 3000), pay("Crédit client", 7000)});
    in.client_id = "CL-1";
    auto s = make(in);
    ASSERT_EQ(number("SELECT SUM(amount) FROM customer_advances"), 2000);
    ASSERT_TRUE(sales::cancel_sale(conn(), owner, s.id, std::nullopt));
    EXPECT_EQ(number("SELECT SUM(amount) FROM customer_advances"), 5000);
    // Neither an advance used nor a credit granted moves money in an account, so there is nothing
    // to take back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements"), 0);
    // The credit is closed rather than deleted, and initial keeps the 7000 once owed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credits WHERE status='Soldé' AND remaining=0 AND initial=7000"), 1);
    // One operation for the advance used and one for giving it back; the deposit was inserted with
    // plain SQL and leaves none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='customer_advance'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE cancelled_reason IS NULL"), 1);
}

// The keys of a record and of each of its child rows, against its column
// list (the list its applier reads), at every level.
void expect_list_keys(const Json& record, const sync::RowShape& list) {
    // The sets are compared in both directions: a key written without a column fails, and so does
    // a column that the record leaves out.
    std::set<std::string> listed;
    for (const sync::Column& c : list.columns()) listed.insert(c.key);
    std::set<std::string> written;
    for (const auto& [key, value] : record.items()) written.insert(key);
    EXPECT_EQ(written, listed) << list.table();
    for (const sync::Column& c : list.columns()) {
        // Columns that hold rows are followed down to their own list. A missing key is skipped, as
        // reading it from a const json is undefined, and the comparison above has already reported
        // it.
        if (c.kind != sync::Kind::Rows || !record.contains(c.key)) continue;
        for (const Json& child : record[c.key]) expect_list_keys(child, *c.rows);
    }
}

// The return's and the cancellation's change records byte for byte, their
// generated ids and times put back from the rows, and through their lists.
TEST_F(CancelAndReturn, ChangeRecordsByteForByteAndThroughTheirColumnLists) {
    // Two at 300 and one at 100 make 700, 400 in cash and 300 on credit. Returning one of each
    // refunds 400: the credit takes its 300 first and the last 100 are paid in cash.
    auto on_credit = sale({item("P-TIS", 2, 300), item("P-LIB", 1, 100)}, {pay("Espèces", 400), pay("Crédit client", 300)});
    on_credit.client_id = "CL-2";
    on_credit.items[0].variant = "rouge";
    auto credited = make(on_credit);
    auto r = ret(credited.id, {{line_id(credited.id, 0), 1}, {line_id(credited.id, 1), 1}});
    r.reason = "abîmé";
    auto returned = sales::create_return(conn(), owner, r);
    ASSERT_TRUE(returned) << returned.error().text;

    auto cash = sale({item("P-TIS", 1, 300), item("P-RIZ", 1, 1200)}, {pay("Espèces", 1500)});
    cash.items[0].variant = "rouge";
    cash.items[1].unit_name = "carton";
    auto cancelled = make(cash);
    ASSERT_TRUE(sales::cancel_sale(conn(), owner, cancelled.id, std::nullopt));

    auto fill = [](std::string expected, const std::vector<std::pair<const char*, std::string>>& ids) {
        // Replaces the first occurrence of each mark, so a mark must stand once in the expected
        // text. If it is missing, find gives npos and replace throws.
        for (const auto& [mark, value] : ids) expected.replace(expected.find(mark), std::string(mark).size(), value);
        return expected;
    };
    // The test makes one return and one cancellation, so the entity type is enough to find the
    // record.
    const std::string return_record = text("SELECT payload FROM sync_operations WHERE entity_type='sale_return'");
    // nlohmann::json writes keys in alphabetical order and whole doubles with ".0". P-LIB has a
    // refund line but no stock movement, since it keeps no stock.
    EXPECT_EQ(return_record,
              fill(R"({"created_at":"{AT}","credit_cut":300.0,"credit_id":"{CRE}","id":"{RET}","items":[)"
                   R"({"id":"{RTI1}","qty":1.0,"refund":300.0,"sale_item_id":"{SIT1}"},)"
                   R"({"id":"{RTI2}","qty":1.0,"refund":100.0,"sale_item_id":"{SIT2}"}],"reason":"abîmé",)"
                   R"("refund_amount":400.0,"refund_mode":"Comptant","sale_id":"{SAL}","seller_id":"USR-O",)"
                   R"("stock_movements":[{"id":"{STM}","kind":"return","product_id":"P-TIS","qty_delta":1.0,)"
                   R"("variant":"rouge"}]})",
                   {{"{AT}", text("SELECT created_at FROM sale_returns")},
                    {"{CRE}", text("SELECT id FROM customer_credits")},
                    {"{RET}", returned->return_id},
                    {"{RTI1}", text("SELECT id FROM sale_return_items ORDER BY rowid LIMIT 1")},
                    {"{SIT1}", line_id(credited.id, 0)},
                    {"{RTI2}", text("SELECT id FROM sale_return_items ORDER BY rowid LIMIT 1 OFFSET 1")},
                    {"{SIT2}", line_id(credited.id, 1)},
                    {"{SAL}", credited.id},
                    {"{STM}", text("SELECT id FROM stock_movements WHERE kind='return'")}}));
    expect_list_keys(Json::parse(return_record), sync::rows::sale_return());

    const std::string cancel_record = text("SELECT payload FROM sync_operations WHERE entity_type='sale_cancel'");
    // The ids of the stock movements are the line ids behind a prefix, so the line ids are enough
    // to fill them in. The carton comes back as 12 base units, and a line without a variant writes
    // null.
    EXPECT_EQ(cancel_record,
              fill(R"({"reason":null,"sale_id":"{SAL}","stock_movements":[{"id":"STM-CANCEL-{SIT1}","kind":"cancel",)"
                   R"("product_id":"P-TIS","qty_delta":1.0,"variant":"rouge"},{"id":"STM-CANCEL-{SIT2}",)"
                   R"("kind":"cancel","product_id":"P-RIZ","qty_delta":12.0,"variant":null}]})",
                   {{"{SAL}", cancelled.id},
                    {"{SIT1}", line_id(cancelled.id, 0)},
                    {"{SIT2}", line_id(cancelled.id, 1)}}));
    expect_list_keys(Json::parse(cancel_record), sync::rows::sale_cancel());
}

TEST_F(CancelAndReturn, CancelRefusalsLeaveNoTrace) {
    auto s = make(sale({item("P-RIZ", 1, 1000)}, {pay("Espèces", 1000)}));
    // The sale's cash sits in a drawer that is now closed, so there is no place to take the 1000
    // back from.
    exec("UPDATE cash_sessions SET status='closed'");
    auto closed = sales::cancel_sale(conn(), owner, s.id, std::nullopt);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, "Aucune caisse ouverte pour ce décaissement.");
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='P-RIZ'"), 99);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='sale_cancel'"), 0);
    // The drawer is still closed, yet the answer is about permission, so the right to cancel is
    // settled first.
    auto seller_refused = sales::cancel_sale(conn(), seller, s.id, std::nullopt);
    ASSERT_FALSE(seller_refused);
    EXPECT_EQ(seller_refused.error().kind, ErrorKind::Permission);
}

TEST_F(CancelAndReturn, ReturnSplitsTheDiscountedRefundAcrossLines) {
    // 300 less the discount of 10 is 290, and each line's share is 96.67. Rounded down they give
    // 288, and the 2 left over go to the first two lines: 97, 97 and 96.
    auto s = make(sale({item("P-RIZ", 1, 100), item("P-SUC", 1, 100), item("P-TIS", 1, 100)},
                       {pay("Espèces", 290)}, 10));
    ASSERT_EQ(s.total, 290);
    auto out = sales::create_return(conn(), owner,
                                    ret(s.id, {{line_id(s.id, 0), 1}, {line_id(s.id, 1), 1}, {line_id(s.id, 2), 1}}));
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->refund_amount, 290);
    EXPECT_EQ(out->new_state, "Retournée");
    EXPECT_EQ(text("SELECT GROUP_CONCAT(refund, ',') FROM (SELECT refund FROM sale_return_items ORDER BY rowid)"),
              "97.0,97.0,96.0");
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='P-RIZ'"), 100);
    EXPECT_EQ(number("SELECT amount FROM cash_movements WHERE type='Retour'"), -290);
    EXPECT_EQ(text("SELECT detail FROM cash_movements WHERE type='Retour'"), "Retour client");
    Json payload = Json::parse(text("SELECT payload FROM sync_operations WHERE entity_type='sale_return'"));
    EXPECT_EQ(payload["items"].size(), 3u);
    EXPECT_EQ(payload["stock_movements"].size(), 3u);
    EXPECT_EQ(payload["credit_id"], nullptr);
    // Nothing left to return, and no cancellation after a return.
    auto third = sales::create_return(conn(), owner, ret(s.id, {{line_id(s.id, 0), 1}}));
    // The one unit of this line is already back, so one more exceeds what was sold.
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().text, "Quantité retournée supérieure à la quantité vendue.");
    auto cancel = sales::cancel_sale(conn(), owner, s.id, std::nullopt);
    // A total cancellation would put back stock and money that the return has already put back.
    ASSERT_FALSE(cancel);
    EXPECT_EQ(cancel.error().text,
              "Cette vente a déjà un retour : l'annulation totale est impossible. Utilisez un retour pour les "
              "articles restants.");
}

TEST_F(CancelAndReturn, ReturnCutsTheCreditFirstThenPaysOut) {
    auto in = sale({item("P-RIZ", 3, 100)}, {pay("Espèces", 200), pay("Crédit client", 100)});
    in.client_id = "CL-1";
    auto s = make(in);
    // Two of three units: a refund of 200, 100 off the credit, 100 paid from the bank.
    exec("UPDATE treasury_accounts SET balance=500 WHERE id='TA-BANK'");
    auto r = ret(s.id, {{line_id(s.id, 0), 2}});
    r.refund_account_id = "TA-BANK";
    r.reason = "abîmé";
    auto out = sales::create_return(conn(), owner, r);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->refund_amount, 200);
    // One of the three units stays sold, so the state is partial.
    EXPECT_EQ(out->new_state, "Retour partiel");
    // The cut lowers initial along with remaining, from 100 to 0, unlike a cancellation, which
    // keeps initial.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credits WHERE remaining=0 AND initial=0 AND status='Soldé'"), 1);
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-BANK'"), 400);
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements WHERE kind='return' AND amount=-100"), 1);
    Json payload = Json::parse(text("SELECT payload FROM sync_operations WHERE entity_type='sale_return'"));
    EXPECT_EQ(payload["credit_cut"], 100.0);
    EXPECT_EQ(payload["reason"], "abîmé");
}

// Without an account named by the request, the refund leaves from where the
// sale's money went: the account the sale filled, or the drawer that took its
// cash while that drawer is still open; a drawer since closed has handed its
// cash on, so the caller's own open drawer pays.
// A sale made on another installation arrives with its drawer, which stays
// that installation's: a cancellation here never books cash into it (nor
// into the caller's drawer, which the sale's cash never reached), and is
// refused as for a drawer no longer open; a return pays from the caller's
// own drawer, as for any sale whose drawer cannot pay out here.
TEST_F(CancelAndReturn, PulledSaleNeverTouchesTheOtherInstallationsDrawer) {
    const std::string device = "feedfacefeedfacefeedfacefeedface";
    const std::string at = "2026-03-05T09:00:00+00:00";
    const Json session = {{"id", "CS-B"}, {"ref", "CAI-B"}, {"seller_id", "USR-V"}, {"status", "open"},
                          {"initial_fund", 1000}, {"opened_at", "2026-03-05T08:00:00+00:00"}};
    // In nlohmann's braces a list of key and value pairs is an object; the extra pair of braces
    // around the line, the payment and the stock movement makes each an array of one.
    const Json pulled_sale = {
        {"id", "S-B"}, {"ref", "V-B"}, {"cash_session_id", "CS-B"}, {"seller_id", "USR-V"}, {"state", "Payée"},
        {"subtotal", 300}, {"discount", 0}, {"total", 300}, {"received", 300}, {"remaining", 0}, {"created_at", at},
        {"items",
         {{{"id", "S-B-L1"}, {"product_id", "P-RIZ"}, {"product_code", "RIZ"}, {"product_name", "Riz"}, {"qty", 3},
           {"unit_price", 100}, {"line_total", 300}}}},
        {"payments", {{{"id", "S-B-P1"}, {"mode_label", "Espèces"}, {"amount", 300}}}},
        {"stock_movements", {{{"id", "S-B-M1"}, {"product_id", "P-RIZ"}, {"qty_delta", -3}, {"kind", "sale"}}}}};
    const Json movement = {{"id", "CMV-B"}, {"cash_session_id", "CS-B"}, {"ref", "V-B"}, {"type", "Vente"},
                           {"mode_label", "Espèces"}, {"amount", 300}, {"seller_id", "USR-V"}, {"created_at", at},
                           {"root_type", "sale"}, {"root_id", "S-B"}};
    // In order of dependence: the drawer, the sale that names it, then the movement that names
    // both.
    auto pulled = sync::apply::apply_remote_batch(
        conn(), {{"SYN-B1", "COM-1", "cash_session", "CS-B", "insert", session.dump(), device, at},
                 {"SYN-B2", "COM-1", "sale", "S-B", "insert", pulled_sale.dump(), device, at},
                 {"SYN-B3", "COM-1", "cash_movement", "CMV-B", "insert", movement.dump(), device, at}});
    ASSERT_TRUE(pulled) << fmt_core_error(pulled.error());
    // The drawer row keeps the id of the installation that sent it, which tells it apart from
    // drawers opened here.
    ASSERT_EQ(text("SELECT device_id FROM cash_sessions WHERE id='CS-B'"), device);
    ASSERT_EQ(count("SELECT COUNT(*) FROM cash_movements WHERE id='CMV-B'"), 1);
    ASSERT_EQ(number("SELECT stock FROM products WHERE id='P-RIZ'"), 97);
    // Summed over the drawers together, so cash booked into either one during the refused
    // cancellation would change it.
    const double drawers_before = number("SELECT SUM(amount) FROM cash_movements");

    auto cancelled = sales::cancel_sale(conn(), owner, "S-B", std::nullopt);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text, "Aucune caisse ouverte pour ce décaissement.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements WHERE root_type='sale_cancel'"), 0);
    EXPECT_EQ(number("SELECT SUM(amount) FROM cash_movements"), drawers_before);
    EXPECT_EQ(text("SELECT state FROM sales WHERE id='S-B'"), "Payée");
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='P-RIZ'"), 97);

    auto returned = sales::create_return(conn(), owner, ret("S-B", {{"S-B-L1", 3}}));
    ASSERT_TRUE(returned) << returned.error().text;
    // Returning 3 at 100 takes the 300 from CS-1, the owner's own drawer, and CS-B keeps the 300
    // the sale brought.
    EXPECT_EQ(text("SELECT cash_session_id || ' ' || amount FROM cash_movements WHERE root_type='sale_return'"),
              "CS-1 -300.0");
    EXPECT_EQ(number("SELECT COALESCE(SUM(amount),0) FROM cash_movements WHERE cash_session_id='CS-B'"), 300);
}

TEST_F(CancelAndReturn, ReturnPaysBackFromWhereTheSaleMoneyWent) {
    exec("INSERT INTO settings (key, commerce_id, value) VALUES ('require_cash_open', 'COM-1', 'false')");
    // The seller's drawer starts closed and without a fund; cases that need it open it themselves.
    exec("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at)"
         " VALUES ('CS-V', 'COM-1', 'CAI-2', 'USR-V', 'closed', 0, '2026-01-01T00:00:00+00:00')");
    // A function that returns a value cannot use ASSERT, so a failed sale gives an empty id, which
    // the loops check before going on.
    auto sell = [&](const MemberContext& who, sales::SalePaymentInput p) {
        auto s = sales::create_sale(conn(), who, sale({item("P-RIZ", 3, 100)}, {std::move(p)}));
        EXPECT_TRUE(s) << s.error().text;
        return s ? s->id : std::string();
    };
    struct Case {
        const char* name;
        std::function<std::string()> make_sale;  // after setting the drawers
        std::optional<std::string> refund_account;
        std::string paid_from;
    };
    // The functions run inside the loop, after CS-V was closed again, so each case starts with
    // that drawer closed whatever the one before it left.
    const Case cases[] = {
        {"cash sale without a drawer: the cash account it filled",
         [&] { return sell(seller, pay("Espèces", 300)); }, std::nullopt, "account TA-CASH"},
        {"sale paid into the bank", [&] { return sell(owner, pay("Comptant", 300, "TA-BANK")); }, std::nullopt,
         "account TA-BANK"},
        {"cash in another seller's drawer, still open",
         [&] {
             // Opened before the sale, so the cash lands in the seller's drawer, while the owner
             // is the one who makes the return.
             exec("UPDATE cash_sessions SET status='open' WHERE id='CS-V'");
             return sell(seller, pay("Espèces", 300));
         },
         std::nullopt, "drawer CS-V"},
        {"the sale's drawer closed since: the caller's own drawer",
         [&] {
             exec("UPDATE cash_sessions SET status='open' WHERE id='CS-V'");
             auto id = sell(seller, pay("Espèces", 300));
             exec("UPDATE cash_sessions SET status='closed' WHERE id='CS-V'");
             return id;
         },
         std::nullopt, "drawer CS-1"},
        {"an account named by the request pays",
         [&] {
             // The bank needs funds of its own here, as the sale's cash goes elsewhere and a
             // refund cannot take an account below zero.
             exec("UPDATE treasury_accounts SET balance=balance+300 WHERE id='TA-BANK'");
             return sell(seller, pay("Espèces", 300));
         },
         "TA-BANK", "account TA-BANK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE cash_sessions SET status='closed' WHERE id='CS-V'");
        const std::string sale_id = c.make_sale();
        ASSERT_FALSE(sale_id.empty());
        auto r = ret(sale_id, {{line_id(sale_id, 0), 3}});
        r.refund_account_id = c.refund_account;
        // Taken after the sale, so the difference shows the refund alone. The COALESCE below names
        // the drawer first and would hide a second payout from an account; comparing the sums of
        // drawers and accounts catches it.
        const double cash_before = number("SELECT SUM(amount) FROM cash_movements");
        const double accounts_before = number("SELECT SUM(balance) FROM treasury_accounts");
        auto out = sales::create_return(conn(), owner, r);
        ASSERT_TRUE(out) << out.error().text;
        const std::string id = out->return_id;
        EXPECT_EQ(text("SELECT COALESCE((SELECT 'drawer ' || cash_session_id FROM cash_movements"
                       " WHERE root_type='sale_return' AND root_id='" + id + "'),"
                       " (SELECT 'account ' || account_id FROM treasury_movements"
                       " WHERE root_type='sale_return' AND root_id='" + id + "'))"),
                  c.paid_from);
        // Exactly one place paid the 300.
        EXPECT_EQ(number("SELECT SUM(amount) FROM cash_movements") + number("SELECT SUM(balance) FROM treasury_accounts"),
                  cash_before + accounts_before - 300);
    }

    // The place the sale's money went is still guarded: it never goes below zero.
    struct Short {
        const char* name;
        std::function<std::string()> make_sale;
        std::string text;
    };
    const Short shorts[] = {
        {"the sale's account was emptied",
         [&] {
             auto id = sell(seller, pay("Espèces", 300));
             // Less than the 300 to pay back, so the account the sale filled is found but cannot
             // pay.
             exec("UPDATE treasury_accounts SET balance=100 WHERE id='TA-CASH'");
             return id;
         },
         "Solde insuffisant sur ce compte"},
        {"the sale's drawer was emptied",
         [&] {
             exec("UPDATE cash_sessions SET status='open' WHERE id='CS-V'");
             // The sale just made and what earlier cases left in CS-V both count in the SUM, so
             // the outflow fits whatever is there.
             auto id = sell(seller, pay("Espèces", 300));
             // Everything but 100 leaves the drawer (its fund is 0).
             exec("INSERT INTO cash_movements (id, cash_session_id, commerce_id, type, amount, seller_id, created_at)"
                  " SELECT 'CMV-OUT', 'CS-V', 'COM-1', 'Sortie', 100 - SUM(amount), 'USR-V',"
                  " '2026-01-01T00:00:00+00:00' FROM cash_movements WHERE cash_session_id='CS-V'");
             return id;
         },
         "Espèces insuffisantes en caisse"},
    };
    for (const auto& c : shorts) {
        SCOPED_TRACE(c.name);
        exec("UPDATE cash_sessions SET status='closed' WHERE id='CS-V'");
        const std::string sale_id = c.make_sale();
        ASSERT_FALSE(sale_id.empty());
        auto out = sales::create_return(conn(), owner, ret(sale_id, {{line_id(sale_id, 0), 3}}));
        ASSERT_FALSE(out);
        // rfind from position 0 tests that the message starts with the text, whatever follows it.
        EXPECT_EQ(out.error().text.rfind(c.text, 0), 0u) << out.error().text;
        EXPECT_EQ(count("SELECT COUNT(*) FROM sale_returns WHERE sale_id='" + sale_id + "'"), 0);
    }
}

TEST_F(CancelAndReturn, ReturnRefusals) {
    auto s = make(sale({item("P-RIZ", 2, 100), item("P-SUC", 1, 100)}, {pay("Espèces", 300)}));
    const std::string l0 = line_id(s.id, 0);
    struct Case {
        const char* name;
        sales::CreateReturnInput input;
        std::string text;
    };
    // The cases share one sale with 2 units on this line; a refusal changes nothing, so their
    // order does not matter. Zero and negative entries are not valid quantities, 2.0002 is beyond
    // the tolerance of 0.0001, and 1.5 plus 0.6 makes 2.1.
    std::vector<Case> cases = {
        {"no items", ret(s.id, {}), "Aucun article à retourner."},
        {"only zero quantities", ret(s.id, {{l0, 0}, {l0, -1}}), "Aucune quantité valide à retourner."},
        {"above sold", ret(s.id, {{l0, 2.0002}}), "Quantité retournée supérieure à la quantité vendue."},
        // One line listed twice counts both entries against what was sold.
        {"line listed twice", ret(s.id, {{l0, 2}, {l0, 2}}), "Quantité retournée supérieure à la quantité vendue."},
        {"line listed twice within sold", ret(s.id, {{l0, 1.5}, {l0, 0.6}}),
         "Quantité retournée supérieure à la quantité vendue."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = sales::create_return(conn(), owner, c.input);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text, c.text);
    }
    auto foreign_line = sales::create_return(conn(), owner, ret(s.id, {{"SIT-NONE", 1}}));
    ASSERT_FALSE(foreign_line);
    EXPECT_EQ(foreign_line.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_returns"), 0);
    // Still the 100 less the 2 sold, so no refused request gave back stock.
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='P-RIZ'"), 98);

    // Without a drawer nor an account there is nowhere to pay from.
    exec("UPDATE cash_sessions SET status='closed'");
    // CS-1 took the sale's cash and is the caller's drawer too, so closing it removes both
    // sources.
    auto nowhere = sales::create_return(conn(), owner, ret(s.id, {{l0, 1}}));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().text,
              "Aucune source pour le remboursement : ouvrez votre caisse ou choisissez un compte de trésorerie.");
    // Up to 0.0001 above the rest of the line is accepted; listed twice it adds up.
    exec("UPDATE cash_sessions SET status='open'");
    // 1 plus 1.0001 is 2.0001, right at the limit for the 2 sold; the stock goes from 98 to
    // 100.0001, excess included.
    auto ok = sales::create_return(conn(), owner, ret(s.id, {{l0, 1}, {l0, 1.0001}}));
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_NEAR(number("SELECT stock FROM products WHERE id='P-RIZ'"), 100.0001, 1e-9);

    ASSERT_TRUE(sales::cancel_sale(conn(), owner,
                                   make(sale({item("P-RIZ", 1, 100)}, {pay("Espèces", 100)})).id, std::nullopt));
    // Just one sale has this state in this test, so the query needs no id.
    auto cancelled_id = text("SELECT id FROM sales WHERE state='Annulée'");
    auto cancelled = sales::create_return(conn(), owner, ret(cancelled_id, {{line_id(cancelled_id, 0), 1}}));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text, "Vente annulée : retour impossible.");
}

}  // namespace
}  // namespace tarveno
