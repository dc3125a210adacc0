// A seller's device whose member lost the right to manage products while its
// product edits piled up offline, synchronising through a relay: a page's
// worth of records that the relay refuses must not keep the device's later
// records (an audit line here) from leaving in the same cycle, nor be sent
// again at every cycle; once the member has the right again they go and are marked synced.
// A refused record goes again a minute after its first refusal, then less and
// less often, down to once an hour.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/sync/outbox.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/relay_fixture.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;
using testing::kRelayCommerce;
using testing::LogCapture;

class RefusedPush : public testing::RelayAndShop {
  protected:
    std::chrono::minutes ahead{0};  // how far the clock of both servers is moved on

    void SetUp() override {
        RelayAndShop::SetUp();
        setenv("TARVENO_SYNC_RELAY_URL", relay_url().c_str(), 1);
        set_clock_for_tests([this] {
            return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                   ahead;
        });
        set_product_right(false);
    }
    void TearDown() override {
        set_clock_for_tests({});
        unsetenv("TARVENO_SYNC_RELAY_URL");
    }

    std::string relay_url() { return "http://127.0.0.1:" + std::to_string(relay->port()); }

    // The seller's right to manage products, as the relay holds it.
    void set_product_right(bool granted) {
        auto lease = relay->state().pool->acquire_connection();
        testing::set_override(*lease, "MEM-VEN", "gerer_produits", granted);
    }

    // Records that the seller's device captured, `age` before now.
    void capture(const std::string& type, const std::string& id, const Json& payload, std::chrono::minutes age) {
        auto lease = shop->state().pool->acquire_connection();
        auto r = sync::append_sync_op(*lease, kRelayCommerce, type, id, "insert", payload.dump(), "dev-vendeur",
                                      format_rfc3339(now_utc() - age));
        ASSERT_TRUE(r) << r.error().text;
    }

    // One cycle of the seller's device with the seller's token.
    SyncCycleReport seller_cycle() {
        SyncCycleReport report;
        auto outcome = run_sync_cycle(*shop->state().pool, *shop_client, kRelayCommerce, tokens.at("MEM-VEN"),
                                      {}, &report);
        EXPECT_TRUE(outcome) << outcome.error();
        return report;
    }
    int64_t shop_count(const std::string& sql) { return std::stoll(shop_text(sql)); }
};

TEST_F(RefusedPush, APageOfRefusedRecordsNeverHoldsBackTheLaterOnes) {
    for (int i = 0; i < static_cast<int>(kSyncPageSize); ++i) {
        const std::string n = std::to_string(i);
        const std::string id = std::string("PRD-").append(n);
        capture("product", id,
                Json{{"id", id},
                     {"code", std::string("P").append(n)},
                     {"name", std::string("Produit ").append(n)},
                     {"price", 500},
                     {"cost", 300},
                     {"updated_at", format_rfc3339(now_utc() - std::chrono::hours(2))}},
                std::chrono::minutes(120));
    }
    capture("audit", "AUD-1",
            Json{{"id", "AUD-1"},
                 {"account_id", "USR-VEN"},
                 {"account_name", "Dior"},
                 {"action", "sale_create"},
                 {"detail", "Vente V-1"},
                 {"created_at", format_rfc3339(now_utc() - std::chrono::minutes(1))}},
            std::chrono::minutes(1));
    const std::string audit_pending =
        "SELECT COUNT(*) FROM sync_operations WHERE entity_type='audit' AND synced_at IS NULL";
    const std::string products_pending =
        "SELECT COUNT(*) FROM sync_operations WHERE entity_type='product' AND synced_at IS NULL";

    // The oldest page goes first and is refused whole; the log line stays
    // short; the later record leaves in the next page of the same cycle.
    SyncCycleReport first;
    {
        LogCapture logs;
        first = seller_cycle();
        auto lines = logs.with("opération(s) REFUSÉE(S)");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("\n[synchro] 1000 opération(s) REFUSÉE(S) par le relais")) << lines[0];
        EXPECT_LT(lines[0].size(), 1500u) << lines[0];
        EXPECT_NE(lines[0].find(" (permission insuffisante"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("/api/sync/diagnostics"), std::string::npos) << lines[0];
    }
    EXPECT_EQ(first.pending, kSyncPageSize + 1);
    EXPECT_EQ(first.rejected, kSyncPageSize);
    EXPECT_EQ(first.accepted, 1u);
    EXPECT_EQ(shop_count(audit_pending), 0);

    // The next cycle sends nothing: the refused ones wait.
    SyncCycleReport second = seller_cycle();
    EXPECT_EQ(second.pending, 0u);
    EXPECT_EQ(shop_count(products_pending), static_cast<int64_t>(kSyncPageSize));
    EXPECT_EQ(shop_count("SELECT COUNT(*) FROM sync_rejected_ops"), static_cast<int64_t>(kSyncPageSize));

    // Refused records are tried again once their wait has passed (a minute
    // after the first refusal, two after the second), not at every cycle.
    struct Step {
        const char* name;
        int minutes_ahead;
        bool right;
        size_t pushed;
        size_t accepted;
        int64_t attempts;  // of each refusal, afterwards
    };
    const Step steps[] = {
        {"within the minute of the first refusal", 0, false, 0, 0, 1},
        {"a minute later, still without the right", 1, false, kSyncPageSize, 0, 2},
        {"right given back, within two minutes of the last refusal", 1 + 1, true, 0, 0, 2},
        {"two minutes after the last refusal", 1 + 2, true, kSyncPageSize, kSyncPageSize, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ahead = std::chrono::minutes(s.minutes_ahead);
        set_product_right(s.right);
        SyncCycleReport report = seller_cycle();
        EXPECT_EQ(report.pending, s.pushed);
        EXPECT_EQ(report.accepted, s.accepted);
        EXPECT_EQ(shop_count("SELECT COUNT(*) FROM sync_rejected_ops WHERE attempts=" + std::to_string(s.attempts)),
                  static_cast<int64_t>(kSyncPageSize));
    }
    // Accepted at last, the refused records are synced as any other.
    EXPECT_EQ(shop_count("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL"), 0);
    EXPECT_EQ(shop_count("SELECT COUNT(*) FROM sync_operations WHERE synced_at LIKE 'pousse-%'"),
              static_cast<int64_t>(kSyncPageSize) + 1);
}

// A record refused only for now (here the first refusal of a product edit)
// goes again about a minute later; each further refusal doubles the wait,
// which stops growing at an hour.
TEST_F(RefusedPush, TheWaitAfterARefusalGrowsFromAMinuteToAnHour) {
    capture("product", "PRD-1",
            Json{{"id", "PRD-1"},
                 {"code", "P1"},
                 {"name", "Produit 1"},
                 {"price", 500},
                 {"cost", 300},
                 {"updated_at", format_rfc3339(now_utc() - std::chrono::minutes(1))}},
            std::chrono::minutes(1));
    SyncCycleReport first = seller_cycle();
    EXPECT_EQ(first.rejected, 1u);

    struct Wait {
        const char* name;
        int minutes;  // after the last refusal
    };
    const Wait waits[] = {
        {"after the first refusal", 1},
        {"after the second", 2},
        {"after the third", 4},
        {"after the fourth", 8},
        {"after the fifth", 16},
        {"after the sixth", 32},
        {"after the seventh: an hour", 60},
        {"from then on, still an hour", 60},
    };
    int last_refusal = 0;  // minutes ahead
    int64_t refusals = 1;
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.name);
        ahead = std::chrono::minutes(last_refusal + w.minutes - 1);
        EXPECT_EQ(seller_cycle().pending, 0u);
        ahead = std::chrono::minutes(last_refusal + w.minutes);
        SyncCycleReport report = seller_cycle();
        EXPECT_EQ(report.pending, 1u);
        EXPECT_EQ(report.rejected, 1u);
        EXPECT_EQ(shop_count("SELECT attempts FROM sync_rejected_ops"), ++refusals);
        last_refusal += w.minutes;
    }
}

}  // namespace
}  // namespace tarveno
