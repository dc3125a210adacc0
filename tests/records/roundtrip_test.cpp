// Records of every group read and write their documented JSON keys and survive
// encoding and decoding in both body forms.
#include <gtest/gtest.h>

#include <string>

#include "records/records.hpp"

namespace tarveno::records {
namespace {

// `literal` is the record's JSON text written out with the keys the API
// documents: the record must read it as `r` and write `r` as exactly that
// text, so that a key misspelt in the declaration cannot pass by being
// misspelt both ways.
template <class R>
void expect_round_trip(const R& r, std::string_view literal) {
    // The comparison is on exact text, so key order, number format and escaping count as well as
    // the key names. It is an EXPECT, so the decoding steps below still run and report when the
    // text differs.
    std::string object = encode(r);
    EXPECT_EQ(object, literal);
    // Decoding the hand-written text tests the reader without the encoder. If it is refused,
    // ASSERT leaves this helper and the calling test goes on with its next record.
    auto from_literal = decode_json_body<R>("application/json", std::string(literal));
    ASSERT_TRUE(from_literal) << from_literal.error().text << "\n" << literal;
    EXPECT_EQ(*from_literal, r) << literal;
    auto a = decode_json_body<R>("application/json", object);
    ASSERT_TRUE(a) << a.error().text << "\n" << object;
    EXPECT_EQ(*a, r) << object;
    // The array form carries no keys, so values are matched by position. Its text is not compared
    // with a literal; what is tested is that the reader takes the positions back in the order the
    // writer used.
    std::string array = encode_array(r);
    auto b = decode_json_body<R>("application/json", array);
    ASSERT_TRUE(b) << b.error().text << "\n" << array;
    EXPECT_EQ(*b, r) << array;
}

TEST(RoundTrip, Sales) {
    // `cash_session_id` and `due_date` stay unset to show that an empty optional is written as
    // `null` and not left out of the object.
    CreateSaleInput sale;
    sale.client_id = "cli-1";
    sale.discount = 150.5;
    sale.idempotency_key = "k-1";
    // Elements are filled by position, in the order of the keys in the literal below. Whole
    // amounts are written with a decimal, so 2 becomes `2.0` and 250000 becomes `250000.0`.
    sale.items.push_back({"p1", "A001", "Riz 25 kg", std::nullopt, "sac", 2, 250000, 260000.0, 1});
    // The name holds a quote and a backslash, which must come out escaped, and 1e16 is large
    // enough to be written with an exponent, as `1e+16`.
    sale.items.push_back(
        {"p2", "B002", "Huile \"Or\" \\ 1 L", "rouge", std::nullopt, 0.5, 1e16, std::nullopt, 12});
    sale.payments.push_back({std::nullopt, "Espèces", 500000});
    sale.payments.push_back({"acc-2", "Crédit", -1.5e-7});
    expect_round_trip(sale,
                      R"json({"client_id":"cli-1","items":[{"product_id":"p1","product_code":"A001","product_name":"Riz 25 kg","variant":null,"unit_name":"sac","qty":2.0,"unit_price":250000.0,"orig_price":260000.0,"unit_factor":1.0},{"product_id":"p2","product_code":"B002","product_name":"Huile \"Or\" \\ 1 L","variant":"rouge","unit_name":null,"qty":0.5,"unit_price":1e+16,"orig_price":null,"unit_factor":12.0}],"payments":[{"treasury_account_id":null,"mode_label":"Espèces","amount":500000.0},{"treasury_account_id":"acc-2","mode_label":"Crédit","amount":-1.5e-7}],"discount":150.5,"cash_session_id":null,"idempotency_key":"k-1","due_date":null})json");

    // `reason` and `refund_account_id` are left empty on either side of a filled `refund_mode`, so
    // a value that slipped by one position in the array form would show in the comparison.
    CreateReturnInput ret;
    ret.sale_id = "s-1";
    ret.items.push_back({"si-1", 1});
    ret.refund_mode = "Espèces";
    expect_round_trip(ret,
                      R"json({"sale_id":"s-1","items":[{"sale_item_id":"si-1","qty":1.0}],"reason":null,"refund_mode":"Espèces","refund_account_id":null})json");
    expect_round_trip(AnnulerBody{"erreur de saisie"},
                      R"json({"reason":"erreur de saisie"})json");
}

TEST(RoundTrip, Quotes) {
    // The client is given by name alone, so `client_id` must come out as `null` next to a filled
    // `client_name`. A discount of 0 is written as `0.0`, not dropped as if it were unset.
    CreateQuoteInput q;
    q.client_name = "Mariama";
    q.valid_until = "2026-12-31";
    q.discount = 0;
    // One line has no product id, variant or unit and the next has the three of them. The pair
    // shows that optional values are kept per element and do not carry over from one line to the
    // next.
    q.lines.push_back({std::nullopt, "X", "Service", std::nullopt, std::nullopt, 3, 1000});
    q.lines.push_back({"p1", "A001", "Riz", "blanc", "sac", 1, 250000});
    expect_round_trip(q,
                      R"json({"client_id":null,"client_name":"Mariama","client_phone":null,"notes":null,"valid_until":"2026-12-31","discount":0.0,"lines":[{"product_id":null,"product_code":"X","product_name":"Service","variant":null,"unit_name":null,"qty":3.0,"unit_price":1000.0},{"product_id":"p1","product_code":"A001","product_name":"Riz","variant":"blanc","unit_name":"sac","qty":1.0,"unit_price":250000.0}]})json");
    expect_round_trip(DevisStatutBody{"accepte"},
                      R"json({"statut":"accepte"})json");
}

TEST(RoundTrip, ProductsWithUnitsAndVariants) {
    // Four nested lists of different record types are filled here, with two entries in `units` and
    // `variants`, so that list order is tested along with the fields.
    CreateProductInput p;
    p.code = "A001";
    p.name = "Riz";
    p.price = 250000;
    p.cost = 200000;
    // The default is true, as the update record further down shows by writing `true` without
    // setting it. Choosing false here proves that the value is read from the text and not left at
    // its default.
    p.suivi_stock = false;
    p.stock = 12;
    p.stock_max = 100;
    p.category_name = "Céréales";
    // The two units fill opposite optionals: the first has a barcode and no `ref_unit_id`, the
    // second the reverse. Both fields are text, so reading one into the other would be noticed.
    p.units.push_back({"sac", 25, 250000, std::nullopt, "123"});
    p.units.push_back({"palette", 40, 9000000, "u-1", std::nullopt});
    // Stock and price are both optional numbers. The first variant sets one and the second sets
    // the other, which tells the two apart in the array form, where keys cannot.
    p.variants.push_back({"blanc", 4, std::nullopt, std::nullopt});
    p.variants.push_back({"parfumé", std::nullopt, 260000.0, "456"});
    p.prices.push_back({"sac", "blanc", 250000});
    // An empty `unit` is a value of its own: it is written as `""`, not as `null`, and must be
    // read back as an empty string.
    p.cell_codes.push_back({"", "parfumé", "789"});
    expect_round_trip(p,
                      R"json({"code":"A001","name":"Riz","price":250000.0,"cost":200000.0,"suivi_stock":false,"barcode":null,"base_unit":null,"stock":12.0,"stock_min":null,"stock_max":100.0,"category_id":null,"category_name":"Céréales","supplier_id":null,"supplier_name":null,"units":[{"name":"sac","factor":25.0,"price":250000.0,"ref_unit_id":null,"barcode":"123"},{"name":"palette","factor":40.0,"price":9000000.0,"ref_unit_id":"u-1","barcode":null}],"variants":[{"value":"blanc","stock":4.0,"price":null,"barcode":null},{"value":"parfumé","stock":null,"price":260000.0,"barcode":"456"}],"prices":[{"unit":"sac","variant":"blanc","price":250000.0}],"cell_codes":[{"unit":"","variant":"parfumé","barcode":"789"}]})json");

    // The update record has no `stock` key, unlike the create record above, and adds `id` in front
    // and `original_updated_at` at the end. Lists left empty are written as `[]`, not `null`.
    UpdateProductInput u;
    u.id = "p1";
    u.code = "A001";
    u.name = "Riz";
    u.price = 1;
    u.cost = 0.25;
    // The time is carried as text, so the milliseconds and the `+00:00` offset must come back
    // character for character.
    u.original_updated_at = "2026-12-12T08:30:00.125+00:00";
    u.cell_codes.push_back({"sac", "", "1"});
    expect_round_trip(u,
                      R"json({"id":"p1","code":"A001","name":"Riz","price":1.0,"cost":0.25,"suivi_stock":true,"barcode":null,"base_unit":null,"stock_min":null,"stock_max":null,"category_id":null,"category_name":null,"supplier_id":null,"supplier_name":null,"units":[],"variants":[],"prices":[],"cell_codes":[{"unit":"sac","variant":"","barcode":"1"}],"original_updated_at":"2026-12-12T08:30:00.125+00:00"})json");
    // A negative quantity must keep its sign and still gain the decimal: -3 is written as `-3.0`.
    expect_round_trip(AjusterStockBody{-3, "Sortie", std::nullopt, "casse"},
                      R"json({"qty":-3.0,"adjustment_type":"Sortie","variant":null,"note":"casse"})json");
    expect_round_trip(CreateInventorySessionInput{"Inventaire", "category", "Céréales", true},
                      R"json({"title":"Inventaire","scope":"category","scope_value":"Céréales","blind_count":true})json");
}

TEST(RoundTrip, CashAndTreasury) {
    expect_round_trip(OpenSessionInput{50000},
                      R"json({"initial_fund":50000.0})json");
    expect_round_trip(AddMovementInput{"Sortie", std::nullopt, 2000},
                      R"json({"movement_type":"Sortie","detail":null,"amount":2000.0})json");
    // `breakdown` is a string that happens to hold JSON. It stays a string, so its inner quotes
    // are escaped in the output and the content is not unfolded into an object.
    expect_round_trip(CloseSessionBody{123456.75, std::nullopt, "{\"10000\":3}"},
                      R"json({"counted_cash":123456.75,"treasury_account_id":null,"breakdown":"{\"10000\":3}"})json");
    expect_round_trip(ValiderRemiseBody{"acc", 99.5},
                      R"json({"cash_account_id":"acc","received":99.5})json");
    expect_round_trip(CreateAccountInput{"Orange Money", std::nullopt, "mobile", 1000.4, true, "note"},
                      R"json({"title":"Orange Money","subtitle":null,"account_type":"mobile","balance":1000.4,"as_payment":true,"note":"note"})json");
    // There is no `balance` here, unlike in the create record above; copying that record's
    // positions would put values in the wrong fields.
    expect_round_trip(UpdateAccountInput{"acc", "Banque", "sous-titre", "bank", false, std::nullopt},
                      R"json({"id":"acc","title":"Banque","subtitle":"sous-titre","account_type":"bank","as_payment":false,"note":null})json");
    expect_round_trip(ActifBody{true},
                      R"json({"active":true})json");
    // At 1e20 the amount is written as `1e+20`. Both account ids are text, and the different
    // values `a` and `b` would reveal an exchange of source and destination.
    expect_round_trip(CreateTransferInput{"a", "b", 1e20, std::nullopt, "k"},
                      R"json({"from_account_id":"a","to_account_id":"b","amount":1e+20,"title":null,"idempotency_key":"k"})json");
    expect_round_trip(ManualMovementInput{"a", 10, "deposit", "apport", std::nullopt},
                      R"json({"account_id":"a","amount":10.0,"kind":"deposit","motif":"apport","idempotency_key":null})json");
    // Eleven fields, five of them empty, make this the record where a shifted position is easiest
    // to cause. `1500000` must be written out in full, as `1500000.0`, without an exponent.
    expect_round_trip(CreateExpenseInput{"Loyer", 1500000, "Local", std::nullopt, "Virement", std::nullopt,
                                         std::nullopt, "2026-12-01", std::nullopt, true, "k"},
                      R"json({"label":"Loyer","amount":1500000.0,"category":"Local","beneficiary":null,"mode_label":"Virement","treasury_account_id":null,"note":null,"expense_date":"2026-12-01","status":null,"recurring":true,"idempotency_key":"k"})json");
    // An empty `mode_label` is written as `""` while the unset key beside it becomes `null`; the
    // two must not be merged.
    expect_round_trip(PayCreditBody{1000, "", "acc", std::nullopt},
                      R"json({"amount":1000.0,"mode_label":"","treasury_account_id":"acc","idempotency_key":null})json");
    expect_round_trip(EcheanceBody{"2027-01-15"},
                      R"json({"due_date":"2027-01-15"})json");
    // The same record with no date must write `null` explicitly and read it back as an empty
    // optional.
    expect_round_trip(EcheanceBody{std::nullopt},
                      R"json({"due_date":null})json");
}

TEST(RoundTrip, CustomersSuppliersAlerts) {
    expect_round_trip(
        CreateClientInput{"Awa", "+224 620", std::nullopt, "Conakry", "VIP", 500000, std::nullopt},
                      R"json({"name":"Awa","phone":"+224 620","email":null,"city":"Conakry","group_name":"VIP","credit_limit":500000.0,"note":null})json");
    // Phone and note are filled here where the create record above has phone but no note, and
    // email is filled where that one has none, so both states of these optionals are covered
    // between the two records.
    expect_round_trip(UpdateClientInput{"c1", "Awa", std::nullopt, "awa@example.org", std::nullopt,
                                        std::nullopt, std::nullopt, "note"},
                      R"json({"id":"c1","name":"Awa","phone":null,"email":"awa@example.org","city":null,"group_name":null,"credit_limit":null,"note":"note"})json");
    expect_round_trip(RembourserAvanceInput{2500, "acc"},
                      R"json({"amount":2500.0,"treasury_account_id":"acc"})json");
    expect_round_trip(
        CreateSupplierInput{"Sobragui", std::nullopt, std::nullopt, std::nullopt, "Boissons", std::nullopt},
                      R"json({"name":"Sobragui","phone":null,"email":null,"city":null,"category":"Boissons","note":null})json");
    expect_round_trip(
        UpdateSupplierInput{"f1", "Sobragui", "620", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                      R"json({"id":"f1","name":"Sobragui","phone":"620","email":null,"city":null,"category":null,"note":null})json");
    // The supplier is given by name without an id. `receive_now` is set to true ahead of several
    // unset optionals, so the flag has to survive between `null` values.
    CreatePurchaseInput purchase;
    purchase.supplier_name = "Sobragui";
    purchase.receive_now = true;
    purchase.items.push_back({std::nullopt, "Jus", std::nullopt, 24, "carton", 1200});
    // The comma inside `1,5 L` belongs to the text and must not be taken as a separator between
    // elements.
    purchase.items.push_back({"p1", "Eau", "1,5 L", 6, std::nullopt, 3000});
    purchase.due_date = "2027-01-01";
    expect_round_trip(purchase,
                      R"json({"supplier_id":null,"supplier_name":"Sobragui","mode_label":null,"items":[{"product_id":null,"product_name":"Jus","variant":null,"qty":24.0,"unit_name":"carton","unit_cost":1200.0},{"product_id":"p1","product_name":"Eau","variant":"1,5 L","qty":6.0,"unit_name":null,"unit_cost":3000.0}],"note":null,"receive_now":true,"treasury_account_id":null,"idempotency_key":null,"due_date":"2027-01-01"})json");
    expect_round_trip(ReceptionBody{"acc", std::nullopt},
                      R"json({"treasury_account_id":"acc","due_date":null})json");
    // `trigger_config` is text holding JSON, treated like `breakdown` above: escaped on writing
    // and returned unparsed.
    expect_round_trip(UpdateAlertRuleInput{"r1", "Critique", false, "{\"seuil\":5}"},
                      R"json({"id":"r1","severity":"Critique","active":false,"trigger_config":"{\"seuil\":5}"})json");
    expect_round_trip(AlerteStatutBody{"resolved"},
                      R"json({"statut":"resolved"})json");
}

TEST(RoundTrip, AccountsAndSync) {
    expect_round_trip(
        UpdateCommerceInput{"Boutique", std::nullopt, "épicerie", "Kindia", "GNF", std::nullopt, "b@x.gn"},
                      R"json({"name":"Boutique","short_name":null,"commerce_type":"épicerie","city":"Kindia","currency":"GNF","phone":null,"email":"b@x.gn"})json");
    // `secret` and `mode` are neighbouring strings between two unset optionals; distinct values
    // make an exchange visible.
    expect_round_trip(LocalLoginBody{"acc", std::nullopt, "1234", "password", std::nullopt},
                      R"json({"account_id":"acc","identifier":null,"secret":"1234","mode":"password","commerce_id":null})json");
    expect_round_trip(LocalCreateBody{"B", std::nullopt, "GN", "Owner", std::nullopt, "620", "pw", "0000"},
                      R"json({"name":"B","currency":null,"country_code":"GN","owner_name":"Owner","email":null,"phone":"620","password":"pw","pin":"0000"})json");
    // An empty old PIN is kept as `""`. The fields are text, so `0000`, in the record above, keeps
    // its leading zeros.
    expect_round_trip(ChangePinBody{"", "4321"},
                      R"json({"old_pin":"","new_pin":"4321"})json");
    expect_round_trip(CreerMembreBody{"Ibrahima", std::nullopt, "i@x.gn", "vendeur", "pw", "1111", true},
                      R"json({"name":"Ibrahima","phone":null,"email":"i@x.gn","role":"vendeur","password":"pw","pin":"1111","invite":true})json");
    // `granted` has three states: `null`, false and true. This record tests the unset one and the
    // next tests false, since code that tests the value instead of its presence would confuse the
    // two.
    expect_round_trip(MembrePermBody{"voir_ventes", std::nullopt},
                      R"json({"permission":"voir_ventes","granted":null})json");
    expect_round_trip(MembrePermBody{"voir_ventes", false},
                      R"json({"permission":"voir_ventes","granted":false})json");
    expect_round_trip(CreatePosteInput{"Caisse 1", "caisse", std::nullopt, true, "EPSON", false},
                      R"json({"name":"Caisse 1","poste_type":"caisse","os":null,"scanner":true,"printer":"EPSON","drawer":false})json");
    // The first operation carries a payload and no device, the second a device and no payload. As
    // the payload is a string, its JSON is escaped inside the surrounding JSON.
    SyncPushBody push;
    push.ops.push_back(
        {"op1", "c1", "sale", "s1", "upsert", "{\"a\":1}", std::nullopt, "2026-12-12T08:30:00+00:00"});
    push.ops.push_back(
        {"op2", "c1", "client", "k1", "delete", std::nullopt, "dev", "2026-12-12T08:30:01+00:00"});
    expect_round_trip(push,
                      R"json({"ops":[{"id":"op1","commerce_id":"c1","entity_type":"sale","entity_id":"s1","operation":"upsert","payload":"{\"a\":1}","origin_device":null,"created_at":"2026-12-12T08:30:00+00:00"},{"id":"op2","commerce_id":"c1","entity_type":"client","entity_id":"k1","operation":"delete","payload":null,"origin_device":"dev","created_at":"2026-12-12T08:30:01+00:00"}]})json");
    expect_round_trip(AdminMotDePasseBody{"secret"},
                      R"json({"password":"secret"})json");
}

// Leaving optional and defaulted elements off the end of an array gives the
// same record as leaving their keys out of the object.
TEST(RoundTrip, ShortArraysMatchObjects) {
    struct Case {
        const char* array;
        const char* object;
    };
    // `tag` is passed for its type alone: `decltype(tag)` names the record to decode, and the
    // value is not read. Both texts must decode before they are compared, since dereferencing a
    // refused result would be invalid.
    auto same = [](auto tag, const char* array, const char* object) {
        using R = decltype(tag);
        auto a = decode_json_body<R>("application/json", array);
        auto b = decode_json_body<R>("application/json", object);
        ASSERT_TRUE(a) << a.error().text;
        ASSERT_TRUE(b) << b.error().text;
        EXPECT_EQ(*a, *b) << array;
    };
    // Four elements fill code, name, price and cost. The remaining fields, lists included, must
    // take the values they have when their keys are missing.
    same(CreateProductInput{}, R"(["c","n",1,2])", R"({"code":"c","name":"n","price":1,"cost":2})");
    // The array gives `null` for variant, unit and original price and stops before `unit_factor`;
    // the object omits the four keys. So `null` in an optional and a missing key must give the
    // same record.
    same(SaleItemInput{}, R"(["p","c","n",null,null,1,2,null])",
         R"({"product_id":"p","product_code":"c","product_name":"n","qty":1,"unit_price":2})");
    // The array ends after the fifth element, `cash_session_id`, leaving out the idempotency key
    // and the due date.
    same(CreateSaleInput{}, R"([null,[],[],0,null])", R"({"items":[],"payments":[],"discount":0})");
    // `id` comes first, so the array cannot skip it and passes `""`. The object leaves it out,
    // which shows that a missing id becomes an empty string.
    same(UpdateClientInput{}, R"(["","n"])", R"({"name":"n"})");
    same(CreateAccountInput{}, R"(["t",null,"cash"])", R"({"title":"t","account_type":"cash"})");
    // To reach `receive_now`, the sixth element, the array has to fill the places before it, with
    // `null` for the unset ones and `[]` for the items.
    same(CreatePurchaseInput{}, R"([null,null,null,[],null,true])", R"({"items":[],"receive_now":true})");
    // These five records have no required field, so an empty array and an empty object are both
    // accepted and agree.
    same(ReceptionBody{}, "[]", "{}");
    same(AnnulerBody{}, "[]", "{}");
    same(ResoudreConflitBody{}, "[]", "{}");
    same(ResyncStockBody{}, "[]", "{}");
    same(AccesCloudBody{}, "[]", "{}");
    same(RevoquerAppareilBody{}, R"(["k"])", R"({"client_key":"k"})");
    // `unit` and `variant` default to empty strings, not to `null`, which is why the array passes
    // `""` in their places.
    same(CellCodeInput{}, R"(["","","b"])", R"({"barcode":"b"})");
    // A list may mix both forms.
    same(CreateReturnInput{}, R"(["s",[["i",1],{"sale_item_id":"j","qty":2}]])",
         R"({"sale_id":"s","items":[{"qty":1,"sale_item_id":"i"},["j",2]]})");
}

}  // namespace
}  // namespace tarveno::records
