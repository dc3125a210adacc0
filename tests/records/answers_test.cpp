// Response records written byte for byte.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/json.hpp"
#include "records/records.hpp"

namespace tarveno::records {
namespace {

// The whole text is compared, so key order, the lack of blanks and the form of each number are all
// part of what is checked. Renaming or moving a member of the record changes the answer that
// readers receive.
TEST(Answers, SaleWithoutCustomer) {
    // The members are filled by position, so the order here must follow the declaration. Two
    // neighbours of the same type can be swapped without a compile error, and only the text below
    // would show it.
    SaleOutput s{"s1",
                 "VTE-000001",
                 std::nullopt,
                 std::nullopt,
                 "acc1",
                 "Awa",
                 "Payée",
                 1500,
                 0,
                 1500,
                 1500,
                 0,
                 "2026-12-12T08:30:00.125+00:00",
                 "",
                 0};
    // An empty optional is written as null with its key kept, while an empty text stays "". Whole
    // amounts keep a decimal part, so 1500 becomes 1500.0, and the é goes out as raw UTF-8 with no
    // escape.
    EXPECT_EQ(
        encode(s),
        R"({"id":"s1","ref":"VTE-000001","client_id":null,"client_name":null,"seller_id":"acc1","seller_name":"Awa",)"
        R"("state":"Payée","subtotal":1500.0,"discount":0.0,"total":1500.0,"received":1500.0,"remaining":0.0,)"
        R"("created_at":"2026-12-12T08:30:00.125+00:00","payment_labels":"","returned_total":0.0})");
}

TEST(Answers, QuotesAndSummaries) {
    // The closing {} leaves the quote without lines, which must still give "lines":[] and not
    // null.
    QuoteOutput q{"q1", "DEV-1", "c1", "Awa",        std::nullopt, std::nullopt, "brouillon", "GNF",
                  10,   0,       10,   std::nullopt, "2027-01-01", std::nullopt, "t",         {}};
    EXPECT_EQ(
        encode(q),
        R"({"id":"q1","ref":"DEV-1","client_id":"c1","client_name":"Awa","client_phone":null,"seller_name":null,)"
        R"("statut":"brouillon","currency":"GNF","subtotal":10.0,"discount":0.0,"total":10.0,"notes":null,)"
        R"("valid_until":"2027-01-01","converted_sale_id":null,"created_at":"t","lines":[]})");
    // The quotes inside the product name must come out as \" or the text would stop being valid
    // JSON.
    q.lines.push_back({"l1", std::nullopt, "X", "Ligne \"1\"", std::nullopt, "kg", 2.5, 4, 10});
    // A search is enough here because the head of the record was checked above. The needle runs to
    // the final brace, so it also fixes that lines is the last key.
    EXPECT_NE(
        encode(q).find(
            R"("lines":[{"id":"l1","product_id":null,"product_code":"X","product_name":"Ligne \"1\"","variant":null,)"
            R"("unit_name":"kg","qty":2.5,"unit_price":4.0,"line_total":10.0}]})"),
        std::string::npos);
    // The total of 1e16 checks large amounts: it is written 1e+16, with a plus sign and no decimal
    // part.
    std::vector<QuoteSummary> list{
        {"q1", "DEV-1", std::nullopt, "620", "Awa", "envoye", "GNF", 1e16, "t", std::nullopt}};
    EXPECT_EQ(
        encode_list(list),
        R"([{"id":"q1","ref":"DEV-1","client_name":null,"client_phone":"620","seller_name":"Awa","statut":"envoye",)"
        R"("currency":"GNF","total":1e+16,"created_at":"t","valid_until":null}])");
    // The vector type is spelled out because a bare {} would not say which record the list holds.
    EXPECT_EQ(encode_list(std::vector<QuoteSummary>{}), "[]");
}

TEST(Answers, CashRegister) {
    // The expected cash of 52000 is given as a value, matching the 50000 fund plus 2000 taken. The
    // session is still open, so its closing time, counted cash and gap are empty and must be
    // written as null.
    CashSessionOutput c{"cs1", "CAISSE-1",   "acc", "",           "open",       50000,
                        "t0",  std::nullopt, 52000, std::nullopt, std::nullopt, {{"Espèces", 2000, 3}},
                        3};
    EXPECT_EQ(
        encode(c),
        R"({"id":"cs1","session_ref":"CAISSE-1","seller_id":"acc","seller_name":"","status":"open",)"
        R"("initial_fund":50000.0,"opened_at":"t0","closed_at":null,"cash_expected":52000.0,"counted_cash":null,)"
        R"("gap":null,"by_mode":[{"mode_label":"Espèces","amount":2000.0,"count":3}],"sales_count":3})");
    // Two routes must agree byte for byte. nlohmann::json keeps object keys in sorted order, so
    // dumping the filled value has to equal what encode_sorted writes directly, nested by_mode
    // entries included.
    nlohmann::json value;
    to_json_value(c, value);
    EXPECT_EQ(tarveno::dump_json(value), encode_sorted(c));
    // A negative amount keeps its sign and its decimal part: -2000 gives -2000.0.
    CashMovementOutput m{"m1", "Sortie", std::nullopt, "Espèces", -2000, "Awa", "t", std::nullopt};
    EXPECT_EQ(encode(m),
              R"({"id":"m1","movement_type":"Sortie","detail":null,"mode_label":"Espèces","amount":-2000.0,)"
              R"("seller_name":"Awa","created_at":"t","sale_ref":null})");
}

TEST(Answers, InventoryAndPhotos) {
    // A line not yet counted has null for counted_qty and variance, which a reader can tell apart
    // from a count of 0.
    InventoryCountOutput line{"ic1",        "p1", "A",          "Riz",        std::nullopt,
                              std::nullopt, 4,    std::nullopt, std::nullopt, false};
    EXPECT_EQ(encode(line),
              R"({"id":"ic1","product_id":"p1","product_code":"A","product_name":"Riz","variant_id":null,)"
              R"("variant_value":null,"system_qty":4.0,"counted_qty":null,"variance":null,"applied":false})");
    // The line counters are written as 12 and 0 without a decimal part, unlike the quantity 4.0
    // above, so counters and quantities must keep their different number types.
    InventorySessionOutput s{"is1",  "T", "all",        std::nullopt, true, std::nullopt,
                             "open", "t", std::nullopt, 12,           0,    0};
    EXPECT_EQ(
        encode(s),
        R"({"id":"is1","title":"T","scope":"all","scope_value":null,"blind_count":true,"responsible_name":null,)"
        R"("status":"open","created_at":"t","closed_at":null,"total_lines":12,"counted_lines":0,"variances":0})");
    // The slashes of the data URL stay as they are; JSON allows escaping them, but the expected
    // bytes do not.
    EXPECT_EQ(encode(PhotoOutput{"a1", "data:image/png;base64,AAAA"}),
              R"({"id":"a1","data_url":"data:image/png;base64,AAAA"})");
    // A small amount takes the exponent form with no padding zero: 1.5e-7, where printf would give
    // e-07.
    EXPECT_EQ(encode(ReturnOutput{"r1", 1.5e-7, "Retour partiel"}),
              R"({"return_id":"r1","refund_amount":1.5e-7,"new_state":"Retour partiel"})");
}

TEST(Answers, SmallConfirmations) {
    EXPECT_EQ(encode(ProductOutput{"p1", "A001", "Riz"}), R"({"id":"p1","code":"A001","name":"Riz"})");
    // 1000.4 has no exact binary form, so the writer must give the short text and not a long tail
    // of digits.
    EXPECT_EQ(encode(TreasuryAccountOutput{"a1", "Caisse", "cash", 1000.4, true}),
              R"({"id":"a1","title":"Caisse","account_type":"cash","balance":1000.4,"as_payment":true})");
    // JSON has no way to write NaN, so the amount becomes null and the answer stays readable.
    EXPECT_EQ(encode(TransferOutput{"t1", std::numeric_limits<double>::quiet_NaN()}),
              R"({"id":"t1","amount":null})");
    // 1500000 is still written in plain digits, while the 1e16 tested earlier is not; the change
    // of form lies between the two.
    EXPECT_EQ(encode(ExpenseOutput{"e1", "DEP-1", "Loyer", 1500000, "Validée"}),
              R"({"id":"e1","reference":"DEP-1","label":"Loyer","amount":1500000.0,"status":"Validée"})");
    EXPECT_EQ(encode(ClientOutput{"c1", "Awa"}), R"({"id":"c1","name":"Awa"})");
    EXPECT_EQ(encode(SupplierOutput{"f1", "Sobragui"}), R"({"id":"f1","name":"Sobragui"})");
    // The supplier name is an empty text and not an empty optional, hence "" in the answer.
    EXPECT_EQ(
        encode(PurchaseOutput{"a1", "ACH-1", "", "Reçu", 3000, 1000, 2000}),
        R"({"id":"a1","purchase_ref":"ACH-1","supplier_name":"","state":"Reçu","amount":3000.0,"paid":1000.0,)"
        R"("remaining":2000.0})");
    EXPECT_EQ(encode(CreditPaymentOutput{"cr1", "pay1", 0, "Soldé"}),
              R"({"credit_id":"cr1","payment_id":"pay1","remaining":0.0,"status":"Soldé"})");
    EXPECT_EQ(encode(DebtPaymentOutput{"d1", "pay2", 0, "Soldée"}),
              R"({"debt_id":"d1","payment_id":"pay2","remaining":0.0,"status":"Soldée"})");
}

TEST(Answers, MembersWorkstationsAndCommerces) {
    MemberOutput m{"ms1", "acc1", "Awa", std::nullopt, "awa@x.gn", "vendeur", "active", std::nullopt, true};
    // encode follows the order of the record, so membership_id comes first here; the sorted form
    // of the same member below begins with account_id.
    EXPECT_EQ(encode(m),
              R"({"membership_id":"ms1","account_id":"acc1","name":"Awa","phone":null,"email":"awa@x.gn",)"
              R"("role":"vendeur","mstatus":"active","joined_at":null,"web_access":true})");
    EXPECT_EQ(
        encode_sorted(m),
        R"({"account_id":"acc1","email":"awa@x.gn","joined_at":null,"membership_id":"ms1","mstatus":"active",)"
        R"("name":"Awa","phone":null,"role":"vendeur","web_access":true})");
    // Indexing with "membre" creates the entry, and to_json_value fills it in place through the
    // reference.
    nlohmann::json answer;
    to_json_value(m, answer["membre"]);
    answer["ok"] = true;
    // The expected text can be glued together because "membre" sorts before "ok" and the nested
    // object is sorted as well.
    EXPECT_EQ(tarveno::dump_json(answer), R"({"membre":)" + encode_sorted(m) + R"(,"ok":true})");
    // The two booleans differ, so a mix-up between scanner and drawer would show in the text.
    PosteOutput p{"po1",        "Caisse 1", std::nullopt, "linux",     false,
                  std::nullopt, true,       "active",     std::nullopt};
    EXPECT_EQ(
        encode_sorted(p),
        R"({"drawer":true,"id":"po1","last_seen_at":null,"name":"Caisse 1","os":"linux","poste_type":null,)"
        R"("printer":null,"scanner":false,"status":"active"})");
    // A list of records keeps the record's own key order, so key comes before group here.
    EXPECT_EQ(encode_list(std::vector<MemberPermissionOutput>{
                  {"voir_ventes", "Voir les ventes", "Ventes", true, true, false}}),
              R"([{"key":"voir_ventes","label":"Voir les ventes","group":"Ventes","role_default":true,)"
              R"("effective":true,"overridden":false}])");
    // The list is wrapped in an object under "commerces". A missing logo gives null, while an
    // empty name stays "".
    EXPECT_EQ(
        encode_commerce_list({{"c1", std::nullopt, "Boutique"}, {"c2", "data:image/png;base64,AA", ""}}),
        R"({"commerces":[{"id":"c1","logo":null,"nom":"Boutique"},{"id":"c2","logo":"data:image/png;base64,AA","nom":""}]})");
    // With no rows the wrapper stays, so a reader still finds an array under "commerces".
    EXPECT_EQ(encode_commerce_list({}), R"({"commerces":[]})");
}

}  // namespace
}  // namespace tarveno::records
