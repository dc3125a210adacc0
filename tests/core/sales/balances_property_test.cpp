// Random sequences of the operations that move money (deposits, withdrawals,
// transfers, expenses, sales paid in cash, by account or on credit, with and
// without an open drawer, cancellations, returns, credit and debt payments,
// drawer movements) in currencies of 0, 2 and 3 decimals, with amounts typed
// with up to six decimals. After every step each stored balance equals the
// sum of its movements to the minor unit, every amount that moved money lies
// on the currency's grid, and a refusal is always a plain validation answer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cash/expenses.hpp"
#include "core/cash/session.hpp"
#include "core/cash/transfers.hpp"
#include "core/partners/credits.hpp"
#include "core/partners/debts.hpp"
#include "core/sales/cancel.hpp"
#include "core/sales/sale.hpp"
#include "core/sales/sale_return.hpp"
#include "tests/core/sales/sales_fixture.hpp"

namespace tarveno {
namespace {

// A small deterministic generator (xorshift64*), the same on every platform.
class Rng {
  public:
    // A zero state would stay zero through the shifts, so seed 0 is replaced by 1.
    explicit Rng(uint64_t seed) : state_(seed ? seed : 1) {}
    uint64_t next() {
        // The three shifts in this order carry the state forward, and the multiplication changes
        // just the value handed out. Changing any of them changes the sequences that the seeds in
        // the test stand for.
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 2685821657736338717ull;
    }
    // In [0, n).
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    // An amount as a person types it: up to `whole` units and 0 to 6 decimals.
    double amount(int whole) {
        // The number of decimals is drawn first, then the fraction, then the whole part. With 3
        // digits the scale is 1000 and a remainder of 250 gives 0.25; with 0 digits the scale is 1
        // and the fraction is 0. The result is at least 1 and below whole + 1.
        const int digits = below(7);
        int64_t scale = 1;
        for (int i = 0; i < digits; ++i) scale *= 10;
        const double frac = static_cast<double>(next() % static_cast<uint64_t>(scale)) / static_cast<double>(scale);
        return static_cast<double>(1 + below(whole)) + frac;
    }

  private:
    uint64_t state_;
};

// Runs one random operation at a time and checks the stored rows after it. The ids of the sales
// made so far link the steps, as cancellations and returns pick from them.
class Balances : public testing::SalesTest {
  protected:
    void SetUp() override {
        // The added account starts at 0 with no movements, so the balance rule holds for it before
        // the first step. Turning require_cash_open off lets the seller, who has no open drawer,
        // sell for cash, and the supplier is the one the debts of step() belong to.
        SalesTest::SetUp();
        // Cash sales without a drawer go to the first cash account by row
        // order; this one is older by its date but comes later in the table.
        exec(R"sql(
INSERT INTO treasury_accounts (id, commerce_id, title, type, balance, active, as_payment, created_at) VALUES
  ('TA-CASH-OLD', 'COM-1', 'Espèces (ancien)', 'cash', 0, 1, 1, '2025-01-01 00:00:00');
INSERT INTO settings (key, commerce_id, value) VALUES ('require_cash_open', 'COM-1', 'false');
INSERT INTO suppliers (id, commerce_id, name) VALUES ('SUP-1', 'COM-1', 'Grossiste');
)sql");
    }

    void step_sale(Rng& rng, const MemberContext& who) {
        // The comparison is by address, so a credit sale needs the fixture's own owner object, and
        // then comes up one time in four. A copy of that object would sell without credit.
        const bool credit = &who == &owner && rng.below(4) == 0;
        const double qty = 1 + rng.below(3);
        // A sale on credit names its credit part exactly: whole prices keep
        // that part known here.
        const double price = credit ? 1 + rng.below(400) : rng.amount(400);
        std::vector<sales::SalePaymentInput> pays;
        // One unit above the raw price makes up for the rounding of each unit: 3 at 10.5 cost 33
        // without decimals, and the 32.5 offered rounds to 33.
        const double enough = qty * price + 1;
        if (credit) {
            pays.push_back(pay(std::string(sales::kCreditLabel), qty * price));
        } else {
            switch (rng.below(3)) {
                case 0: pays.push_back(pay("Espèces", enough)); break;
                case 1: pays.push_back(pay("Virement", enough, std::string("TA-BANK"))); break;
                default:
                    pays.push_back(pay("Espèces", rng.amount(50)));
                    pays.push_back(pay("Virement", enough, std::string("TA-BANK")));
            }
        }
        auto in = sale({item(rng.below(2) ? "P-LIB" : "P-RIZ", qty, price)}, std::move(pays));
        if (credit) in.client_id = "CL-1";
        auto r = sales::create_sale(conn(), who, in);
        if (r) sales_.push_back(r->id);
        expect_refusal_or_success(r, "sale");
    }

    void step(Rng& rng) {
        // Eleven equal draws: account movements have two of them, sales one for the owner and one
        // for the seller, and the last falls to default. Steps 6, 7 and 8 do nothing when there is
        // no sale or open credit to work on.
        switch (rng.below(11)) {
            case 0:
            case 1: {
                ManualMovementInput in;
                in.account_id = rng.below(2) ? "TA-BANK" : "TA-CASH";
                in.amount = rng.amount(2000);
                in.kind = rng.below(2) ? "deposit" : "withdrawal";
                in.motif = "Opération";
                expect_refusal_or_success(add_treasury_movement(conn(), owner, in), "treasury movement");
                break;
            }
            case 2: {
                CreateTransferInput in;
                // Drawn once and used for both ends, so that the transfer runs between two
                // different accounts.
                const bool way = rng.below(2);
                in.from_account_id = way ? "TA-BANK" : "TA-CASH-OLD";
                in.to_account_id = way ? "TA-CASH-OLD" : "TA-BANK";
                in.amount = rng.amount(500);
                expect_refusal_or_success(create_treasury_transfer(conn(), owner, in), "transfer");
                break;
            }
            case 3: {
                CreateExpenseInput in;
                in.label = "Dépense";
                in.amount = rng.amount(300);
                if (rng.below(2)) in.treasury_account_id = "TA-BANK";
                expect_refusal_or_success(create_expense(conn(), owner, in), "expense");
                break;
            }
            case 4: step_sale(rng, owner); break;
            case 5: step_sale(rng, seller); break;
            case 6: {
                if (sales_.empty()) break;
                const std::string id = sales_[static_cast<size_t>(rng.below(static_cast<int>(sales_.size())))];
                expect_refusal_or_success(sales::cancel_sale(conn(), owner, id, std::nullopt), "cancellation");
                break;
            }
            case 7: {
                if (sales_.empty()) break;
                const std::string id = sales_[static_cast<size_t>(rng.below(static_cast<int>(sales_.size())))];
                sales::CreateReturnInput in;
                in.sale_id = id;
                // Sales made by step_sale have a single line of 1 to 3 units, so repeated returns
                // of one unit use it up and then meet a refusal.
                in.items.push_back({text("SELECT id FROM sale_items WHERE sale_id='" + id + "' LIMIT 1"), 1});
                if (rng.below(2)) in.refund_account_id = "TA-BANK";
                expect_refusal_or_success(sales::create_return(conn(), owner, in), "return");
                break;
            }
            case 8: {
                // Picks the oldest credit with something left; COALESCE gives an empty string when
                // there is none, and the step ends there.
                const std::string credit = text(
                    "SELECT COALESCE((SELECT id FROM customer_credits WHERE commerce_id='COM-1' AND remaining > 0"
                    " ORDER BY created_at, id LIMIT 1), '')");
                if (credit.empty()) break;
                std::optional<std::string> account;
                if (rng.below(2)) account = "TA-BANK";
                expect_refusal_or_success(pay_customer_credit(conn(), owner, credit, rng.amount(200),
                                                              account ? "Virement" : "Espèces", account, std::nullopt),
                                          "credit payment");
                break;
            }
            case 9: {
                // Each payment gets a fresh debt of 1000, and the counter runs on across
                // currencies so that ids do not repeat. The amount drawn can go just over 1000,
                // which tries the limit of the debt.
                const std::string debt = "DEB-" + std::to_string(debts_++);
                exec("INSERT INTO supplier_debts (id, commerce_id, supplier_id, initial, paid, remaining, status,"
                     " created_at, updated_at) VALUES ('" + debt + "','COM-1','SUP-1',1000,0,1000,'Ouverte',"
                     "'2026-01-03T00:00:00+00:00','2026-01-03T00:00:00+00:00')");
                std::optional<std::string> account;
                if (rng.below(2)) account = "TA-BANK";
                expect_refusal_or_success(pay_supplier_debt(conn(), owner, debt, rng.amount(1000),
                                                            account ? "Virement" : "Espèces", account, std::nullopt),
                                          "debt payment");
                break;
            }
            default: {
                AddMovementInput in;
                in.movement_type = rng.below(2) ? "Apport" : "Sortie";
                in.detail = "Mouvement";
                in.amount = rng.amount(300);
                expect_refusal_or_success(add_cash_movement(conn(), owner, in), "drawer movement");
            }
        }
    }

    template <class R>
    void expect_refusal_or_success(const R& r, const char* what) {
        // A refusal is an expected outcome of random input; any other kind of error fails the
        // test, with the operation's name in the message.
        if (!r) {
            EXPECT_TRUE(r.error().is(ErrorKind::Validation)) << what << ": " << fmt_core_error(r.error());
        }
    }

    // Every balance equals the sum of its movements, every moved amount lies
    // on the currency's grid, and the drawer never holds less than nothing.
    void check_invariants(int decimals, int at) {
        SCOPED_TRACE("after step " + std::to_string(at));
        // Half a minor unit: 0.5, 0.005 or 0.0005. std::to_string writes six decimals, which is
        // enough for these.
        const std::string tol = std::to_string(0.5 / std::pow(10.0, decimals));
        const std::string d = std::to_string(decimals);
        // Counts the accounts that break the rule. Without COALESCE an account with no movements
        // would be compared with NULL and slip through the WHERE. The text streamed after it is
        // built just on failure and lists each account with its balance and its sum.
        EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_accounts a WHERE ABS(a.balance -"
                        " (SELECT COALESCE(SUM(m.amount),0) FROM treasury_movements m WHERE m.account_id=a.id)) >= " +
                        tol),
                  0)
            << text("SELECT group_concat(a.id || ' ' || a.balance || ' vs ' || (SELECT COALESCE(SUM(m.amount),0)"
                    " FROM treasury_movements m WHERE m.account_id=a.id), '; ') FROM treasury_accounts a");
        // Credits of cancelled sales are left out because a cancellation sets remaining to 0 and
        // keeps initial, so remaining no longer equals initial minus paid.
        EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credits c JOIN sales s ON s.id=c.sale_id"
                        " WHERE s.state != 'Annulée' AND (ABS(c.paid - (SELECT COALESCE(SUM(p.amount),0)"
                        " FROM customer_credit_payments p WHERE p.credit_id=c.id)) >= " + tol +
                        " OR ABS(c.remaining - (c.initial - c.paid)) >= " + tol + ")"),
                  0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM supplier_debts t WHERE ABS(t.paid - (SELECT COALESCE(SUM(p.amount),0)"
                        " FROM supplier_debt_payments p WHERE p.debt_id=t.id)) >= " + tol +
                        " OR ABS(t.remaining - (t.initial - t.paid)) >= " + tol),
                  0);
        for (const char* table : {"treasury_movements", "cash_movements", "sale_payments", "expenses",
                                  "customer_credit_payments", "supplier_debt_payments", "treasury_transfers"}) {
            // The comparison has no tolerance: with two decimals 3.333 is counted and 3.33 is not.
            EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE amount != ROUND(amount, " + d + ")"),
                      0)
                << table;
        }
        // Starts from the opening fund and skips movements that carry the ref of a cancelled sale.
        // Half a minor unit below zero is allowed for the error of summing doubles.
        EXPECT_GE(number("SELECT initial_fund + (SELECT COALESCE(SUM(amount),0) FROM cash_movements"
                         " WHERE cash_session_id='CS-1'"
                         " AND NOT EXISTS (SELECT 1 FROM sales s WHERE s.ref = cash_movements.ref"
                         " AND s.state = 'Annulée')) FROM cash_sessions WHERE id='CS-1'"),
                  -0.5 / std::pow(10.0, decimals));
    }

    std::vector<std::string> sales_;
    int debts_ = 0;
};

TEST_F(Balances, EqualTheSumOfTheirMovementsAfterEveryStep) {
    struct Case {
        const char* currency;
        int decimals;
        uint64_t seed;
    };
    // The three runs share one database, so the order goes from coarse to fine: whole amounts from
    // the first run also fit two and three decimals, whereas amounts with decimals left by an
    // earlier run would fail the grid check of a coarser currency.
    const Case cases[] = {{"XOF", 0, 20261212}, {"EUR", 2, 4242}, {"KWD", 3, 777}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.currency);
        exec(std::string("UPDATE commerces SET currency='") + c.currency + "' WHERE id='COM-1'");
        Rng rng(c.seed);
        for (int i = 0; i < 120; ++i) {
            step(rng);
            check_invariants(c.decimals, i);
            // Stops at the first bad step, as a wrong balance would be reported again after the
            // later ones.
            if (HasFailure()) return;
        }
    }
    // The sequences did reach every kind of operation.
    EXPECT_GT(count("SELECT COUNT(*) FROM sales WHERE state='Annulée'"), 0);
    // Each step accepts a refusal, so a run in which nothing succeeded would pass the checks
    // above; these counts rule that out for the operations they name.
    EXPECT_GT(count("SELECT COUNT(*) FROM sale_returns"), 0);
    EXPECT_GT(count("SELECT COUNT(*) FROM customer_credit_payments"), 0);
    EXPECT_GT(count("SELECT COUNT(*) FROM supplier_debt_payments"), 0);
    EXPECT_GT(count("SELECT COUNT(*) FROM treasury_transfers"), 0);
    EXPECT_GT(count("SELECT COUNT(*) FROM expenses"), 0);
}

}  // namespace
}  // namespace tarveno
