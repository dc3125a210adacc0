// Three tills of one shop, each with its own database, writing through the
// core and synchronising through the real push, pull and apply against the
// fake cloud, whose journal stamps what it receives with the true time. The
// tills' clocks are moved by hours, days or a year, ahead or behind: after
// every write, each till synchronises, and the write is then the value on
// every till, unless a till's far-ahead guard refused it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/far_write_tills.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;
using testing::kYear;
using testing::Till;
using Value = testing::TillValue;

std::vector<Value> values() {
    return testing::till_values();
}

// One write: the till that writes, every till's clock when it writes and
// synchronises, and the tills whose guard refuses it (a guarded value only).
struct Step {
    char writer;
    std::array<minutes, 3> clocks;
    std::string refused_by = "";
};

class FarWrites : public ::testing::Test {
  protected:
    testing::FakeCloud cloud;
    CloudClient client = testing::client_for(cloud);
    std::string token;
    testing::TillClocks clocks;
    std::array<std::unique_ptr<Till>, 3> tills;

    void SetUp() override {
        set_log_sink([](std::string_view) {});
        const std::string user = cloud.add_user("awa@boutique.test", "motdepasse");
        cloud.add_member("COM-1", user, "Propriétaire");
        token = cloud.issue_access_token(user);
        for (size_t i = 0; i < 3; ++i) tills[i] = std::make_unique<Till>(static_cast<char>('a' + i));
    }
    void TearDown() override { set_log_sink({}); }

    Till& till(char name) { return *tills[static_cast<size_t>(name - 'a')]; }

    void sync(Till& t, minutes ahead) {
        clocks.act(ahead);
        const SyncCycleOutcome done = run_sync_cycle(*t.pool, client, "COM-1", token);
        ASSERT_TRUE(done) << t.name << " : " << done.error();
    }

    // Writes, then synchronises the writer first and the others after it;
    // every till shows the written value but those whose guard refused it,
    // which keep the value they had.
    void run_step(const Value& v, const Step& s, size_t i) {
        SCOPED_TRACE(std::string("écriture ") + std::to_string(i) + " de " + char(std::toupper(s.writer)));
        Till& writer = till(s.writer);
        std::array<std::string, 3> before;
        for (size_t k = 0; k < 3; ++k) before[k] = tills[k]->text(v.query);
        clocks.act(s.clocks[static_cast<size_t>(s.writer - 'a')]);
        {
            auto lease = writer.pool->acquire_connection();
            v.write(*lease, i);
        }
        const std::string written = writer.text(v.query);
        ASSERT_NE(written, before[static_cast<size_t>(s.writer - 'a')]);
        sync(writer, s.clocks[static_cast<size_t>(s.writer - 'a')]);
        for (size_t k = 0; k < 3; ++k) {
            if (tills[k].get() != &writer) sync(*tills[k], s.clocks[k]);
        }
        for (size_t k = 0; k < 3; ++k) {
            const bool refused = v.guarded && s.refused_by.find(static_cast<char>('a' + k)) != std::string::npos;
            EXPECT_EQ(tills[k]->text(v.query), refused ? before[k] : written)
                << char('A' + k) << (refused ? " refuse l'écriture" : " reçoit l'écriture");
        }
    }

    // A write of the value by the till under its clock, not synchronised
    // yet; what the till shows of it.
    std::string write(const Value& v, char who, minutes clock, size_t i) {
        clocks.act(clock);
        Till& writer = till(who);
        {
            auto lease = writer.pool->acquire_connection();
            v.write(*lease, i);
        }
        return writer.text(v.query);
    }

    // Every till synchronises, A, B then C, twice: every record reaches every till.
    void sync_all(const std::array<minutes, 3>& at) {
        for (int round = 0; round < 2; ++round) {
            for (size_t k = 0; k < 3; ++k) sync(*tills[k], at[k]);
        }
    }

    void expect_everywhere(const Value& v, const std::string& value) {
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(tills[k]->text(v.query), value) << char('A' + k);
    }

    // B writes, then A under a clock further ahead; A synchronises first,
    // then B, then every till: B's write, which A's far write does not
    // outrank, is the value everywhere (A's, by its stamp, for the controls).
    void run_far_write_beside_unsent_write(const std::array<minutes, 3>& at) {
        size_t i = 100;
        for (const Value& v : values()) {
            SCOPED_TRACE(v.name);
            const std::string of_b = write(v, 'b', at[1], ++i);
            const std::string of_a = write(v, 'a', at[0], ++i);
            sync(till('a'), at[0]);
            sync(till('b'), at[1]);
            sync_all(at);
            expect_everywhere(v, v.guarded ? of_b : of_a);
        }
    }

    void run_steps(const std::vector<Step>& steps) {
        for (const Value& v : values()) {
            SCOPED_TRACE(v.name);
            for (size_t i = 0; i < steps.size(); ++i) run_step(v, steps[i], i + 1);
        }
    }
};

constexpr minutes k0{0};

// A till whose clock runs three days behind (a clock reset by a flat
// battery) edits the ticket's footer, a member's role and a PIN: every till
// receives them. A till whose clock is right writes next: the late till's
// guard refuses that write, dated too far ahead of its clock; its next edit
// still reaches every till, and so do the edits made once its clock is put
// right.
TEST_F(FarWrites, ATillWhoseClockRunsThreeDaysBehindLosesNoEdit) {
    const std::array<minutes, 3> late{k0, -72h, k0};
    run_steps({{'b', late}, {'a', late, "b"}, {'b', late}, {'b', late}, {'c', {k0, k0, k0}}, {'b', {k0, k0, k0}}});
}

TEST_F(FarWrites, ATillWhoseClockRunsAYearBehindLosesNoEdit) {
    const std::array<minutes, 3> late{k0, -kYear, k0};
    run_steps({{'b', late}, {'c', late, "b"}, {'b', late}, {'a', {k0, k0, k0}}, {'b', {k0, k0, k0}}});
}

// B runs 48 hours ahead and C 2 hours behind: B's write lies 50 hours ahead
// of C's clock, and C's guard refuses it (A takes it); A then writes, and C
// after it.
TEST_F(FarWrites, ClocksOnEitherSideOfTheGuardAgreeAfterTheWriteThatOneRefuses) {
    const std::array<minutes, 3> clocks{k0, 48h, -2h};
    run_steps({{'b', clocks, "c"}, {'a', clocks}, {'c', clocks}, {'b', clocks, "c"}, {'c', clocks}});
}

// B writes 48.5 hours ahead, which every till takes; its clock then runs an
// hour behind, and it writes again.
TEST_F(FarWrites, ATillThatWroteJustWithinTheGuardKeepsItsNextEditOnceItsClockRunsBehind) {
    const minutes ahead = 48h + 30min;
    run_steps({{'b', {k0, ahead, k0}}, {'b', {k0, -1h, k0}}, {'a', {k0, -1h, k0}}, {'c', {k0, -1h, k0}}});
}

// A till a year ahead writes: the others' guard refuses it. Its clock put
// right, the others' next edits reach it, and so do its own.
TEST_F(FarWrites, AWriteAYearAheadStaysApartOnlyUntilTheNextWriteWithinTheGuard) {
    run_steps({{'b', {k0, kYear, k0}, "ac"}, {'a', {k0, k0, k0}}, {'b', {k0, k0, k0}}, {'c', {k0, k0, k0}}});
}

// A shop in which an earlier version wrote the footer after a stamp a year
// ahead (it followed every stamp, and its peers took the write, dated by a
// right clock): each till's file remembers that stamp. The tills write in
// turn: every write reaches every till, and each is stamped after what a
// till not yet upgraded holds, so that it would take it too.
TEST_F(FarWrites, AWriteThatAnEarlierVersionStampedAYearAheadIsFollowedByEveryTill) {
    const std::string legacy = format_rfc3339(now_utc() + kYear);
    for (auto& t : tills) {
        t->exec("UPDATE settings SET value = 'Ancien' WHERE key = 'ticket_footer' AND commerce_id = 'COM-1'");
        t->exec("INSERT OR REPLACE INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id) "
                "VALUES ('COM-1', 'setting', 'ticket_footer', 'row', '" + legacy + "', 'SYN-earlier')");
    }
    const Value footer = values().front();
    const std::array<minutes, 3> right{k0, k0, k0};
    const std::vector<Step> steps = {{'a', right}, {'b', right}, {'c', right}, {'a', right}};
    for (size_t i = 0; i < steps.size(); ++i) {
        run_step(footer, steps[i], i + 1);
        const std::string stamp = till(steps[i].writer)
                                      .text("SELECT max(created_at) FROM sync_operations WHERE entity_type = "
                                            "'setting'");
        EXPECT_GT(stamp, legacy) << "écriture " << i + 1;
    }
}

// A far write that a till takes while its own write of the value waits to be
// sent ranks by its reception, not by its date: the till's own write, dated
// after that reception, is the value on every till, the writer's included.
TEST_F(FarWrites, AFarWriteTakenBesideAPeersUnsentWriteRanksTheSameOnEveryTill) {
    run_far_write_beside_unsent_write({50h, 2h, 2h});
}

TEST_F(FarWrites, AFarWriteBesideACloudBehindRanksTheSameOnEveryTill) {
    cloud.advance_clock(-3h);
    run_far_write_beside_unsent_write({47h, k0, k0});
}

TEST_F(FarWrites, EveryWriteFarFromACloudFiftyHoursBehindRanksTheSameOnEveryTill) {
    cloud.advance_clock(-50h);
    run_far_write_beside_unsent_write({k0, k0, k0});
}

// A writes 50 hours ahead, its clock is then set right before its record
// comes back (its own guard refuses it): B's next write of a guarded value
// reaches A, also when A restored a backup taken while its clock ran ahead.
TEST_F(FarWrites, AWriterWhoseClockIsSetRightBeforeItsFarWriteComesBackTakesTheNextWrite) {
    const std::array<minutes, 3> right{k0, k0, k0};
    const std::string backup = till('a').db.path() + ".sauvegarde";
    size_t i = 200;
    for (const bool restored : {false, true}) {
        for (const Value& v : values()) {
            SCOPED_TRACE(std::string(v.name) + (restored ? ", sauvegarde restaurée" : ""));
            const std::string of_a = write(v, 'a', 50h, ++i);
            if (restored) {
                till('a').back_up(backup);
                sync(till('a'), 50h);
                clocks.act(k0);
                till('a').restore(backup);
            }
            sync(till('a'), k0);
            const std::string of_b = write(v, 'b', k0, ++i);
            sync_all(right);
            // B had not seen A's write of a control, stamped 50 hours ahead.
            expect_everywhere(v, v.guarded ? of_b : of_a);
        }
    }
}

// B, on the previous version, wrote under a clock a year ahead (the others'
// guard refused it); its clock is put right and every till upgraded: A's next
// write is the value everywhere, B's included.
TEST_F(FarWrites, AFarStampHeldByItsWriterAloneFreezesNothingAfterAnUpgrade) {
    const std::array<minutes, 3> right{k0, k0, k0};
    size_t i = 300;
    for (const Value& v : values()) {
        SCOPED_TRACE(v.name);
        const std::string before = till('a').text(v.query);
        const std::string of_b = write(v, 'b', kYear, ++i);
        sync(till('b'), kYear);
        sync(till('a'), k0);
        sync(till('c'), k0);
        EXPECT_EQ(till('a').text(v.query), v.guarded ? before : of_b);
        for (auto& t : tills) testing::as_upgraded_from_previous_version(*t);
        const std::string of_a = write(v, 'a', k0, ++i);
        sync_all(right);
        expect_everywhere(v, of_a);
    }
}

}  // namespace
}  // namespace tarveno
