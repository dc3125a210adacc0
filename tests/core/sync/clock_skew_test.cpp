// Installations whose clocks are wrong, by hours or a year, and removals.
// Every time that a pulled record is compared with is the stamp of the
// record that wrote the value, and a write is stamped after the value it
// replaces: the last write made after its writer saw the one before is the
// one that every installation keeps, whatever the clocks. One reading far
// ahead carries no write of another value with it, and a write of an
// account, a setting or a membership that the peers refuse as too far ahead
// decides nothing on its writer either.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <random>
#include <set>

#include "core/auth/credentials.hpp"
#include "core/auth/session_rights.hpp"
#include "core/base/dates.hpp"
#include "core/base/migrations.hpp"
#include "core/commerce/settings.hpp"
#include "core/members/membership.hpp"
#include "core/members/pins.hpp"
#include "core/sync/apply/engine.hpp"
#include "tests/core/sync/peers.hpp"

namespace tarveno::testing {
namespace {

using sync::PendingOp;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kYear = 365 * 24h;

// A has followed B's stamps (B's clock ahead), grants the cashier a right,
// then removes her: its own override, pulled back, is superseded by its own
// removal, on every installation, which all date the removal alike.
TEST(ClockAhead, ARemovalAfterItsOwnOverrideRefusesNothing) {
    QuietLog quiet;
    for (const auto ahead : {30000ms, 600000ms}) {
        for (size_t k = 0;; ++k) {
            SCOPED_TRACE("B en avance de " + std::to_string(ahead.count()) + " ms, ordre " + std::to_string(k));
            PeerClock clock;
            PeerShop shop;
            shop.b.ahead = ahead;
            clock.acting(&shop.b);
            set_severity(shop.b, "Critique");
            const std::vector<PendingOp> from_b = take_pending(shop.b);
            shop.pull_everywhere(push_in_order(shop.b, from_b, every_order(from_b).front(), 1));
            clock.pass(5ms);
            clock.acting(&shop.a);
            set_override(shop.a, true);
            ok(members::remove_member(shop.a.conn(), kPeerOwner, "MBR-C"));
            const std::vector<PendingOp> from_a = take_pending(shop.a);
            const auto orders = every_order(from_a);
            shop.pull_everywhere(push_in_order(shop.a, from_a, orders[k], 2));
            const std::string removed =
                "SELECT removed_at FROM removed_memberships WHERE membership_id='MBR-C'";
            for (SyncPeer* p : shop.all()) {
                EXPECT_EQ(p->troubles(), "");
                EXPECT_EQ(p->text(removed), shop.a.text(removed));
            }
            EXPECT_EQ(shop.a.text(removed),
                      shop.a.text("SELECT created_at FROM sync_operations WHERE entity_type='membership' AND "
                                  "operation='delete'"));
            if (k + 1 >= orders.size()) break;
        }
    }
}

// Writes of one value by several installations in turn, each after pulling
// the one before, each with its clock off by its own offset.
struct Turn {
    char peer;  // 'a', 'b' or 'c'
    std::chrono::milliseconds ahead;
};

struct ValueCase {
    const char* name;
    std::function<void(SyncPeer&, size_t)> write;  // the turn's write
    std::function<std::string(size_t)> expected;   // the value once turns 0..n are applied
    std::string query;
};

// The stock of P-1 (10): a count, a sale, a count, a sale…
double stock_after(size_t last) {
    double level = 10;
    for (size_t i = 0; i <= last; ++i) level = i % 2 == 0 ? (i == 0 ? 30 : 12) : level - double(i);
    return level;
}

std::vector<ValueCase> value_cases() {
    static const char* const kSeverities[] = {"Critique", "Info", "Attention"};
    return {
        {"une règle d'alerte", [](SyncPeer& p, size_t i) { set_severity(p, kSeverities[i % 3]); },
         [](size_t i) { return std::string(kSeverities[i % 3]); },
         "SELECT severity FROM alert_rules WHERE type='stock'"},
        {"une dérogation", [](SyncPeer& p, size_t i) { set_override(p, i % 2 == 0); },
         [](size_t i) { return std::string(i % 2 == 0 ? "voir_stock=1" : "voir_stock=0"); },
         "SELECT group_concat(permission || '=' || granted) FROM membership_permissions WHERE "
         "membership_id='MBR-C'"},
        {"une échéance", [](SyncPeer& p, size_t i) { set_due_date(p, "203" + std::to_string(i) + "-01-01"); },
         [](size_t i) { return "203" + std::to_string(i) + "-01-01"; },
         "SELECT due_date FROM customer_credits WHERE id='CR-1'"},
        {"un stock compté puis vendu",
         [](SyncPeer& p, size_t i) {
             if (i % 2 == 0) {
                 correct_and_count(p, i == 0 ? 30 : 12);
             } else {
                 sell(p, "P-1", double(i));
             }
         },
         [](size_t i) {
             std::string t = std::to_string(stock_after(i));
             return t.substr(0, t.find('.') + 2);
         },
         "SELECT stock FROM products WHERE id='P-1'"},
    };
}

SyncPeer& peer_of(PeerShop& shop, char name) {
    return name == 'a' ? shop.a : name == 'b' ? shop.b : shop.c;
}

void run_turns(const std::vector<Turn>& turns) {
    QuietLog quiet;
    for (const ValueCase& c : value_cases()) {
        SCOPED_TRACE(c.name);
        PeerClock clock;
        PeerShop shop;
        for (size_t i = 0; i < turns.size(); ++i) {
            SCOPED_TRACE("tour " + std::to_string(i));
            SyncPeer& writer = peer_of(shop, turns[i].peer);
            writer.ahead = turns[i].ahead;
            clock.pass(5ms);
            clock.acting(&writer);
            c.write(writer, i);
            const std::vector<PendingOp> written = take_pending(writer);
            shop.pull_everywhere(push_in_order(writer, written, every_order(written).front(), int(i) + 1));
            EXPECT_EQ(shop.a.text(c.query), c.expected(i)) << "A";
            EXPECT_EQ(shop.b.text(c.query), c.expected(i)) << "B";
            EXPECT_EQ(shop.c.text(c.query), c.expected(i)) << "C";
        }
        for (SyncPeer* p : shop.all()) EXPECT_EQ(p->troubles(), "");
        // Once its clock is right, an installation stamps a write of another
        // value by its clock, not after the reading far ahead.
        clock.acting(&shop.b);
        shop.b.ahead = 0ms;
        adjust(shop.b, "Entrée", 1, std::nullopt, "P-2");
        for (const PendingOp& op : take_pending(shop.b)) EXPECT_LT(op.created_at, "2026-03-06") << op.entity_type;
    }
}

// B's clock reads a year ahead when it writes; A and C write the value again
// after it; B, its clock put right, writes it once more.
TEST(ClockFarAhead, TheLastWriteMadeAfterTheOneBeforeIsKeptEverywhere) {
    run_turns({{'b', kYear}, {'a', 0ms}, {'c', 0ms}, {'b', 0ms}});
}

// C runs 23 h ahead and B 2 h behind, each within a day of the true time:
// A follows C's stamps, which are then 25 h ahead of B's clock.
TEST(ClockFarAhead, TwoClocksWithinADayEachKeepTheLastWrite) {
    run_turns({{'c', 23h}, {'a', 0ms}, {'b', -2h}});
}

// A pull as each installation makes it: its appliers judge the records by
// its own clock.
void pull_each_by_its_clock(PeerShop& shop, PeerClock& clock, const std::vector<PendingOp>& journal) {
    for (SyncPeer* p : shop.all()) {
        clock.acting(p);
        pull(*p, journal);
    }
}

// The members' rows and the ticket's footer as an earlier day left them.
constexpr const char* kDatedMembersAndFooter = R"SQL(
UPDATE accounts SET updated_at = '2026-01-01T00:00:00+00:00';
UPDATE memberships SET updated_at = '2026-01-01T00:00:00+00:00';
INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('ticket_footer', 'COM-1', 'Merci',
                                                                  '2026-01-01T00:00:00+00:00');
)SQL";

// The values that a pulled write dated too far ahead cannot write: an
// account, a setting, a membership. Write 0 is B's, its clock a year ahead;
// the later ones differ from the one before.
struct GuardedCase {
    const char* name;
    std::function<void(SyncPeer&, size_t)> write;
    std::string query;  // the value and its date
};

std::vector<GuardedCase> guarded_cases() {
    static const char* const kRoles[] = {"Vendeur", "Comptable", "Gestionnaire de stock",
                                         "Responsable des ventes"};
    static const char* const kStatuses[] = {"Invité", "Suspendu", "Actif", "Désactivé"};
    return {
        {"le rôle d'un membre",
         [](SyncPeer& p, size_t i) {
             ok(members::change_member_role(p.conn(), kPeerOwner, {"MBR-C", kRoles[i]}));
         },
         "SELECT role || ' / ' || mstatus || ' / ' || updated_at FROM memberships WHERE id='MBR-C'"},
        {"le statut d'un membre",
         [](SyncPeer& p, size_t i) {
             ok(members::set_member_status(p.conn(), kPeerOwner, {"MBR-C", kStatuses[i]}));
         },
         "SELECT role || ' / ' || mstatus || ' / ' || updated_at FROM memberships WHERE id='MBR-C'"},
        {"le pied de ticket",
         [](SyncPeer& p, size_t i) {
             ok(set_setting(p.conn(), kPeerOwner, {"ticket_footer", "Merci " + std::to_string(i)}));
         },
         "SELECT value || ' / ' || updated_at FROM settings WHERE key='ticket_footer' AND "
         "commerce_id='COM-1'"},
        {"le compte d'un membre (un code PIN provisoire)",
         [](SyncPeer& p, size_t i) {
             ok(members::store_provisional_pin(p.conn(), kPeerOwner, "MBR-C", "pin-" + std::to_string(i)));
         },
         "SELECT name || ' / ' || updated_at FROM accounts WHERE id='USR-C'"},
    };
}

// B writes an account, a setting or a membership while its clock reads a
// year ahead: A and C refuse the write. B's clock is put right; then A, C
// and B write the value in turn, in two orders, each after pulling the write
// before: every write reaches every installation, and each is stamped by its
// writer's clock.
TEST(ClockFarAheadSetRight, EveryLaterWriteOfAnAccountASettingOrAMembershipIsKeptEverywhere) {
    QuietLog quiet;
    for (const std::string order : {"acb", "bac"}) {
        for (const GuardedCase& c : guarded_cases()) {
            SCOPED_TRACE(c.name + std::string(", puis ") + order);
            PeerClock clock;
            PeerShop shop;
            for (SyncPeer* p : shop.all()) p->exec(kDatedMembersAndFooter);
            const std::string before = shop.a.text(c.query);
            shop.b.ahead = kYear;
            clock.acting(&shop.b);
            c.write(shop.b, 0);
            const std::string far = shop.b.text(c.query);
            std::vector<PendingOp> written = take_pending(shop.b);
            pull_each_by_its_clock(shop, clock,
                                   push_in_order(shop.b, written, every_order(written).front(), 1));
            ASSERT_EQ(shop.b.text(c.query), far);
            ASSERT_EQ(shop.a.text(c.query), before);
            ASSERT_EQ(shop.c.text(c.query), before);
            shop.b.ahead = 0ms;
            for (size_t i = 1; i <= order.size(); ++i) {
                SyncPeer& writer = peer_of(shop, order[i - 1]);
                SCOPED_TRACE(std::string("écriture de ") + char(std::toupper(order[i - 1])));
                clock.pass(5ms);
                clock.acting(&writer);
                c.write(writer, i);
                const std::string value = writer.text(c.query);
                written = take_pending(writer);
                for (const PendingOp& op : written) EXPECT_LT(op.created_at, "2026-03-06") << op.entity_type;
                pull_each_by_its_clock(
                    shop, clock, push_in_order(writer, written, every_order(written).front(), int(i) + 1));
                EXPECT_EQ(shop.a.text(c.query), value) << "A";
                EXPECT_EQ(shop.b.text(c.query), value) << "B";
                EXPECT_EQ(shop.c.text(c.query), value) << "C";
            }
            // Only B's write a year ahead is refused, by A and C.
            for (SyncPeer* p : shop.all()) {
                EXPECT_EQ(p->text("SELECT COUNT(*) FROM sync_unknown_ops"), "0");
                EXPECT_EQ(p->text("SELECT COUNT(*) FROM sync_refused_ops WHERE id NOT LIKE 'SYN-1-%'"), "0");
            }
            EXPECT_EQ(shop.b.text("SELECT COUNT(*) FROM sync_refused_ops"), "0");
        }
    }
}

// The owner changes the cashier's role on B while B's clock reads a year
// ahead; A and C refuse it. B's clock is put right and A suspends the
// cashier: on B as on A and C she is suspended, her PIN no longer opens a
// session, and the session she had open stands on rights she no longer has.
TEST(ClockFarAheadSetRight, ASuspensionOnAReachesTheTillWhoseClockWasAhead) {
    QuietLog quiet;
    PeerClock clock;
    PeerShop shop;
    const Result<std::string> pin_hash = hash_secret("123456");
    ok(pin_hash);
    for (SyncPeer* p : shop.all()) {
        p->exec(kDatedMembersAndFooter);
        ok(db::execute(p->conn(), "UPDATE accounts SET pin_hash=?1 WHERE id='USR-C'", *pin_hash));
    }
    shop.b.ahead = kYear;
    clock.acting(&shop.b);
    ok(members::change_member_role(shop.b.conn(), kPeerOwner, {"MBR-C", "Vendeur"}));
    std::vector<PendingOp> written = take_pending(shop.b);
    pull_each_by_its_clock(shop, clock, push_in_order(shop.b, written, every_order(written).front(), 1));
    shop.b.ahead = 0ms;
    clock.pass(5ms);
    std::vector<MemberRights> open_sessions;
    for (SyncPeer* p : shop.all()) {
        clock.acting(p);
        ok(login_with_pin(p->conn(), "USR-C", "123456", std::string("COM-1")));
        const Result<std::optional<MemberRights>> rights = read_member_rights(p->conn(), "MBR-C");
        ok(rights);
        ASSERT_TRUE(rights->has_value());
        open_sessions.push_back(**rights);
    }
    clock.acting(&shop.a);
    ok(members::set_member_status(shop.a.conn(), kPeerOwner, {"MBR-C", "Suspendu"}));
    written = take_pending(shop.a);
    pull_each_by_its_clock(shop, clock, push_in_order(shop.a, written, every_order(written).front(), 2));
    const std::vector<SyncPeer*> peers = shop.all();
    for (size_t k = 0; k < peers.size(); ++k) {
        SyncPeer& p = *peers[k];
        SCOPED_TRACE(std::string(1, "ABC"[k]));
        clock.acting(&p);
        EXPECT_EQ(p.text("SELECT role || ' / ' || mstatus FROM memberships WHERE id='MBR-C'"),
                  shop.a.text("SELECT role || ' / ' || mstatus FROM memberships WHERE id='MBR-C'"));
        EXPECT_EQ(p.text("SELECT mstatus FROM memberships WHERE id='MBR-C'"), "Suspendu");
        const Result<LoginOutput> signed_in =
            login_with_pin(p.conn(), "USR-C", "123456", std::string("COM-1"));
        ASSERT_FALSE(signed_in);
        EXPECT_EQ(signed_in.error().text, "Accès refusé — votre compte est Suspendu.");
        const Result<std::optional<MemberRights>> rights = read_member_rights(p.conn(), "MBR-C");
        ok(rights);
        ASSERT_TRUE(rights->has_value());
        EXPECT_NE(**rights, open_sessions[k]);
    }
}

// An installation upgraded from a version whose write clock was seeded with a
// stamp a year ahead: the upgrade holds the clock within its lead, and two
// installations that write one value after it each stamp by their clocks.
TEST(Upgrade, AStampAYearAheadInTheFileIsNotFollowed) {
    QuietLog quiet;
    PeerClock clock;
    PeerShop shop;
    const int64_t year_ahead = (*parse_time("2027-03-05T10:00:00+00:00")).time_since_epoch().count();
    for (SyncPeer* p : {&shop.a, &shop.b}) {
        p->exec("INSERT OR REPLACE INTO write_clock (id, newest) VALUES (1, " + std::to_string(year_ahead) + ")");
        ok(bound_write_clock(p->conn()));
    }
    clock.acting(&shop.a);
    set_due_date(shop.a, "2031-01-01");
    const std::vector<PendingOp> from_a = take_pending(shop.a);
    clock.pass(5ms);
    clock.acting(&shop.b);
    set_due_date(shop.b, "2032-02-02");
    const std::vector<PendingOp> from_b = take_pending(shop.b);
    for (const PendingOp& op : from_a) EXPECT_LT(op.created_at, "2026-03-06");
    for (const PendingOp& op : from_b) EXPECT_LT(op.created_at, "2026-03-06");
    const std::vector<PendingOp> journal_a = push_in_order(shop.a, from_a, every_order(from_a).front(), 1);
    const std::vector<PendingOp> journal_b = push_in_order(shop.b, from_b, every_order(from_b).front(), 2);
    shop.pull_everywhere(journal_a);
    shop.pull_everywhere(journal_b);
    for (SyncPeer* p : shop.all())
        EXPECT_EQ(p->text("SELECT due_date FROM customer_credits WHERE id='CR-1'"), "2032-02-02");
}

// Two installations remove one membership before either sees the other's
// removal, and one of them wrote the membership's overrides just before: in
// whatever order one pull brings the three records, every installation keeps
// the same removal and gives the write the same verdict.
TEST(Removals, TwoRemovalsOfOneMembershipGiveOneVerdictInEveryOrder) {
    QuietLog quiet;
    const std::string a_device = "0000000000000000000000000000000a";
    const std::string b_device = "0000000000000000000000000000000b";
    const std::vector<PendingOp> records = {
        {"SYN-r1", "COM-1", "membership", "MBR-C", "delete", std::nullopt, a_device,
         "2026-03-05T10:00:01+00:00"},
        {"SYN-r2", "COM-1", "membership", "MBR-C", "delete", std::nullopt, b_device,
         "2026-03-05T10:00:01.001+00:00"},
        {"SYN-w", "COM-1", "membership_perms", "MBR-C", "replace",
         std::string(R"({"membership_id":"MBR-C","perms":[]})"), b_device, "2026-03-05T10:00:01.001+00:00"},
    };
    std::vector<size_t> order = {0, 1, 2};
    std::set<std::string> verdicts;
    do {
        SyncPeer c("0000000000000000000000000000000c");
        std::vector<PendingOp> journal;
        for (size_t i : order) journal.push_back(records[i]);
        pull(c, journal);
        verdicts.insert(c.text("SELECT removed_at || ' ' || record_id FROM removed_memberships") + " | " +
                        c.troubles());
    } while (std::next_permutation(order.begin(), order.end()));
    ASSERT_EQ(verdicts.size(), 1u) << ::testing::PrintToString(verdicts);
    EXPECT_EQ(verdicts.begin()->substr(0, 32), "2026-03-05T10:00:01+00:00 SYN-r1");
}

// A record whose stamp names no time that a write can carry is refused: it
// would stay the newest write of its value for good.
TEST(ClockFarAhead, AStampPastTheLastRepresentableTimeIsRefused) {
    QuietLog quiet;
    PeerClock clock;
    SyncPeer a("0000000000000000000000000000000a");
    take_pending(a);
    pull(a, {{"SYN-far", "COM-1", "customer_credit", "CR-1", "due_date",
              std::string(R"({"due_date":"2031-01-01","id":"CR-1"})"),
              std::string("0000000000000000000000000000000b"), "2300-01-01T00:00:00+00:00"}});
    EXPECT_EQ(a.text("SELECT due_date FROM customer_credits WHERE id='CR-1'"), "2030-06-30");
    EXPECT_NE(a.troubles(), "");
    set_due_date(a, "2032-02-02");
    EXPECT_EQ(a.text("SELECT due_date FROM customer_credits WHERE id='CR-1'"), "2032-02-02");
}

// The clocks that the tills of a shop are seen to keep.
const std::array<std::chrono::milliseconds, 9> kSeenClocks = {
    -kYear, std::chrono::milliseconds(-72h), std::chrono::milliseconds(-2h), 0ms, std::chrono::milliseconds(2h),
    std::chrono::milliseconds(30h), std::chrono::milliseconds(48h), std::chrono::milliseconds(50h), kYear};

// Whether any installation refused or held a record of the push.
bool refused_anywhere(PeerShop& shop, int push_number) {
    const std::string like = "'SYN-" + std::to_string(push_number) + "-%'";
    for (SyncPeer* p : shop.all()) {
        if (p->text("SELECT (SELECT COUNT(*) FROM sync_refused_ops WHERE id LIKE " + like +
                    ") + (SELECT COUNT(*) FROM sync_unknown_ops WHERE id LIKE " + like + ")") != "0")
            return true;
    }
    return false;
}

// The invariant of one verdict on a far write, over random sequences: three
// installations whose clocks are drawn from those seen in shops (a year
// behind to a year ahead), moved or set right between writes while the true
// time passes by milliseconds, hours or days, write an account, a setting
// or a membership in turn, and all synchronise after each write. Every write
// that no installation's guard refuses is then the value everywhere; a
// refused one thus stays apart only until the next write that none refuses.
TEST(FarWriteVerdict, EveryWriteThatNoGuardRefusesIsTheValueEverywhereAfterOneSynchronisation) {
    QuietLog quiet;
    static const char* const kRoles[] = {"Vendeur", "Comptable", "Gestionnaire de stock", "Responsable des ventes"};
    const std::vector<GuardedCase> values = {
        {"le pied de ticket",
         [](SyncPeer& p, size_t i) {
             ok(set_setting(p.conn(), kPeerOwner, {"ticket_footer", "Merci " + std::to_string(i)}));
         },
         "SELECT value FROM settings WHERE key='ticket_footer' AND commerce_id='COM-1'"},
        {"le rôle d'un membre",
         [](SyncPeer& p, size_t i) {
             ok(members::change_member_role(p.conn(), kPeerOwner, {"MBR-C", kRoles[i % 4]}));
         },
         "SELECT role FROM memberships WHERE id='MBR-C'"},
        {"le compte d'un membre (un code PIN provisoire)",
         [](SyncPeer& p, size_t i) {
             ok(members::store_provisional_pin(p.conn(), kPeerOwner, "MBR-C", "pin-" + std::to_string(i)));
         },
         "SELECT name || ' / ' || updated_at FROM accounts WHERE id='USR-C'"},
    };
    const std::array<std::chrono::milliseconds, 4> kPasses = {5ms, std::chrono::milliseconds(1h),
                                                              std::chrono::milliseconds(26h),
                                                              std::chrono::milliseconds(72h)};
    constexpr uint32_t kSequences = 36;
    constexpr size_t kSteps = 10;
    size_t checked = 0;
    for (uint32_t seed = 1; seed <= kSequences; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        const GuardedCase& c = values[seed % values.size()];
        PeerClock clock;
        PeerShop shop;
        // The rows as an earlier version left them, remembered by their dates
        // as the upgrade does.
        for (SyncPeer* p : shop.all()) {
            p->exec(kDatedMembersAndFooter);
            ok(remember_rows_by_their_dates(p->conn()));
        }
        std::string story;
        for (size_t step = 1; step <= kSteps; ++step) {
            for (SyncPeer* p : shop.all())
                if (pick(3) == 0) p->ahead = kSeenClocks[pick(kSeenClocks.size())];
            clock.pass(kPasses[pick(kPasses.size())]);
            const char name = static_cast<char>('a' + pick(3));
            SyncPeer& writer = peer_of(shop, name);
            story += std::string(" ") + name + "(" + std::to_string(shop.a.ahead.count() / 3600000) + "h," +
                     std::to_string(shop.b.ahead.count() / 3600000) + "h," +
                     std::to_string(shop.c.ahead.count() / 3600000) + "h)";
            SCOPED_TRACE(c.name + std::string(", graine ") + std::to_string(seed) + " :" + story);
            clock.acting(&writer);
            c.write(writer, step);
            const std::string value = writer.text(c.query);
            std::vector<PendingOp> written = take_pending(writer);
            const int push = static_cast<int>(step);
            pull_each_by_its_clock(shop, clock, push_in_order(writer, written, every_order(written).front(), push));
            if (refused_anywhere(shop, push)) continue;
            ++checked;
            ASSERT_EQ(shop.a.text(c.query), value) << "A";
            ASSERT_EQ(shop.b.text(c.query), value) << "B";
            ASSERT_EQ(shop.c.text(c.query), value) << "C";
        }
    }
    // Most writes are refused nowhere: the sequences check something.
    EXPECT_GT(checked, kSequences * kSteps / 3);
}

}  // namespace
}  // namespace tarveno::testing
