// Random interleavings of what three tills of one shop do with the values
// that the far-ahead guard covers (the ticket's footer, a member's role, a
// PIN reset), through the real capture, push, pull and apply against the
// fake cloud: several writes on one till before it synchronises, pushes and
// pulls in any order, each till's clock moved at any point (set right, ±2 h,
// ±47 h, ±50 h, ±1 y), the cloud's clock hours off, a backup taken and
// restored, an upgrade from the previous version. Once every till has
// pushed and pulled, each holds, of every value, the write of highest rank
// among those it made or took; tills that refused none hold the same one;
// and the next write, made under right clocks, reaches every till.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "core/sync/newest_writes.hpp"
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
const std::array<minutes, 4> kCloudClocks = {minutes{0}, -3h, 3h, -50h};

// A write of a guarded value, as the journal holds it.
struct JournalWrite {
    sync::PendingOp op;
    sync::RecordDates dates;  // its payload's updated_at, and what it ranks after
};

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
        op.created_at = row.value("created_at", "");
        op.received_at = row.value("server_received_at", "");
        std::optional<std::string> after;
        if (payload.contains(sync::kWrittenAfterKey)) after = payload[sync::kWrittenAfterKey].get<std::string>();
        writes.push_back({std::move(op), {payload.value("updated_at", ""), std::move(after)}});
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
    std::optional<CloudClient> client;
    std::string token;
    testing::TillClocks clocks;
    std::array<std::unique_ptr<Till>, 3> tills;
    std::array<minutes, 3> at{};
    std::array<std::string, 3> backups;
    std::vector<std::string> log;
    size_t writes = 0;

    void SetUp() override { set_log_sink([](std::string_view) {}); }
    void TearDown() override { set_log_sink({}); }

    void start(std::mt19937& rng) {
        tills = {};
        cloud = std::make_unique<testing::FakeCloud>();
        client.emplace(testing::client_for(*cloud));
        const std::string user = cloud->add_user("awa@boutique.test", "motdepasse");
        cloud->add_member("COM-1", user, "Propriétaire");
        token = cloud->issue_access_token(user);
        const minutes cloud_clock = rng() % 2 == 0 ? minutes{0} : kCloudClocks[rng() % kCloudClocks.size()];
        cloud->advance_clock(cloud_clock);
        log = {"nuage " + std::to_string(cloud_clock.count()) + " min"};
        for (size_t i = 0; i < 3; ++i) {
            tills[i] = std::make_unique<Till>(static_cast<char>('a' + i));
            at[i] = minutes{0};
            backups[i].clear();
        }
    }

    std::string name(size_t k) const { return std::string(1, static_cast<char>('A' + k)); }

    void write(size_t k, size_t value) {
        clocks.act(at[k]);
        auto lease = tills[k]->pool->acquire_connection();
        testing::till_values()[value].write(*lease, ++writes);
    }

    void sync(size_t k) {
        clocks.act(at[k]);
        const SyncCycleOutcome done = run_sync_cycle(*tills[k]->pool, *client, "COM-1", token);
        if (!done) throw std::runtime_error(name(k) + " : " + done.error());
    }

    void settle() {
        for (int round = 0; round < 2; ++round) {
            for (size_t k = 0; k < 3; ++k) sync(k);
        }
    }

    // One step drawn at random, written to the sequence's log.
    void step(std::mt19937& rng, bool& upgraded) {
        const size_t k = rng() % 3;
        const unsigned kind = rng() % 20;
        if (kind < 7) {
            const size_t value = rng() % kGuarded.size();
            log.push_back(name(k) + " écrit " + std::to_string(value));
            write(k, kGuarded[value].value);
        } else if (kind < 14) {
            log.push_back(name(k) + " synchronise");
            sync(k);
        } else if (kind < 17) {
            at[k] = kClocks[rng() % kClocks.size()];
            log.push_back(name(k) + " horloge " + std::to_string(at[k].count()) + " min");
        } else if (kind == 17) {
            backups[k] = tills[k]->db.path() + ".sauvegarde";
            log.push_back(name(k) + " sauvegarde");
            tills[k]->back_up(backups[k]);
        } else if (kind == 18 && !backups[k].empty()) {
            log.push_back(name(k) + " restaure");
            tills[k]->restore(backups[k]);
        } else if (kind == 19 && !upgraded) {
            upgraded = true;
            log.push_back("mise à jour de toutes les caisses");
            for (auto& t : tills) testing::as_upgraded_from_previous_version(*t);
        }
    }

    std::string trace() const {
        std::string t;
        for (const std::string& line : log) t.append(line).append(" ; ");
        return t;
    }

    // Each till holds, of each value, the date of the write of highest rank
    // among its own and those it took; tills that refused none agree.
    void check_ranks() {
        for (const Guarded& g : kGuarded) {
            const std::vector<JournalWrite> writes_of = journal_writes(*cloud, g);
            if (writes_of.empty()) continue;
            std::optional<std::string> agreed;
            for (size_t k = 0; k < 3; ++k) {
                const std::set<std::string> own = ids(*tills[k], "SELECT id FROM sync_operations");
                const std::set<std::string> refused =
                    ids(*tills[k], "SELECT id FROM sync_unknown_ops UNION SELECT id FROM sync_refused_ops");
                const JournalWrite* best = nullptr;
                bool refused_one = false;
                for (const JournalWrite& w : writes_of) {
                    if (!own.contains(w.op.id) && refused.contains(w.op.id)) {
                        refused_one = true;
                        continue;
                    }
                    if (best == nullptr || sync::written_after(sync::rank_of_record(w.op, w.dates),
                                                               sync::rank_of_record(best->op, best->dates)))
                        best = &w;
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

    // Clocks set right, a till writes each value: every till takes it.
    void check_next_write(std::mt19937& rng) {
        at = {};
        for (const Guarded& g : kGuarded) {
            const size_t k = rng() % 3;
            write(k, g.value);
            const std::string written = tills[k]->text(g.date_query);
            settle();
            for (size_t other = 0; other < 3; ++other) {
                EXPECT_EQ(tills[other]->text(g.date_query), written)
                    << g.entity_type << " écrit ensuite par " << name(k) << " n'atteint pas " << name(other)
                    << " ; " << trace();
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
        bool upgraded = false;
        const size_t steps = 8 + rng() % 10;
        for (size_t i = 0; i < steps; ++i) step(rng, upgraded);
        settle();
        check_ranks();
        check_next_write(rng);
        if (HasFailure()) {
            ADD_FAILURE() << "séquence " << seq;
            return;
        }
    }
}

}  // namespace
}  // namespace tarveno
