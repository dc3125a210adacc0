// A till's writes of a row keep the order in which it made them on every
// till, whatever the relay refused, took later or never took, whatever the
// till's clock did between them and whatever pulls failed: the write made
// last is what every till shows, the writer from the moment it makes it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/commerce/settings.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/far_write_tills.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::RelayRule;
using testing::RelayedRecord;

constexpr std::chrono::minutes kTwoDays = 48h;
constexpr const char* kPending = "SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL";

// The guarded values that a till writes, and the type of their records.
struct GuardedValue {
    size_t index;  // in till_values()
    const char* entity_type;
};
constexpr GuardedValue kGuarded[] = {{0, "setting"}, {1, "membership"}, {2, "account"}};

class OwnWriteOrder : public testing::RelayTillsTest {
  protected:
    void SetUp() override {
        RelayTillsTest::SetUp();
        shop.cloud.serve_relay(RelayRule{});
        for (size_t k = 0; k < 3; ++k) sync(k);
    }

    bool try_sync(size_t k) { return static_cast<bool>(cycle(k)); }
    void sync(size_t k) {
        const SyncCycleOutcome done = cycle(k);
        EXPECT_TRUE(done) << "till " << k << " : " << (done ? std::string() : done.error());
    }
    void sync_all() {
        for (size_t k : {1, 2, 0, 1, 2, 0}) sync(k);
    }

    // Write number i of the value by till k under its clock; gives the id of
    // the record it made.
    std::string write(size_t k, const GuardedValue& v, size_t i) {
        shop.clocks.act(ahead[k]);
        {
            auto lease = till(k).pool->acquire_connection();
            testing::till_values()[v.index].write(*lease, i);
        }
        return till(k).text(std::string("SELECT id FROM sync_operations WHERE entity_type='") + v.entity_type +
                            "' ORDER BY rowid DESC LIMIT 1");
    }
    // A footer of 100,000 bytes by till k, behind a relay that reads 64 KiB:
    // it never leaves.
    void write_too_large(size_t k, char fill) {
        shop.cloud.serve_relay(RelayRule{.max_body = 64 * 1024});
        shop.clocks.act(ahead[k]);
        auto lease = till(k).pool->acquire_connection();
        auto r = set_setting(*lease, testing::kTillOwner, {"ticket_footer", std::string(100'000, fill)});
        ASSERT_TRUE(r) << r.error().text;
    }
    std::string shown(size_t k, const GuardedValue& v) { return till(k).text(testing::till_values()[v.index].query); }

    // The relay refuses every record of the type, or the records listed.
    void refuse_type(const char* type) {
        shop.cloud.serve_relay(RelayRule{.refuse = [t = std::string(type)](const RelayedRecord& r)
                                             -> std::optional<std::string> {
            if (r.entity_type == t) return "permission insuffisante";
            return std::nullopt;
        }});
    }
    void refuse_ids(std::set<std::string> ids) {
        shop.cloud.serve_relay(RelayRule{.refuse = [ids = std::move(ids)](const RelayedRecord& r)
                                             -> std::optional<std::string> {
            if (ids.contains(r.id)) return "permission insuffisante";
            return std::nullopt;
        }});
    }
    void expect_everywhere(const GuardedValue& v, const std::string& want) {
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(shown(k, v), want) << "till " << k;
    }
};

// A writes J, refused (a right removed); its clock moves (set back two
// days, or it was ahead when J was made and is set right); A writes K,
// refused too; the right comes back and A writes W, taken at once. The relay
// takes J beside W and K only later: every till, A included, ends on W.
TEST_F(OwnWriteOrder, RefusedWritesTakenInAnotherOrderStayBelowTheLast) {
    struct Clocks {
        const char* name;
        std::chrono::minutes j;
        std::chrono::minutes later;
    };
    const Clocks clocks[] = {{"clock set back two days", 0min, -kTwoDays},
                             {"J made 30 h ahead, clock set right", 30h, 0min},
                             {"J made 50 h ahead, clock set right", 50h, 0min}};
    for (const Clocks& c : clocks) {
        for (const GuardedValue& v : kGuarded) {
            SCOPED_TRACE(std::string(c.name) + ", " + v.entity_type);
            ahead = {};
            for (size_t k = 0; k < 3; ++k) sync(k);
            refuse_type(v.entity_type);
            ahead[0] = c.j;
            const std::string j = write(0, v, 1);
            sync(0);
            ahead[0] = c.later;
            const std::string k = write(0, v, 2);
            sync(0);
            refuse_ids({k});
            write(0, v, 3);
            const std::string last = shown(0, v);
            sync(0);
            EXPECT_EQ(shown(0, v), last) << "the writer left its last write";
            shop.cloud.serve_relay(RelayRule{});
            ahead[0] = c.later + 10min;
            sync(0);
            ahead[0] = c.later;
            sync_all();
            expect_everywhere(v, last);
            EXPECT_EQ(till(0).text(kPending), "0");
        }
    }
}

// A till 30 h ahead writes the footer 2,000 times, all refused; its clock
// set right, it writes it once more, which the relay takes; then the relay
// takes everything: every till ends on the last write.
TEST_F(OwnWriteOrder, ALongRefusedChainStaysBelowTheLast) {
    const GuardedValue& footer = kGuarded[0];
    refuse_type("setting");
    ahead[0] = 30h;
    for (size_t i = 1; i <= 2'000; ++i) write(0, footer, i);
    sync(0);
    ahead[0] = 0min;
    shop.cloud.serve_relay(RelayRule{});
    write(0, footer, 2'001);
    sync(0);
    ahead[0] = 2h;
    sync(0);
    sync(0);
    ahead[0] = 0min;
    sync_all();
    expect_everywhere(footer, "V2001");
}

// A (clock 30 h ahead) writes ZQ, refused; its clock set right, it writes
// ZR, refused; the right given back, it writes LAST, taken; ZQ goes alone
// when due, ZR later: no till passes back to them.
TEST_F(OwnWriteOrder, RefusedWritesTakenOneByOneLaterStayBelowTheLast) {
    const GuardedValue& footer = kGuarded[0];
    refuse_type("setting");
    ahead[0] = 30h;
    const std::string zq = write(0, footer, 1);
    sync(0);
    ahead[0] = 0min;
    const std::string zr = write(0, footer, 2);
    sync(0);
    refuse_ids({zq, zr});
    write(0, footer, 3);
    sync(0);
    refuse_ids({zr});
    ahead[0] = 5min;
    sync(0);
    for (size_t k : {1, 2}) sync(k);
    expect_everywhere(footer, "V3");
    shop.cloud.serve_relay(RelayRule{});
    ahead[0] = 20min;
    sync(0);
    ahead[0] = 0min;
    sync_all();
    expect_everywhere(footer, "V3");
}

// A's write TA (made while its clock ran 30 h ahead) is taken but A's pulls
// fail; its clock set right, A writes ZR, refused (or too large for the
// relay), then LAST, taken, its pulls still failing: every till ends on
// LAST.
TEST_F(OwnWriteOrder, AWriteWhosePullFailedStaysBelowTheLaterOnes) {
    const GuardedValue& footer = kGuarded[0];
    for (const bool too_large : {false, true}) {
        SCOPED_TRACE(too_large ? "ZR too large for the relay" : "ZR refused");
        ahead = {};
        for (size_t k = 0; k < 3; ++k) sync(k);
        ahead[0] = 30h;
        shop.cloud.set_fault("/rest/v1/sync_operations", Fault::answer(503).when([](const auto& call) {
            return call.method == "GET";
        }));
        write(0, footer, too_large ? 11 : 1);
        EXPECT_FALSE(try_sync(0)) << "the pull was to fail";
        ahead[0] = 0min;
        if (too_large) {
            write_too_large(0, 'z');
        } else {
            refuse_type("setting");
            write(0, footer, 2);
        }
        EXPECT_FALSE(try_sync(0)) << "the pull was to fail";
        shop.cloud.serve_relay(RelayRule{.max_body = too_large ? size_t{64 * 1024} : size_t{0}});
        write(0, footer, too_large ? 13 : 3);
        EXPECT_FALSE(try_sync(0)) << "the pull was to fail";
        shop.cloud.clear_faults();
        sync_all();
        shop.cloud.serve_relay(RelayRule{});
        ahead[0] = 10min;
        sync(0);
        ahead[0] = 0min;
        sync_all();
        expect_everywhere(footer, too_large ? "V13" : "V3");
    }
}

// A till whose clock runs a year behind the day the shop's rows were last
// written writes a value twice before it synchronises: its first write,
// stamped after the value it replaced, never leaves; the second ranks after
// that value too, and every till ends on it.
TEST_F(OwnWriteOrder, AWriteRanksAfterWhatTheWriteItReplacedRankedAfter) {
    ahead[0] = -testing::kYear;
    for (const GuardedValue& v : kGuarded) {
        SCOPED_TRACE(v.entity_type);
        write(0, v, 1);
        write(0, v, 2);
        const std::string last = shown(0, v);
        sync_all();
        expect_everywhere(v, last);
    }
}

// A (clock 30 h ahead) writes FAR, refused; its clock set right, it writes
// LAST, taken: A shows LAST from the moment it writes it, whether the relay
// takes FAR later or never does (too large for it).
TEST_F(OwnWriteOrder, TheWriterShowsItsLastWriteAtOnce) {
    for (const bool never : {false, true}) {
        SCOPED_TRACE(never ? "FAR never taken" : "FAR taken later");
        ahead = {};
        for (size_t k = 0; k < 3; ++k) sync(k);
        ahead[0] = 30h;
        if (never) {
            write_too_large(0, 'f');
        } else {
            refuse_type("setting");
            write(0, kGuarded[0], 1);
        }
        sync(0);
        ahead[0] = 0min;
        if (!never) shop.cloud.serve_relay(RelayRule{});
        write(0, kGuarded[0], 2);
        EXPECT_EQ(shown(0, kGuarded[0]), "V2");
        for (const auto step : {0min, 2min, 10min, 0min}) {
            ahead[0] = step;
            sync(0);
            EXPECT_EQ(shown(0, kGuarded[0]), "V2") << "after a cycle at +" << step.count() << " min";
        }
        sync_all();
        expect_everywhere(kGuarded[0], "V2");
    }
}

// A (clock 30 h ahead) writes FAR, refused; its clock set right, it writes
// LAST, taken; every till synchronises. The files as an earlier build left
// them: on A, FAR still waiting behind LAST, and A back on FAR (the earlier
// build judged FAR again above LAST once LAST's verdict came); on B, FAR
// taken after LAST without being ranked below it. Once upgraded, FAR never
// leaves after LAST and every till ends on LAST.
TEST_F(OwnWriteOrder, AnUpgradeLeavesNoTillAboveItsLastWrite) {
    for (const bool upgraded_writer : {true, false}) {
        SCOPED_TRACE(upgraded_writer ? "the writer upgraded" : "a peer upgraded");
        ahead = {};
        for (size_t k = 0; k < 3; ++k) sync(k);
        const GuardedValue& footer = kGuarded[0];
        refuse_type("setting");
        ahead[0] = 30h;
        const std::string far = write(0, footer, 1);
        sync(0);
        const std::string copy = till(0).db.path() + ".avant";
        till(0).back_up(copy);
        shop.cloud.serve_relay(RelayRule{});
        ahead[0] = 0min;
        write(0, footer, 2);
        for (size_t k = 0; k < 3; ++k) sync(k);
        expect_everywhere(footer, "V2");

        if (upgraded_writer) {
            // FAR waits behind LAST again, and the row shows it as the earlier
            // build left it.
            till(0).exec("ATTACH '" + copy + "' AS old");
            till(0).exec("INSERT INTO sync_operations SELECT * FROM old.sync_operations WHERE id = '" + far + "'");
            till(0).exec("UPDATE sync_operations SET rowid = (SELECT rowid FROM old.sync_operations WHERE id = '" +
                         far + "') WHERE id = '" + far + "'");
            till(0).exec("INSERT OR REPLACE INTO write_ranks SELECT * FROM old.write_ranks WHERE record_id = '" + far +
                         "'");
            till(0).exec("UPDATE newest_writes SET record_id = '" + far +
                         "', written_at = o.created_at, awaiting = 1, far = 0, received_at = NULL, payload = o.payload "
                         "FROM old.sync_operations o WHERE o.id = '" + far +
                         "' AND newest_writes.part = 'row' AND newest_writes.entity_type = 'setting' AND "
                         "newest_writes.entity_id = 'ticket_footer'");
            till(0).exec("UPDATE settings SET value = 'V1', updated_at = (SELECT updated_at FROM old.settings WHERE "
                         "key = 'ticket_footer') WHERE key = 'ticket_footer'");
            till(0).exec("DETACH old");
            ASSERT_EQ(shown(0, footer), "V1");
            testing::as_left_by_earlier_build(till(0), "0122_ranks_below_their_namers");
            testing::upgrade(till(0));
            EXPECT_EQ(till(0).text("SELECT count(*) FROM sync_operations WHERE id = '" + far + "'"), "0");
        } else {
            // The earlier build's A sent FAR once its wait ended, after LAST;
            // B took it above LAST.
            till(0).exec("ATTACH '" + copy + "' AS old");
            till(0).exec(
                "CREATE TABLE far_record AS SELECT json_object('id', id, 'commerce_id', commerce_id, 'entity_type', "
                "entity_type, 'entity_id', entity_id, 'operation', operation, 'payload', payload, 'origin_device', "
                "origin_device, 'created_at', created_at) AS j FROM old.sync_operations WHERE id = '" + far + "'");
            till(0).exec("DETACH old");
            const std::string record = till(0).text("SELECT j FROM far_record");
            till(0).exec("DROP TABLE far_record");
            nlohmann::json row = nlohmann::json::parse(record);
            row["server_received_at"] = testing::journal_time(now_utc());
            shop.cloud.insert_row("sync_operations", row.dump());
            sync(1);
            till(1).exec("DELETE FROM rank_caps");
            till(1).exec("UPDATE write_ranks SET rank_at = stamp WHERE record_id = '" + far + "'");
            till(1).exec("UPDATE newest_writes SET record_id = '" + far + "', written_at = (SELECT stamp FROM "
                         "write_ranks WHERE record_id = '" + far + "'), received_at = '" +
                         row["server_received_at"].get<std::string>() +
                         "', awaiting = 0, far = 0 WHERE part = 'row' AND entity_type = 'setting' AND "
                         "entity_id = 'ticket_footer'");
            till(1).exec("UPDATE settings SET value = 'V1' WHERE key = 'ticket_footer'");
            testing::as_left_by_earlier_build(till(1), "0120_push_in_order_made");
            testing::upgrade(till(1));
        }
        sync_all();
        expect_everywhere(footer, "V2");
        std::remove(copy.c_str());
    }
}

}  // namespace
}  // namespace tarveno
