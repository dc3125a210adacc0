// Which records were applied is forgotten by the cloud's reception of their
// records against the pull cursor, well behind it, never by this
// installation's clock: a record that a pull can bring again stays known,
// whatever the clock did; rows kept by earlier versions (without a reception)
// are bounded by the cursor of their first pruning.
#include "tests/core/sync/apply/apply_fixture.hpp"

#include <chrono>

#include "core/sync/cursor.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using std::chrono::hours;

constexpr hours kDay{24};
constexpr hours kYear{365 * 24};
constexpr const char* kReceived = "2026-03-05T12:00:00+00:00";

TimePoint received() {
    return *parse_time(kReceived);
}

struct Case {
    const char* name;
    bool legacy;           // R remembered by an earlier version, a year ago by its clock
    hours clock_at_apply;  // this clock against the true time when R is applied
    hours clock_later;     // ... when the later records are applied
    bool cursor;           // whether the commerce has pulled (has a cursor)
    hours cursor_later;    // the cursor, against R's reception, at the last pull
    bool remembered;
};

TEST(AppliedIds, AreForgottenByTheirReceptionAgainstTheCursorNeverByThisClock) {
    const Case cases[] = {
        {"horloge avancée d'un an", false, 0h, kYear, true, 0h, true},
        {"horloge en retard d'un an puis remise à l'heure", false, -kYear, 0h, true, 0h, true},
        {"horloge avancée de deux ans, curseur 179 jours plus loin", false, 0h, 2 * kYear, true, 179 * kDay,
         true},
        {"curseur 181 jours plus loin", false, 0h, 0h, true, 181 * kDay, false},
        {"horloge en retard d'un an, curseur 181 jours plus loin", false, 0h, -kYear, true, 181 * kDay,
         false},
        {"ancienne version, horloge avancée de deux ans", true, 0h, 2 * kYear, true, 179 * kDay, true},
        {"ancienne version, curseur 181 jours plus loin", true, 0h, 0h, true, 181 * kDay, false},
        {"ancienne version, jamais tiré", true, 0h, 2 * kYear, false, 0h, true},
    };
    set_log_sink([](std::string_view) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFixture f;
        hours clock = c.clock_at_apply;
        set_clock_for_tests([&] { return received() + 1min + clock; });
        auto client = [](const std::string& record, const std::string& id, TimePoint at) {
            sync::PendingOp op =
                ApplyTest::op(record, "COM-1", "client", id, "insert", json{{"id", id}, {"name", id}});
            op.received_at = format_rfc3339(at);
            return op;
        };
        auto pull = [&](const sync::PendingOp& op, TimePoint cursor) {
            if (c.cursor) {
                ASSERT_TRUE(
                    sync::advance_pull_cursor(f.conn(), "COM-1", format_rfc3339(cursor) + "|" + op.id));
            }
            ASSERT_TRUE(sync::apply::apply_remote_batch(f.conn(), {op}));
        };
        if (c.legacy) {
            f.exec("INSERT INTO sync_applied_ops (id, commerce_id, applied_at) VALUES ('SYN-R', 'COM-1', '" +
                   format_rfc3339(received() - kYear) + "')");
        } else {
            pull(client("SYN-R", "CL-R", received()), received());
        }
        clock = c.clock_later;
        pull(client("SYN-S1", "CL-S1", received() + 1s), received() + 1s);
        const TimePoint last = received() + c.cursor_later + 2s;
        pull(client("SYN-S2", "CL-S2", last), last);
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM sync_applied_ops WHERE id='SYN-R'"), c.remembered ? 1 : 0);
        // What the cursor lies near is always remembered.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM sync_applied_ops WHERE id IN ('SYN-S1','SYN-S2')"),
                  c.cursor_later >= 181 * kDay ? 1 : 2);
    }
    set_clock_for_tests({});
    set_log_sink({});
}

}  // namespace
}  // namespace tarveno::testing
