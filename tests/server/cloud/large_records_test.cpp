// Records of any size leave the device and reach every installation: a shop
// that photographs its catalogue, pushing through a relay while a second
// installation pulls. A push body is cut by bytes as well as by count, a
// record that a relay of an earlier version cannot read is set apart as
// refused instead of holding back the others, and a pull asks for fewer
// records at a time when they are large.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/routes/sync.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/image_data.hpp"
#include "tests/support/relay_fixture.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;
using testing::kRelayCommerce;

// The largest data URL that the attachment route reads: its body
// {"data_url":"…"} at the default limit of 2 MiB.
constexpr size_t kLargestAttachmentUrl = 2'097'152 - std::string_view(R"({"data_url":""})").size();

class LargeRecords : public testing::RelayAndShop {
  protected:
    void TearDown() override {
        unsetenv("TARVENO_SYNC_RELAY_URL");
        set_pull_budget_for_tests(0);
        set_push_body_bytes_for_tests(0);
    }

    void relay_reachable(bool reachable) {
        const std::string url =
            reachable ? "http://127.0.0.1:" + std::to_string(relay->port()) : std::string("http://127.0.0.1:1");
        setenv("TARVENO_SYNC_RELAY_URL", url.c_str(), 1);
    }

    // The shop's owner writes through the shop's routes; gives the answer's body.
    std::string shop_post(const std::string& target, const std::string& body) {
        auto r = testing::post_json(shop->port(), target, body, shop_owner);
        EXPECT_EQ(r.status, 200) << target << " : " << r.body.substr(0, 300);
        return r.body;
    }
    std::string new_product(const std::string& code) {
        Json answer = Json::parse(
            shop_post("/api/produits", R"({"code":")" + code + R"(","name":"Pagne )" + code + R"(","price":1,"cost":1})"));
        return answer["id"].get<std::string>();
    }
    void set_photo(const std::string& product, size_t size) {
        shop_post("/api/photo/product/" + product, "{\"data_url\":\"" + testing::png_url_of_size(size) + "\"}");
    }
    void new_customer(const std::string& name) { shop_post("/api/clients", R"({"name":")" + name + R"("})"); }

    // The shop's cycles until nothing that may go is left (each must succeed).
    void push_everything() {
        for (int i = 0; i < 10; ++i) {
            SyncCycleReport report;
            auto outcome =
                run_sync_cycle(*shop->state().pool, *shop_client, kRelayCommerce, tokens.at("MEM-OWN"), {}, &report);
            ASSERT_TRUE(outcome) << outcome.error();
            if (report.pending == 0) return;
        }
        FAIL() << "the shop's records did not all go";
    }

    // Writes into the journal, as another device, `count` products each
    // carrying a photo of 40 kB, then a customer.
    void journal_photos_then_customer(int count) {
        const std::string photo = testing::png_url_of_size(40'000);
        std::vector<sync::PendingOp> ops;
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(100 + i);
            const std::string id = std::string("PRD-").append(n);
            Json payload = {{"id", id},    {"code", std::string("P").append(n)}, {"name", "Pagne"}, {"price", 500},
                            {"cost", 300}, {"photo_path", photo},                {"updated_at", now_rfc3339()}};
            ops.push_back({std::string("SYN-P").append(n), kRelayCommerce, "product", id, "insert", payload.dump(),
                           std::string("dev-autre"), now_rfc3339()});
        }
        journal(ops);
        journal({{"SYN-CLI", kRelayCommerce, "client", "CLI-1", "insert",
                  Json{{"id", "CLI-1"}, {"name", "Awa Diop"}, {"credit_limit", 0}, {"updated_at", now_rfc3339()}}
                      .dump(),
                  std::string("dev-autre"), now_rfc3339()}});
    }

    // A new installation, its cursor at the journal's start or already past
    // every record (the look-back then fetches them by id).
    Installation new_installation(bool behind_cursor) {
        Installation other = start_installation();
        if (behind_cursor) {
            auto lease = other.server->state().pool->acquire_connection();
            auto r = lease->exec("INSERT OR REPLACE INTO web_cursor (commerce_id, cursor) VALUES ('COM-1', '" +
                                 format_rfc3339(now_utc() + std::chrono::seconds(5)) + "')");
            EXPECT_TRUE(r) << r.error().text;
        }
        return other;
    }

    // What an installation holds of the photographed products and the customer.
    static std::string photos_sql() {
        return "SELECT COUNT(*) || ' ' || COALESCE(SUM(length(photo_path)), 0) FROM products WHERE photo_path IS NOT "
               "NULL";
    }
};

// The byte budget of a push counts what both pushes send: the relay's body
// and the cloud's list of records, whatever the texts hold.
TEST(PushRecordBytes, CountTheBodiesOfBothPushes) {
    std::vector<sync::PendingOp> ops = {
        {"SYN-1", "COM-1", "client", "CLI-1", "insert", std::string(R"({"name":"Awa \"la grande\"\n\tDiop","c":"\u0001é"})"),
         std::string("dev"), "2026-03-05T09:00:00+00:00"},
        {"SYN-2", "COM-1", "client", "CLI-1", "delete", std::nullopt, std::nullopt, "2026-03-05T09:00:01+00:00"},
        {"SYN-3", "COM-1", "note", "N\x01\x1f", "upsert", std::string("\\ \b\f\r \x7f"), std::string("d\"v"), "t"},
    };
    size_t records = 0;
    for (const auto& op : ops) {
        SCOPED_TRACE(op.id);
        EXPECT_EQ(sync::push_record_bytes(op), serialize_pending_op(op).size());
        records += sync::push_record_bytes(op);
    }
    EXPECT_EQ(std::string("{\"ops\":" + serialize_push_ops(ops) + "}").size(),
              std::string_view(R"({"ops":[]})").size() + records + ops.size() - 1);
}

// Two photos of 1.2 MB and a customer, recorded while the relay could not be
// reached: once it is back they reach the relay and another installation,
// each photo in a push of its own.
// The relay's push route checks its caller from the request's head: a
// stranger announcing the largest body is refused before a byte of it is
// read, as is a cloud token unknown to the cloud; a member's push is read
// and judged.
TEST_F(LargeRecords, ThePushRouteChecksItsCallerBeforeReadingItsBody) {
    struct Case {
        const char* name;
        std::string authorization;  // empty: none
        int status;
    };
    const Case cases[] = {
        {"nobody", "", 401},
        {"unknown token", "Bearer inconnu", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HttpClient stranger(relay->port());
        stranger.set_read_timeout(20);
        std::string head = "POST /api/sync/push HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n";
        if (!c.authorization.empty()) head += "Authorization: " + c.authorization + "\r\n";
        head += "Content-Length: " + std::to_string(kSyncPushBodyLimit) + "\r\n\r\n";
        ASSERT_TRUE(stranger.write_raw(head));
        EXPECT_EQ(stranger.read_response().status, c.status);
    }
    // A member's push is read and judged.
    const sync::PendingOp op{"SYN-small", kRelayCommerce, "customer", "CLI-1", "upsert",
                             Json{{"id", "CLI-1"}, {"name", "Awa"}}.dump(), std::string("dev-autre"), now_rfc3339()};
    const Json answer = push("MEM-OWN", op);
    EXPECT_TRUE(answer.contains("accepted")) << answer.dump().substr(0, 300);
}

TEST_F(LargeRecords, PhotosRecordedOfflineReachTheRelayAndTheOtherInstallation) {
    relay_reachable(false);
    const std::string first = new_product("A");
    const std::string second = new_product("B");
    set_photo(first, 1'200'000);
    set_photo(second, 1'200'000);
    new_customer("Awa Diop");
    EXPECT_FALSE(cycle());

    relay_reachable(true);
    push_everything();
    EXPECT_EQ(shop_text("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL"), "0");

    Installation other = start_installation();
    auto pulled = sync_on(other);
    ASSERT_TRUE(pulled) << pulled.error();
    ASSERT_NO_FATAL_FAILURE(sync_both());
    for (bool on_relay : {true, false}) {
        SCOPED_TRACE(on_relay ? "relay" : "other installation");
        auto text = [&](const std::string& sql) {
            if (on_relay) return relay_text(sql);
            auto lease = other.server->state().pool->acquire_connection();
            return testing::query_value(*lease, sql);
        };
        EXPECT_EQ(text(photos_sql()), "2 2400000");
        EXPECT_EQ(text("SELECT name FROM clients"), "Awa Diop");
    }
}

// A backlog leaves in one go: thirty photos taken product by product and a
// customer, recorded while the relay could not be reached, each photo too
// large to share a push with another (the push body is lowered to 100 KiB and
// the photos weigh 120 kB, as photos of 1.2 MB against a body of 1 MiB). Once
// the relay is back, the customer reaches it within a few cycles, not after a
// cycle per photo and per product.
TEST_F(LargeRecords, ABacklogOfPhotosLeavesInFewCycles) {
    set_push_body_bytes_for_tests(100 * 1024);
    relay_reachable(false);
    for (int i = 0; i < 30; ++i) set_photo(new_product(std::string("P").append(std::to_string(i))), 120'000);
    new_customer("Awa Diop");
    EXPECT_FALSE(cycle());

    relay_reachable(true);
    int cycles = 0;
    while (cycles < 3 && shop_text("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL") != "0") {
        ++cycles;
        auto outcome = cycle();
        ASSERT_TRUE(outcome) << outcome.error();
    }
    EXPECT_EQ(shop_text("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL"), "0");
    ASSERT_TRUE(relay_cycle());
    EXPECT_EQ(relay_text("SELECT name FROM clients"), "Awa Diop");
    EXPECT_EQ(relay_text(photos_sql()), "30 3600000");
}

// A cloud that builds an answer as one value fails a page too large for it
// (here any answer over 512 KiB, with a pull budget of 256 KiB, as 64 MiB
// against 32 MiB): a new installation asks for fewer records at a time within
// the cycle, and every photo and the customer after them arrive, each once,
// after the cursor and behind it within the look-back (fetched by id).
TEST_F(LargeRecords, APageThatTheCloudFailsIsAskedSmaller) {
    set_pull_budget_for_tests(256 * 1024);
    journal_photos_then_customer(60);
    cloud.fail_answers_over(512 * 1024);

    for (const bool behind_cursor : {false, true}) {
        SCOPED_TRACE(behind_cursor ? "behind the cursor" : "after the cursor");
        Installation other = new_installation(behind_cursor);
        SyncCycleReport report;
        auto pulled = run_sync_cycle(*other.server->state().pool, *other.client, kRelayCommerce,
                                     tokens.at("MEM-OWN"), {}, &report);
        ASSERT_TRUE(pulled) << pulled.error();
        EXPECT_EQ(report.pulled, 61u);
        EXPECT_EQ(report.caught_up, behind_cursor ? 61u : 0u);
        auto lease = other.server->state().pool->acquire_connection();
        EXPECT_EQ(testing::query_value(*lease, photos_sql()), "60 " + std::to_string(60 * 40'000));
        EXPECT_EQ(testing::query_value(*lease, "SELECT name FROM clients"), "Awa Diop");
    }
    cloud.fail_answers_over(0);
}

// A relay of an earlier version reads 2 MiB: the photo and the customer still
// go; an attachment of the largest size, too large for it even alone, is set
// apart as refused (pending, tried again at the pace of refused records).
class LargeRecordsOldRelay : public LargeRecords {
  protected:
    void SetUp() override {
        relay_push_limit = 2 * 1024 * 1024;
        LargeRecords::SetUp();
    }
};

TEST_F(LargeRecordsOldRelay, ARecordTooLargeForTheRelayIsRefusedAndTheOthersGo) {
    relay_reachable(false);
    shop_exec("INSERT INTO expenses (id, commerce_id, ref, label, amount, expense_date) VALUES "
              "('EXP-1', 'COM-1', 'DEP-1', 'Loyer', 10, '2026-01-01')");
    shop_post("/api/attachments/expense/EXP-1", "{\"data_url\":\"" + testing::png_url_of_size(kLargestAttachmentUrl) + "\"}");
    const std::string product = new_product("A");
    set_photo(product, 1'200'000);
    new_customer("Awa Diop");

    relay_reachable(true);
    push_everything();
    ASSERT_NO_FATAL_FAILURE(sync_both());
    EXPECT_EQ(relay_text(photos_sql()), "1 1200000");
    EXPECT_EQ(relay_text("SELECT name FROM clients"), "Awa Diop");
    EXPECT_EQ(shop_text("SELECT entity_type || ' ' || (retry_at IS NOT NULL) FROM sync_operations WHERE synced_at IS NULL"),
              "attachment 1");
    EXPECT_EQ(shop_text("SELECT entity_type || ' : ' || reason FROM sync_rejected_ops"),
              "attachment : " + std::string(kTooLargeForRelayText));
}

// A relay that reads less than a push page: the page answered 413 is cut in
// halves, and again, and every record goes in the same cycle.
class LargeRecordsSmallRelay : public LargeRecords {
  protected:
    void SetUp() override {
        relay_push_limit = 600 * 1024;
        LargeRecords::SetUp();
    }
};

TEST_F(LargeRecordsSmallRelay, APageTooLargeForTheRelayIsCutAndSentAgainInTheSameCycle) {
    relay_reachable(false);
    std::vector<std::string> products;
    for (const char* code : {"A", "B", "C"}) products.push_back(new_product(code));
    for (const auto& p : products) set_photo(p, 300'000);
    const std::string pending = shop_text("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL");

    relay_reachable(true);
    SyncCycleReport report;
    auto outcome = run_sync_cycle(*shop->state().pool, *shop_client, kRelayCommerce, tokens.at("MEM-OWN"), {}, &report);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(std::to_string(report.pending), pending);
    EXPECT_EQ(report.accepted, report.pending);
    EXPECT_EQ(shop_text("SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL"), "0");
    ASSERT_TRUE(relay_cycle());
    EXPECT_EQ(relay_text(photos_sql()), "3 900000");
}

// Through a relay of this version, the same attachment reaches the other
// installation whole.
TEST_F(LargeRecords, AnAttachmentOfTheLargestSizeReachesTheOtherInstallation) {
    relay_reachable(true);
    shop_exec("INSERT INTO expenses (id, commerce_id, ref, label, amount, expense_date) VALUES "
              "('EXP-1', 'COM-1', 'DEP-1', 'Loyer', 10, '2026-01-01')");
    shop_post("/api/attachments/expense/EXP-1", "{\"data_url\":\"" + testing::png_url_of_size(kLargestAttachmentUrl) + "\"}");
    push_everything();
    Installation other = start_installation();
    auto pulled = sync_on(other);
    ASSERT_TRUE(pulled) << pulled.error();
    auto lease = other.server->state().pool->acquire_connection();
    EXPECT_EQ(testing::query_value(*lease, "SELECT owner_id || ' ' || length(data_url) FROM attachments"),
              "EXP-1 " + std::to_string(kLargestAttachmentUrl));
}

// A new installation pulls a journal of photographed products larger than
// what a pull may hold at once (here the budget is lowered to 256 KiB and the
// photos weigh 40 kB: 48 of them, 1.9 MB), then the customer written after
// them: after the cursor, and behind it within the look-back (fetched by id).
TEST_F(LargeRecords, ANewInstallationPullsAJournalOfPhotosLargerThanItsBudget) {
    set_pull_budget_for_tests(256 * 1024);
    journal_photos_then_customer(48);

    struct Case {
        const char* name;
        bool behind_cursor;  // the cursor already past every record: the look-back fetches them by id
    };
    for (const Case c : {Case{"after the cursor", false}, Case{"behind the cursor", true}}) {
        SCOPED_TRACE(c.name);
        Installation other = new_installation(c.behind_cursor);
        SyncCycleReport report;
        auto pulled = run_sync_cycle(*other.server->state().pool, *other.client, kRelayCommerce,
                                     tokens.at("MEM-OWN"), {}, &report);
        ASSERT_TRUE(pulled) << pulled.error();
        if (c.behind_cursor) {
            EXPECT_EQ(report.caught_up, 49u);
        } else {
            EXPECT_GT(report.pages, 8u);  // a few photos per page
        }
        auto lease = other.server->state().pool->acquire_connection();
        EXPECT_EQ(testing::query_value(*lease, photos_sql()), "48 " + std::to_string(48 * 40'000));
        EXPECT_EQ(testing::query_value(*lease, "SELECT name FROM clients"), "Awa Diop");
    }
}

}  // namespace
}  // namespace tarveno
