// Three tills of one shop, each with its own database, writing through the
// core and synchronising through the real push, pull and apply against the
// fake cloud, whose journal stamps what it receives with the true time. The
// tills' clocks are moved by hours, days or a year, ahead or behind: after
// every write, each till synchronises, and the write is then the value on
// every till, unless a till's far-ahead guard refused it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/catalogue/products.hpp"
#include "core/catalogue/stock.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/settings.hpp"
#include "core/members/membership.hpp"
#include "core/sync/newest_writes.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/far_write_tills.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;
using testing::kYear;
using testing::NewTill;
using testing::Till;
using Value = testing::TillValue;

constexpr minutes k0{0};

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

class FarWrites : public ::testing::Test, protected testing::ShopTills {
  protected:
    void SetUp() override {
        set_log_sink([](std::string_view) {});
    }
    void TearDown() override {
        set_push_body_bytes_for_tests(0);
        set_log_sink({});
    }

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

    // A till's clock runs ahead by `first` when it writes a value, then
    // jumps to `second` before it synchronises, and it writes the value
    // again: its later write is the one it keeps, and replaces the first,
    // which never leaves; the others, whose guard refuses a write dated 50
    // hours ahead of their clocks, keep what they held. A next write under a
    // right clock reaches every till.
    void later_write_after_a_jump(minutes first, minutes second, size_t i) {
        const std::array<minutes, 3> right{k0, k0, k0};
        for (const Value& v : values()) {
            SCOPED_TRACE(v.name);
            const std::string held = till('b').text(v.query);
            write(v, 'a', first, ++i);
            const std::string of_second = write(v, 'a', second, ++i);
            sync_all({second, k0, k0});
            EXPECT_EQ(till('a').text(v.query), of_second) << "A perd sa dernière écriture";
            if (v.guarded) {
                EXPECT_EQ(till('b').text(v.query), held);
                EXPECT_EQ(till('c').text(v.query), held);
            }
            const std::string next = write(v, 'b', k0, ++i);
            sync_all(right);
            expect_everywhere(v, next);
        }
    }

    void last_of_writes_in_turn(const std::vector<minutes>& clocks, size_t i);

    // Edits of the product's price by A under a right clock, not synchronised yet.
    void other_changes(size_t n) {
        clocks.act(k0);
        const Value price = values()[3];
        auto lease = till('a').pool->acquire_connection();
        for (size_t k = 0; k < n; ++k) price.write(*lease, ++edits);
    }
    size_t edits = 10000;

    // The cashier suspended by the till under its clock, not synchronised yet.
    void suspend(char who, minutes clock) {
        clocks.act(clock);
        auto lease = till(who).pool->acquire_connection();
        const Status done = members::set_member_status(*lease, testing::kTillOwner, {"MBR-C", "Suspendu"});
        ASSERT_TRUE(done) << fmt_core_error(done.error());
    }

    // The cashier's status on every till, and whether she signs in there.
    void expect_status_everywhere(const std::string& status) {
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(tills[k]->text("SELECT mstatus FROM memberships WHERE id='MBR-C'"), status) << char('A' + k);
            auto lease = tills[k]->pool->acquire_connection();
            const bool signs_in =
                build_login_output(*lease, "USR-C", "Coumba", std::optional<std::string>("COM-1")).has_value();
            EXPECT_EQ(signs_in, status == "Actif") << char('A' + k) << " : connexion de la caissière";
        }
    }

    // The cashier active again, written by B under a right clock and
    // synchronised everywhere.
    void reactivate_everywhere() {
        clocks.act(k0);
        {
            auto lease = till('b').pool->acquire_connection();
            const Status done = members::set_member_status(*lease, testing::kTillOwner, {"MBR-C", "Actif"});
            ASSERT_TRUE(done) << fmt_core_error(done.error());
        }
        sync_all({k0, k0, k0});
        expect_status_everywhere("Actif");
    }

    // Each till in turn writes the value under a right clock, its write
    // taken (not refused by its own writer) and stamped within 50 hours of
    // the clock: it reaches every till.
    void expect_next_writes_everywhere(const Value& v, size_t& i) {
        for (const char who : {'a', 'b', 'c'}) {
            std::string next;
            EXPECT_NO_THROW(next = write(v, who, k0, ++i)) << char(std::toupper(who));
            if (next.empty()) continue;
            sync_all({k0, k0, k0});
            expect_everywhere(v, next);
            const std::string stamp = till(who).text(
                "SELECT created_at FROM sync_operations WHERE entity_type IN "
                "('setting','membership','account') ORDER BY rowid DESC LIMIT 1");
            EXPECT_LT(stamp, format_rfc3339(now_utc() + 50h)) << char(std::toupper(who));
        }
    }

    // A copy of the journal's last record of the type (the value's own
    // record: an audit line follows it, of another type) under a new id,
    // from another device, received now, changed by `change` (the row and its
    // parsed payload); inserted in the cloud's journal.
    void insert_crafted_copy(const std::string& type, const std::string& id,
                             const std::function<void(nlohmann::json&, nlohmann::json&)>& change) {
        nlohmann::json row;
        for (const std::string& text : cloud.rows("sync_operations")) {
            nlohmann::json r = nlohmann::json::parse(text);
            if (r["entity_type"] == type) row = std::move(r);
        }
        ASSERT_FALSE(row.is_null());
        nlohmann::json payload = row["payload"];
        const bool as_text = payload.is_string();
        if (as_text) payload = nlohmann::json::parse(payload.get<std::string>());
        row["id"] = id;
        row["origin_device"] = "appareil-inconnu";
        row["server_received_at"] = testing::journal_time(now_utc());
        change(row, payload);
        row["payload"] = as_text ? nlohmann::json(payload.dump()) : payload;
        cloud.insert_row("sync_operations", row.dump());
    }

    void run_steps(const std::vector<Step>& steps) {
        for (const Value& v : values()) {
            SCOPED_TRACE(v.name);
            for (size_t i = 0; i < steps.size(); ++i) run_step(v, steps[i], i + 1);
        }
    }
};

// A new till sets a shop up while its clock runs three days, or a year,
// ahead: the owner's account and membership, the ticket's footer and a
// product; it synchronises, its clock is set right and it synchronises
// again. A second till then joins the shop under a right clock: it takes
// the owner's account, membership, the footer and the product, and the
// owner signs in there. Each till's next edit of the footer reaches the
// other.
TEST_F(FarWrites, AShopSetUpUnderAClockAheadTakesItsNextTill) {
    const std::string email = "awa@boutique.test";
    for (const minutes ahead : {minutes(72h), kYear}) {
        SCOPED_TRACE("mise en place à +" + std::to_string(ahead.count()) + " min");
        NewTill first('a');
        NewTill second('b');
        clocks.act(ahead);
        const CreateCommerceInput input = testing::awa_shop(email);
        Result<CreatedCommerce> created = fail(CoreError::internal(""));
        {
            auto lease = first.pool->acquire_connection();
            created = create_commerce(*lease, input);
        }
        ASSERT_TRUE(created) << fmt_core_error(created.error());
        const std::string shop = created->commerce_id;
        const MemberContext owner{created->account_id,
                                  first.text("SELECT id FROM memberships WHERE commerce_id='" + shop + "'"),
                                  shop,
                                  "Propriétaire",
                                  "Awa",
                                  "Boutique Awa"};
        {
            auto lease = first.pool->acquire_connection();
            const Status footer = set_setting(*lease, owner, {"ticket_footer", "Merci"});
            ASSERT_TRUE(footer) << fmt_core_error(footer.error());
            catalogue::CreateProductInput rice;
            rice.code = "RIZ";
            rice.name = "Riz";
            rice.price = 100;
            rice.stock = 10;
            const auto product = catalogue::create_product(*lease, owner, rice);
            ASSERT_TRUE(product) << fmt_core_error(product.error());
        }
        // The owner's cloud user, member of the new shop.
        const std::string user = cloud.add_user("awa-" + std::to_string(ahead.count()) + "@boutique.test", "x");
        cloud.add_member(shop, user, "Propriétaire");
        const std::string shop_token = cloud.issue_access_token(user);
        auto cycle = [&](DbPool& pool, minutes at) {
            clocks.act(at);
            const SyncCycleOutcome done = run_sync_cycle(pool, client, shop, shop_token);
            ASSERT_TRUE(done) << done.error();
        };
        cycle(*first.pool, ahead);
        cycle(*first.pool, k0);
        cycle(*second.pool, k0);
        cycle(*second.pool, k0);
        const std::string shown =
            "SELECT (SELECT count(*) FROM accounts WHERE email='" + email + "') || ' ' || (SELECT group_concat(role) "
            "FROM memberships WHERE commerce_id='" + shop + "') || ' ' || (SELECT value FROM settings WHERE "
            "key='ticket_footer' AND commerce_id='" + shop + "') || ' ' || (SELECT name FROM products WHERE "
            "commerce_id='" + shop + "')";
        EXPECT_EQ(second.text(shown), first.text(shown));
        EXPECT_EQ(second.text(shown), "1 Propriétaire Merci Riz");
        {
            auto lease = second.pool->acquire_connection();
            const auto account = find_active_account_by_email(*lease, email, shop);
            ASSERT_TRUE(account) << fmt_core_error(account.error());
            EXPECT_EQ(account->value_or("(aucun)"), created->account_id) << "le propriétaire ne se connecte pas";
        }
        // Each till's next edit of the footer, under right clocks, reaches the other.
        size_t n = 0;
        for (NewTill* writer : {&second, &first}) {
            const std::string footer = "Merci " + std::to_string(++n);
            {
                clocks.act(k0);
                auto lease = writer->pool->acquire_connection();
                const Status done = set_setting(*lease, owner, {"ticket_footer", footer});
                ASSERT_TRUE(done) << fmt_core_error(done.error());
            }
            for (int round = 0; round < 2; ++round) {
                cycle(*writer->pool, k0);
                cycle(*(writer == &first ? second.pool : first.pool), k0);
            }
            const std::string query =
                "SELECT value FROM settings WHERE key='ticket_footer' AND commerce_id='" + shop + "'";
            EXPECT_EQ(first.text(query), footer) << "A";
            EXPECT_EQ(second.text(query), footer) << "B";
        }
    }
}

// A till whose clock runs three days behind (a clock reset by a flat
// battery) edits the ticket's footer, a member's role and a PIN: every till
// receives them. A till whose clock is right writes next: the late till
// takes that write too (it was dated when the cloud received it, whatever
// the late clock reads); its next edit still reaches every till, and so do
// the edits made once its clock is put right.
TEST_F(FarWrites, ATillWhoseClockRunsThreeDaysBehindLosesNoEdit) {
    const std::array<minutes, 3> late{k0, -72h, k0};
    run_steps({{'b', late}, {'a', late}, {'b', late}, {'b', late}, {'c', {k0, k0, k0}}, {'b', {k0, k0, k0}}});
}

TEST_F(FarWrites, ATillWhoseClockRunsAYearBehindLosesNoEdit) {
    const std::array<minutes, 3> late{k0, -kYear, k0};
    run_steps({{'b', late}, {'c', late}, {'b', late}, {'a', {k0, k0, k0}}, {'b', {k0, k0, k0}}});
}

// B runs 48 hours ahead and C 2 hours behind: B's write lies 50 hours ahead
// of C's clock but within the guard's bound of its reception, and every
// till takes it; A then writes, and C after it.
TEST_F(FarWrites, ClocksOnEitherSideOfTheGuardAgreeOnEveryWrite) {
    const std::array<minutes, 3> clocks{k0, 48h, -2h};
    run_steps({{'b', clocks}, {'a', clocks}, {'c', clocks}, {'b', clocks}, {'c', clocks}});
}

// A till whose clock runs days or a year behind takes what another till
// wrote under a right clock: a member suspended and the ticket's footer.
// The member's PIN no longer signs her in there, before and after its clock
// is set right (and after its file is opened again), and the footer is the
// same everywhere.
TEST_F(FarWrites, ATillWhoseClockRunsBehindTakesItsPeersWrites) {
    const Value footer = values()[0];
    size_t i = 300;
    for (const minutes behind : std::array<minutes, 3>{-72h, -kYear, -40h}) {
        SCOPED_TRACE(std::to_string(behind.count()) + " min");
        suspend('b', k0);
        const std::string of_b = write(footer, 'b', k0, ++i);
        sync_all({behind, k0, k0});
        expect_status_everywhere("Suspendu");
        expect_everywhere(footer, of_b);
        till('a').pool = DbPool::open_database(till('a').db.open_another(), till('a').db.path());
        sync_all({k0, k0, k0});
        expect_status_everywhere("Suspendu");
        expect_everywhere(footer, of_b);
        reactivate_everywhere();
    }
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
// turn: every write reaches every till. The first is stamped after that
// stamp, which its writer held; the ones after it ranks no further ahead
// than its reception allows, and carry no year-ahead stamp.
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
                                      .text(
                                          "SELECT created_at FROM sync_operations WHERE entity_type = "
                                          "'setting' ORDER BY rowid DESC LIMIT 1");
        if (i == 0) {
            EXPECT_GT(stamp, legacy) << "écriture " << i + 1;
        } else {
            EXPECT_LT(stamp, format_rfc3339(now_utc() + 50h)) << "écriture " << i + 1;
        }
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

TEST_F(FarWrites, ATillsLaterWriteAfterItsClockJumpedOutranksItsEarlierOne) {
    later_write_after_a_jump(2h, 50h, 400);
}

TEST_F(FarWrites, ATillsLaterWriteAfterItsClockJumpedOutranksItsEarlierOneBesideACloudBehind) {
    cloud.advance_clock(-3h);
    later_write_after_a_jump(k0, 50h, 500);
}

// A writes 50 hours ahead, its clock is set right and it writes the value
// again before it synchronises: that second write ranks just after the far
// one, not 50 hours ahead, and B's later write under a right clock is the
// value on every till.
TEST_F(FarWrites, AFarStampPassesToNoLaterWriteMadeUnderARightClock) {
    const std::array<minutes, 3> right{k0, k0, k0};
    size_t i = 600;
    for (const Value& v : values()) {
        SCOPED_TRACE(v.name);
        (void)write(v, 'a', 50h, ++i);
        const std::string of_a = write(v, 'a', k0, ++i);
        sync(till('a'), k0);
        const std::string of_b = write(v, 'b', k0, ++i);
        sync(till('b'), k0);
        sync_all(right);
        // A control's second write is stamped after the first, 50 hours ahead.
        expect_everywhere(v, v.guarded ? of_b : of_a);
    }
}

// A till writes a value several times before it synchronises, its clock
// stepped between the writes (within the write clock's lead of the guard's
// bound, and then right): its last write is the value on every till, though
// the bound cuts the rank of the earlier ones to one instant.
void FarWrites::last_of_writes_in_turn(const std::vector<minutes>& clocks, size_t i) {
    const std::array<minutes, 3> right{k0, k0, k0};
    for (const Value& v : values()) {
        SCOPED_TRACE(v.name);
        std::string last;
        for (const minutes clock : clocks) last = write(v, 'a', clock, ++i);
        sync_all(right);
        expect_everywhere(v, last);
    }
}

TEST_F(FarWrites, ATillsWritesAcrossTheBoundRankInTheOrderItMadeThem) {
    last_of_writes_in_turn({50h, 47h, k0}, 800);
}

TEST_F(FarWrites, ATillsWritesAcrossTheBoundRankInTheOrderItMadeThemAfterThirtyHours) {
    last_of_writes_in_turn({50h, 30h, k0}, 820);
}

TEST_F(FarWrites, ATillsWritesAcrossTheBoundOfACloudBehindRankInTheOrderItMadeThem) {
    cloud.advance_clock(-3h);
    last_of_writes_in_turn({47h, 30h, k0}, 840);
}

// The member's role changed at +50 h, then at +47 h, then the member
// suspended under a right clock: she is suspended on every till. Also when
// the first write is another till's, pulled by the writer at +30 h.
TEST_F(FarWrites, ASuspensionAfterWritesAcrossTheBoundHoldsOnEveryTill) {
    const Value role = values()[1];
    const std::array<minutes, 3> right{k0, k0, k0};
    (void)write(role, 'a', 50h, 860);
    (void)write(role, 'a', 47h, 861);
    suspend('a', k0);
    sync_all(right);
    expect_status_everywhere("Suspendu");

    reactivate_everywhere();
    (void)write(role, 'b', 50h, 862);
    sync(till('b'), 50h);
    sync(till('a'), 30h);
    (void)write(role, 'a', 30h, 863);
    suspend('a', k0);
    sync_all(right);
    expect_status_everywhere("Suspendu");
}

// More records wait than one push carries, and a till's later write of a
// value is stamped before its earlier one (its clock set back between them):
// the later write is the value on every till. The other records are edits
// of a product; the pushes carry 1,500 bytes, a few records each.
TEST_F(FarWrites, ATillsLaterWriteStampedFirstRanksLastWhateverPushCarriesIt) {
    const std::array<minutes, 3> right{k0, k0, k0};
    struct Plan {
        const char* name;
        minutes first;
        minutes second;
        size_t changes_before;
        size_t changes_after;
    };
    const std::vector<Plan> plans = {
        {"+30 h puis à l'heure, des changements après", 30h, k0, 0, 12},
        {"des changements, à l'heure puis 2 jours en arrière", k0, -48h, 12, 0},
        {"des changements, à l'heure puis 25 h en arrière", k0, -25h, 12, 0},
        {"des changements, +50 h puis 3 jours en arrière", 50h, -72h, 12, 0},
    };
    set_push_body_bytes_for_tests(1500);
    size_t i = 900;
    for (const Plan& plan : plans) {
        for (const Value& v : values()) {
            if (!v.guarded) continue;
            SCOPED_TRACE(std::string(plan.name) + ", " + v.name);
            other_changes(plan.changes_before);
            (void)write(v, 'a', plan.first, ++i);
            const std::string second = write(v, 'a', plan.second, ++i);
            other_changes(plan.changes_after);
            sync_all(right);
            expect_everywhere(v, second);
        }
    }
    set_push_body_bytes_for_tests(0);
}

// A till's role change at +30 h, then the member suspended under a right
// clock, then 1,100 other changes before it synchronises (a push carries
// 1,000 records): she is suspended on every till.
TEST_F(FarWrites, ASuspensionBehindMoreRecordsThanAPushCarriesHoldsOnEveryTill) {
    (void)write(values()[1], 'a', 30h, 950);
    suspend('a', k0);
    other_changes(1100);
    sync_all({k0, k0, k0});
    expect_status_everywhere("Suspendu");
}

// A record of each guarded value reaches the journal dated three days ahead
// (every till's guard refuses it) and claims to rank after the last instant
// a date can name, or after the year 2200, or is stamped at that last
// instant itself: each till's next write of the value is taken, stamped by
// its clock, and reaches every till.
TEST_F(FarWrites, ACraftedRecordFreezesNoRow) {
    const std::array<minutes, 3> right{k0, k0, k0};
    const std::string last = "2261-12-31T23:59:59.999999999+00:00";
    struct Claim {
        const char* name;
        std::string stamp;
        std::optional<std::string> after;
    };
    const std::vector<Claim> claims = {
        {"rang au dernier instant", "", last},
        {"rang en 2200", "", "2200-01-01T00:00:00+00:00"},
        {"horodatage au dernier instant", last, std::nullopt},
    };
    size_t i = 700;
    int crafted = 0;
    const std::array<const char*, 3> types = {"setting", "membership", "account"};
    const std::vector<Value> guarded = values();
    for (const Claim& claim : claims) {
        for (size_t k = 0; k < types.size(); ++k) {
            const Value& v = guarded[k];
            SCOPED_TRACE(std::string(v.name) + ", " + claim.name);
            (void)write(v, 'a', k0, ++i);
            sync_all(right);
            const std::string id = "SYN-forge-" + std::to_string(++crafted);
            insert_crafted_copy(types[k], id, [&](nlohmann::json& row, nlohmann::json& payload) {
                const TimePoint now = now_utc();
                payload["updated_at"] = format_rfc3339(now + 72h);
                if (claim.after) {
                    payload[sync::kWrittenAfterKey] = *claim.after;
                } else {
                    payload.erase(sync::kWrittenAfterKey);
                }
                row["created_at"] = claim.stamp.empty() ? format_rfc3339(now + 72h) : claim.stamp;
            });
            sync_all(right);
            // Every till ranked it (its guard refused it).
            for (auto& t : tills) {
                EXPECT_EQ(t->text("SELECT count(*) FROM write_ranks WHERE record_id = '" + id + "'"), "1") << t->name;
            }
            expect_next_writes_everywhere(v, i);
        }
    }
}

// A record of a guarded value reaches the journal with its stamp and its
// date anywhere RFC 3339 can write, past what a time point holds or before
// it (a device whose clock or firmware went wrong, or a crafted copy of the
// value's own record): no till's next write of the value is refused, and
// each reaches every till.
TEST_F(FarWrites, ARecordDatedAnywhereRfc3339CanWriteFreezesNoRow) {
    const std::array<minutes, 3> right{k0, k0, k0};
    const std::vector<std::string> dates = {
        "9999-12-31T23:59:59.999999999Z", "2262-01-01T00:00:00Z", "2261-12-31T23:59:59Z",
        "1677-01-01T00:00:00Z",           "0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z",
        "9999-12-31T23:59:59.999999999-23:59", "0000-01-01T00:00:00+23:59",
    };
    const std::array<std::string, 3> types = {"setting", "membership", "account"};
    const std::vector<Value> guarded = values();
    size_t i = 1000;
    int crafted = 0;
    for (const std::string& date : dates) {
        for (size_t k = 0; k < types.size(); ++k) {
            const Value& v = guarded[k];
            SCOPED_TRACE(std::string(v.name) + ", daté " + date);
            (void)write(v, 'a', k0, ++i);
            sync_all(right);
            const std::string id = "SYN-date-" + std::to_string(++crafted);
            insert_crafted_copy(types[k], id, [&](nlohmann::json& row, nlohmann::json& payload) {
                payload["updated_at"] = date;
                payload.erase(sync::kWrittenAfterKey);
                row["created_at"] = date;
            });
            sync_all(right);
            expect_next_writes_everywhere(v, i);
        }
    }
}

// A stamp written in one of the forms RFC 3339 allows: `digits` digits of
// the second's fraction (the time rounded up to them), `sep` between date and
// time, and `zone` ("Z", "z" or an offset such as "+02:00", the time then
// written in that zone).
struct StampForm {
    const char* name;
    int digits;
    char sep;
    std::string zone;
};

std::string written_as(TimePoint t, const StampForm& form) {
    int64_t unit = 1;
    for (int d = form.digits; d < 9; ++d) unit *= 10;
    const int64_t ns = t.time_since_epoch().count();
    t = TimePoint(std::chrono::nanoseconds((ns + unit - 1) / unit * unit));
    int offset_min = 0;
    if (form.zone.size() == 6) {
        offset_min = std::stoi(form.zone.substr(1, 2)) * 60 + std::stoi(form.zone.substr(4, 2));
        if (form.zone[0] == '-') offset_min = -offset_min;
    }
    const TimePoint local = t + minutes(offset_min);
    std::string out = format_rfc3339(local).substr(0, 19);
    out[10] = form.sep;
    if (form.digits > 0) {
        const auto nanos = (local - std::chrono::floor<std::chrono::seconds>(local)).count();
        std::string fraction = std::to_string(nanos);
        fraction.insert(0, 9 - fraction.size(), '0');
        out.push_back('.');
        out.append(fraction, 0, static_cast<size_t>(form.digits));
    }
    out.append(form.zone);
    return out;
}

const std::vector<StampForm>& stamp_forms() {
    static const std::vector<StampForm> forms = {
        {"Z, six chiffres", 6, 'T', "Z"},     {"Z, sans fraction", 0, 'T', "Z"},
        {"Z, un chiffre", 1, 'T', "Z"},       {"Z, trois chiffres", 3, 'T', "Z"},
        {"Z, neuf chiffres", 9, 'T', "Z"},    {"+00:00, six chiffres", 6, 'T', "+00:00"},
        {"+02:00", 6, 'T', "+02:00"},         {"-05:00, trois chiffres", 3, 'T', "-05:00"},
        {"t et z minuscules", 6, 't', "z"},
    };
    return forms;
}

// A record of a guarded value reaches the journal dated 2 hours or 48 hours
// 59 minutes ahead (within every till's guard), its stamp written in another
// form than the tills write theirs (and what it ranks after too): every till
// takes it, and each till's next write of the value is taken, reaches every
// till, and is not refused by its own writer.
TEST_F(FarWrites, ARecordStampedInAnotherFormFreezesNoRow) {
    const std::array<minutes, 3> right{k0, k0, k0};
    std::vector<Value> guarded;
    for (const Value& v : values()) {
        if (v.guarded) guarded.push_back(v);
    }
    // The type of the records that write each guarded value, in that order.
    const std::array<std::string, 3> types = {"setting", "membership", "account"};
    size_t i = 800;
    size_t n = 0;
    TimePoint last_crafted{};
    for (const minutes ahead : {minutes(2h), minutes(48h + 59min)}) {
        for (const StampForm& form : stamp_forms()) {
            const Value& v = guarded[n % guarded.size()];
            const std::string& type = types[n % guarded.size()];
            const char who = static_cast<char>('a' + (n / guarded.size()) % 3);
            ++n;
            SCOPED_TRACE(std::string(v.name) + ", " + form.name + ", " + std::to_string(ahead.count()) +
                         " min d'avance, puis " + char(std::toupper(who)));
            (void)write(v, 'a', k0, ++i);
            sync_all(right);
            const std::string id = "SYN-forme-" + std::to_string(n);
            insert_crafted_copy(type, id, [&](nlohmann::json& row, nlohmann::json& payload) {
                const TimePoint now = now_utc();
                payload["updated_at"] = format_rfc3339(now + ahead);
                if (payload.contains(sync::kWrittenAfterKey)) {
                    const std::optional<TimePoint> after =
                        parse_time(payload[sync::kWrittenAfterKey].get<std::string>());
                    ASSERT_TRUE(after.has_value());
                    payload[sync::kWrittenAfterKey] = written_as(*after, form);
                }
                // Past every stamp that the last crafted record, rounded up, lifted.
                const TimePoint at = std::max(now + ahead, last_crafted + 2s);
                last_crafted = at;
                row["created_at"] = written_as(at, form);
            });
            sync_all(right);
            for (auto& t : tills) {
                EXPECT_EQ(t->text("SELECT count(*) FROM newest_writes WHERE record_id = '" + id + "'"), "1")
                    << t->name << " n'a pas pris l'enregistrement";
            }
            const std::string next = write(v, who, k0, ++i);
            sync_all(right);
            expect_everywhere(v, next);
        }
    }
}

// A shop in which an earlier version remembered the footer's newest write
// by a stamp 2 hours ahead written in another form (with its kept rank):
// once upgraded, every till's next write of the footer reaches every till.
TEST_F(FarWrites, AStampKeptInAnotherFormByAnEarlierVersionFreezesNoRow) {
    const TimePoint ahead = now_utc() + 2h;
    const std::string kept = written_as(ahead, {"Z", 6, 'T', "Z"});
    const std::string received = written_as(now_utc(), {"Z", 6, 'T', "Z"});
    for (auto& t : tills) {
        t->exec("INSERT OR REPLACE INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, "
                "record_id, received_at) VALUES ('COM-1', 'setting', 'ticket_footer', 'row', '" + kept +
                "', 'SYN-earlier', '" + received + "')");
        t->exec("INSERT OR REPLACE INTO write_ranks (commerce_id, record_id, entity_type, row_id, rank_at, stamp, "
                "awaiting) VALUES ('COM-1', 'SYN-earlier', 'setting', 'ticket_footer', '" + kept + "', '" + kept +
                "', 0)");
        testing::as_upgraded_to_this_version(*t);
    }
    const Value footer = values().front();
    const std::array<minutes, 3> right{k0, k0, k0};
    const std::vector<Step> steps = {{'a', right}, {'b', right}, {'c', right}};
    for (size_t i = 0; i < steps.size(); ++i) run_step(footer, steps[i], 900 + i);
}

// A shop whose earlier version ranked a forged record of the footer dated
// in the year 9999 by its text, unbounded (what that version kept: its rank
// and the refused rank that lifted the next write): once upgraded, every
// till's next write of the footer is taken and reaches every till.
TEST_F(FarWrites, ARankThatAnEarlierVersionKeptPastTheTimePointsFreezesNoRowOnceUpgraded) {
    const std::array<minutes, 3> right{k0, k0, k0};
    const Value footer = values().front();
    (void)write(footer, 'a', k0, 950);
    sync_all(right);
    const std::string far = "9999-12-31T23:59:59.999999999Z";
    insert_crafted_copy("setting", "SYN-date-ancienne", [&](nlohmann::json& row, nlohmann::json& payload) {
        payload["updated_at"] = far;
        payload.erase(sync::kWrittenAfterKey);
        row["created_at"] = far;
    });
    sync_all(right);
    for (auto& t : tills) {
        t->exec("UPDATE write_ranks SET rank_at = '" + far + "', stamp = '" + far +
                "', named_depth = 0 WHERE record_id = 'SYN-date-ancienne'");
        t->exec("INSERT OR REPLACE INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, "
                "record_id) VALUES ('COM-1', 'setting', 'ticket_footer', 'refused', '" + far +
                "', 'SYN-date-ancienne')");
        testing::as_left_by_earlier_build(*t, "0118_rows_and_credits_judged_again");
        testing::upgrade(*t);
    }
    const std::vector<Step> steps = {{'a', right}, {'b', right}, {'c', right}};
    for (size_t i = 0; i < steps.size(); ++i) run_step(footer, steps[i], 960 + i);
}

// The edges of what a record's time can be, each in a suite of its own (the
// same three tills).
class StampEdges : public FarWrites {
  protected:
    void SetUp() override {
        FarWrites::SetUp();
        // The owner's drawer, open on every till.
        for (auto& t : tills) {
            t->exec("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at) "
                    "VALUES ('CS-1', 'COM-1', 'CAI-1', 'USR-O', 'open', 0, '2026-01-01T00:00:00+00:00')");
        }
    }

    // Records that every till refused, for good or for now.
    std::string refused_here(Till& t) {
        return t.text("SELECT (SELECT count(*) FROM sync_refused_ops) + (SELECT count(*) FROM sync_unknown_ops)");
    }

    // What every till shows of the product, the customer, the sales and the
    // stock, the same everywhere.
    void expect_shop_alike() {
        for (const char* query :
             {"SELECT price || ' ' || name || ' ' || stock FROM products WHERE id='P-1'",
              "SELECT name FROM clients WHERE id='CL-1'", "SELECT count(*) || ' ' || total(total) FROM sales",
              "SELECT count(*) FROM stock_movements WHERE id NOT LIKE 'MV-ancien%'"}) {
            SCOPED_TRACE(query);
            const std::string at_a = till('a').text(query);
            EXPECT_EQ(till('b').text(query), at_a) << "B";
            EXPECT_EQ(till('c').text(query), at_a) << "C";
        }
    }

    // How far ahead a till's clock reads the first day of 2262.
    static minutes past_2261() {
        return std::chrono::ceil<minutes>(std::chrono::sys_days(std::chrono::year(2262) / 1 / 1) -
                                          std::chrono::system_clock::now());
    }

    void count_stock(char who, minutes clock, double level) {
        clocks.act(clock);
        auto lease = till(who).pool->acquire_connection();
        catalogue::AdjustStockInput in;
        in.product_id = "P-1";
        in.adjustment_type = "Correction";
        in.qty = level;
        const Result<double> done = catalogue::adjust_stock(*lease, testing::kTillOwner, in);
        ASSERT_TRUE(done) << fmt_core_error(done.error());
    }
};

// A record of a member's membership (his role), of his account (a PIN) or of
// a setting reaches the journal with a created_at that is no time, or a date
// that is none either: every till refuses it and keeps nothing of it (no
// rank, no remembered writer, no refused rank), and each till's next write
// of the value, then a suspension and a removal of the member, reach every
// till.
TEST_F(StampEdges, ARecordWhoseTimeIsNoTimeFreezesNoRow) {
    const std::array<minutes, 3> right{k0, k0, k0};
    const std::vector<std::string> times = {"zzz", "2026-12-17T99:00:00Z", "2261-12-31T23:59:59+24:00",
                                            "2026-12-17T10:00:00+99:99"};
    const std::array<std::string, 3> types = {"setting", "membership", "account"};
    const std::vector<Value> guarded = values();
    size_t i = 1100;
    int crafted = 0;
    for (const std::string& time : times) {
        for (size_t k = 0; k < types.size(); ++k) {
            for (const bool date_too : {false, true}) {
                const Value& v = guarded[k];
                SCOPED_TRACE(std::string(v.name) + ", horodaté « " + time + " »" + (date_too ? ", daté ainsi" : ""));
                (void)write(v, 'a', k0, ++i);
                sync_all(right);
                const std::string id = "SYN-illisible-" + std::to_string(++crafted);
                insert_crafted_copy(types[k], id, [&](nlohmann::json& row, nlohmann::json& payload) {
                    if (date_too) {
                        payload["updated_at"] = time;
                        payload[sync::kWrittenAfterKey] = time;
                    }
                    row["created_at"] = time;
                });
                sync_all(right);
                for (auto& t : tills) {
                    EXPECT_EQ(t->text("SELECT (SELECT count(*) FROM write_ranks WHERE record_id = '" + id +
                                      "') + (SELECT count(*) FROM newest_writes WHERE record_id = '" + id + "')"),
                              "0")
                        << t->name << " garde un rang de l'enregistrement";
                }
                expect_next_writes_everywhere(v, i);
            }
        }
    }
    suspend('b', k0);
    sync_all(right);
    expect_status_everywhere("Suspendu");
    clocks.act(k0);
    {
        auto lease = till('c').pool->acquire_connection();
        const Status done = members::remove_member(*lease, testing::kTillOwner, "MBR-C");
        ASSERT_TRUE(done) << fmt_core_error(done.error());
    }
    sync_all(right);
    for (auto& t : tills) EXPECT_EQ(t->text("SELECT count(*) FROM memberships WHERE id='MBR-C'"), "0") << t->name;
}

// Records of every value reach the journal with a stamp, a date or a rank's
// time that is another JSON value than a text (null, a number, an object,
// an array) or with no stamp at all: every till refuses each of them and
// keeps nothing of it, and no pull stops at them: each till's next write of
// every value, made after them, reaches every till.
TEST_F(StampEdges, ARecordWhoseTimeIsNoTextStopsNoPull) {
    const std::array<minutes, 3> right{k0, k0, k0};
    const std::vector<nlohmann::json> no_texts = {
        nullptr, 20261217, 1.5, nlohmann::json::object({{"at", "2026-12-17T10:00:00Z"}}),
        nlohmann::json::array({"2026-12-17T10:00:00Z"})};
    const std::vector<Value> all = values();
    const std::array<const char*, 5> types = {"setting", "membership", "account", "product", "client"};
    size_t i = 2000;
    for (size_t k = 0; k < types.size(); ++k) (void)write(all[k], 'a', k0, ++i);
    sync_all(right);
    std::vector<std::string> crafted;
    for (size_t k = 0; k < types.size(); ++k) {
        std::vector<std::pair<const char*, std::optional<nlohmann::json>>> faults = {{"created_at", std::nullopt}};
        for (const nlohmann::json& none : no_texts) {
            faults.emplace_back("created_at", none);
            if (!all[k].guarded) continue;
            faults.emplace_back("updated_at", none);
            faults.emplace_back(sync::kWrittenAfterKey, none);
        }
        for (const auto& [key, none] : faults) {
            const std::string id = "SYN-sans-texte-" + std::to_string(crafted.size());
            insert_crafted_copy(types[k], id, [&](nlohmann::json& row, nlohmann::json& payload) {
                // Every other time readable: only this one is none.
                row["created_at"] = now_rfc3339();
                if (all[k].guarded) payload["updated_at"] = now_rfc3339();
                payload.erase(sync::kWrittenAfterKey);
                nlohmann::json& holder = std::string_view(key) == "created_at" ? row : payload;
                if (none) {
                    holder[key] = *none;
                } else {
                    holder.erase(key);
                }
            });
            crafted.push_back(id);
        }
    }
    for (const char who : {'a', 'b', 'c'}) {
        for (size_t k = 0; k < types.size(); ++k) {
            SCOPED_TRACE(std::string(all[k].name) + " écrit par " + char(std::toupper(who)));
            const std::string next = write(all[k], who, k0, ++i);
            sync_all(right);
            expect_everywhere(all[k], next);
        }
    }
    for (auto& t : tills) {
        for (const std::string& id : crafted) {
            SCOPED_TRACE(std::string(1, t->name) + " : " + id);
            EXPECT_EQ(t->text("SELECT (SELECT count(*) FROM sync_refused_ops WHERE id = '" + id +
                              "') + (SELECT count(*) FROM sync_unknown_ops WHERE id = '" + id + "')"),
                      "1")
                << "enregistrement non refusé";
            EXPECT_EQ(t->text("SELECT (SELECT count(*) FROM write_ranks WHERE record_id = '" + id +
                              "') + (SELECT count(*) FROM newest_writes WHERE record_id = '" + id + "')"),
                      "0")
                << "un rang de l'enregistrement est gardé";
        }
    }
}

// Copies of a setting's record reach the journal, each with one field that
// no reader takes: its id, type, entity or operation null, a number, an
// object, an array or absent; its payload a JSON object, an array or a
// number where the relay writes a JSON text; its device or its reception a
// number. Every till sets each one aside alone, with a reason that names the
// field, and goes on pulling: the footer and the product's price that
// another till writes after each of them reach every till, and do so again
// once every till has restarted, which sets none of them aside a second time.
TEST_F(StampEdges, ARecordThatCannotBeReadStopsNoPull) {
    const std::array<minutes, 3> right{k0, k0, k0};
    const std::vector<Value> all = values();
    const Value& footer = all[0];
    const Value& price = all[3];
    const nlohmann::json object = nlohmann::json::object({{"id", "SYN-objet"}});
    const nlohmann::json array = nlohmann::json::array({"SYN-tableau"});
    struct Unreadable {
        const char* field;
        std::optional<nlohmann::json> value;  // none: the key is left out
    };
    std::vector<Unreadable> records;
    for (const char* field : {"id", "entity_type", "entity_id", "operation"}) {
        for (const std::optional<nlohmann::json>& value :
             std::vector<std::optional<nlohmann::json>>{nullptr, 42, object, array, std::nullopt})
            records.push_back({field, value});
    }
    for (const nlohmann::json& value : {object, array, nlohmann::json(42)})
        records.push_back({"payload", value});
    for (const nlohmann::json& value : {nlohmann::json(42), object})
        records.push_back({"origin_device", value});
    records.push_back({"server_received_at", 20261217});
    size_t i = 2500;
    (void)write(footer, 'a', k0, ++i);
    sync_all(right);
    nlohmann::json setting;
    for (const std::string& text : cloud.rows("sync_operations")) {
        nlohmann::json r = nlohmann::json::parse(text);
        if (r["entity_type"] == "setting") setting = std::move(r);
    }
    ASSERT_TRUE(setting["payload"].is_string());
    // Each record is found by its id or, where its id is the unreadable
    // field, by its device.
    auto set_aside = [&](Till& t, size_t k) {
        return t.text(
            "SELECT count(*) || ' ' || COALESCE(max(reason), '') FROM sync_refused_ops WHERE id = "
            "'SYN-illisible-" +
            std::to_string(k) + "' OR origin_device = 'appareil-illisible-" + std::to_string(k) + "'");
    };
    for (size_t k = 0; k < records.size(); ++k) {
        const Unreadable& u = records[k];
        SCOPED_TRACE(std::string("« ") + u.field + " » " + (u.value ? u.value->dump() : "absent"));
        nlohmann::json row = setting;
        row["id"] = "SYN-illisible-" + std::to_string(k);
        row["origin_device"] = "appareil-illisible-" + std::to_string(k);
        row["server_received_at"] = testing::journal_time(now_utc());
        if (u.value) {
            row[u.field] = *u.value;
        } else {
            row.erase(u.field);
        }
        cloud.insert_row("sync_operations", row.dump());
        const char writer = k % 2 == 0 ? 'b' : 'c';
        const std::string next_footer = write(footer, writer, k0, ++i);
        const std::string next_price = write(price, writer, k0, ++i);
        sync_all(right);
        expect_everywhere(footer, next_footer);
        expect_everywhere(price, next_price);
        for (auto& t : tills) {
            const std::string kept = set_aside(*t, k);
            EXPECT_TRUE(kept.starts_with("1 ")) << t->name << " : " << kept;
            EXPECT_NE(kept.find(std::string("« ") + u.field + " »"), std::string::npos)
                << t->name << " : " << kept;
        }
    }
    // A restart: each till's process forgets what it saw of the journal.
    for (auto& t : tills) t->pool = DbPool::open_database(t->db.open_another(), t->db.path());
    sync_all(right);
    const std::string last_footer = write(footer, 'a', k0, ++i);
    const std::string last_price = write(price, 'c', k0, ++i);
    sync_all(right);
    expect_everywhere(footer, last_footer);
    expect_everywhere(price, last_price);
    for (auto& t : tills) {
        for (size_t k = 0; k < records.size(); ++k)
            EXPECT_TRUE(set_aside(*t, k).starts_with("1 ")) << t->name << k;
    }
}

// A record of a product or of a customer stamped at the last instant that
// the appliers take for it, in each form RFC 3339 can write it: every till
// takes it, and each till's next write of the row reaches every till; a
// stock count so stamped, then a sale of the product on each till: the
// sales, their stock and their audit reach every till.
TEST_F(StampEdges, ARecordAtTheLastInstantTakenFreezesNoRow) {
    const std::array<minutes, 3> right{k0, k0, k0};
    const std::vector<std::string> lasts = {
        "2261-12-31T23:59:59.999999999Z", "2261-12-31t23:59:59.999999999z", "2261-12-31T23:59:59.999999999",
        "2261-12-31T23:59:59.999999999-00:00", "2261-12-31T23:59:59.99999999999999Z"};
    const std::vector<Value> all = values();
    const std::array<std::pair<size_t, const char*>, 2> unguarded = {{{3, "product"}, {4, "client"}}};
    size_t i = 1300;
    int crafted = 0;
    for (const std::string& last : lasts) {
        for (const auto& [index, type] : unguarded) {
            const Value& v = all[index];
            SCOPED_TRACE(std::string(v.name) + ", horodaté « " + last + " »");
            (void)write(v, 'a', k0, ++i);
            sync_all(right);
            insert_crafted_copy(type, "SYN-dernier-" + std::to_string(++crafted),
                                [&](nlohmann::json& row, nlohmann::json&) { row["created_at"] = last; });
            sync_all(right);
            for (const char who : {'a', 'b', 'c'}) {
                SCOPED_TRACE(std::string("écrit par ") + char(std::toupper(who)));
                const std::string next = write(v, who, k0, ++i);
                sync_all(right);
                expect_everywhere(v, next);
            }
        }
    }
    count_stock('a', k0, 40);
    sync_all(right);
    insert_crafted_copy("stock_adjustment", "SYN-dernier-compte", [&](nlohmann::json& row, nlohmann::json&) {
        row["created_at"] = lasts.front();
    });
    sync_all(right);
    for (auto& t : tills) (void)testing::sell_on_credit(*t);
    sync_all(right);
    expect_shop_alike();
    for (auto& t : tills) EXPECT_EQ(refused_here(*t), "0") << t->name;
}

// A till whose clock reads the year 2262 edits the product and the
// customer, sells and counts the stock; its clock set right, it goes on
// working: every row, sale and stock level ends the same on every till, and
// no till refuses any of its records.
TEST_F(StampEdges, ATillWhoseClockWentPastTheLastDateRejoins) {
    const std::array<minutes, 3> right{k0, k0, k0};
    const minutes wrong = past_2261();
    const std::vector<Value> all = values();
    size_t i = 1500;
    for (const size_t k : {size_t{3}, size_t{4}}) (void)write(all[k], 'a', wrong, ++i);
    (void)testing::sell_on_credit(till('a'));
    count_stock('a', wrong, 13);
    sync_all({wrong, k0, k0});
    sync_all({wrong, k0, k0});
    for (auto& t : tills) EXPECT_EQ(refused_here(*t), "0") << t->name << " refuse ses écritures";
    EXPECT_EQ(till('a').text("SELECT count(*) FROM sync_operations WHERE synced_at IS NULL"), "0")
        << "A garde des écritures en attente";
    for (const size_t k : {size_t{3}, size_t{4}}) (void)write(all[k], 'a', k0, ++i);
    clocks.act(k0);
    (void)testing::sell_on_credit(till('a'));
    count_stock('a', k0, 22);
    sync_all(right);
    expect_shop_alike();
    for (auto& t : tills) EXPECT_EQ(refused_here(*t), "0") << t->name;
    for (const size_t k : {size_t{3}, size_t{4}}) {
        const std::string next = write(all[k], 'b', k0, ++i);
        sync_all(right);
        expect_everywhere(all[k], next);
    }
}

// A shop whose earlier version kept, from a record of the footer stamped
// "zzz", its rank and the refused rank that lifted the next write: once
// upgraded, every till's next write of the footer is taken and reaches every
// till.
TEST_F(StampEdges, ARankThatAnEarlierVersionKeptOfNoTimeFreezesNoRowOnceUpgraded) {
    const std::array<minutes, 3> right{k0, k0, k0};
    for (auto& t : tills) {
        t->exec("INSERT INTO write_ranks (commerce_id, record_id, entity_type, row_id, rank_at, stamp, awaiting) "
                "VALUES ('COM-1', 'SYN-zzz', 'setting', 'ticket_footer', 'zzz', 'zzz', 0)");
        t->exec("INSERT OR REPLACE INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, "
                "record_id) VALUES ('COM-1', 'setting', 'ticket_footer', 'refused', 'zzz', 'SYN-zzz')");
        testing::as_left_by_earlier_build(*t, "0120_push_in_order_made");
        testing::upgrade(*t);
    }
    const Value footer = values().front();
    const std::vector<Step> steps = {{'a', right}, {'b', right}, {'c', right}};
    for (size_t i = 0; i < steps.size(); ++i) run_step(footer, steps[i], 1700 + i);
}

// A shop whose earlier version took a record of the product stamped at the
// last instant of 2261 (every till remembers it as the price's newest write),
// and whose till A then stamped its own edit of the price, and a sale's stock
// movement, past it in 2262, which the others refused: once upgraded, each
// till's next edit of the price, and a sale on each, reach every till.
TEST_F(StampEdges, AStampPastReachThatAnEarlierVersionKeptFreezesNoRowOnceUpgraded) {
    const std::array<minutes, 3> right{k0, k0, k0};
    const std::string received = testing::journal_time(now_utc());
    for (auto& t : tills) {
        t->exec("INSERT OR REPLACE INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, "
                "record_id) VALUES ('COM-1', 'product', 'P-1', 'row', '2261-12-31T23:59:59.999999999+00:00', "
                "'SYN-dernier')");
        t->exec("INSERT INTO sync_applied_ops (id, commerce_id, applied_at, received_at) VALUES ('SYN-dernier', "
                "'COM-1', '" + received + "', '" + received + "')");
    }
    till('a').exec("UPDATE newest_writes SET written_at = '2262-01-01T00:00:00+00:00', record_id = 'SYN-a' "
                   "WHERE entity_type = 'product'");
    till('a').exec("INSERT INTO stock_movements (id, commerce_id, product_id, qty_delta, kind, created_at, stamp) "
                   "VALUES ('MV-ancien', 'COM-1', 'P-1', 0, 'adjustment', '2262-01-01T00:00:00+00:00', "
                   "'2262-01-01T00:00:00.000000001+00:00')");
    for (auto& t : tills) {
        testing::as_left_by_earlier_build(*t, "0120_push_in_order_made");
        testing::upgrade(*t);
    }
    const Value price = values()[3];
    const std::vector<Step> steps = {{'a', right}, {'b', right}, {'c', right}};
    for (size_t i = 0; i < steps.size(); ++i) run_step(price, steps[i], 1800 + i);
    for (auto& t : tills) (void)testing::sell_on_credit(*t);
    sync_all(right);
    expect_shop_alike();
}

// A till whose clock reads the year 2262 resets a PIN, not synchronised yet,
// while another till resets it under a clock two days behind; the first
// till's clock is set right before it synchronises: its write, dated 2262,
// is judged far and ranks at its reception, above the other's, so it keeps
// it (the others' guard refuses it), and the next write under right clocks
// reaches every till.
TEST_F(StampEdges, AGuardedWriteOfATillWhoseClockWentPastTheLastDateRanksByItsReception) {
    const Value pin = values()[2];
    const std::string of_b = write(pin, 'b', past_2261(), 1900);
    const std::string of_a = write(pin, 'a', -48h, 1901);
    // B's clock is set right before it synchronises.
    sync(till('a'), -48h);
    sync(till('b'), k0);
    sync_all({-48h, k0, k0});
    EXPECT_EQ(till('b').text(pin.query), of_b) << "B perd son écriture";
    EXPECT_EQ(till('a').text(pin.query), of_a);
    EXPECT_EQ(till('c').text(pin.query), of_a);
    size_t i = 1910;
    expect_next_writes_everywhere(pin, i);
}

}  // namespace
}  // namespace tarveno
