// Three tills of one shop, each with its own database, writing through the
// core and synchronising through the real push, pull and apply against the
// fake cloud, whose journal stamps what it receives with the true time. The
// tills' clocks are moved by hours, days or a year, ahead or behind: after
// every write, each till synchronises, and the write is then the value on
// every till, unless a till's far-ahead guard refused it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/base/migrations.hpp"
#include "core/catalogue/products.hpp"
#include "core/commerce/settings.hpp"
#include "core/members/membership.hpp"
#include "core/members/pins.hpp"
#include "core/partners/customers.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/db_pool.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;

constexpr minutes kYear = 365 * 24h;
const MemberContext kOwner{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Awa", "Boutique"};

// What every till holds before the tests write: the members, the ticket's
// footer, a product and a customer, as an earlier day left them.
constexpr const char* kShopRows = R"SQL(
UPDATE commerces SET currency='GNF';
UPDATE accounts SET updated_at = '2026-01-01T00:00:00+00:00';
UPDATE memberships SET updated_at = '2026-01-01T00:00:00+00:00';
INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('ticket_footer', 'COM-1', 'V0',
                                                                  '2026-01-01T00:00:00+00:00');
INSERT INTO products (id, commerce_id, code, name, base_unit, stock, cost, price, created_at, updated_at) VALUES
  ('P-1', 'COM-1', 'RIZ', 'Riz', 'kg', 10, 50, 100, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
INSERT INTO clients (id, commerce_id, name, created_at, updated_at) VALUES
  ('CL-1', 'COM-1', 'Fatou', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
)SQL";

// One till: its database, its pool, its clock's distance from the true time.
struct Till {
    char name;
    testing::TestDb db;
    std::shared_ptr<DbPool> pool;

    explicit Till(char n) : name(n) {
        db::Connection& c = db.conn();
        exec("UPDATE sync_state SET device_id = '0000000000000000000000000000000" + std::string(1, n) +
             "' WHERE id = 1");
        testing::add_commerce(c, "COM-1", "Boutique");
        testing::add_account(c, "USR-O", "Awa", std::nullopt);
        testing::add_account(c, "USR-C", "Coumba", std::nullopt);
        testing::add_membership(c, "MBR-O", "USR-O", "COM-1", "Propriétaire");
        testing::add_membership(c, "MBR-C", "USR-C", "COM-1", "Caissier");
        exec(kShopRows);
        // The rows as an earlier version left them, remembered by their
        // dates as the upgrade does.
        if (auto r = remember_rows_by_their_dates(c); !r) throw std::runtime_error(r.error().text);
        pool = DbPool::open_database(db.open_another(), db.path());
    }
    void exec(const std::string& sql) {
        if (auto r = db.conn().exec(sql); !r) throw std::runtime_error(sql + " : " + r.error().text);
    }
    std::string text(const std::string& sql) {
        auto lease = pool->acquire_connection();
        auto r = db::query_text(*lease, sql);
        if (!r) throw std::runtime_error(sql + " : " + r.error().text);
        return r->value_or("<null>");
    }
};

// The clock that the core reads: the true time, moved by the acting till's
// distance.
class TillClocks {
  public:
    TillClocks() {
        set_clock_for_tests([this] {
            return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                   std::chrono::minutes(acting_.load());
        });
    }
    ~TillClocks() { set_clock_for_tests({}); }
    void act(minutes ahead) { acting_.store(ahead.count()); }

  private:
    std::atomic<int64_t> acting_{0};
};

template <class T>
void ok(const Result<T>& r) {
    if (!r) throw std::runtime_error(fmt_core_error(r.error()));
}

// A value that a till writes: the write of number `i`, and what every till
// shows of it. Accounts, settings and memberships are what the far-ahead
// guard covers; products and customers are the controls.
struct Value {
    const char* name;
    bool guarded;
    std::function<void(db::Connection&, size_t)> write;
    std::string query;
};

std::vector<Value> values() {
    static const char* const kRoles[] = {"Vendeur", "Comptable", "Gestionnaire de stock", "Responsable des ventes",
                                         "Caissier"};
    return {
        {"le pied de ticket", true,
         [](db::Connection& c, size_t i) {
             ok(set_setting(c, kOwner, {"ticket_footer", "V" + std::to_string(i)}));
         },
         "SELECT value FROM settings WHERE key='ticket_footer' AND commerce_id='COM-1'"},
        {"le rôle d'un membre", true,
         [](db::Connection& c, size_t i) {
             ok(members::change_member_role(c, kOwner, {"MBR-C", kRoles[i % 5]}));
         },
         "SELECT role FROM memberships WHERE id='MBR-C'"},
        {"le code PIN d'un membre", true,
         [](db::Connection& c, size_t i) {
             ok(members::store_provisional_pin(c, kOwner, "MBR-C", "pin-" + std::to_string(i)));
         },
         "SELECT name || ' / ' || updated_at FROM accounts WHERE id='USR-C'"},
        {"le prix d'un produit (témoin)", false,
         [](db::Connection& c, size_t i) {
             catalogue::UpdateProductInput in;
             in.id = "P-1";
             in.code = "RIZ";
             in.name = "Riz";
             in.base_unit = "kg";
             in.cost = 50;
             in.price = 100 + static_cast<double>(i);
             ok(catalogue::update_product(c, kOwner, in));
         },
         "SELECT price FROM products WHERE id='P-1'"},
        {"le nom d'un client (témoin)", false,
         [](db::Connection& c, size_t i) {
             ClientFields fields;
             fields.name = "Fatou " + std::to_string(i);
             ok(update_client(c, kOwner, "CL-1", fields));
         },
         "SELECT name FROM clients WHERE id='CL-1'"},
    };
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
    TillClocks clocks;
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

}  // namespace
}  // namespace tarveno
