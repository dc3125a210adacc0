// Three tills of one shop, synchronising through the real push, pull and
// apply against the fake cloud: a till that pulls again, after a restart or a
// restore, the records of the last minutes (the pull's look-back) changes
// nothing that it had applied, whatever its clock did meanwhile. A credit
// sale cancelled on one till stays settled on every till, and no till takes a
// payment on it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "core/base/log.hpp"
#include "core/partners/credits.hpp"
#include "core/sales/cancel.hpp"
#include "core/sales/sale.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/far_write_tills.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;
using testing::kTillOwner;
using testing::kYear;
using testing::Till;

constexpr minutes k0{0};

template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error(fmt_core_error(r.error()));
    return std::move(*r);
}

// What a till shows of the sale's credit: "remaining|paid|status", and of
// the sale: "state|received|remaining".
constexpr const char* kCreditShown = "SELECT remaining || '|' || paid || '|' || status FROM customer_credits";
constexpr const char* kSaleShown = "SELECT state || '|' || received || '|' || remaining FROM sales";

// How B's clock moved around the pulls of the sale and of its cancel, and
// how B came to pull again within the look-back.
struct Case {
    const char* name;
    minutes clock_when_sale_pulled;
    minutes clock_when_cancel_pulled;
    bool restored;  // a backup taken after the cancel was pulled, else a restart
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class AppliedAgain : public ::testing::TestWithParam<Case>, protected testing::ShopTills {
  protected:
    void SetUp() override {
        set_log_sink([](std::string_view) {});
        for (size_t i = 0; i < 3; ++i) {
            // The owner's drawer, open on every till.
            tills[i]->exec(
                "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, "
                "opened_at) "
                "VALUES ('CS-1', 'COM-1', 'CAI-1', 'USR-O', 'open', 0, '2026-01-01T00:00:00+00:00')");
        }
    }
    void TearDown() override { set_log_sink({}); }

    Till& till(char name) { return *tills[static_cast<size_t>(name - 'a')]; }

    void sync(Till& t, minutes clock) {
        clocks.act(clock);
        const SyncCycleOutcome done = run_sync_cycle(*t.pool, client, "COM-1", token);
        ASSERT_TRUE(done) << t.name << " : " << done.error();
    }

    // A sells 250 on credit to Fatou; gives the sale's id.
    std::string credit_sale() {
        clocks.act(k0);
        return testing::sell_on_credit(till('a'));
    }

    Result<CreditPaymentDone> pay(Till& at, minutes clock, double amount) {
        clocks.act(clock);
        const std::string credit = at.text("SELECT id FROM customer_credits");
        auto lease = at.pool->acquire_connection();
        return pay_customer_credit(*lease, kTillOwner, credit, amount, "Espèces", std::nullopt, std::nullopt);
    }

    void cancel(const std::string& sale_id) {
        clocks.act(k0);
        auto lease = till('a').pool->acquire_connection();
        auto done = sales::cancel_sale(*lease, kTillOwner, sale_id, std::string("erreur de caisse"));
        ASSERT_TRUE(done) << fmt_core_error(done.error());
    }

    // The drawer's cash on a till.
    std::string drawer(Till& t) { return t.text("SELECT COALESCE(SUM(amount), 0) FROM cash_movements"); }
};

// A sells 250 on credit and takes 100; B applies both, its clock then moves
// a year (ahead, or set right after running a year behind); A cancels the
// sale, B pulls the cancel, then restarts or restores a backup within two
// minutes and pulls again: the look-back brings the sale's records again.
// B shows the credit settled as A does, and refuses a payment on it.
TEST_P(AppliedAgain, ACancelledCreditStaysSettledOnATillWhoseClockMovedAYear) {
    const Case& c = GetParam();
    const std::string sale = credit_sale();
    ASSERT_TRUE(pay(till('a'), k0, 100));
    sync(till('a'), k0);
    sync(till('b'), c.clock_when_sale_pulled);
    sync(till('c'), k0);
    ASSERT_EQ(till('b').text(kCreditShown), "150.0|100.0|Partiel");

    cancel(sale);
    ASSERT_EQ(till('a').text(kCreditShown), "0.0|100.0|Soldé");
    const std::string cancelled = till('a').text(kSaleShown);
    sync(till('a'), k0);
    Till& b = till('b');
    const minutes later = c.clock_when_cancel_pulled;
    sync(b, later);
    EXPECT_EQ(b.text(kCreditShown), "0.0|100.0|Soldé");
    if (c.restored) {
        const std::string backup = b.db.path() + ".sauvegarde";
        b.back_up(backup);
        b.restore(backup);
    } else {
        // A restart: a fresh process forgets what it saw of the look-back.
        b.pool = DbPool::open_database(b.db.open_another(), b.db.path());
    }
    for (int pull = 0; pull < 3; ++pull) {
        sync(b, later);
        sync(till('c'), k0);
    }
    for (char t : {'a', 'b', 'c'}) {
        EXPECT_EQ(till(t).text(kCreditShown), "0.0|100.0|Soldé") << t;
        EXPECT_EQ(till(t).text(kSaleShown), cancelled) << t;
    }

    const std::string drawer_before = drawer(b);
    auto refused = pay(b, later, 150);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Le paiement dépasse le solde restant (0).");
    for (int round = 0; round < 2; ++round) {
        for (char t : {'a', 'b', 'c'}) sync(till(t), t == 'b' ? later : k0);
    }
    EXPECT_EQ(drawer(b), drawer_before);
    for (char t : {'a', 'b', 'c'}) EXPECT_EQ(till(t).text(kCreditShown), "0.0|100.0|Soldé") << t;
}

const Case kCases[] = {
    {"horloge de B jamais déplacée, redémarrage", k0, k0, false},
    {"horloge de B avancée d'un an, redémarrage", k0, kYear, false},
    {"horloge de B en retard d'un an puis remise à l'heure, redémarrage", -kYear, k0, false},
    {"horloge de B avancée d'un an, sauvegarde restaurée", k0, kYear, true},
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    static const char* const names[] = {"ClockNeverMoved", "AheadThenRestart", "BehindSetRightThenRestart",
                                        "AheadThenRestore"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Clocks, AppliedAgain, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace tarveno
