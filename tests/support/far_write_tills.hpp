// tests/support/far_write_tills.hpp
// Three tills of one shop for the far-write tests: each with its own database
// and pool, writing through the core and synchronising through the real push,
// pull and apply against the fake cloud; a clock that the core reads as the
// acting till's; the values that the tills write (accounts, settings and
// memberships, which the far-ahead guard covers, and a product and a customer
// as controls), a cashier who joins and sells; and a till with nothing of the
// shop yet, for a shop being set up or joined.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/auth/member_context.hpp"
#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sales/sale.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/db_pool.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

inline constexpr std::chrono::minutes kYear{365 * 24 * 60};
inline const MemberContext kTillOwner{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Awa", "Boutique"};

// One till: its database, its pool, its name ('a', 'b' or 'c').
struct Till {
    char name;
    TestDb db;
    std::shared_ptr<DbPool> pool;

    // The shop's rows as an earlier day left them, remembered by their dates
    // as the upgrade does.
    explicit Till(char n);
    void exec(const std::string& sql);
    std::string text(const std::string& sql);
    // The database file replaced by `backup` (a copy of it taken earlier), as
    // a restore does, and opened again.
    void restore(const std::string& backup);
    // A copy of the database file as it is now.
    void back_up(const std::string& to);
};

// A till of a shop that its first till is setting up, or that joins it
// later: its own file, with nothing of the shop yet.
// The shop that Awa sets up on a fresh till: "Boutique Awa" in GNF, her
// account under `email` with a password and a PIN.
CreateCommerceInput awa_shop(const std::string& email);

struct NewTill {
    TestDb db;
    std::shared_ptr<DbPool> pool;

    explicit NewTill(char name);
    std::string text(const std::string& sql);
};

// The clock that the core reads: the true time, moved by the acting till's
// distance.
class TillClocks {
  public:
    TillClocks();
    ~TillClocks();
    TillClocks(const TillClocks&) = delete;
    TillClocks& operator=(const TillClocks&) = delete;
    void act(std::chrono::minutes ahead) { acting_.store(ahead.count()); }

  private:
    std::atomic<int64_t> acting_{0};
};

// The shop's three tills beside the fake cloud, where the owner's account
// signs in; the core reads the acting till's clock.
struct ShopTills {
    FakeCloud cloud;
    CloudClient client = client_for(cloud);
    std::string token;
    TillClocks clocks;
    std::array<std::unique_ptr<Till>, 3> tills;

    ShopTills();
};

// The shop's three tills pushing through the fake cloud's relay stand-in,
// each under its clock `ahead` of the true time; the log is silenced.
class RelayTillsTest : public ::testing::Test {
  protected:
    ShopTills shop;
    std::array<std::chrono::minutes, 3> ahead{};

    void SetUp() override;
    void TearDown() override;
    Till& till(size_t k) { return *shop.tills[k]; }
    // One cycle of till k under its clock.
    SyncCycleOutcome cycle(size_t k, SyncCycleReport* report = nullptr);
};

// A value that a till writes: the write of number `i`, and what every till
// shows of it.
struct TillValue {
    const char* name;
    bool guarded;
    std::function<void(db::Connection&, size_t)> write;
    std::string query;
};

// The footer, a member's role, a PIN reset (the account's date), a product's
// price and a customer's name, in that order.
std::vector<TillValue> till_values();

// The till sells 250 of rice on credit to Fatou, under the acting clock; gives
// the sale's id.
std::string sell_on_credit(Till& till);

// A sale of one unit of rice (product `product_id`, code "RIZ") at `price`,
// paid whole in the payment mode `mode`.
sales::CreateSaleInput one_rice_sale(const std::string& product_id, double price, const std::string& mode);

// A member that the owner added on a till, who sold there.
struct JoinedMember {
    std::string account_id;
    std::string membership_id;
};

// The owner adds cashier number `n` on the till (its phone made of `n`),
// who opens a drawer and sells one rice at 100 cash, under the acting clock.
JoinedMember join_and_sell(Till& till, size_t n);

// A time as the cloud's journal writes its receptions: six digits of the
// second's fraction.
std::string journal_time(TimePoint t);

// The till's file as an upgrade from the previous version leaves it: that
// version kept no verdict on a far write, and every write it remembered is
// upgraded as it was.
void as_upgraded_from_previous_version(Till& till);

// The till's file as an earlier build left it, that build's last migration
// step being `last_step` (such as "0111_rows_by_their_dates"): what the
// steps after it made is taken away (the steps that this helper knows how to
// undo), and they are run again by upgrade(). The rows that the earlier
// build would have written otherwise are the caller's to set.
void as_left_by_earlier_build(Till& till, std::string_view last_step);

// The till's file upgraded to this build, and opened again.
void upgrade(Till& till);

// The till's file as the upgrade from the version before this one leaves it:
// the step that writes every kept time in the stamps' one form runs on what
// the file holds.
void as_upgraded_to_this_version(Till& till);

}  // namespace tarveno::testing
