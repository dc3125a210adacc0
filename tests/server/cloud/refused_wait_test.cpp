// Tills of one shop pushing through a relay that refuses some of their
// records: one too large for it (a relay of an earlier version reads 2 MiB),
// a type whose right its member lost, some records of one row refused and
// taken later. A refused record holds back no other: the records after it
// leave in the next cycle, a write that names it among them; it goes again
// only once its wait has passed; and every till ends on the write made last,
// however late the relay takes the records that this write names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "core/commerce/settings.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/far_write_tills.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using testing::RelayRule;
using testing::RelayedRecord;

constexpr const char* kFooter = "SELECT value FROM settings WHERE key='ticket_footer' AND commerce_id='COM-1'";
constexpr const char* kClientName = "SELECT name FROM clients WHERE id='CL-1'";
constexpr const char* kPending = "SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL";

class RefusedWait : public testing::RelayTillsTest {
  protected:
    SyncCycleReport sync(size_t k) {
        SyncCycleReport report;
        const SyncCycleOutcome done = cycle(k, &report);
        EXPECT_TRUE(done) << done.error();
        return report;
    }

    // The footer written by till k under its clock.
    void write_footer(size_t k, const std::string& value) {
        shop.clocks.act(ahead[k]);
        auto lease = till(k).pool->acquire_connection();
        auto r = set_setting(*lease, testing::kTillOwner, {"ticket_footer", value});
        ASSERT_TRUE(r) << r.error().text;
    }
    // The client's name, edit number i, by till k.
    void rename_client(size_t k, size_t i) {
        shop.clocks.act(ahead[k]);
        auto lease = till(k).pool->acquire_connection();
        testing::till_values()[4].write(*lease, i);
    }
    int64_t count(size_t k, const std::string& sql) { return std::stoll(till(k).text(sql)); }

    // Pushes that reached the relay with a body larger than `bytes` since the
    // last clear.
    size_t pushes_over(size_t bytes) {
        size_t n = 0;
        for (const auto& call : shop.cloud.calls_to("/api/sync/push")) n += call.body.size() > bytes ? 1 : 0;
        return n;
    }
};

// A header of 2.4 MB behind a relay that reads 2 MiB: each push that holds it
// is answered 413, it alone is kept as refused, and the later footer, the
// client's renames and the audit lines leave in the next cycle.
TEST_F(RefusedWait, ARecordTooLargeForTheRelayHoldsBackNoOther) {
    constexpr size_t kRelayReads = 2 * 1024 * 1024;
    shop.cloud.serve_relay(RelayRule{.max_body = kRelayReads});
    {
        // A header of its own row: a later footer does not replace it.
        auto lease = till(0).pool->acquire_connection();
        auto r = set_setting(*lease, testing::kTillOwner, {"ticket_header", std::string(2'400'000, 'x')});
        ASSERT_TRUE(r) << r.error().text;
    }
    sync(0);
    EXPECT_EQ(count(0, kPending), 1) << "only the large header waits";
    write_footer(0, "Merci de votre visite");
    for (size_t i = 1; i <= 5; ++i) rename_client(0, i);

    shop.cloud.clear_calls();
    const SyncCycleReport next = sync(0);
    EXPECT_EQ(pushes_over(kRelayReads), 0u) << "the large record went again before its wait had passed";
    EXPECT_EQ(next.rejected, 0u);
    EXPECT_EQ(count(0, kPending), 1) << "only the large header waits";
    sync(1);
    for (size_t k : {0, 1}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(till(k).text(kFooter), "Merci de votre visite");
        EXPECT_EQ(till(k).text(kClientName), "Fatou 5");
    }

    // Within its wait it stays; once it has passed, it goes once and is
    // refused again.
    shop.cloud.clear_calls();
    sync(0);
    EXPECT_EQ(pushes_over(kRelayReads), 0u);
    ahead[0] = 2min;
    sync(0);
    EXPECT_EQ(pushes_over(kRelayReads), 1u);
    EXPECT_EQ(till(0).text("SELECT attempts FROM sync_rejected_ops"), "2");
    EXPECT_EQ(till(0).text(kFooter), "Merci de votre visite");
}

// A relay that refuses the till's settings (its member lost the right while
// the till was offline): 1,100 of them, each of its own row, then twenty
// renames. The renames and every audit line leave in the first cycle, each
// setting is refused once, and none goes again before its wait has passed.
TEST_F(RefusedWait, AThousandRefusedWritesHoldBackNoOther) {
    shop.cloud.serve_relay(RelayRule{.refuse = [](const RelayedRecord& r) -> std::optional<std::string> {
        if (r.entity_type == "setting") return "permission insuffisante (modifier_parametres)";
        return std::nullopt;
    }});
    constexpr int64_t kSettings = 1'100;
    for (int64_t i = 1; i <= kSettings; ++i) {
        shop.clocks.act(ahead[0]);
        auto lease = till(0).pool->acquire_connection();
        // Appended rather than prepended to (g++ 12 misreads a prepend as an
        // overlapping copy, -Wrestrict).
        std::string key = "note_";
        key += std::to_string(i);
        std::string value = "V";
        value += std::to_string(i);
        auto r = set_setting(*lease, testing::kTillOwner, {std::move(key), std::move(value)});
        ASSERT_TRUE(r) << r.error().text;
    }
    for (size_t i = 1; i <= 20; ++i) rename_client(0, i);

    sync(0);
    EXPECT_EQ(shop.cloud.relay_refusals(), static_cast<size_t>(kSettings));
    EXPECT_EQ(count(0, kPending), kSettings) << "only the refused settings wait";
    EXPECT_EQ(count(0, "SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL AND entity_type <> 'setting'"),
              0);

    // The next cycles send none of them while they wait.
    shop.cloud.clear_calls();
    sync(0);
    sync(0);
    EXPECT_EQ(shop.cloud.count("/api/sync/push"), 0u);
    EXPECT_EQ(shop.cloud.relay_refusals(), static_cast<size_t>(kSettings));
    sync(1);
    EXPECT_EQ(till(1).text(kClientName), "Fatou 20");
    EXPECT_EQ(till(1).text(kFooter), "V0");
}

// A till 30 h ahead writes the footer five times, each pushed and refused by
// the relay; its clock set right, it writes the footer once more, which the
// relay takes; later the relay would take what it refused. Each write
// replaced the one before it, which never left: every till, the writer
// included, ends on the write made last.
TEST_F(RefusedWait, AWriteTakenBeforeTheRefusedWritesItNamesStaysAboveThem) {
    // The relay's rule changes between cycles: every footer refused, then
    // the ones it refused so far, then none.
    auto refused = std::make_shared<std::set<std::string>>();
    const std::string reason = "permission insuffisante (modifier_parametres)";
    shop.cloud.serve_relay(RelayRule{.refuse = [refused, reason](const RelayedRecord& r) -> std::optional<std::string> {
        if (r.entity_type != "setting") return std::nullopt;
        refused->insert(r.id);
        return reason;
    }});
    sync(1);
    sync(2);
    ahead[0] = 30h;
    for (int i = 1; i <= 5; ++i) {
        std::string value = "V";
        value += std::to_string(i);
        write_footer(0, value);
        sync(0);
    }
    ASSERT_EQ(shop.cloud.relay_refusals(), 5u);
    EXPECT_EQ(count(0, kPending), 1) << "each write replaces the one before it";

    shop.cloud.serve_relay(RelayRule{.refuse = [refused, reason](const RelayedRecord& r) -> std::optional<std::string> {
        if (refused->contains(r.id)) return reason;
        return std::nullopt;
    }});
    // The clock set right, the new write replaces the last refused one: it
    // alone leaves, and nothing waits.
    ahead[0] = 0min;
    write_footer(0, "V6");
    EXPECT_EQ(till(0).text(kFooter), "V6");
    sync(0);
    EXPECT_EQ(shop.cloud.relay_refusals(), 5u) << "a replaced write went again";
    EXPECT_EQ(count(0, kPending), 0);
    sync(1);
    EXPECT_EQ(till(1).text(kFooter), "V6");

    // Their wait passed, the relay takes them.
    shop.cloud.serve_relay(RelayRule{});
    ahead[0] = 3min;
    sync(0);
    EXPECT_EQ(count(0, kPending), 0);
    ahead[0] = 0min;
    for (size_t k : {1, 2, 0, 1, 2}) sync(k);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(till(k).text(kFooter), "V6");
    }
}

}  // namespace
}  // namespace tarveno
