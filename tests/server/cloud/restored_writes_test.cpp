// A restore of a backup brings back no write above the till's later ones:
// a write that replaced the till's earlier writes of a row, however many
// replacements deep, stays above any of them that the restore brings back,
// and a write made after the restore ranks above every write that the till
// made before it, whatever its clock reads.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "core/auth/credentials.hpp"
#include "core/members/membership.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/far_write_tills.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using testing::RelayRule;

// The guarded values that a till writes, and the type of their records.
struct GuardedValue {
    size_t index;  // in till_values()
    const char* entity_type;
};
constexpr GuardedValue kGuarded[] = {{0, "setting"}, {1, "membership"}, {2, "account"}};

class RestoredWrites : public testing::RelayTillsTest {
  protected:
    void SetUp() override {
        RelayTillsTest::SetUp();
        shop.cloud.serve_relay(RelayRule{});
        for (size_t k = 0; k < 3; ++k) sync(k);
    }

    void sync(size_t k) {
        const SyncCycleOutcome done = cycle(k);
        EXPECT_TRUE(done) << "till " << k << " : " << (done ? std::string() : done.error());
    }
    void sync_all() {
        for (size_t k : {1, 2, 0, 1, 2, 0}) sync(k);
    }
    // Write number i of the value by till k under its clock; what it shows.
    std::string write(size_t k, size_t value, size_t i) {
        shop.clocks.act(ahead[k]);
        {
            auto lease = till(k).pool->acquire_connection();
            testing::till_values()[value].write(*lease, i);
        }
        return shown(k, value);
    }
    std::string shown(size_t k, size_t value) { return till(k).text(testing::till_values()[value].query); }
    void expect_everywhere(size_t value, const std::string& want) {
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(shown(k, value), want) << "till " << k;
    }
    std::string backup_path() { return till(0).db.path() + ".sauvegarde"; }

    // The cashier's status set by till 0 under its clock.
    void set_status(const char* status) {
        shop.clocks.act(ahead[0]);
        auto lease = till(0).pool->acquire_connection();
        const Status done = members::set_member_status(*lease, testing::kTillOwner, {"MBR-C", status});
        ASSERT_TRUE(done) << fmt_core_error(done.error());
    }
    void expect_status_everywhere(const std::string& status) {
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(till(k).text("SELECT mstatus FROM memberships WHERE id='MBR-C'"), status) << "till " << k;
            auto lease = till(k).pool->acquire_connection();
            const bool signs_in =
                build_login_output(*lease, "USR-C", "Coumba", std::optional<std::string>("COM-1")).has_value();
            EXPECT_EQ(signs_in, status == "Actif") << "till " << k << " : connexion de la caissière";
        }
    }
};

// Till A, its clock ahead, writes J and takes a backup while J waits to
// leave; its clock set right, it writes K, then L, and synchronises (L names
// K, which named J: neither ever left). A then restores the backup: J leaves
// at last, and every till, A included, still ends on L.
TEST_F(RestoredWrites, AValueReplacedTwiceStaysOnTheLastWriteAfterARestore) {
    size_t i = 10;
    for (const std::chrono::minutes j_ahead : {30h, 50h}) {
        for (const GuardedValue& v : kGuarded) {
            SCOPED_TRACE(std::string(v.entity_type) + ", J " + std::to_string(j_ahead.count()) + " min ahead");
            ahead = {};
            sync_all();
            ahead[0] = j_ahead;
            write(0, v.index, ++i);
            till(0).back_up(backup_path());
            ahead[0] = 0min;
            write(0, v.index, ++i);
            const std::string last = write(0, v.index, ++i);
            sync(0);
            sync_all();
            expect_everywhere(v.index, last);
            till(0).restore(backup_path());
            sync(0);
            sync_all();
            expect_everywhere(v.index, last);
            // The next write, from any till, replaces it everywhere.
            const std::string next = write(1, v.index, ++i);
            sync_all();
            expect_everywhere(v.index, next);
        }
    }
}

// The cashier reactivated by A 30 hours ahead, kept in a backup; A's clock
// set right, she is suspended and her role rewritten; the backup restored:
// she stays suspended everywhere and signs in nowhere.
TEST_F(RestoredWrites, ASuspensionStaysAfterABackupOfAnEarlierReactivationIsRestored) {
    set_status("Suspendu");
    sync_all();
    ahead[0] = 30h;
    set_status("Actif");
    till(0).back_up(backup_path());
    ahead[0] = 0min;
    set_status("Suspendu");
    write(0, 1, 20);
    sync_all();
    expect_status_everywhere("Suspendu");
    till(0).restore(backup_path());
    sync_all();
    expect_status_everywhere("Suspendu");
}

// A writes FIRST, takes a backup, writes MID and synchronises. Offline, it
// restores the backup, its clock is set back two days (or a year), and it
// writes LAST: once online, every till, A included, ends on LAST.
TEST_F(RestoredWrites, AWriteAfterARestoreUnderAClockSetBackRanksAboveTheWritesBeforeIt) {
    const auto values = testing::till_values();
    size_t i = 40;
    for (const std::chrono::minutes back : std::array<std::chrono::minutes, 3>{-48h, -testing::kYear, -1h}) {
        for (size_t value = 0; value < values.size(); ++value) {
            SCOPED_TRACE(std::string(values[value].name) + ", " + std::to_string(back.count()) + " min");
            ahead = {};
            sync_all();
            write(0, value, ++i);
            till(0).back_up(backup_path());
            const std::string mid = write(0, value, ++i);
            sync(0);
            sync_all();
            expect_everywhere(value, mid);
            till(0).restore(backup_path());
            ahead[0] = back;
            const std::string last = write(0, value, ++i);
            EXPECT_EQ(shown(0, value), last);
            sync(0);
            sync_all();
            expect_everywhere(value, last);
        }
    }
}

}  // namespace
}  // namespace tarveno
