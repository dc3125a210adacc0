// Sale creation: amounts, payments and their money, stock, credit and
// advances, the change records, refusals that write nothing, idempotency.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/dates.hpp"
#include "core/sales/sale.hpp"
#include "core/sync/rows.hpp"
#include "tests/core/sales/sales_fixture.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;
using sales::create_sale;

// Exercises create_sale from the ticket to the rows it leaves: lines, payments, drawer or treasury
// movements, customer credits and advances, stock movements and change records. A test builds its
// input with sale(), item() and pay(), changes a few fields, then compares the output with direct
// SQL reads. Amounts have no decimals here, so prices and payments are rounded before they are
// summed. Refusal tests compare the full error text and then count rows, because a refused sale
// must leave the database as it was. Many figures rest on the fixture's catalogue, such as the 100
// units of P-RIZ in stock.
class SaleCreation : public testing::SalesTest {};

TEST_F(SaleCreation, CashSaleRecordsLinesStockDrawerAndOneChangeRecord) {
    // The ticket is 2 × 2500 + 1 × 5000 = 10000, paid with 15000, so received must show the 10000
    // kept and not the cash handed over.
    auto in = sale({item("P-RIZ", 2, 2500), item("P-RIZ", 1, 5000)}, {pay("Espèces", 15000)});
    in.items[1].unit_name = "carton";
    auto out = create_sale(conn(), owner, in);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->state, "Payée");
    EXPECT_EQ(out->total, 10000);
    EXPECT_EQ(out->received, 10000);
    EXPECT_EQ(out->remaining, 0);
    EXPECT_EQ(out->payment_labels, "Espèces");
    EXPECT_EQ(out->seller_name, "Awa");
    EXPECT_TRUE(out->ref.starts_with("VTE-")) << out->ref;
    EXPECT_TRUE(out->id.starts_with("SAL-") && out->id.size() == 36) << out->id;

    // Stock: 2 kg and 1 carton of 12 kg, each with its movement.
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='P-RIZ'"), 86);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE kind='sale' AND ref='" + out->ref + "'"), 2);
    // The movements add up to what the stock lost: 2 + 12 = 14, from 100 to 86.
    EXPECT_EQ(number("SELECT SUM(qty_delta) FROM stock_movements"), -14);
    EXPECT_EQ(number("SELECT unit_factor FROM sale_items WHERE unit_name='carton'"), 12);
    // The change is given back: one payment row and one drawer movement of 10000.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_payments"), 1);
    EXPECT_EQ(number("SELECT amount FROM sale_payments"), 10000);
    EXPECT_EQ(number("SELECT amount FROM cash_movements WHERE root_type='sale'"), 10000);
    // The drawer detail uses the name sent on the ticket, N-P-RIZ, whereas the sale line in the
    // payload below carries the catalogue's name.
    EXPECT_EQ(text("SELECT detail FROM cash_movements"), "N-P-RIZ ×2");
    EXPECT_EQ(text("SELECT cash_session_id FROM sales"), "CS-1");

    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='sale'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='cash_movement'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='audit'"), 1);  // its audit line
    // Lines, payments and stock movements get no record of their own: they travel inside the
    // sale's payload, checked next.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 3);
    Json payload = Json::parse(text("SELECT payload FROM sync_operations WHERE entity_type='sale'"));
    EXPECT_EQ(payload["items"].size(), 2u);
    EXPECT_EQ(payload["items"][0]["product_name"], "Riz");  // the catalogue's name
    EXPECT_EQ(payload["stock_movements"].size(), 2u);
    EXPECT_EQ(payload["payments"].size(), 1u);
    EXPECT_EQ(payload["cash_session_id"], "CS-1");
    EXPECT_EQ(payload["total"], 10000.0);
}

// The sale's change record byte for byte, its generated ids and time put
// back from the rows; and its keys, and each child's, are exactly those of the
// sale's column lists, which the applier reads.
TEST_F(SaleCreation, ChangeRecordByteForByteAndThroughItsColumnLists) {
    auto in = sale({item("P-RIZ", 2, 2500)}, {pay("Espèces", 5000)});
    // Sold by the carton, so quantity and price stay per carton (2 × 2500 = 5000) while the stock
    // movement is counted in units: 2 × 12 = 24.
    in.items[0].unit_name = "carton";
    auto out = create_sale(conn(), owner, in);
    ASSERT_TRUE(out) << out.error().text;
    // The ids, the reference and the time differ from run to run, so they stand as marks in
    // braces. All other text is literal, which also pins the key order, 5000.0 rather than 5000,
    // and null for an absent value.
    std::string expected =
        R"({"cash_session_id":"CS-1","client_id":null,"created_at":"{AT}","discount":0.0,"id":"{SAL}",)"
        R"("items":[{"id":"{SIT}","line_total":5000.0,"orig_price":null,"product_code":"RIZ",)"
        R"("product_id":"P-RIZ","product_name":"Riz","qty":2.0,"unit_factor":12.0,"unit_name":"carton",)"
        R"("unit_price":2500.0,"variant":null}],"payments":[{"amount":5000.0,"id":"{PAY}","mode_label":"Espèces",)"
        R"("treasury_account_id":null}],"received":5000.0,"ref":"{REF}","remaining":0.0,"seller_id":"{SELLER}",)"
        R"("state":"Payée","stock_movements":[{"id":"{STM}","kind":"sale","product_id":"P-RIZ","qty_delta":-24.0,)"
        R"("variant":null}],"subtotal":5000.0,"total":5000.0})";
    const std::pair<const char*, std::string> ids[] = {
        {"{AT}", text("SELECT created_at FROM sales")},
        {"{SAL}", out->id},
        {"{SIT}", text("SELECT id FROM sale_items")},
        {"{PAY}", text("SELECT id FROM sale_payments")},
        {"{REF}", out->ref},
        {"{SELLER}", text("SELECT seller_id FROM sales")},
        {"{STM}", text("SELECT id FROM stock_movements")},
    };
    // Replaces the first match only, so each mark must occur once in the expected text. For an
    // absent mark, find returns npos and replace throws std::out_of_range.
    for (const auto& [mark, value] : ids)
        expected.replace(expected.find(mark), std::string(mark).size(), value);
    const std::string payload = text("SELECT payload FROM sync_operations WHERE entity_type='sale'");
    EXPECT_EQ(payload, expected);

    // Sets make the comparison independent of order and strict both ways: a key missing from the
    // payload fails just as an extra one does.
    auto keys_of = [](const sync::RowShape& list) {
        std::set<std::string> keys;
        for (const sync::Column& c : list.columns()) keys.insert(c.key);
        return keys;
    };
    auto keys_in = [](const Json& obj) {
        std::set<std::string> keys;
        for (const auto& [key, value] : obj.items()) keys.insert(key);
        return keys;
    };
    const Json record = Json::parse(payload);
    EXPECT_EQ(keys_in(record), keys_of(sync::rows::sale()));
    EXPECT_EQ(keys_in(record["items"][0]), keys_of(sync::rows::sale_item()));
    EXPECT_EQ(keys_in(record["payments"][0]), keys_of(sync::rows::sale_payment()));
    EXPECT_EQ(keys_in(record["stock_movements"][0]), keys_of(sync::rows::stock_movement()));
}

// The sale's change record carries each line and each stock movement as
// stored: the same ids and values, a movement only for a followed stock.
TEST_F(SaleCreation, ChangeRecordCarriesTheStoredLinesAndMovements) {
    // The total is 2 × 100 + 1.5 × 200 = 500. The small fractions, such as 200.0004, would make
    // the record and the rows differ if only one of them kept the raw value.
    auto in = sale({item("P-LIB", 2, 100), item("P-TIS", 1.5, 200.0004)}, {pay("Espèces", 500.0006)});
    in.items[1].variant = "rouge";
    in.items[1].orig_price = 250.0006;
    auto out = create_sale(conn(), owner, in);
    ASSERT_TRUE(out) << out.error().text;
    const std::string stored = text("SELECT payload FROM sync_operations WHERE entity_type='sale'");
    const Json payload = Json::parse(stored);
    // nlohmann::json keeps object keys sorted, so parsing and dumping again gives the same text
    // only if the record was already in sorted, compact form.
    EXPECT_EQ(payload.dump(), stored);  // keys in byte order, nothing else
    EXPECT_EQ(payload["ref"], out->ref);
    // SQLite builds the expected array from the rows. The sort key product_id='P-TIS' is 0 for
    // P-LIB and 1 for P-TIS, which puts the rows back in ticket order.
    const Json items = Json::parse(text(
        "SELECT json_group_array(json_object('id', id, 'line_total', line_total, 'orig_price', orig_price,"
        " 'product_code', product_code, 'product_id', product_id, 'product_name', product_name, 'qty', qty,"
        " 'unit_factor', unit_factor, 'unit_name', unit_name, 'unit_price', unit_price, 'variant', variant))"
        " FROM (SELECT * FROM sale_items ORDER BY product_id='P-TIS')"));
    EXPECT_EQ(payload["items"], items);
    const Json moves = Json::parse(text(
        "SELECT json_group_array(json_object('id', id, 'kind', kind, 'product_id', product_id,"
        " 'qty_delta', qty_delta, 'variant', variant)) FROM stock_movements"));
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0]["product_id"], "P-TIS");
    EXPECT_EQ(payload["stock_movements"], moves);
}

TEST_F(SaleCreation, SplitPaymentRoutesEachPartAndDropsTheSurplus) {
    // The amount due is 10000. The transfer takes 6000, the first cash part fills the remaining
    // 4000 out of its 6000, and the last 500 finds nothing left to pay and leaves no row.
    auto out = create_sale(conn(), owner,
                           sale({item("P-RIZ", 4, 2500)},
                                {pay("Virement", 6000, "TA-BANK"), pay("Espèces", 6000), pay("Espèces", 500)}));
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->payment_labels, "Virement, Espèces");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_payments"), 2);
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-BANK'"), 6000);
    EXPECT_EQ(number("SELECT amount FROM treasury_movements WHERE root_type='sale'"), 6000);
    EXPECT_EQ(text("SELECT label FROM treasury_movements"), "Vente " + out->ref);
    EXPECT_EQ(number("SELECT amount FROM cash_movements"), 4000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='treasury_movement'"), 1);
}

TEST_F(SaleCreation, CreditSaleOpensTheCustomerCredit) {
    // 4 × 2500 = 10000, split into 4000 in cash and 6000 on credit. The credit part counts as
    // remaining, not as received, and moves no cash.
    auto in = sale({item("P-RIZ", 4, 2500)}, {pay("Espèces", 4000), pay("Crédit client", 6000)});
    in.client_id = "CL-1";
    in.due_date = "2027-01-31";
    auto out = create_sale(conn(), owner, in);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->state, "Partiel");
    EXPECT_EQ(out->received, 4000);
    EXPECT_EQ(out->remaining, 6000);
    EXPECT_EQ(out->client_name, "Fanta");
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credits WHERE initial=6000 AND remaining=6000 AND paid=0 AND "
                    "status='Crédit' AND due_date='2027-01-31'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='customer_credit'"), 1);
    EXPECT_EQ(number("SELECT SUM(amount) FROM cash_movements"), 4000);

    auto all_credit = sale({item("P-RIZ", 1, 1000)}, {pay("Crédit client", 1000)});
    all_credit.client_id = "CL-1";
    auto second = create_sale(conn(), owner, all_credit);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state, "Crédit");
    EXPECT_EQ(second->received, 0);

    // A seller without vente_a_credit is refused.
    exec("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) "
         "VALUES ('CS-V', 'COM-1', 'CAI-2', 'USR-V', 'open', '2026-01-01T00:00:00+00:00')");
    auto refused = create_sale(conn(), seller, all_credit);
    ASSERT_FALSE(refused);
    // The seller was given an open drawer just above, so the refusal cannot come from a missing
    // cash session.
    EXPECT_EQ(refused.error().kind, ErrorKind::Permission);
}

// The ceiling counts what the customer still owes on credits not paid off,
// whatever their age; paid-off credits count for nothing.
TEST_F(SaleCreation, CreditLimitCountsTheCreditsNotPaidOff) {
    // CL-2 owes 20000 + 10000 = 30000. Adding the initial amounts instead would give 75000, and so
    // would mixing in CRD-4, which belongs to CL-1; either slip would change the figures in the
    // message below.
    exec("INSERT INTO customer_credits (id, commerce_id, client_id, initial, paid, remaining, status, created_at) "
         "VALUES ('CRD-1', 'COM-1', 'CL-2', 20000, 0, 20000, 'Crédit', '2025-01-01T00:00:00+00:00'),"
         " ('CRD-2', 'COM-1', 'CL-2', 15000, 5000, 10000, 'Partiel', '2025-06-01T00:00:00+00:00'),"
         " ('CRD-3', 'COM-1', 'CL-2', 40000, 40000, 0, 'Soldé', '2026-01-01T00:00:00+00:00'),"
         " ('CRD-4', 'COM-1', 'CL-1', 45000, 0, 45000, 'Crédit', '2026-01-01T00:00:00+00:00')");
    auto over = sale({item("P-RIZ", 1, 25000)}, {pay("Crédit client", 25000)});
    over.client_id = "CL-2";
    auto refused = create_sale(conn(), owner, over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "Plafond de crédit dépassé pour ce client : encours 30000 + nouveau crédit 25000 = 55000 / plafond "
              "50000.");

    // 30000 + 20000 is exactly 50000: the ceiling itself is allowed, only going past it is
    // refused.
    auto at_limit = sale({item("P-RIZ", 1, 20000)}, {pay("Crédit client", 20000)});
    at_limit.client_id = "CL-2";
    auto out = create_sale(conn(), owner, at_limit);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->state, "Crédit");
}

// A seller's sale goes to its newest open drawer of its own, past the closed
// ones and the drawers of a workstation.
TEST_F(SaleCreation, SaleGoesToTheSellersNewestOpenDrawer) {
    // CS-OLD is a valid drawer but an older one. Each of the others fails on one point, although
    // opened after CS-OLD: CS-CLOSED is closed, CS-DEV has a device_id and CS-FOR belongs to
    // COM-2.
    exec("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at, device_id) VALUES "
         "('CS-OLD', 'COM-1', 'CAI-0', 'USR-O', 'open', '2025-12-01T00:00:00+00:00', NULL),"
         "('CS-CLOSED', 'COM-1', 'CAI-2', 'USR-O', 'closed', '2026-02-01T00:00:00+00:00', NULL),"
         "('CS-DEV', 'COM-1', 'CAI-3', 'USR-O', 'open', '2026-03-01T00:00:00+00:00', 'DEV-1'),"
         "('CS-FOR', 'COM-2', 'CAI-4', 'USR-O', 'open', '2026-04-01T00:00:00+00:00', NULL)");
    auto out = create_sale(conn(), owner, sale({item("P-RIZ", 1, 1000)}, {pay("Espèces", 1000)}));
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(text("SELECT cash_session_id FROM sales WHERE id='" + out->id + "'"), "CS-1");
    EXPECT_EQ(text("SELECT cash_session_id FROM cash_movements WHERE root_id='" + out->id + "'"), "CS-1");
}

TEST_F(SaleCreation, AdvanceSaleSpendsTheBalanceOnlyWhenItHoldsEnough) {
    exec("INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind, created_at) "
         "VALUES ('ADV-0', 'COM-1', 'CL-1', 2000, 'depot', '2026-01-01T00:00:00+00:00')");
    auto in = sale({item("P-RIZ", 1, 3000)}, {pay("Avance client", 3000)});
    in.client_id = "CL-1";
    auto refused = create_sale(conn(), owner, in);
    // The advance must cover the whole payment: 2000 against 3000 is refused rather than used in
    // part.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Avance insuffisante : 2000 disponible, 3000 demandé.");

    exec("UPDATE customer_advances SET amount=5000");
    auto out = create_sale(conn(), owner, in);
    ASSERT_TRUE(out) << out.error().text;
    // Spending is written as a row of its own with a negative amount, tied to the sale by ref_id.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_advances WHERE amount=-3000 AND kind='vente' AND ref_id='" +
                    out->id + "'"),
              1);
    // The money came in with the deposit, so paying with it moves no cash.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='customer_advance'"), 1);
}

TEST_F(SaleCreation, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        sales::CreateSaleInput input;
        std::string text;
    };
    // Takes the input by value, so each case edits its own copy and base keeps its valid content.
    auto with = [](sales::CreateSaleInput in, auto edit) {
        edit(in);
        return in;
    };
    const auto base = sale({item("P-RIZ", 1, 1000)}, {pay("Espèces", 1000)});
    // The names tell where a text gets its data: « N-P-RIZ » is the name sent on the ticket, while
    // « Riz » comes from the catalogue and so needs the product to have been found.
    std::vector<Case> cases = {
        {"empty ticket", sale({}, {}), "Le ticket est vide."},
        {"zero quantity", with(base, [](auto& in) { in.items[0].qty = 0; }), "Quantité invalide pour « N-P-RIZ »."},
        {"negative price", with(base, [](auto& in) { in.items[0].unit_price = -1; }),
         "Prix unitaire négatif pour « N-P-RIZ »."},
        {"unknown product", with(base, [](auto& in) { in.items[0].product_id = "P-NONE"; }),
         "Article introuvable pour ce commerce : vente refusée."},
        {"foreign product", with(base, [](auto& in) { in.items[0].product_id = "P-FOR"; }),
         "Article introuvable pour ce commerce : vente refusée."},
        {"blank product id", with(base, [](auto& in) { in.items[0].product_id = "  "; }),
         "Article sans produit référencé : « N-P-RIZ » doit être choisi dans le catalogue."},
        {"unknown unit", with(base, [](auto& in) { in.items[0].unit_name = "sac"; }),
         "Unité « sac » inconnue pour « Riz » : vente refusée."},
        {"unknown variant", with(base, [](auto& in) { in.items[0].variant = "vert"; }),
         "Déclinaison « vert » inconnue pour « Riz » : vente refusée."},
        {"huge price", with(base, [](auto& in) { in.items[0].unit_price = 1e300; }),
         "Montant trop élevé pour « N-P-RIZ » : vente refusée."},
        {"zero payment", with(base, [](auto& in) { in.payments[0].amount = 0; }),
         "Un montant de paiement doit être supérieur à 0."},
        {"unpaid", with(base, [](auto& in) { in.payments[0].amount = 500; }),
         "Vente non soldée : la part à crédit ne couvre pas le reste dû."},
        {"transfer without account", with(base, [](auto& in) { in.payments[0].mode_label = "Virement"; }),
         "Le mode de paiement « Virement » exige un compte de trésorerie (sans compte, l'argent serait compté "
         "comme espèces)."},
        {"foreign account", with(base, [](auto& in) { in.payments[0].treasury_account_id = "TA-FOR"; }),
         "Compte de paiement invalide, inactif ou non autorisé comme moyen de paiement."},
        {"inactive account", with(base, [](auto& in) { in.payments[0].treasury_account_id = "TA-OFF"; }),
         "Compte de paiement invalide, inactif ou non autorisé comme moyen de paiement."},
        {"foreign customer", with(base, [](auto& in) { in.client_id = "CL-X"; }),
         "Client introuvable pour ce commerce."},
        {"credit without customer", with(base, [](auto& in) { in.payments[0].mode_label = "Crédit client"; }),
         "Une vente à crédit nécessite un client. Sélectionnez un client ou changez le mode de paiement."},
        {"credit too large", with(base, [](auto& in) {
             in.client_id = "CL-1";
             // The cash payment of 1000 already covers the price, so there is nothing left for a
             // credit of 200.
             in.payments.push_back(pay("Crédit client", 200));
         }),
         "La part à crédit dépasse le reste dû."},
        {"credit limit", with(base, [](auto& in) {
             in.client_id = "CL-2";
             // 60 units stay within the stock of 100 and the credit pays the full 60000, which
             // leaves the ceiling of 50000 as the reason to refuse.
             in.items[0].qty = 60;
             in.payments = {pay("Crédit client", 60000)};
         }),
         "Plafond de crédit dépassé pour ce client : encours 0 + nouveau crédit 60000 = 60000 / plafond 50000."},
        {"advance without customer", with(base, [](auto& in) { in.payments[0].mode_label = "Avance client"; }),
         "Un paiement par avance nécessite un client."},
        {"stock", with(base, [](auto& in) {
             // Over by only 0.00001, so the comparison has no tolerance that wide, and the message
             // prints the quantity without rounding it. The payment of 200000 is more than enough.
             in.items[0].qty = 100.00001;
             in.payments[0].amount = 200000;
         }),
         "Stock insuffisant pour « N-P-RIZ » : 100 en stock, 100.00001 demandé."},
        {"variant stock", with(base, [](auto& in) {
             in.items[0].product_id = "P-TIS";
             // The variant has its own stock of 3. The ticket name is left as it was, which is why
             // the message says « N-P-RIZ » for a P-TIS line.
             in.items[0].variant = "rouge";
             in.items[0].qty = 4;
             in.payments[0].amount = 4000;
         }),
         "Stock insuffisant pour « N-P-RIZ » (rouge) : 3 en stock."},
        // The second line sees the stock that the first line left.
        {"stock of a product on two lines", with(base, [](auto& in) {
             // Each line alone would fit in the stock of 100; together they ask for 110. After 60,
             // the 40 left cannot cover 50.
             in.items = {item("P-RIZ", 60, 1000), item("P-RIZ", 50, 1000)};
             in.payments[0].amount = 110000;
         }),
         "Stock insuffisant pour « N-P-RIZ » : 40 en stock, 50 demandé."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = create_sale(conn(), owner, c.input);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, ErrorKind::Validation);
        EXPECT_EQ(out.error().text, c.text);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_items"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 0);
    // The two-line case is refused after its first line was counted against the stock, so this
    // would read 40 if that part had stayed.
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='P-RIZ'"), 100);

    // The last unit: a stock of exactly the quantity passes.
    auto exact = create_sale(conn(), owner, with(base, [](auto& in) {
                                 in.items[0].qty = 100;
                                 in.payments[0].amount = 100000;
                             }));
    ASSERT_TRUE(exact) << exact.error().text;
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='P-RIZ'"), 0);
}

TEST_F(SaleCreation, CashSessionRulesAndTheFallbackCashAccount) {
    auto in = sale({item("P-RIZ", 1, 1000)}, {pay("Espèces", 1000)});
    auto refused = create_sale(conn(), seller, in);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "Aucune caisse ouverte à votre nom. Ouvrez votre caisse avant d'enregistrer une vente.");
    // Once a drawer is no longer required, the cash still has to be traced, so it goes to the
    // treasury account TA-CASH instead.
    exec("INSERT INTO settings (key, commerce_id, value) VALUES ('require_cash_open', 'COM-1', '0')");
    auto out = create_sale(conn(), seller, in);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE cash_session_id IS NULL"), 1);
    EXPECT_EQ(number("SELECT balance FROM treasury_accounts WHERE id='TA-CASH'"), 1000);
    // The payment row does not name the fallback account: NULL shows that the ticket chose none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_payments WHERE treasury_account_id IS NULL"), 1);
    // With neither a drawer nor an active cash account the money would have no trace, so the same
    // sale is now refused.
    exec("UPDATE treasury_accounts SET active=0 WHERE id='TA-CASH'");
    auto none = create_sale(conn(), seller, in);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text,
              "Aucun compte « Espèces » actif pour tracer cet encaissement comptant : ouvrez une caisse ou créez un "
              "compte espèces.");
}

TEST_F(SaleCreation, UntrackedProductsVariantsAndTheOfflineReserve) {
    auto out = create_sale(conn(), owner,
                           sale({item("P-LIB", 5, 100), item("P-TIS", 2, 100)}, {pay("Espèces", 700)}));
    ASSERT_TRUE(out) << out.error().text;
    // P-LIB sells 5 out of a stock of 0: it is not followed, so the quantity is neither checked
    // nor taken off.
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='P-LIB'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE product_id='P-LIB'"), 0);

    auto variant = sale({item("P-TIS", 2, 100)}, {pay("Espèces", 200)});
    variant.items[0].variant = "rouge";
    ASSERT_TRUE(create_sale(conn(), owner, variant));
    EXPECT_EQ(number("SELECT stock FROM product_variants WHERE value='rouge'"), 1);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='P-TIS'"), 6);

    // 20 % kept back 45 minutes after the last exchange: of 10, 8 may go.
    exec("INSERT INTO settings (key, commerce_id, value) VALUES ('offline_stock_reserve_pct', 'COM-1', '20')");
    // The heartbeat is dated relative to now, so its age is 45 minutes whenever the test runs; a
    // fixed date would drift.
    exec("INSERT INTO sync_heartbeat (commerce_id, last_sync_at) VALUES ('COM-1', '" +
         format_rfc3339(now_utc() - std::chrono::minutes(45)) + "')");
    auto nine = create_sale(conn(), owner, sale({item("P-SUC", 9, 100)}, {pay("Espèces", 900)}));
    ASSERT_FALSE(nine);
    // 20 % of 10 is 2, so 9 would eat into the reserve while 8 just fits. The stock itself would
    // cover 9, hence a text that asks for a synchronisation and not the usual « Stock insuffisant
    // ».
    EXPECT_EQ(nine.error().text,
              "Vente hors-ligne plafonnée pour « Sucre » : 10 en stock, marge de sécurité de 2 conservée. "
              "Synchronisez l'appareil pour vendre au-delà.");
    EXPECT_TRUE(create_sale(conn(), owner, sale({item("P-SUC", 8, 100)}, {pay("Espèces", 800)})));
}

TEST_F(SaleCreation, BelowCostBanComparesTheUnitCost) {
    exec("INSERT INTO settings (key, commerce_id, value) VALUES ('block_sale_below_cost', 'COM-1', 'true')");
    auto low = create_sale(conn(), owner, sale({item("P-RIZ", 1, 40)}, {pay("Espèces", 40)}));
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().text, "Vente à perte interdite pour « N-P-RIZ » : prix 40 < coût 50.");
    // A price of 500 is above the cost of one unit but below the 12 × 50 = 600 of a carton: the
    // cost is scaled by the unit before it is compared.
    auto carton = sale({item("P-RIZ", 1, 500)}, {pay("Espèces", 500)});
    carton.items[0].unit_name = "carton";
    auto per_carton = create_sale(conn(), owner, carton);
    ASSERT_FALSE(per_carton);
    EXPECT_EQ(per_carton.error().text, "Vente à perte interdite pour « N-P-RIZ » : prix 500 < coût 600.");
    // A cost of 0 never refuses; the ban applies to untracked products too.
    EXPECT_TRUE(create_sale(conn(), owner, sale({item("P-SUC", 1, 1)}, {pay("Espèces", 1)})));
    exec("UPDATE products SET cost=10 WHERE id='P-LIB'");
    EXPECT_FALSE(create_sale(conn(), owner, sale({item("P-LIB", 1, 5)}, {pay("Espèces", 5)})));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 1);
}

TEST_F(SaleCreation, MinorUnitTotalsPassTheCoherenceCheck) {
    // 3 × 100.4 in a currency without decimals: the price is 100, the line 300.
    auto out = create_sale(conn(), owner, sale({item("P-RIZ", 3, 100.4)}, {pay("Espèces", 300.4)}));
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->total, 300);
    // The price is rounded before the multiplication: 100 × 3 = 300. Rounding afterwards would
    // turn 301.2 into 301.
    EXPECT_EQ(number("SELECT line_total FROM sale_items"), 300);
    // Two payments of 49.5 round to 50 each: the sale counts 100 received,
    // which the coherence check accepts beside the plain sum of 99.
    auto halves = create_sale(conn(), owner, sale({item("P-RIZ", 1, 100)}, {pay("Espèces", 49.5), pay("Espèces", 49.5)}));
    ASSERT_TRUE(halves) << halves.error().text;
    // Each payment is rounded by itself, so 50 + 50 = 100 and the price of 100 is covered.
    EXPECT_EQ(halves->received, 100);
}

TEST_F(SaleCreation, IdempotencyKeyReplaysTheSameSaleAndRefusesOtherContent) {
    auto in = sale({item("P-RIZ", 1, 1000)}, {pay("Espèces", 1000)});
    // FNV-1a of "|0.00||P-RIZ:1.000:1000.00:1.000:|Espèces:1000.00:".
    EXPECT_EQ(sales::sale_request_hash(in), "69737c6778624acd");
    in.idempotency_key = "K-1";
    auto first = create_sale(conn(), owner, in);
    ASSERT_TRUE(first) << first.error().text;
    // Baseline taken after the first sale: a replay must add neither a sale nor a change record.
    const int64_t records_after_first = count("SELECT COUNT(*) FROM sync_operations");
    in.items[0].product_name = "autre nom";  // not part of the fingerprint
    // The same key with the same fingerprint returns the stored sale rather than an error, so a
    // caller that lost the answer can send again.
    auto again = create_sale(conn(), owner, in);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), records_after_first);
    // 2 × 1000 = 2000 is a valid sale by itself, so the refusal comes from the reuse of K-1 with
    // another fingerprint.
    in.items[0].qty = 2;
    in.payments[0].amount = 2000;
    auto other = create_sale(conn(), owner, in);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text,
              "Cette vente a déjà été enregistrée avec un contenu différent. Videz le panier et recommencez.");
    // A blank key is no key: two sales.
    in.idempotency_key = "  ";
    ASSERT_TRUE(create_sale(conn(), owner, in));
    ASSERT_TRUE(create_sale(conn(), owner, in));
    // The blank key is stored as NULL, and the two equal sales do not collide.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE idempotency_key IS NULL"), 2);
}

TEST_F(SaleCreation, ReadSaleShowsTheDisplayState) {
    struct Case {
        const char* name;
        std::string stored;
        double received, remaining, paid;
        bool credit;
        std::string shown;
    };
    // The tolerance passed below is 0.5. A remaining amount of 0.4 counts as paid off; 0.6 does
    // not, and then the paid amount decides between « Partiel » (1) and « Crédit » (0). A
    // cancelled or returned sale keeps its stored state even with 10 remaining.
    const Case cases[] = {
        {"partial payment without credit", "Paiement partiel", 0, 0, 0, false, "Payée"},
        {"credit paid off within tolerance", "Crédit", 0, 0.4, 0, true, "Remboursée"},
        {"credit partly paid", "Crédit", 0, 0.6, 1, true, "Partiel"},
        {"credit untouched", "Crédit", 0, 0.6, 0, true, "Crédit"},
        {"cancelled", "Annulée", 0, 10, 0, true, "Annulée"},
        {"returned", "Retour partiel", 0, 10, 0, true, "Retour partiel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sales::label_sale_state(c.stored, c.received, c.remaining, c.paid, c.credit, 0.5), c.shown);
    }
    auto missing = sales::read_sale(conn(), "SAL-NONE");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

// Each money check of a sale reads its data; when that read fails the sale is
// refused with the database error, never let through as if the data said
// "no limit", "no advance", "stock not tracked" or "no open session".
TEST_F(SaleCreation, UnreadableCheckDataRefusesTheSaleWithTheDatabaseError) {
    struct Case {
        const char* name;
        std::string breakage;
        std::function<sales::CreateSaleInput()> input;
        // Set for the drawer case: the seller has no open session of its own, unlike the owner.
        bool by_seller = false;
    };
    // The advance, stock and drawer cases would pass on an intact schema: 5000 covers 3000, P-LIB
    // is not followed, and no drawer is required. Their refusal can only come from the broken
    // read. The credit case is over its ceiling, but its error must be the database's and not the
    // ceiling's.
    const std::vector<Case> cases = {
        {"credit ceiling", "ALTER TABLE clients RENAME COLUMN credit_limit TO credit_limit_gone",
         [] {
             // 60000 on credit is over the customer's 50000 ceiling.
             auto in = sale({item("P-RIZ", 60, 1000)}, {pay("Crédit client", 60000)});
             in.client_id = "CL-2";
             return in;
         }},
        {"customer advances", "ALTER TABLE customer_advances RENAME TO customer_advances_gone",
         [] {
             auto in = sale({item("P-RIZ", 1, 3000)}, {pay("Avance client", 3000)});
             in.client_id = "CL-1";
             return in;
         }},
        {"stock tracking", "ALTER TABLE products RENAME COLUMN suivi_stock TO suivi_stock_gone",
         [] { return sale({item("P-LIB", 5, 100)}, {pay("Espèces", 500)}); }},
        {"open cash session", "ALTER TABLE cash_sessions RENAME COLUMN device_id TO device_id_gone",
         [] { return sale({item("P-RIZ", 1, 1000)}, {pay("Espèces", 1000)}); }, true},
    };
    // No drawer is required here, so a failed session read taken as « no open session » would let
    // the seller's sale through; that is what the last case looks for.
    exec("INSERT INTO settings (key, commerce_id, value) VALUES ('require_cash_open', 'COM-1', '0')");
    exec("INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind, created_at) "
         "VALUES ('ADV-0', 'COM-1', 'CL-1', 5000, 'depot', '2026-01-01T00:00:00+00:00')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SQLite undoes schema changes on rollback, so each case breaks the schema inside a
        // savepoint and the next one starts from an intact schema.
        exec("SAVEPOINT broken");
        exec(c.breakage);
        auto out = create_sale(conn(), c.by_seller ? seller : owner, c.input());
        // ROLLBACK TO undoes the work but leaves the savepoint open; RELEASE is what closes it.
        // Both run before the checks, so that the continue below cannot skip them.
        exec("ROLLBACK TO broken");
        exec("RELEASE broken");
        // The message reads out->ref, which holds because gtest evaluates it only when the check
        // fails, that is, when a sale exists.
        EXPECT_FALSE(out) << "sale " << out->ref << " was let through";
        // EXPECT does not leave the loop, and error() must not be read when there is a value.
        if (out) continue;
        EXPECT_EQ(out.error().kind, ErrorKind::Database) << out.error().text;
        EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
    }
}

}  // namespace
}  // namespace tarveno
