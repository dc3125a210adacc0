// The coherence checks of sales and returns on snapshots.
#include <gtest/gtest.h>

#include "core/sync/checks/sales.hpp"
#include "tests/core/sales/sales_fixture.hpp"

namespace tarveno {
namespace {

// None for a success; the kind and text of a refusal.
using Expected = std::optional<CheckRejection>;

// Builds sale and return snapshots, hands each to its validator and compares the outcome with the
// one its table row expects. A row expects either a success or a refusal of an exact kind and
// text, so a changed message fails as surely as a changed rule. The snapshots are plain values,
// while the products, accounts, sellers and sale lines they name are looked up in the fixture's
// database. Invalid marks a contradiction; Pending marks something that a later record may still
// bring.
void expect_outcome(const CheckOutcome& got, const Expected& expected) {
    if (!expected) {
        // The streamed text is evaluated only when the expectation fails, so error() is not read
        // on a success.
        EXPECT_TRUE(got) << got.error().text;
        return;
    }
    // A failed ASSERT leaves this helper alone; the caller's loop still goes on to its next case.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, expected->kind);
    EXPECT_EQ(got.error().text, expected->text);
}

class CoherenceChecks : public testing::SalesTest {};

// Subtotal, total, received and the one payment all copy line_total, never qty × price. With (2,
// 100, 200.6) they agree with each other, so the line itself is the only thing left to refuse.
SaleCheck one_line(double qty, double price, double line_total) {
    SaleCheck s;
    s.commerce_id = "COM-1";
    s.lines = {{"P-RIZ", qty, price, line_total}};
    s.subtotal = s.total = s.received = line_total;
    s.payments = {{"Espèces", std::nullopt, line_total}};
    s.seller_id = "USR-O";
    return s;
}

TEST_F(CoherenceChecks, SaleChecks) {
    struct Case {
        const char* name;
        SaleCheck snap;
        Expected expected;
    };
    // Takes the snapshot by value, so an edit never reaches the shared ok that other rows start
    // from.
    auto with = [](SaleCheck s, auto edit) {
        edit(s);
        return s;
    };
    const auto ok = one_line(2, 100, 200);
    // The price is rounded before it is multiplied: 3 × 100.4 is 301.2, yet a line total of 300
    // passes, as 3 × 100 does. P-NONE has no row and may still arrive, so it is Pending; P-FOR is
    // found under another commerce, so it is Invalid.
    std::vector<Case> cases = {
        {"coherent", ok, std::nullopt},
        {"no line", with(ok, [](auto& s) { s.lines.clear(); }), CheckRejection::invalid("vente sans aucune ligne")},
        {"line within half a unit", with(one_line(2, 100, 200.4), [](auto&) {}), std::nullopt},
        {"line beyond half a unit", one_line(2, 100, 200.6),
         CheckRejection::invalid("ligne incohérente sur le produit P-RIZ : 200.6 ≠ 2 × 100")},
        {"minor-unit line total", one_line(3, 100.4, 300), std::nullopt},
        {"missing product", with(ok, [](auto& s) { s.lines[0].product_id = "P-NONE"; }),
         CheckRejection::pending("produit P-NONE pas encore répliqué")},
        {"foreign product", with(ok, [](auto& s) { s.lines[0].product_id = "P-FOR"; }),
         CheckRejection::invalid("le produit P-FOR appartient à un autre commerce")},
        {"discount above subtotal", with(one_line(1, 5, 5), [](auto& s) {
             // The total stays equal to subtotal less discount, 5 - 10 = -5, so the discount is
             // what gets refused.
             s.discount = 10;
             s.total = -5;
         }),
         CheckRejection::invalid("remise 10 supérieure au sous-total 5")},
        {"received above payments", with(ok, [](auto& s) {
             // The payments add up to the total of 200, but the 80 on customer credit is not money
             // received: the sum compared with received is 120.
             s.payments = {{"Espèces", std::nullopt, 120}, {"Crédit client", std::nullopt, 80}};
             s.received = 200;
         }),
         CheckRejection::invalid("encaissé déclaré 200 ≠ somme des règlements 120")},
        {"credit split", with(ok, [](auto& s) {
             // The same split, declared coherently: 120 received and 80 remaining make up the 200.
             s.payments = {{"Espèces", std::nullopt, 120}, {"Crédit client", std::nullopt, 80}};
             s.received = 120;
             s.remaining = 80;
         }),
         std::nullopt},
        {"rounded payments", with(one_line(1, 100, 100), [](auto& s) {
             // The raw sum is 99, a whole unit short of the 100 received. Rounded one by one, each
             // payment is 50 and the sum matches.
             s.payments = {{"Espèces", std::nullopt, 49.5}, {"Espèces", std::nullopt, 49.5}};
         }),
         std::nullopt},
        {"inactive account", with(ok, [](auto& s) { s.payments[0].treasury_account_id = "TA-OFF"; }),
         CheckRejection::invalid("compte TA-OFF inactif, supprimé ou non autorisé comme moyen de paiement")},
        {"seller of another commerce, not (yet) of this one",
         with(ok, [](auto& s) { s.seller_id = "USR-X"; }),
         CheckRejection::pending("le vendeur USR-X n'est pas membre de ce commerce")},
        {"unknown seller account", with(ok, [](auto& s) { s.seller_id = "USR-NONE"; }), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_outcome(validate_sale(conn(), c.snap), c.expected);
    }
    EXPECT_EQ(rejection_debug(CheckRejection::invalid("a \"b\"")), "Invalide(\"a \\\"b\\\"\")");
    EXPECT_EQ(rejection_debug(CheckRejection::pending("x")), "EnAttente(\"x\")");
}

TEST_F(CoherenceChecks, ReturnSnapshots) {
    // Sets the two ceilings for the returns below: 2 units sold on SIT-1 and a sale total of 1000.
    exec("INSERT INTO sales (id, commerce_id, ref, seller_id, total) VALUES ('SAL-1', 'COM-1', 'VTE-1', 'USR-O', 1000)");
    exec("INSERT INTO sale_items (id, sale_id, product_id, product_code, product_name, qty, unit_price, line_total) "
         "VALUES ('SIT-1', 'SAL-1', 'P-RIZ', 'RIZ', 'Riz', 2, 500, 1000)");
    struct Case {
        const char* name;
        SaleReturnCheck snap;
        Expected expected;
    };
    // The defaults name the sale inserted above and its commerce, so a row passes these arguments
    // only to make one of them wrong.
    auto ret = [](double refund_amount, std::vector<SaleReturnCheckLine> lines,
                  std::string sale = "SAL-1", std::string commerce = "COM-1") {
        return SaleReturnCheck{commerce, "RET-1", sale, std::move(lines), refund_amount};
    };
    // Quantities have a small tolerance too: 2.0001 returned out of 2 sold passes. In the last row
    // the refund equals its line and the quantity is within what was sold, so only the sale's
    // total of 1000 can refuse 1500.
    std::vector<Case> cases = {
        {"no lines", ret(0, {}), std::nullopt},
        {"negative refund", ret(-5, {}), CheckRejection::invalid("montant remboursé invalide (-5)")},
        {"missing sale", ret(0, {}, "SAL-2"), CheckRejection::pending("vente SAL-2 pas encore répliquée")},
        {"foreign commerce", ret(0, {}, "SAL-1", "COM-2"),
         CheckRejection::invalid("la vente SAL-1 appartient à un autre commerce")},
        {"within half a unit", ret(1000.4, {{"SIT-1", 2.0001, 1000}}), std::nullopt},
        {"beyond half a unit", ret(1000.6, {{"SIT-1", 2, 1000}}),
         CheckRejection::invalid("montant remboursé 1000.6 ≠ somme des lignes 1000")},
        {"quantity above sold", ret(500, {{"SIT-1", 3, 500}}),
         CheckRejection::invalid("quantité retournée (3) supérieure à la quantité vendue (2) pour la ligne SIT-1")},
        {"missing line", ret(500, {{"SIT-9", 1, 500}}),
         CheckRejection::pending("ligne de vente SIT-9 pas encore répliquée")},
        {"negative zero refund", ret(0, {{"SIT-1", 1, -0.0}}), std::nullopt},
        {"above the sale's total", ret(1500, {{"SIT-1", 1, 1500}}),
         CheckRejection::invalid("remboursement 1500 supérieur au total de la vente 1000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_outcome(validate_sale_return(conn(), c.snap), c.expected);
    }
}

}  // namespace
}  // namespace tarveno
