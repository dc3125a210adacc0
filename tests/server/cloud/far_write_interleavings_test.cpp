// Random interleavings of what three tills of one shop do with the values
// that the far-ahead guard covers (the ticket's footer, a member's role, a
// PIN reset), through the real capture, push, pull and apply against the
// fake cloud: several writes on one till before it synchronises, pushes and
// pulls in any order, each till's clock moved at any point (set right, ±2 h,
// ±47 h, ±50 h, ±1 y) and between writes of one value before a push (+50 h,
// +47 h, +30 h, right, two or three days back), the cloud's clock hours off,
// more waiting records than one push carries (chains of writes that name
// each other longer than a push, the clock set back before the last),
// records crafted with dates anywhere RFC 3339 can write or with times that
// are none, edits of a product and a customer whose stamps the write clock
// follows and records of theirs crafted at the last instant a time point
// holds or anywhere RFC 3339 can write, a till's clock set past 2261 and
// back, a backup taken and restored (while writes wait, with writes after
// it, the clock set back once restored), an upgrade from an earlier version's
// schema, and in half the sequences a relay in front of the journal whose
// rule changes before each cycle (it refuses a type, answers 413 above a
// size, refuses again what it refused, or takes all), after which every
// record that the till never saw refused has left, none went before its
// wait had passed, and the relay takes all at the end. Once every till has
// pushed and pulled, each holds, of every value, the write of highest rank
// among those it made or took; tills that refused none hold the same one
// (the product and the customer, which no till refuses, alike everywhere);
// no till keeps anything of a record whose time is none; a till refuses as
// too far ahead only a write dated 49 hours or more past its reception,
// whatever its own clock; a write made after a restore ranks above every
// write its till made or took before it; and the next write of every value,
// made under right clocks, reaches every till. Members join and sell, the
// records of each push reach the journal in an order that the sequence
// draws, and a fourth till joins late: every till holds every record of the
// members who joined, and the late one every record that the others took.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <stdlib.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "core/commerce/settings.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/write_clock.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/far_write_tills.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;
using testing::Till;

// One guarded value: the writes of its row in the journal, and its row's
// date on a till (what the latest write applied there set).
struct Guarded {
    size_t value;  // index in till_values()
    const char* entity_type;
    const char* row_id;
    const char* row_key;  // the payload's key of the row id
    const char* date_query;
};

const std::array<Guarded, 3> kGuarded = {{
    {0, "setting", "ticket_footer", "key",
     "SELECT updated_at FROM settings WHERE key='ticket_footer' AND commerce_id='COM-1'"},
    {1, "membership", "MBR-C", "id", "SELECT updated_at FROM memberships WHERE id='MBR-C'"},
    {2, "account", "USR-C", "id", "SELECT updated_at FROM accounts WHERE id='USR-C'"},
}};

const std::array<minutes, 9> kClocks = {minutes{0}, 2h,  -2h, 47h, -47h, 50h, -50h, testing::kYear,
                                        -testing::kYear};
// A till's clock between its writes of one value before a push: across the
// guard's bound and back within the write clock's lead, right, and set back
// by more than that lead.
const std::array<minutes, 6> kSteppedClocks = {50h, 47h, 30h, minutes{0}, -48h, -72h};
const std::array<minutes, 4> kCloudClocks = {minutes{0}, -3h, 3h, -50h};
// Dates that RFC 3339 can write past what a time point holds (years 1678 to
// 2261), before it, or at its ends, some in an offset that takes them past
// the years 0000 to 9999 in UTC.
const std::array<const char*, 8> kFarDates = {
    "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999-23:59", "2262-01-01T00:00:00Z",
    "2261-12-31T23:59:59.999999999+00:00", "1677-01-01T00:00:00Z", "0000-01-01T00:00:00Z",
    "0000-01-01T00:00:00+23:59", "0001-01-01T00:00:00Z"};

constexpr int64_t kGuardSeconds = 49 * 3600;

// Times that are none: no rank, no remembered writer, no clock reading may
// come of them.
const std::array<const char*, 4> kNoTimes = {"zzz", "2026-12-17T99:00:00Z", "2261-12-31T23:59:59+24:00",
                                            "2026-12-17T10:00:00+99:99"};
// The last instant that a time point holds, in the forms RFC 3339 can write it.
const std::array<const char*, 5> kLastInstants = {
    "2261-12-31T23:59:59.999999999Z", "2261-12-31t23:59:59.999999999z", "2261-12-31T23:59:59.999999999",
    "2261-12-31T23:59:59.999999999-00:00", "2261-12-31T23:59:59.99999999999999Z"};

// The values that no guard covers (indexes in till_values()), the type of
// their records, their row and what every till shows of them.
struct Unguarded {
    size_t value;
    const char* entity_type;
    const char* row_id;
};
const std::array<Unguarded, 2> kUnguarded = {{{3, "product", "P-1"}, {4, "client", "CL-1"}}};

// A till's clock set past the last date a time point holds.
minutes past_2261() {
    return std::chrono::ceil<minutes>(std::chrono::sys_days(std::chrono::year(2262) / 1 / 1) -
                                      std::chrono::system_clock::now());
}

// A write made through a till, as the timeline keeps it: the records it made,
// its till's clock when it wrote, and what its till had made or taken (not
// refused), and all it knew of, by then.
struct TimelineWrite {
    size_t till;
    std::string record_id;
    TimePoint clock;
    std::set<std::string> took;
    std::set<std::string> knew;
    std::vector<TimePoint> other_stamps;  // of the records of other values its till made or pulled
};

// A rank as the tills keep it.
struct KeptRank {
    std::string at;
    std::string stamp;
    std::string record_id;
    int64_t depth = 0;
    sync::WriteStamp view() const {
        return {Stamp(at), record_id, at == stamp ? Stamp() : Stamp(stamp), depth};
    }
};

// A write of a guarded value, as the journal holds it.
struct JournalWrite {
    sync::PendingOp op;
    sync::RecordDates dates;  // its payload's updated_at, and what it ranks after
};

// A member of a journal row or payload when it is a text, else the empty
// text (a crafted record may carry a time of another JSON type).
std::string text_of(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<JournalWrite> journal_writes(const testing::FakeCloud& cloud, const Guarded& g) {
    std::vector<JournalWrite> writes;
    for (const std::string& text : cloud.rows("sync_operations")) {
        const nlohmann::json row = nlohmann::json::parse(text);
        if (row.value("entity_type", "") != g.entity_type || !row.contains("payload")) continue;
        nlohmann::json payload = row["payload"];
        if (payload.is_string()) payload = nlohmann::json::parse(payload.get<std::string>());
        if (!payload.is_object() || payload.value(g.row_key, row.value("entity_id", "")) != g.row_id) continue;
        sync::PendingOp op;
        op.id = row.value("id", "");
        op.commerce_id = "COM-1";
        op.entity_type = g.entity_type;
        op.entity_id = row.value("entity_id", "");
        op.created_at = text_of(row, "created_at");
        op.received_at = row.value("server_received_at", "");
        std::optional<std::string> after;
        if (payload.contains(sync::kWrittenAfterKey) && payload[sync::kWrittenAfterKey].is_string())
            after = payload[sync::kWrittenAfterKey].get<std::string>();
        writes.push_back({std::move(op), {text_of(payload, "updated_at"), std::move(after), {}}});
    }
    return writes;
}

std::set<std::string> ids(Till& t, const std::string& sql) {
    std::set<std::string> out;
    auto lease = t.pool->acquire_connection();
    db::Stmt st = lease->prepare(sql);
    while (true) {
        auto row = st.step();
        if (!row) throw std::runtime_error(row.error().text);
        if (!*row) break;
        out.insert(st.text(0));
    }
    return out;
}

class FarWriteInterleavings : public ::testing::Test {
  protected:
    std::unique_ptr<testing::FakeCloud> cloud;
    minutes cloud_offset{0};
    std::optional<CloudClient> client;
    std::string token;
    testing::TillClocks clocks;
    std::array<std::unique_ptr<Till>, 3> tills;
    std::array<minutes, 3> at{};
    std::array<std::string, 3> backups;
    std::vector<std::string> log;
    size_t writes = 0;
    // The timeline: each till's records made or taken, and all it knew of
    // (refused ones too); the writes made. A restore forgets none of it.
    std::array<std::set<std::string>, 3> took, knew;
    // The stamps of the records of other values (a product's edits) that
    // each till made or pulled, by record id: the write clock follows them.
    std::array<std::map<std::string, TimePoint>, 3> others;
    // Each till's last write of each guarded value (by its index in
    // till_values()), as of now and as of its backup.
    std::array<std::map<size_t, std::string>, 3> last_made, last_made_saved;
    // The stamp of every guarded record that a till made, by record id: a
    // later write may be stamped after it (within the write clock's lead)
    // though a write after it replaced it before it left.
    std::map<std::string, std::string> made_stamps;
    std::vector<TimelineWrite> timeline;
    size_t crafted = 0;
    // Crafted records whose time is none, and those that every till refuses
    // (those alone: a stamp that no clock read is taken as its reception).
    std::set<std::string> timeless, refused_everywhere;

    void SetUp() override { set_log_sink([](std::string_view) {}); }
    void TearDown() override {
        set_push_body_bytes_for_tests(0);
        unsetenv("TARVENO_SYNC_RELAY_URL");
        set_log_sink({});
    }

    // ---- The relay stand-in that half the sequences push through.
    bool through_relay = false;
    std::shared_ptr<std::set<std::string>> relay_refused;  // what its rules refused so far

    void start_relay(std::mt19937& rng) {
        through_relay = rng() % 2 == 0;
        relay_refused = std::make_shared<std::set<std::string>>();
        if (!through_relay) {
            unsetenv("TARVENO_SYNC_RELAY_URL");
            return;
        }
        setenv("TARVENO_SYNC_RELAY_URL", cloud->url().c_str(), 1);
        cloud->serve_relay(testing::RelayRule{});
        log.push_back("par un relais");
    }

    // A rule that refuses every record of the type, as when a member lost
    // the right to write it.
    testing::RelayRule refusing(const std::string& type) {
        const std::shared_ptr<std::set<std::string>> refused = relay_refused;
        return testing::RelayRule{.refuse = [refused, type](const testing::RelayedRecord& r) -> std::optional<std::string> {
            if (r.entity_type != type) return std::nullopt;
            refused->insert(r.id);
            return "permission insuffisante";
        }};
    }

    // The relay's rule for the next cycle.
    void draw_relay_rule(std::mt19937& rng) {
        const std::shared_ptr<std::set<std::string>> refused = relay_refused;
        const std::string reason = "permission insuffisante";
        testing::RelayRule rule;
        const unsigned kind = rng() % 5;
        if (kind == 1) {
            const std::string type = kGuarded[rng() % kGuarded.size()].entity_type;
            rule = refusing(type);
            log.push_back("relais refusant " + type);
        } else if (kind == 2) {
            rule.max_body = 500 + 250 * (rng() % 3);
            log.push_back("relais 413 au-delà de " + std::to_string(rule.max_body) + " octets");
        } else if (kind == 3) {
            rule.refuse = [refused, reason](const testing::RelayedRecord& r) -> std::optional<std::string> {
                if (!refused->contains(r.id)) return std::nullopt;
                return reason;
            };
            log.push_back("relais refusant encore ce qu'il a refusé");
        } else if (kind == 4) {
            // It takes some of what it refused and refuses the others again:
            // waits end in another order than the writes were made.
            const size_t salt = rng();
            rule.refuse = [refused, reason, salt](const testing::RelayedRecord& r) -> std::optional<std::string> {
                if (!refused->contains(r.id) || (std::hash<std::string>{}(r.id) ^ salt) % 2 == 0) return std::nullopt;
                return reason;
            };
            log.push_back("relais prenant au hasard ce qu'il a refusé");
        } else {
            log.push_back("relais prenant tout");
        }
        cloud->serve_relay(std::move(rule));
    }

    // The refused records of the till and the time each may go again.
    std::map<std::string, std::string> waiting_on(size_t k) {
        std::map<std::string, std::string> waiting;
        auto lease = tills[k]->pool->acquire_connection();
        db::Stmt st = lease->prepare("SELECT id, retry_at FROM sync_operations WHERE synced_at IS NULL AND "
                                     "retry_at IS NOT NULL");
        while (st.step().value_or(false)) waiting.emplace(st.text(0), st.text(1));
        return waiting;
    }

    // After a cycle through the relay: no refused record went before its
    // wait had passed (`after`: the till's clock once the cycle ended), and
    // nothing waits behind a refused record, whatever names it: every record
    // that the till had made before the cycle (up to rowid `made`; its pull
    // may add conflicts' records) and that was never refused has left.
    void check_relay_push(size_t k, const std::map<std::string, std::string>& waiting, const std::string& made,
                          const std::string& after) {
        for (const auto& call : cloud->calls_to("/api/sync/push")) {
            const nlohmann::json body = nlohmann::json::parse(call.body);
            for (const nlohmann::json& op : body["ops"]) {
                const auto w = waiting.find(op.value("id", ""));
                if (w == waiting.end()) continue;
                // A wait set by a clock since set back by more than the
                // longest wait has passed.
                const std::optional<TimePoint> clock = parse_time(after);
                const bool set_ahead =
                    clock && w->second > format_rfc3339(*clock + sync::kRefusedRetryLongest);
                EXPECT_TRUE(w->second <= after || set_ahead)
                    << w->first << " de " << name(k) << " envoyé avant la fin de son attente ; " << trace();
            }
        }
        EXPECT_EQ(tills[k]->text("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL AND retry_at IS NULL "
                                 "AND rowid <= " + made),
                  "0")
            << "des enregistrements de " << name(k) << " jamais refusés attendent derrière un refusé ; " << trace();
    }

    // The relay takes all from now on, and every refused record's wait has
    // passed.
    void relay_takes_all() {
        if (!through_relay) return;
        cloud->serve_relay(testing::RelayRule{});
        for (auto& t : tills) t->exec("UPDATE sync_operations SET retry_at = '2000-01-01T00:00:00+00:00' WHERE "
                                      "synced_at IS NULL AND retry_at IS NOT NULL");
        log.push_back("le relais prend tout, les attentes passées");
    }
    // ---- End of the relay stand-in.

    void start(std::mt19937& rng) {
        tills = {};
        set_up_ahead.clear();
        cloud = std::make_unique<testing::FakeCloud>();
        client.emplace(testing::client_for(*cloud));
        const std::string user = cloud->add_user("awa@boutique.test", "motdepasse");
        cloud->add_member("COM-1", user, "Propriétaire");
        token = cloud->issue_access_token(user);
        const minutes cloud_clock = rng() % 2 == 0 ? minutes{0} : kCloudClocks[rng() % kCloudClocks.size()];
        cloud->advance_clock(cloud_clock);
        cloud_offset = cloud_clock;
        log = {"nuage " + std::to_string(cloud_clock.count()) + " min"};
        // Half the sequences push a few records at a time: more records wait
        // than one push carries.
        const bool small_pushes = rng() % 2 == 0;
        set_push_body_bytes_for_tests(small_pushes ? 1500 : 0);
        if (small_pushes) log.push_back("envois de 1500 octets");
        start_relay(rng);
        for (size_t i = 0; i < 3; ++i) {
            tills[i] = std::make_unique<Till>(static_cast<char>('a' + i));
            at[i] = minutes{0};
            backups[i].clear();
            took[i].clear();
            knew[i].clear();
            others[i].clear();
            last_made[i].clear();
        }
        timeline.clear();
        made_stamps.clear();
        timeless.clear();
        refused_everywhere.clear();
    }

    std::string name(size_t k) const { return std::string(1, static_cast<char>('A' + k)); }

    void write(size_t k, size_t value) {
        clocks.act(at[k]);
        // The records it makes are those that were not there before (a write
        // that drops the last record of its row may be given its rowid).
        const std::string guarded_records =
            "SELECT id FROM sync_operations WHERE entity_type IN ('setting','membership','account')";
        const std::set<std::string> before = ids(*tills[k], guarded_records);
        {
            auto lease = tills[k]->pool->acquire_connection();
            testing::till_values()[value].write(*lease, ++writes);
        }
        const TimePoint clock = now_utc();
        std::vector<TimePoint> other_stamps;
        for (const auto& [id, stamp] : others[k]) other_stamps.push_back(stamp);
        for (const std::string& id : ids(*tills[k], guarded_records)) {
            if (before.contains(id)) continue;
            made_stamps[id] = tills[k]->text("SELECT created_at FROM sync_operations WHERE id = '" + id + "'");
            timeline.push_back({k, id, clock, took[k], knew[k], other_stamps});
            took[k].insert(id);
            knew[k].insert(id);
            last_made[k][value] = id;
        }
    }

    // Edits of a product or a customer (not guarded) by the till under its
    // clock: taken by every till, stamped by a time that a time point holds.
    void other_changes(size_t k, size_t n, const Unguarded& u) {
        clocks.act(at[k]);
        const std::string before = tills[k]->text("SELECT coalesce(max(rowid), 0) FROM sync_operations");
        {
            auto lease = tills[k]->pool->acquire_connection();
            for (size_t i = 0; i < n; ++i) testing::till_values()[u.value].write(*lease, ++writes);
        }
        for (const std::string& id : ids(*tills[k], "SELECT id FROM sync_operations WHERE rowid > " + before +
                                                        " AND entity_type IN ('product', 'client')")) {
            const std::string stamp =
                tills[k]->text("SELECT created_at FROM sync_operations WHERE id = '" + id + "'");
            const std::optional<TimePoint> at_time = parse_time(stamp);
            EXPECT_TRUE(at_time.has_value()) << name(k) << " horodate " << id << " « " << stamp << " » ; " << trace();
            if (at_time) others[k][id] = *at_time;
        }
    }

    // The records of other values that the till made during a cycle (a
    // conflict that its pull raised): the write clock follows their stamps.
    void note_own_records(size_t k) {
        auto lease = tills[k]->pool->acquire_connection();
        db::Stmt st = lease->prepare("SELECT id, created_at FROM sync_operations WHERE entity_type NOT IN "
                                     "('setting', 'membership', 'account')");
        while (st.step().value_or(false)) {
            if (const auto stamp = parse_time(st.text(1))) others[k][st.text(0)] = *stamp;
        }
    }

    void sync(size_t k) {
        clocks.act(at[k]);
        const std::map<std::string, std::string> waiting =
            through_relay ? waiting_on(k) : std::map<std::string, std::string>{};
        const std::string made = tills[k]->text("SELECT coalesce(max(rowid), 0) FROM sync_operations");
        if (through_relay) cloud->clear_calls();
        const SyncCycleOutcome done = run_sync_cycle(*tills[k]->pool, *client, "COM-1", token);
        if (!done) throw std::runtime_error(name(k) + " : " + done.error());
        note_own_records(k);
        if (through_relay) check_relay_push(k, waiting, made, now_rfc3339());
        // What the till pulled: every record of the journal, taken unless
        // its guard refused it. The write clock follows the stamps of the
        // records of other values (a product's, an audit line's, one whose
        // write of a guarded value was replaced before it left).
        const std::set<std::string> refused = refused_by(k);
        for (const std::string& text : cloud->rows("sync_operations")) {
            const nlohmann::json row = nlohmann::json::parse(text);
            const std::string type = row.value("entity_type", "");
            if ((type == "setting" || type == "membership" || type == "account") &&
                !set_up_ahead.contains(row.value("entity_id", "")) &&
                !joined_rows.contains(row.value("entity_id", "")))
                continue;
            const std::optional<TimePoint> received = parse_time(text_of(row, "server_received_at"));
            const std::optional<WideTime> wide = parse_wide_time(text_of(row, "created_at"));
            if (wide && received && sync::read_at_reception(type, *wide, WideTime(*received))) {
                // A stamp that no clock read is read as the record's reception.
                others[k][row.value("id", "")] = *received;
            } else if (const auto stamp = parse_time(text_of(row, "created_at"))) {
                others[k][row.value("id", "")] = *stamp;
            }
            // A setting set up under a clock ahead is judged far and ranks
            // at its reception, which the write clock follows as well (so do
            // a joined member's account and membership).
            if ((set_up_ahead.contains(row.value("entity_id", "")) ||
                 joined_rows.contains(row.value("entity_id", ""))) &&
                received)
                others[k][row.value("id", "") + " reçu"] = *received;
        }
        for (const Guarded& g : kGuarded) {
            for (const JournalWrite& w : journal_writes(*cloud, g)) {
                knew[k].insert(w.op.id);
                if (!refused.contains(w.op.id)) took[k].insert(w.op.id);
            }
        }
    }

    // A cycle whose pull fails (the journal's reads answered 503): what the
    // till pushes goes, and it learns no verdict.
    void sync_pull_fails(size_t k) {
        clocks.act(at[k]);
        cloud->set_fault("/rest/v1/sync_operations",
                         testing::Fault::answer(503).when([](const testing::RecordedCall& c) { return c.method == "GET"; }));
        const SyncCycleOutcome done = run_sync_cycle(*tills[k]->pool, *client, "COM-1", token);
        cloud->clear_faults();
        (void)done;
        note_own_records(k);
    }

    // A cycle whose push gets no answer: dropped before the receiving side
    // read it, or taken with its answer lost (as a kill between the push and
    // its mark leaves it). The till learns nothing.
    void sync_push_lost(size_t k, bool taken) {
        clocks.act(at[k]);
        testing::ChaosRates rates;
        (taken ? rates.lose_ack : rates.drop) = 1;
        cloud->set_chaos(through_relay ? "/api/sync/push" : "/rest/v1/sync_operations", rates);
        (void)run_sync_cycle(*tills[k]->pool, *client, "COM-1", token);
        cloud->stop_chaos();
        note_own_records(k);
    }

    std::set<std::string> refused_by(size_t k) {
        std::set<std::string> refused =
            ids(*tills[k], "SELECT id FROM sync_unknown_ops UNION SELECT id FROM sync_refused_ops");
        for (const std::string& id : ids(*tills[k], "SELECT id FROM sync_operations")) refused.erase(id);
        return refused;
    }

    // A record of the value that no till wrote reaches the journal: a copy of
    // the value's last record, dated three days ahead (every guard refuses
    // it) or by the true time, claiming to rank after the last instant a
    // time point can name or after the year 2200, or stamped at that last
    // instant; or stamped and dated anywhere RFC 3339 can write (kFarDates),
    // claiming to rank after such a date or after nothing.
    void craft(std::mt19937& rng, const Guarded& g, bool timeless_only = false) {
        const std::vector<JournalWrite> known = journal_writes(*cloud, g);
        if (known.empty()) return;
        nlohmann::json row;
        for (const std::string& text : cloud->rows("sync_operations")) {
            nlohmann::json r = nlohmann::json::parse(text);
            if (r.value("id", "") == known.back().op.id) row = std::move(r);
        }
        nlohmann::json payload = row["payload"];
        const bool as_text = payload.is_string();
        if (as_text) payload = nlohmann::json::parse(payload.get<std::string>());
        const unsigned kind = timeless_only ? 6 : rng() % 7;
        if (kind == 6) return craft_timeless(rng, row, payload, as_text, g.entity_type);
        craft_far(rng, kind, row, payload, as_text, g);
    }

    void craft_far(std::mt19937& rng, unsigned kind, nlohmann::json& row, nlohmann::json& payload, bool as_text,
                   const Guarded& g) {
        const std::string last = "2261-12-31T23:59:59.999999999+00:00";
        const TimePoint now =
            std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
        const bool ahead = kind < 2 || rng() % 2 == 0;
        const std::string far_date = kFarDates[rng() % kFarDates.size()];
        payload["updated_at"] = kind == 4 ? far_date : format_rfc3339(ahead ? now + 72h : now);
        payload.erase(sync::kWrittenAfterRecordsKey);
        if (kind == 0 || kind == 2) {
            payload[sync::kWrittenAfterKey] = kind == 0 ? last : "2200-01-01T00:00:00+00:00";
        } else if (kind == 5) {
            payload[sync::kWrittenAfterKey] = kFarDates[rng() % kFarDates.size()];
        } else {
            payload.erase(sync::kWrittenAfterKey);
        }
        row["payload"] = as_text ? nlohmann::json(payload.dump()) : payload;
        row["id"] = "SYN-forge-" + std::to_string(++crafted);
        row["origin_device"] = "appareil-inconnu";
        row["created_at"] = kind == 1 || kind == 3   ? last
                            : kind == 4 || kind == 5 ? far_date
                                                     : format_rfc3339(ahead ? now + 72h : now);
        row["server_received_at"] = testing::journal_time(now + cloud_offset);
        cloud->insert_row("sync_operations", row.dump());
        log.push_back("enregistrement forgé " + std::to_string(kind) + (kind >= 4 ? " au " + far_date : "") +
                      (ahead && kind < 4 ? " daté +72 h" : "") + " de " + g.entity_type);
    }

    // A crafted record from no till, received now, whose time is none: every
    // till refuses it and keeps nothing of it.
    void insert_timeless(nlohmann::json& row, const nlohmann::json& payload, bool as_text) {
        row["payload"] = as_text ? nlohmann::json(payload.dump()) : payload;
        row["id"] = "SYN-forge-" + std::to_string(++crafted);
        row["origin_device"] = "appareil-inconnu";
        const TimePoint now =
            std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
        row["server_received_at"] = testing::journal_time(now + cloud_offset);
        timeless.insert(row["id"].get<std::string>());
        refused_everywhere.insert(row["id"].get<std::string>());
        cloud->insert_row("sync_operations", row.dump());
    }

    // A copy of a guarded value's record whose stamp, date or rank's time
    // is none.
    void craft_timeless(std::mt19937& rng, nlohmann::json& row, nlohmann::json& payload, bool as_text,
                        const std::string& type) {
        const std::string none = kNoTimes[rng() % kNoTimes.size()];
        const unsigned where = rng() % 3;
        if (where == 1) payload["updated_at"] = none;
        if (where == 2) payload[sync::kWrittenAfterKey] = none;
        if (where == 0) row["created_at"] = none;
        insert_timeless(row, payload, as_text);
        log.push_back("enregistrement forgé sans heure (« " + none + " » en " + std::to_string(where) + ") de " +
                      type);
    }

    // A copy of the product's or the customer's last record, from no till,
    // stamped at the last instant a time point holds, anywhere RFC 3339 can
    // write, or at a time that is none.
    // Till `k` makes and pushes a record of the value first when the journal
    // holds none.
    void craft_unguarded(std::mt19937& rng, size_t k, const Unguarded& u) {
        auto last_record = [&] {
            nlohmann::json row;
            for (const std::string& text : cloud->rows("sync_operations")) {
                nlohmann::json r = nlohmann::json::parse(text);
                if (r.value("entity_type", "") == u.entity_type) row = std::move(r);
            }
            return row;
        };
        nlohmann::json row = last_record();
        if (row.is_null()) {
            other_changes(k, 1, u);
            sync(k);
            row = last_record();
        }
        if (row.is_null()) return;
        const unsigned kind = rng() % 3;
        const std::string stamp = kind == 0   ? kLastInstants[rng() % kLastInstants.size()]
                                  : kind == 1 ? kFarDates[rng() % kFarDates.size()]
                                              : kNoTimes[rng() % kNoTimes.size()];
        row["id"] = "SYN-forge-" + std::to_string(++crafted);
        row["origin_device"] = "appareil-inconnu";
        row["created_at"] = stamp;
        const TimePoint now =
            std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
        row["server_received_at"] = testing::journal_time(now + cloud_offset);
        if (kind == 2) {
            timeless.insert(row["id"].get<std::string>());
            refused_everywhere.insert(row["id"].get<std::string>());
        }
        cloud->insert_row("sync_operations", row.dump());
        log.push_back("enregistrement forgé de " + std::string(u.entity_type) + " au « " + stamp + " »");
    }

    // A copy of till k's file as it is now, and what the timeline knew then.
    void back_up(size_t k) {
        backups[k] = tills[k]->db.path() + ".sauvegarde";
        tills[k]->back_up(backups[k]);
        last_made_saved[k] = last_made[k];
    }

    // Till k's file replaced by its backup, as the server's restore does. The
    // restore moves no stamp back: what the till made, took and knew of
    // before it still bounds its next writes, which must rank above all it
    // made or took before the restore. Its last write of a value is the one
    // before the restore when that one left; otherwise the backup's (which
    // leaves from the restored file), if any.
    void restore(size_t k) {
        const std::set<std::string> left =
            ids(*tills[k], "SELECT id FROM sync_operations WHERE synced_at IS NOT NULL OR push_unanswered = 1");
        tills[k]->restore(backups[k]);
        std::map<size_t, std::string> last = last_made_saved[k];
        for (const auto& [value, id] : last_made[k]) {
            if (left.contains(id)) last[value] = id;
        }
        last_made[k] = std::move(last);
    }

    void settle() {
        relay_takes_all();
        for (int round = 0; round < 2; ++round) {
            for (size_t k = 0; k < 3; ++k) sync(k);
        }
    }

    // A write of the guarded value by till k, its clock stepped first; the
    // clock is added to the step's log line.
    void write_under_stepped_clock(std::mt19937& rng, size_t k, size_t value, std::string& line) {
        at[k] = kSteppedClocks[rng() % kSteppedClocks.size()];
        line.append(" ").append(std::to_string(at[k].count()));
        write(k, kGuarded[value].value);
    }

    // One step drawn at random, written to the sequence's log.
    void step(std::mt19937& rng, bool& upgraded) {
        const size_t k = rng() % 3;
        const unsigned kind = rng() % 40;
        if (kind < 7) {
            const size_t value = rng() % kGuarded.size();
            log.push_back(name(k) + " écrit " + std::to_string(value));
            write(k, kGuarded[value].value);
        } else if (kind < 14) {
            log.push_back(name(k) + " synchronise");
            if (through_relay) draw_relay_rule(rng);
            sync(k);
        } else if (kind < 17) {
            at[k] = kClocks[rng() % kClocks.size()];
            log.push_back(name(k) + " horloge " + std::to_string(at[k].count()) + " min");
        } else if (kind == 17) {
            log.push_back(name(k) + " sauvegarde");
            back_up(k);
        } else if (kind == 18 && !backups[k].empty()) {
            log.push_back(name(k) + " restaure");
            restore(k);
        } else if (kind == 38 || kind == 39) {
            // A backup taken while a write of a value waits, several writes
            // of it after the backup, replacing it one after the other, and
            // synchronised; then the backup restored (the first write leaves
            // from it), the clock set back or right, and maybe one more
            // write.
            const size_t value = rng() % kGuarded.size();
            std::string line = name(k) + " écrit " + std::to_string(value) + " sous";
            write_under_stepped_clock(rng, k, value, line);
            back_up(k);
            line.append(" min, sauvegarde, écrit sous");
            const size_t n = 2 + rng() % 2;
            for (size_t j = 0; j < n; ++j) {
                at[k] = rng() % 2 == 0 ? minutes{0} : kSteppedClocks[rng() % kSteppedClocks.size()];
                line.append(" ").append(std::to_string(at[k].count()));
                write(k, kGuarded[value].value);
            }
            line.append(" min, synchronise");
            if (through_relay) draw_relay_rule(rng);
            sync(k);
            restore(k);
            const std::array<minutes, 4> restored_clocks = {minutes{0}, -48h, -72h, -testing::kYear};
            at[k] = restored_clocks[rng() % restored_clocks.size()];
            line.append(", restaure sous ").append(std::to_string(at[k].count())).append(" min");
            if (rng() % 2 == 0) {
                line.append(" et écrit");
                write(k, kGuarded[value].value);
            }
            log.push_back(line);
        } else if (kind == 20 || kind == 25 || kind == 26) {
            craft(rng, kGuarded[rng() % kGuarded.size()]);
        } else if (kind == 21 || kind == 22) {
            // Writes of one value before a push, the clock stepped between them.
            const size_t value = rng() % kGuarded.size();
            const size_t n = 2 + rng() % 2;
            std::string line = name(k) + " écrit " + std::to_string(value) + " sous";
            for (size_t j = 0; j < n; ++j) write_under_stepped_clock(rng, k, value, line);
            log.push_back(line + " min");
        } else if (kind == 24) {
            // A chain of writes of one value, each naming the one before it,
            // longer than a push of 1500 bytes carries, under a clock ahead,
            // then the clock set right (or back) before the last: those are
            // stamped first.
            const size_t value = rng() % kGuarded.size();
            const size_t n = 6 + rng() % 10;
            at[k] = rng() % 2 == 0 ? minutes(30h) : minutes(50h);
            std::string line = name(k) + " écrit " + std::to_string(value) + " " + std::to_string(n) + " fois sous " +
                               std::to_string(at[k].count());
            for (size_t j = 0; j < n; ++j) write(k, kGuarded[value].value);
            at[k] = rng() % 2 == 0 ? minutes{0} : minutes(-48h);
            const size_t last = 1 + rng() % 3;
            for (size_t j = 0; j < last; ++j) write(k, kGuarded[value].value);
            log.push_back(line + " min, puis " + std::to_string(last) + " fois sous " + std::to_string(at[k].count()) +
                          " min");
        } else if (kind == 23 || kind == 27) {
            const size_t n = 1 + rng() % 6;
            const Unguarded& u = kUnguarded[rng() % kUnguarded.size()];
            log.push_back(name(k) + " fait " + std::to_string(n) + " changements de " + u.entity_type);
            other_changes(k, n, u);
        } else if (kind == 28 || kind == 30) {
            craft_unguarded(rng, k, kUnguarded[rng() % kUnguarded.size()]);
        } else if (kind == 32 || kind == 33) {
            craft(rng, kGuarded[rng() % kGuarded.size()], true);
        } else if (kind == 29 || kind == 31) {
            at[k] = past_2261() + minutes(rng() % (24 * 60));
            log.push_back(name(k) + " horloge en 2262");
        } else if (kind == 34) {
            log.push_back(name(k) + " synchronise, sa lecture échoue");
            if (through_relay) draw_relay_rule(rng);
            sync_pull_fails(k);
        } else if (kind == 35) {
            const bool taken = rng() % 2 == 0;
            log.push_back(name(k) + (taken ? " pousse, la réponse se perd" : " pousse, l'envoi se perd"));
            if (through_relay) draw_relay_rule(rng);
            sync_push_lost(k, taken);
        } else if (kind == 36 || kind == 37) {
            // Writes of one value, each pushed in a cycle of its own, the
            // clock stepped between them: through a relay that refuses
            // the value's type, or with pushes whose answer is lost, and a
            // pull that fails now and then.
            const size_t value = rng() % kGuarded.size();
            const size_t n = 2 + rng() % 3;
            std::string line = name(k) + " écrit " + std::to_string(value) + " et pousse, sous";
            for (size_t j = 0; j < n; ++j) {
                write_under_stepped_clock(rng, k, value, line);
                const unsigned how = rng() % 4;
                if (how == 0 && through_relay) {
                    cloud->serve_relay(refusing(kGuarded[value].entity_type));
                    line.append(" (refusé)");
                    sync(k);
                } else if (how == 1) {
                    line.append(" (réponse perdue)");
                    sync_push_lost(k, rng() % 2 == 0);
                } else if (how == 2) {
                    line.append(" (lecture échouée)");
                    sync_pull_fails(k);
                } else {
                    if (through_relay) draw_relay_rule(rng);
                    sync(k);
                }
            }
            log.push_back(line + " min");
        } else if (kind == 19 && !upgraded) {
            // Every till upgraded from the version before the ranks were
            // kept, or from the one that kept them without their depth, with
            // the rows that this one left (what either could have left).
            upgraded = true;
            if (rng() % 2 == 0) {
                log.push_back("mise à jour de toutes les caisses");
                for (auto& t : tills) testing::as_upgraded_from_previous_version(*t);
            } else {
                log.push_back("mise à jour de toutes les caisses depuis les rangs sans profondeur");
                for (auto& t : tills) {
                    testing::as_left_by_earlier_build(*t, "0115_write_ranks");
                    testing::upgrade(*t);
                }
            }
        }
    }

    // ---- Shops set up under a clock ahead, and times of every JSON type.
    //
    // Invariant: no row is lost for good because its writer's clock ran
    // ahead, and no record stops a pull. A row that a till made while its
    // clock ran ahead (three days, 50 hours, a year) and that no other till
    // held is taken by every till once its record is in the journal, ranked
    // by that record as on every till; a record whose stamp, date or rank's
    // time is another JSON value than a text is refused by every till,
    // which keeps nothing of it, and every pull goes on past it.
    std::map<std::string, std::string> set_up_ahead;  // setting key -> value written
    size_t set_up_count = 0;

    // One of these draws, now and then between the other steps.
    void draw_ahead_or_no_text(std::mt19937& rng) {
        const unsigned kind = rng() % 10;
        if (kind == 0) set_up_under_clock_ahead(rng);
        if (kind == 1) craft_no_text(rng);
    }

    // Till `k` writes a setting that no till held, its clock ahead, then
    // synchronises.
    void set_up_under_clock_ahead(std::mt19937& rng) {
        const size_t k = rng() % 3;
        const std::array<minutes, 3> aheads = {72h, 50h, testing::kYear};
        at[k] = aheads[rng() % aheads.size()];
        const std::string key = "mise_en_place_" + std::to_string(++set_up_count);
        const std::string value = "posée par " + name(k);
        clocks.act(at[k]);
        {
            auto lease = tills[k]->pool->acquire_connection();
            const Status done = set_setting(*lease, testing::kTillOwner, {key, value});
            if (!done) throw std::runtime_error(fmt_core_error(done.error()));
        }
        set_up_ahead[key] = value;
        // The write clock follows its stamp, as it follows the product's.
        const std::string stamp = tills[k]->text(
            "SELECT created_at FROM sync_operations WHERE entity_type='setting' AND entity_id='" + key + "'");
        if (const std::optional<TimePoint> at_time = parse_time(stamp)) others[k]["mise en place " + key] = *at_time;
        log.push_back(name(k) + " pose " + key + " sous " + std::to_string(at[k].count()) + " min");
        sync(k);
    }

    // A copy of a guarded value's record, or of the product's or the
    // customer's, whose stamp (or, for a guarded value, its date or its
    // rank's time) is null, a number, an object, an array, or absent.
    void craft_no_text(std::mt19937& rng) {
        const bool guarded = rng() % 2 == 0;
        const std::string type =
            guarded ? kGuarded[rng() % kGuarded.size()].entity_type : kUnguarded[rng() % kUnguarded.size()].entity_type;
        nlohmann::json row;
        for (const std::string& text : cloud->rows("sync_operations")) {
            nlohmann::json r = nlohmann::json::parse(text);
            if (r.value("entity_type", "") == type && !timeless.contains(r.value("id", ""))) row = std::move(r);
        }
        if (row.is_null()) return;
        nlohmann::json payload = row["payload"];
        const bool as_text = payload.is_string();
        if (as_text) payload = nlohmann::json::parse(payload.get<std::string>());
        const std::array<nlohmann::json, 5> none = {nullptr, 20261217, nlohmann::json::object({{"t", "2026"}}),
                                                    nlohmann::json::array({"2026-12-17T10:00:00Z"}), -1.5};
        const nlohmann::json& value = none[rng() % none.size()];
        const unsigned where = guarded ? rng() % 4 : rng() % 2;
        const char* key = where == 2 ? "updated_at" : where == 3 ? sync::kWrittenAfterKey : "created_at";
        if (where == 1) {
            row.erase("created_at");
        } else {
            (where == 0 ? row : payload)[key] = value;
        }
        insert_timeless(row, payload, as_text);
        log.push_back("enregistrement forgé de " + type + " au " + (where == 1 ? "sans" : key) + " " + value.dump());
    }

    // Every setting that a till set up under a clock ahead and whose record
    // reached the journal is held by every till, with the value written.
    void check_set_up_ahead() {
        std::set<std::string> in_journal;
        for (const std::string& text : cloud->rows("sync_operations")) {
            const nlohmann::json r = nlohmann::json::parse(text);
            if (r.value("entity_type", "") == "setting") in_journal.insert(r.value("entity_id", ""));
        }
        for (const auto& [key, value] : set_up_ahead) {
            if (!in_journal.contains(key)) continue;  // lost in a restore before its push
            for (size_t k = 0; k < 3; ++k) {
                EXPECT_EQ(tills[k]->text("SELECT value FROM settings WHERE commerce_id='COM-1' AND key='" + key + "'"),
                          value)
                    << name(k) << " n'a pas " << key << " ; " << trace();
            }
        }
    }
    // ---- End of the shops set up under a clock ahead.

    // ---- Members who join and sell, a till that joins late, and pushes
    // whose records reach the journal in any order.
    //
    // Invariant: a till holds every record that the others made, whatever
    // order the records of one push reach the journal in and however late
    // it joins. The owner adds a cashier on a till whose clock is set right,
    // who opens a drawer and sells (the account, the membership, audit
    // lines, the drawer, the sale and its cash movement, pushed at that
    // till's next cycle); the records of every push reach the journal in the
    // order the sequence draws (as sent, reversed or shuffled); a fourth
    // till, its file as every till's was at the start, joins at a step of
    // the sequence, pulls what the journal holds then, and again once all
    // have synchronised. Every till then holds each joined member's account
    // and membership, and holds or refuses no drawer, sale, cash movement or
    // audit line; the late till takes every record that the three others
    // took (a write of an account, a setting or a membership aside, which
    // its own clock judges) and ends with the same sales, stock, cash and
    // audit lines as A. This part draws from a generator of its own, so the
    // other draws of a sequence stay as they were.
    std::optional<std::mt19937> joining;
    std::unique_ptr<Till> late;
    std::set<std::string> joined_rows;  // the joined members' accounts and memberships
    size_t joined_count = 0;

    void start_joining(size_t seq) {
        joining.emplace(static_cast<unsigned>(seq) * 104729u + 3u);
        late.reset();
        joined_rows.clear();
        const unsigned order = (*joining)() % 3;
        if (order == 0) {
            cloud->arrange_pushes({});
        } else if (order == 1) {
            cloud->arrange_pushes(testing::FakeCloud::reversed());
            log.push_back("envois à rebours");
        } else {
            auto shuffle = std::make_shared<std::mt19937>((*joining)());
            cloud->arrange_pushes([shuffle](std::vector<testing::RelayedRecord>& records) {
                std::shuffle(records.begin(), records.end(), *shuffle);
            });
            log.push_back("envois mêlés");
        }
    }

    // Now and then, between the other steps: a member joins and sells, or
    // the fourth till joins.
    void draw_join_or_late() {
        const unsigned kind = (*joining)() % 16;
        if (kind == 0) member_joins_and_sells((*joining)() % 3);
        if ((kind == 1 || kind == 2) && !late) till_joins_late();
    }

    // Its clock set right, till k adds a cashier who sells there.
    void member_joins_and_sells(size_t k) {
        at[k] = minutes{0};
        clocks.act(at[k]);
        const std::string before = tills[k]->text("SELECT coalesce(max(rowid), 0) FROM sync_operations");
        const testing::JoinedMember m = testing::join_and_sell(*tills[k], ++joined_count);
        joined_rows.insert(m.account_id);
        joined_rows.insert(m.membership_id);
        // The write clock follows the stamps of the records it made.
        for (const std::string& id :
             ids(*tills[k], "SELECT id FROM sync_operations WHERE rowid > " + before)) {
            const std::string stamp =
                tills[k]->text("SELECT created_at FROM sync_operations WHERE id = '" + id + "'");
            if (const std::optional<TimePoint> at_time = parse_time(stamp)) others[k][id] = *at_time;
        }
        log.push_back(name(k) + " horloge juste, ajoute la caissière " + std::to_string(joined_count) +
                      ", qui vend");
    }

    void sync_late() {
        clocks.act(minutes{0});
        const SyncCycleOutcome done = run_sync_cycle(*late->pool, *client, "COM-1", token);
        if (!done) throw std::runtime_error("D : " + done.error());
    }

    void till_joins_late() {
        late = std::make_unique<Till>('d');
        log.push_back("D rejoint la boutique");
        sync_late();
    }

    // A record that a till holds or refused: its row, and why.
    struct SetAside {
        std::string type;
        std::string row;
        std::string why;
    };
    // What a till holds or refused of the journal's records (crafted ones
    // that every till refuses aside), by id.
    std::map<std::string, SetAside> set_aside_on(Till& t, const std::set<std::string>& journal) {
        std::map<std::string, SetAside> out;
        auto lease = t.pool->acquire_connection();
        db::Stmt st = lease->prepare(
            "SELECT id, entity_type, COALESCE(entity_id, ''), COALESCE(last_error, '') FROM sync_unknown_ops "
            "UNION ALL SELECT id, entity_type, COALESCE(entity_id, ''), reason FROM sync_refused_ops");
        while (st.step().value_or(false)) {
            if (!journal.contains(st.text(0)) || refused_everywhere.contains(st.text(0))) continue;
            out.emplace(st.text(0), SetAside{st.text(1), st.text(2), st.text(3)});
        }
        return out;
    }

    // No record of a joined member's drawer, sale, cash movements or audit
    // lines is held or refused, and the member's account and membership are
    // there once their records are in the journal (a till's guard may refuse
    // its own record of a row that it holds).
    void check_joined(const std::string& who, Till& t, const std::map<std::string, SetAside>& aside,
                      const std::set<std::string>& journal_rows) {
        static const std::set<std::string> kJoinedTypes = {"cash_session", "sale", "cash_movement", "audit"};
        for (const auto& [id, a] : aside) {
            EXPECT_FALSE(kJoinedTypes.contains(a.type))
                << who << " met de côté " << id << " (" << a.type << " " << a.row << " : " << a.why << ") ; "
                << trace();
        }
        for (const std::string& row : joined_rows) {
            if (!journal_rows.contains(row)) continue;  // lost in a restore before its push
            EXPECT_EQ(t.text("SELECT (SELECT count(*) FROM accounts WHERE id='" + row +
                             "') + (SELECT count(*) FROM memberships WHERE id='" + row + "')"),
                      "1")
                << who << " n'a pas " << row << " ; " << trace();
        }
    }

    void check_joined_and_late() {
        if (late) {
            sync_late();
            sync_late();
        }
        std::set<std::string> journal;
        std::set<std::string> journal_rows;
        for (const std::string& text : cloud->rows("sync_operations")) {
            const nlohmann::json r = nlohmann::json::parse(text);
            journal.insert(r.value("id", ""));
            journal_rows.insert(r.value("entity_id", ""));
        }
        std::array<std::map<std::string, SetAside>, 3> aside;
        for (size_t k = 0; k < 3; ++k) {
            aside[k] = set_aside_on(*tills[k], journal);
            check_joined(name(k), *tills[k], aside[k], journal_rows);
        }
        if (!late) return;
        const std::map<std::string, SetAside> late_aside = set_aside_on(*late, journal);
        check_joined("D", *late, late_aside, journal_rows);
        // What the three others took, the late till took, but a write of an
        // account, a setting or a membership, which its own clock judges.
        for (const auto& [id, a] : late_aside) {
            if (a.type == "setting" || a.type == "membership" || a.type == "account") continue;
            const bool taken_by_all = std::none_of(aside.begin(), aside.end(),
                                                   [&](const auto& other) { return other.contains(id); });
            EXPECT_FALSE(taken_by_all) << "D met de côté " << id << " (" << a.type << " " << a.row << " : "
                                       << a.why << "), que A, B et C ont pris ; " << trace();
        }
        const std::string held =
            "SELECT (SELECT count(*) FROM sales) || ' ventes, stock ' || (SELECT stock FROM products WHERE "
            "id='P-1') || ', caisse ' || (SELECT total(amount) FROM cash_movements) || ', ' || "
            "(SELECT count(*) FROM audit_log) || ' traces'";
        EXPECT_EQ(late->text(held), tills[0]->text(held)) << "D diffère de A ; " << trace();
    }
    // ---- End of the members who join and the till that joins late.

    std::string trace() const {
        std::string t;
        for (const std::string& line : log) t.append(line).append(" ; ");
        return t;
    }

    // The rank that the tills keep for each record of a guarded value; they
    // must agree.
    std::map<std::string, KeptRank> kept_ranks() {
        std::map<std::string, KeptRank> ranks;
        for (size_t k = 0; k < 3; ++k) {
            auto lease = tills[k]->pool->acquire_connection();
            db::Stmt st =
                lease->prepare("SELECT record_id, rank_at, stamp, named_depth FROM write_ranks WHERE awaiting = 0");
            while (true) {
                auto row = st.step();
                if (!row) throw std::runtime_error(row.error().text);
                if (!*row) break;
                KeptRank r{st.text(1), st.text(2), st.text(0), st.i64(3)};
                auto [it, fresh] = ranks.emplace(r.record_id, r);
                if (!fresh) {
                    EXPECT_TRUE(it->second.at == r.at && it->second.depth == r.depth)
                        << r.record_id << " classé autrement sur " << name(k) << " ; " << trace();
                }
            }
        }
        return ranks;
    }

    // Both bounds, against the timeline: each write made through a till
    // ranks above every write of its value that its till had made or taken;
    // no write ranks above the later of its own time (its till's clock, or
    // the cloud's reception of its record when it is judged far, or a stamp
    // within the write clock's lead that its till knew) and just after a
    // write its till knew; and no record ranks 49 hours past its reception.
    void check_bounds(const std::map<std::string, KeptRank>& ranks) {
        std::map<std::string, JournalWrite> journal;
        std::map<std::string, size_t> value_of;
        for (size_t v = 0; v < kGuarded.size(); ++v) {
            for (JournalWrite& w : journal_writes(*cloud, kGuarded[v])) {
                if (timeless.contains(w.op.id)) continue;
                value_of[w.op.id] = v;
                journal.emplace(w.op.id, std::move(w));
            }
        }
        // Every time read over every date RFC 3339 can write: a rank past
        // what a time point holds is a rank too.
        const auto time = [](const std::string& text) { return parse_wide_time(text); };
        for (const auto& [id, w] : journal) {
            const auto rank = ranks.find(id);
            if (rank == ranks.end()) {
                ADD_FAILURE() << id << " sans rang ; " << trace();
                continue;
            }
            const auto received = time(*w.op.received_at);
            const auto at = time(rank->second.at);
            ASSERT_TRUE(received && at) << id << " classé à « " << rank->second.at << " » ; " << trace();
            EXPECT_LT(*at, received->plus(std::chrono::seconds(kGuardSeconds)))
                << id << " classé 49 h ou plus après sa réception ; " << trace();
        }
        for (const TimelineWrite& t : timeline) {
            const auto w = journal.find(t.record_id);
            const auto rank = ranks.find(t.record_id);
            if (w == journal.end() || rank == ranks.end()) continue;  // lost in a restore before its push
            const sync::WriteStamp r = rank->second.view();
            // Lower bound.
            for (const std::string& before : t.took) {
                const auto other = ranks.find(before);
                if (other == ranks.end() || !value_of.contains(before) ||
                    value_of[before] != value_of[t.record_id])
                    continue;
                EXPECT_TRUE(sync::written_after(r, other->second.view()))
                    << t.record_id << " de " << name(t.till) << " ne passe pas " << before
                    << ", que sa caisse avait fait ou pris ; " << trace();
            }
            // Upper bound; every till knew the rows as an earlier day left
            // them.
            WideTime upper = std::max(WideTime(t.clock), WideTime(*parse_time("2026-01-01T00:00:00+00:00") + 1ns));
            const auto received = time(*w->second.op.received_at);
            const auto date = time(w->second.dates.date);
            if (received && date && date->seconds_since(*received) >= kGuardSeconds)
                upper = std::max(upper, *received);
            const WideTime lead = WideTime(t.clock + kStampLead);
            for (const std::string& known : t.knew) {
                if (const auto other = ranks.find(known); other != ranks.end()) {
                    if (const auto k_at = time(other->second.at)) upper = std::max(upper, k_at->plus(1ns));
                }
                if (const auto j = journal.find(known); j != journal.end()) {
                    const auto stamp = time(j->second.op.created_at);
                    if (stamp && *stamp <= lead) upper = std::max(upper, *stamp);
                } else if (const auto m = made_stamps.find(known); m != made_stamps.end()) {
                    // Replaced before it left: the write clock still follows it.
                    const auto stamp = time(m->second);
                    if (stamp && *stamp <= lead) upper = std::max(upper, stamp->plus(1ns));
                }
            }
            for (const TimePoint stamp : t.other_stamps) {
                if (WideTime(stamp) <= lead) upper = std::max(upper, WideTime(stamp).plus(1ns));
            }
            const auto at = time(rank->second.at);
            if (!at) continue;
            EXPECT_LE(*at, upper) << t.record_id << " de " << name(t.till) << " classé à " << rank->second.at
                                  << ", au-delà de son heure et de ce que sa caisse savait ("
                                  << format_rfc3339(upper) << ") ; " << trace();
        }
    }

    // Each till's last write of each value reached the journal: no write
    // made after it dropped it, and nothing it named held it back.
    void check_last_writes_left() {
        std::set<std::string> journal;
        for (const Guarded& g : kGuarded) {
            for (const JournalWrite& w : journal_writes(*cloud, g)) journal.insert(w.op.id);
        }
        for (size_t k = 0; k < 3; ++k) {
            for (const auto& [value, id] : last_made[k]) {
                EXPECT_TRUE(journal.contains(id))
                    << "la dernière écriture " << id << " de " << name(k) << " n'a pas atteint le journal ("
                    << tills[k]->text("SELECT coalesce((SELECT entity_type || ' ' || entity_id || ' ' || "
                                      "coalesce(synced_at, 'en attente') FROM sync_operations WHERE id = '" +
                                      id + "'), 'absente de la file')")
                    << ") ; " << trace();
            }
        }
    }

    // Each till holds, of each value, the date of the write of highest rank
    // among its own and those it took; tills that refused none agree.
    void check_ranks(const std::map<std::string, KeptRank>& ranks) {
        for (const Guarded& g : kGuarded) {
            const std::vector<JournalWrite> writes_of = journal_writes(*cloud, g);
            if (writes_of.empty()) continue;
            std::optional<std::string> agreed;
            for (size_t k = 0; k < 3; ++k) {
                const std::set<std::string> refused = refused_by(k);
                const JournalWrite* best = nullptr;
                std::optional<sync::WriteStamp> best_rank;
                bool refused_one = false;
                for (const JournalWrite& w : writes_of) {
                    // Refused by every till: it has no rank to rank by.
                    if (timeless.contains(w.op.id)) continue;
                    if (refused.contains(w.op.id)) {
                        refused_one = true;
                        continue;
                    }
                    const auto rank = ranks.find(w.op.id);
                    if (rank == ranks.end()) continue;
                    const sync::WriteStamp r = rank->second.view();
                    if (best == nullptr || sync::written_after(r, *best_rank)) {
                        best = &w;
                        best_rank = r;
                    }
                }
                const std::string held = tills[k]->text(g.date_query);
                if (best != nullptr) {
                    EXPECT_EQ(held, best->dates.date) << g.entity_type << " sur " << name(k) << " ; " << trace();
                }
                if (refused_one) continue;
                if (!agreed) agreed = held;
                EXPECT_EQ(held, *agreed) << g.entity_type << " : " << name(k)
                                         << " n'a rien refusé et diffère ; " << trace();
            }
        }
    }

    // No till keeps anything of a record whose time is none; every till
    // refuses what every till must refuse, and no till refuses or holds any
    // other record of the product or the customer; every till holds the
    // same of each.
    void check_timeless_and_unguarded() {
        for (size_t k = 0; k < 3; ++k) {
            for (const std::string& id : timeless) {
                EXPECT_EQ(tills[k]->text("SELECT (SELECT count(*) FROM write_ranks WHERE record_id = '" + id +
                                         "') + (SELECT count(*) FROM newest_writes WHERE record_id = '" + id +
                                         "') + (SELECT count(*) FROM stock_counts WHERE record_id = '" + id + "')"),
                          "0")
                    << name(k) << " garde quelque chose de " << id << " ; " << trace();
            }
            std::set<std::string> refused = refused_by(k);
            for (const std::string& id : refused_everywhere) {
                EXPECT_TRUE(refused.contains(id)) << name(k) << " prend " << id << " ; " << trace();
                refused.erase(id);
            }
            for (const std::string& id : refused) {
                const std::string type = tills[k]->text(
                    "SELECT entity_type FROM sync_unknown_ops WHERE id = '" + id +
                    "' UNION ALL SELECT entity_type FROM sync_refused_ops WHERE id = '" + id + "'");
                EXPECT_TRUE(type != "product" && type != "client")
                    << name(k) << " refuse " << id << " (" << type << ") ; " << trace();
            }
        }
        for (const Unguarded& u : kUnguarded) {
            const std::string query = testing::till_values()[u.value].query;
            for (size_t k = 1; k < 3; ++k) {
                EXPECT_EQ(tills[k]->text(query), tills[0]->text(query))
                    << u.entity_type << " : " << name(k) << " diffère de A ; " << trace();
            }
        }
    }

    // A till refuses a write for being dated too far ahead only when it was
    // dated 49 hours or more past the cloud's reception of its record, a
    // reason that stays true of it: a till whose clock runs behind takes its
    // peers' honest writes.
    void check_guard_refusals() {
        std::map<std::string, JournalWrite> journal;
        for (const Guarded& g : kGuarded) {
            for (JournalWrite& w : journal_writes(*cloud, g)) journal.emplace(w.op.id, std::move(w));
        }
        for (size_t k = 0; k < 3; ++k) {
            for (const std::string& id :
                 ids(*tills[k], "SELECT id FROM sync_refused_ops WHERE reason LIKE '%trop en avance%' UNION "
                                "SELECT id FROM sync_unknown_ops WHERE last_error LIKE '%trop en avance%'")) {
                const auto w = journal.find(id);
                if (w == journal.end()) continue;
                const auto date = parse_wide_time(w->second.dates.date);
                const auto received = parse_wide_time(*w->second.op.received_at);
                EXPECT_TRUE(date && received && date->seconds_since(*received) >= kGuardSeconds)
                    << name(k) << " refuse " << id << " daté « " << w->second.dates.date << " », reçu « "
                    << *w->second.op.received_at << " » ; " << trace();
            }
        }
    }

    // Clocks set right, a till writes each value: every till takes it.
    void check_next_write(std::mt19937& rng) {
        at = {};
        std::vector<std::pair<size_t, std::string>> values;
        for (const Guarded& g : kGuarded) values.emplace_back(g.value, g.date_query);
        for (const Unguarded& u : kUnguarded) values.emplace_back(u.value, testing::till_values()[u.value].query);
        for (const auto& [value, query] : values) {
            const size_t k = rng() % 3;
            write(k, value);
            const std::string written = tills[k]->text(query);
            settle();
            for (size_t other = 0; other < 3; ++other) {
                EXPECT_EQ(tills[other]->text(query), written)
                    << value << " écrit ensuite par " << name(k) << " n'atteint pas " << name(other) << " ; "
                    << trace();
            }
        }
    }
};

// How many sequences run (TARVENO_INTERLEAVINGS), from which one
// (TARVENO_INTERLEAVINGS_FROM, to replay a failing one).
size_t sequences() {
    if (const char* n = std::getenv("TARVENO_INTERLEAVINGS")) return static_cast<size_t>(std::atoi(n));
    return 40;
}
size_t first_sequence() {
    if (const char* n = std::getenv("TARVENO_INTERLEAVINGS_FROM")) return static_cast<size_t>(std::atoi(n));
    return 0;
}

TEST_F(FarWriteInterleavings, EveryTillHoldsTheWriteOfHighestRankItTook) {
    for (size_t seq = first_sequence(); seq < first_sequence() + sequences(); ++seq) {
        std::mt19937 rng(static_cast<unsigned>(seq) * 7919u + 17u);
        start(rng);
        start_joining(seq);
        bool upgraded = false;
        const size_t steps = 8 + rng() % 10;
        for (size_t i = 0; i < steps; ++i) {
            step(rng, upgraded);
            draw_ahead_or_no_text(rng);
            draw_join_or_late();
        }
        settle();
        const std::map<std::string, KeptRank> ranks = kept_ranks();
        check_bounds(ranks);
        check_ranks(ranks);
        check_last_writes_left();
        check_timeless_and_unguarded();
        check_set_up_ahead();
        check_guard_refusals();
        check_joined_and_late();
        check_next_write(rng);
        if (HasFailure()) {
            ADD_FAILURE() << "séquence " << seq;
            return;
        }
    }
}

}  // namespace
}  // namespace tarveno
