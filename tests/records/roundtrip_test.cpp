// Records of every group survive encoding and decoding in both body forms.
#include <gtest/gtest.h>

#include <string>

#include "records/records.hpp"

namespace tarveno::records {
namespace {

template <class R>
void expect_round_trip(const R& r) {
    std::string object = encode(r);
    auto a = decode_json_body<R>("application/json", object);
    ASSERT_TRUE(a) << a.error().text << "\n" << object;
    EXPECT_EQ(*a, r) << object;
    std::string array = encode_array(r);
    auto b = decode_json_body<R>("application/json", array);
    ASSERT_TRUE(b) << b.error().text << "\n" << array;
    EXPECT_EQ(*b, r) << array;
}

TEST(RoundTrip, Sales) {
    CreateSaleInput sale;
    sale.client_id = "cli-1";
    sale.discount = 150.5;
    sale.idempotency_key = "k-1";
    sale.items.push_back({"p1", "A001", "Riz 25 kg", std::nullopt, "sac", 2, 250000, 260000.0, 1});
    sale.items.push_back(
        {"p2", "B002", "Huile \"Or\" \\ 1 L", "rouge", std::nullopt, 0.5, 1e16, std::nullopt, 12});
    sale.payments.push_back({std::nullopt, "Espèces", 500000});
    sale.payments.push_back({"acc-2", "Crédit", -1.5e-7});
    expect_round_trip(sale);

    CreateReturnInput ret;
    ret.sale_id = "s-1";
    ret.items.push_back({"si-1", 1});
    ret.refund_mode = "Espèces";
    expect_round_trip(ret);
    expect_round_trip(AnnulerBody{"erreur de saisie"});
}

TEST(RoundTrip, Quotes) {
    CreateQuoteInput q;
    q.client_name = "Mariama";
    q.valid_until = "2026-12-31";
    q.discount = 0;
    q.lines.push_back({std::nullopt, "X", "Service", std::nullopt, std::nullopt, 3, 1000});
    q.lines.push_back({"p1", "A001", "Riz", "blanc", "sac", 1, 250000});
    expect_round_trip(q);
    expect_round_trip(DevisStatutBody{"accepte"});
}

TEST(RoundTrip, ProductsWithUnitsAndVariants) {
    CreateProductInput p;
    p.code = "A001";
    p.name = "Riz";
    p.price = 250000;
    p.cost = 200000;
    p.suivi_stock = false;
    p.stock = 12;
    p.stock_max = 100;
    p.category_name = "Céréales";
    p.units.push_back({"sac", 25, 250000, std::nullopt, "123"});
    p.units.push_back({"palette", 40, 9000000, "u-1", std::nullopt});
    p.variants.push_back({"blanc", 4, std::nullopt, std::nullopt});
    p.variants.push_back({"parfumé", std::nullopt, 260000.0, "456"});
    p.prices.push_back({"sac", "blanc", 250000});
    p.cell_codes.push_back({"", "parfumé", "789"});
    expect_round_trip(p);

    UpdateProductInput u;
    u.id = "p1";
    u.code = "A001";
    u.name = "Riz";
    u.price = 1;
    u.cost = 0.25;
    u.original_updated_at = "2026-12-12T08:30:00.125+00:00";
    u.cell_codes.push_back({"sac", "", "1"});
    expect_round_trip(u);
    expect_round_trip(AjusterStockBody{-3, "Sortie", std::nullopt, "casse"});
    expect_round_trip(CreateInventorySessionInput{"Inventaire", "category", "Céréales", true});
}

TEST(RoundTrip, CashAndTreasury) {
    expect_round_trip(OpenSessionInput{50000});
    expect_round_trip(AddMovementInput{"Sortie", std::nullopt, 2000});
    expect_round_trip(CloseSessionBody{123456.75, std::nullopt, "{\"10000\":3}"});
    expect_round_trip(ValiderRemiseBody{"acc", 99.5});
    expect_round_trip(CreateAccountInput{"Orange Money", std::nullopt, "mobile", 1000.4, true, "note"});
    expect_round_trip(UpdateAccountInput{"acc", "Banque", "sous-titre", "bank", false, std::nullopt});
    expect_round_trip(ActifBody{true});
    expect_round_trip(CreateTransferInput{"a", "b", 1e20, std::nullopt, "k"});
    expect_round_trip(ManualMovementInput{"a", 10, "deposit", "apport", std::nullopt});
    expect_round_trip(CreateExpenseInput{"Loyer", 1500000, "Local", std::nullopt, "Virement", std::nullopt,
                                         std::nullopt, "2026-12-01", std::nullopt, true, "k"});
    expect_round_trip(PayCreditBody{1000, "", "acc", std::nullopt});
    expect_round_trip(EcheanceBody{"2027-01-15"});
    expect_round_trip(EcheanceBody{std::nullopt});
}

TEST(RoundTrip, CustomersSuppliersAlerts) {
    expect_round_trip(
        CreateClientInput{"Awa", "+224 620", std::nullopt, "Conakry", "VIP", 500000, std::nullopt});
    expect_round_trip(UpdateClientInput{"c1", "Awa", std::nullopt, "awa@example.org", std::nullopt,
                                        std::nullopt, std::nullopt, "note"});
    expect_round_trip(RembourserAvanceInput{2500, "acc"});
    expect_round_trip(
        CreateSupplierInput{"Sobragui", std::nullopt, std::nullopt, std::nullopt, "Boissons", std::nullopt});
    expect_round_trip(
        UpdateSupplierInput{"f1", "Sobragui", "620", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    CreatePurchaseInput purchase;
    purchase.supplier_name = "Sobragui";
    purchase.receive_now = true;
    purchase.items.push_back({std::nullopt, "Jus", std::nullopt, 24, "carton", 1200});
    purchase.items.push_back({"p1", "Eau", "1,5 L", 6, std::nullopt, 3000});
    purchase.due_date = "2027-01-01";
    expect_round_trip(purchase);
    expect_round_trip(ReceptionBody{"acc", std::nullopt});
    expect_round_trip(UpdateAlertRuleInput{"r1", "Critique", false, "{\"seuil\":5}"});
    expect_round_trip(AlerteStatutBody{"resolved"});
}

TEST(RoundTrip, AccountsAndSync) {
    expect_round_trip(
        UpdateCommerceInput{"Boutique", std::nullopt, "épicerie", "Kindia", "GNF", std::nullopt, "b@x.gn"});
    expect_round_trip(LocalLoginBody{"acc", std::nullopt, "1234", "password", std::nullopt});
    expect_round_trip(LocalCreateBody{"B", std::nullopt, "GN", "Owner", std::nullopt, "620", "pw", "0000"});
    expect_round_trip(ChangePinBody{"", "4321"});
    expect_round_trip(CreerMembreBody{"Ibrahima", std::nullopt, "i@x.gn", "vendeur", "pw", "1111", true});
    expect_round_trip(MembrePermBody{"voir_ventes", std::nullopt});
    expect_round_trip(MembrePermBody{"voir_ventes", false});
    expect_round_trip(CreatePosteInput{"Caisse 1", "caisse", std::nullopt, true, "EPSON", false});
    SyncPushBody push;
    push.ops.push_back(
        {"op1", "c1", "sale", "s1", "upsert", "{\"a\":1}", std::nullopt, "2026-12-12T08:30:00+00:00"});
    push.ops.push_back(
        {"op2", "c1", "client", "k1", "delete", std::nullopt, "dev", "2026-12-12T08:30:01+00:00"});
    expect_round_trip(push);
    expect_round_trip(AdminMotDePasseBody{"secret"});
}

// Leaving optional and defaulted elements off the end of an array gives the
// same record as leaving their keys out of the object.
TEST(RoundTrip, ShortArraysMatchObjects) {
    struct Case {
        const char* array;
        const char* object;
    };
    auto same = [](auto tag, const char* array, const char* object) {
        using R = decltype(tag);
        auto a = decode_json_body<R>("application/json", array);
        auto b = decode_json_body<R>("application/json", object);
        ASSERT_TRUE(a) << a.error().text;
        ASSERT_TRUE(b) << b.error().text;
        EXPECT_EQ(*a, *b) << array;
    };
    same(CreateProductInput{}, R"(["c","n",1,2])", R"({"code":"c","name":"n","price":1,"cost":2})");
    same(SaleItemInput{}, R"(["p","c","n",null,null,1,2,null])",
         R"({"product_id":"p","product_code":"c","product_name":"n","qty":1,"unit_price":2})");
    same(CreateSaleInput{}, R"([null,[],[],0,null])", R"({"items":[],"payments":[],"discount":0})");
    same(UpdateClientInput{}, R"(["","n"])", R"({"name":"n"})");
    same(CreateAccountInput{}, R"(["t",null,"cash"])", R"({"title":"t","account_type":"cash"})");
    same(CreatePurchaseInput{}, R"([null,null,null,[],null,true])", R"({"items":[],"receive_now":true})");
    same(ReceptionBody{}, "[]", "{}");
    same(AnnulerBody{}, "[]", "{}");
    same(ResoudreConflitBody{}, "[]", "{}");
    same(ResyncStockBody{}, "[]", "{}");
    same(AccesCloudBody{}, "[]", "{}");
    same(RevoquerAppareilBody{}, R"(["k"])", R"({"client_key":"k"})");
    same(CellCodeInput{}, R"(["","","b"])", R"({"barcode":"b"})");
    // A list may mix both forms.
    same(CreateReturnInput{}, R"(["s",[["i",1],{"sale_item_id":"j","qty":2}]])",
         R"({"sale_id":"s","items":[{"qty":1,"sale_item_id":"i"},["j",2]]})");
}

}  // namespace
}  // namespace tarveno::records
