// Coherence checks of purchases, supplier debts and debt payments received
// from other devices, and the purchase line totals they share with creation.
#include <gtest/gtest.h>

#include <cmath>

#include "core/sync/checks/balances.hpp"
#include "core/sync/checks/purchases.hpp"
#include "tests/core/commerce_fixture.hpp"

namespace tarveno {
namespace {

// Checks the figures and references of purchases, supplier debts and debt payments, along with the
// line totals that the purchase check relies on. Set-up makes two shops with different currencies
// and a third commerce that owns a supplier, an account and a debt. Ids ending in X belong to that
// third commerce, so naming them from another shop is Invalid; ids ending in 404 are never
// inserted, and whether that means waiting depends on the reference. The tests change one snapshot
// step by step, so the order of the edits matters.
class PartnerChecks : public testing::CommerceTest {
  protected:
    void SetUp() override {
        // An override replaces the base's set-up, so it has to be called, and before conn() and
        // make_commerce are used.
        CommerceTest::SetUp();
        gnf = make_commerce("Boutique", "GNF");
        eur = make_commerce("Shop", "EUR");
        other = make_commerce("Autre", "GNF");
        for (auto [id, commerce] : {std::pair{"SUP-1", gnf.commerce_id}, std::pair{"SUP-X", other.commerce_id}}) {
            EXPECT_TRUE(db::execute(conn(), "INSERT INTO suppliers (id, commerce_id, name) VALUES (?1, ?2, 'F')", id,
                                    commerce));
        }
        EXPECT_TRUE(db::execute(conn(),
                                "INSERT INTO treasury_accounts (id, commerce_id, title) VALUES ('TRY-X', ?1, 'C')",
                                other.commerce_id));
        EXPECT_TRUE(db::execute(conn(),
                                "INSERT INTO supplier_debts (id, commerce_id, supplier_id) VALUES ('DEB-X', ?1, "
                                "'SUP-X')",
                                other.commerce_id));
    }
    // Folds kind and text into one string, so a single comparison catches a change in either.
    static std::string verdict(const CheckOutcome& o) {
        if (o) return "ok";
        return std::string(o.error().kind == CheckRejection::Kind::Invalid ? "Invalide: " : "EnAttente: ") +
               o.error().text;
    }
    MemberContext gnf, eur, other;
};

TEST_F(PartnerChecks, LineTotalsRoundTheCostFirstThenTheLine) {
    // 250.5 becomes 251 before the multiplication, giving 753; rounding only the line would turn
    // 751.5 into 752.
    std::vector<LineFigures> d0 = {{2, 1000}, {3, 250.5}};
    EXPECT_EQ(purchase_line_minor_totals(d0, 0), (std::vector<int64_t>{2000, 753}));
    // With two decimals 0.125 is 12.5 hundredths, rounded to 13, and 3 × 13 = 39. Rounding only
    // the line would give 38.
    std::vector<LineFigures> d2 = {{3, 0.125}};
    EXPECT_EQ(purchase_line_minor_totals(d2, 2), (std::vector<int64_t>{39}));
    std::vector<LineFigures> odd = {{2.5, 101}, {NAN, 5}, {1, INFINITY}, {1e300, 1e300}};
    auto v = purchase_line_minor_totals(odd, 0);
    EXPECT_EQ(v[0], 253);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 0);
    EXPECT_EQ(v[3], INT64_MAX);
    // The sum is also held at the maximum: adding 253 to INT64_MAX must not wrap to a negative
    // total.
    EXPECT_EQ(sum_minor_totals(v), INT64_MAX);
}

TEST_F(PartnerChecks, PurchaseCheck) {
    auto base = [&](const MemberContext& shop) {
        PurchaseCheck p;
        p.commerce_id = shop.commerce_id;
        return p;
    };
    struct Case {
        const char* name;
        PurchaseCheck check;
        std::string expected;
    };
    std::vector<Case> cases;
    // Takes p by value, so later edits leave the stored case alone. They do carry over to the next
    // case, which keeps every field it doesn't set again.
    auto add = [&](const char* name, PurchaseCheck p, std::string expected) {
        cases.push_back({name, std::move(p), std::move(expected)});
    };
    {
        PurchaseCheck p = base(gnf);
        p.amount = 100, p.paid = 60, p.remaining = 50;
        add("paid and remaining over the amount", p, "Invalide: payé 60 + reste dû 50 dépassent le montant 100");
        // Nothing paid and nothing due on an amount of 100 passes: the two may not exceed the
        // amount, but need not reach it.
        p.paid = -0.0, p.remaining = 0;
        add("negative zero passes", p, "ok");
        p.paid = -1;
        add("negative paid", p, "Invalide: payé invalide (-1) sur cet achat");
        // Every ordered comparison with NaN is false, so a range test alone could let it through.
        // Paid returns to 0 to leave the amount as the only fault.
        p.paid = 0, p.amount = NAN;
        add("amount not a number", p, "Invalide: montant invalide (NaN) sur cet achat");
        p.amount = 100, p.paid = 101;
        add("paid over the amount", p, "Invalide: payé 101 supérieur au montant 100");
    }
    {
        PurchaseCheck p = base(gnf);
        p.amount = 100, p.remaining = 100, p.lines = {{1, 99.4}};
        add("line sum short by more than half a unit", p, "Invalide: montant déclaré 100 ≠ somme des lignes 99");
        p.lines = {{1, 99.6}};
        add("line sum within half a unit", p, "ok");
        // Each line is 252.5, rounded to 253, and 3 × 253 = 759. Rounding the raw sum of 757.5
        // would give 758 and refuse a purchase that creation itself produces.
        p.amount = 759, p.remaining = 759, p.lines = {{2.5, 101}, {2.5, 101}, {2.5, 101}};
        add("what creation makes from 2.5 x 101 three times", p, "ok");
        // The amount is still 759, which this line can't reach either; the expected text shows
        // that quantities are judged before the sum.
        p.lines = {{0, 1}};
        add("zero quantity", p, "Invalide: quantité achetée invalide (0)");
        p.lines = {{1, -2}};
        add("negative cost", p, "Invalide: coût unitaire invalide (-2)");
    }
    {
        PurchaseCheck p = base(eur);
        // The shop's currency sets the rounding: in hundredths the line is 3 × 13 = 39, which
        // matches 0.39.
        p.amount = 0.39, p.lines = {{3, 0.125}};
        add("two decimals", p, "ok");
    }
    {
        PurchaseCheck p = base(gnf);
        p.supplier_id = "SUP-404";
        add("supplier not yet here", p, "EnAttente: fournisseur SUP-404 pas encore répliqué");
        p.supplier_id = "SUP-X";
        add("supplier of another commerce", p, "Invalide: le fournisseur SUP-X appartient à un autre commerce");
        // The supplier is now a valid one, so the verdict can only come from the account.
        p.supplier_id = "SUP-1", p.treasury_account_id = "TRY-X";
        add("account of another commerce", p, "Invalide: le compte TRY-X appartient à un autre commerce");
        p.treasury_account_id = "";
        add("empty account id", p, "ok");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(validate_purchase(conn(), c.check)), c.expected);
    }
}

TEST_F(PartnerChecks, DebtAndDebtPaymentChecks) {
    // A debt is checked as the kind of balance it is.
    BalanceCheck d{gnf.commerce_id, std::string("SUP-404"), std::nullopt, 100, 100.4, 0};
    // 100.4 paid on a debt of 100 is within half a unit. The unknown supplier doesn't hold a debt
    // back, whereas a purchase naming it is Pending.
    EXPECT_EQ(verdict(validate_balance(conn(), sync::kSupplierDebtRows, d)), "ok");
    d.paid = 100.6;
    EXPECT_EQ(verdict(validate_balance(conn(), sync::kSupplierDebtRows, d)), "Invalide: payé 100.6 supérieur à la dette 100");
    d.paid = 0, d.remaining = 101;
    EXPECT_EQ(verdict(validate_balance(conn(), sync::kSupplierDebtRows, d)), "Invalide: reste dû 101 supérieur à la dette 100");
    d.remaining = -3;
    EXPECT_EQ(verdict(validate_balance(conn(), sync::kSupplierDebtRows, d)), "Invalide: reste dû invalide (-3) sur cette dette");
    d.remaining = 0, d.initial = INFINITY;
    EXPECT_EQ(verdict(validate_balance(conn(), sync::kSupplierDebtRows, d)), "Invalide: initial invalide (inf) sur cette dette");
    // The figures are made valid again, so the verdict comes from the purchase, which is inserted
    // under the other commerce before the check runs.
    d.initial = 100, d.document_id = "PRC-X";
    EXPECT_TRUE(db::execute(conn(),
                            "INSERT INTO purchases (id, commerce_id, ref, supplier_id) VALUES ('PRC-X', ?1, 'A', "
                            "'SUP-X')",
                            other.commerce_id));
    EXPECT_EQ(verdict(validate_balance(conn(), sync::kSupplierDebtRows, d)), "Invalide: le achat PRC-X appartient à un autre commerce");

    DebtPaymentCheck p{gnf.commerce_id, "DEB-404", 0, std::nullopt};
    EXPECT_EQ(verdict(validate_debt_payment(conn(), p)), "Invalide: montant de règlement invalide (0)");
    // An unknown debt passes once the amount is positive: the payment is not made to wait for it.
    p.amount = 10;
    EXPECT_EQ(verdict(validate_debt_payment(conn(), p)), "ok");
    p.debt_id = "DEB-X";
    EXPECT_EQ(verdict(validate_debt_payment(conn(), p)), "Invalide: le dette DEB-X appartient à un autre commerce");
    // Returns to the unknown debt, which passes, because DEB-X would be refused by itself. Unlike
    // the debt, a missing account makes the payment wait.
    p.debt_id = "DEB-404", p.treasury_account_id = "TRY-404";
    EXPECT_EQ(verdict(validate_debt_payment(conn(), p)), "EnAttente: compte TRY-404 pas encore répliqué");
    p.treasury_account_id = "TRY-X";
    EXPECT_EQ(verdict(validate_debt_payment(conn(), p)), "Invalide: le compte TRY-X appartient à un autre commerce");
}

}  // namespace
}  // namespace tarveno
