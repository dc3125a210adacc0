// The server program killed with SIGKILL during a load of sales, then
// started again on the same file: every sale that was answered 200 is there
// with its lines, payment, drawer movement and change record, and the file
// passes SQLite's integrity check.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "server/db_pool.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

// The three lines total 100 + 2 x 150 + 3 x 200 = 1000, which the one payment covers in full, and
// they take 1 + 2 + 3 = 6 units of P-1. The counts at the end of the test rest on these figures,
// so change them together.
constexpr std::string_view kSale =
    R"({"items":[{"product_id":"P-1","product_code":"A","product_name":"Riz","qty":1,"unit_price":100},)"
    R"({"product_id":"P-1","product_code":"A","product_name":"Riz","qty":2,"unit_price":150},)"
    R"({"product_id":"P-1","product_code":"A","product_name":"Riz","qty":3,"unit_price":200}],)"
    R"("payments":[{"mode_label":"Espèces","amount":1000}],"discount":0})";

TEST(SalesDurability, AnsweredSalesSurviveSigkill) {
    testing::TempDir dir;
    const std::string path = dir.file("kill.db");
    testing::copy_migrated_database(path);
    {
        // The block drops this connection before the first server starts on the file.
        auto conn = open_pooled_connection(path).value();
        testing::add_commerce(*conn, "COM-1", "Boutique");
        testing::add_account(*conn, "USR-O", "Awa", "12345678");
        testing::add_membership(*conn, "MBR-O", "USR-O", "COM-1", "Propriétaire");
        // The stock is far above what the load can draw: 3 rounds of 4 threads with 5000 sales of
        // 6 units take at most 360000, so no sale is refused for lack of stock.
        ASSERT_TRUE(conn->exec(
            "UPDATE commerces SET currency='GNF';"
            "INSERT INTO products (id, commerce_id, code, name, stock) VALUES ('P-1', 'COM-1', 'A', 'Riz', 1e9);"
            "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) "
            "VALUES ('CS-1', 'COM-1', 'CAI-1', 'USR-O', 'open', '2026-01-01T00:00:00+00:00');"));
    }
    // The class [\s\S] stands in for a dot, which does not match a newline in this grammar. The
    // match must end on the /api/dettes line, so the port is read only once that line is out.
    const std::regex banner("[\\s\\S]*http://127\\.0\\.0\\.1:([0-9]+) [\\s\\S]*/api/dettes\n");
    std::vector<std::string> answered;
    std::mutex answered_mutex;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        testing::ServerProcess child = testing::spawn_server(
            TARVENO_SERVER_BIN, dir, {"TARVENO_LOCAL=1", "TARVENO_DB=" + path, "TARVENO_PORT=0"});
        ASSERT_GT(child.pid, 0);
        std::string out = child.wait_for_output(banner, std::chrono::seconds(30));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, banner)) << out << child.err();
        const auto port = static_cast<uint16_t>(std::stoi(m[1]));
        auto login = testing::post_json(port, "/api/local/login", R"({"account_id":"USR-O","secret":"12345678"})");
        ASSERT_EQ(login.status, 200) << login.body;
        const testing::HeaderList who = {{"Cookie", login.cookie("tarveno_local")},
                                         {"Content-Type", "application/json"}};

        std::atomic<bool> stop{false};
        std::atomic<int> round_answers{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The lambda holds references to locals of this round, so every thread must be joined
            // before the round ends. An ASSERT placed between here and the join would return early
            // and destroy joinable threads, which terminates the program.
            threads.emplace_back([&] {
                testing::HttpClient client(port);
                client.set_read_timeout(10);
                for (int i = 0; i < 5000 && !stop; ++i) {
                    auto r = client.post("/api/ventes", std::string(kSale), who);
                    if (r.status != 200) break;  // the server is gone
                    auto id = nlohmann::json::parse(r.body)["id"].get<std::string>();
                    // The lock is taken after the answer has arrived, so the four clients still
                    // post in parallel.
                    std::lock_guard lock(answered_mutex);
                    answered.push_back(std::move(id));
                    ++round_answers;
                }
            });
        }
        // Kill it in the middle of the load, once some sales were answered.
        for (int i = 0; i < 200 && round_answers < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The wait above ends at 20 answers or after about 4 seconds. The extra 50, 100 and 150 ms
        // move the kill to a different point of the load in each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * (round + 1)));
        // The process goes down before the flag is set, so the threads are still posting when it
        // dies.
        child.stop();
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_GT(round_answers.load(), 0);
    }

    auto conn = open_pooled_connection(path).value();
    EXPECT_EQ(db::query_text(*conn, "PRAGMA integrity_check").value(), "ok");
    ASSERT_FALSE(answered.empty());
    for (const auto& id : answered) {
        SCOPED_TRACE(id);
        // A missing value reads as -1, which none of the expected counts equals.
        auto one = [&](const std::string& sql) { return db::query_i64(*conn, sql, id).value().value_or(-1); };
        EXPECT_EQ(one("SELECT COUNT(*) FROM sales WHERE id=?1 AND total=1000"), 1);
        EXPECT_EQ(one("SELECT COUNT(*) FROM sale_items WHERE sale_id=?1"), 3);
        EXPECT_EQ(one("SELECT COUNT(*) FROM sale_payments WHERE sale_id=?1 AND amount=1000"), 1);
        EXPECT_EQ(one("SELECT COUNT(*) FROM cash_movements WHERE root_id=?1"), 1);
        EXPECT_EQ(one("SELECT COUNT(*) FROM sync_operations WHERE entity_type='sale' AND entity_id=?1"), 1);
    }
    // Whatever committed is whole: no sale without its three lines.
    EXPECT_EQ(db::query_i64(*conn, "SELECT COUNT(*) FROM sales s WHERE (SELECT COUNT(*) FROM sale_items "
                                   "WHERE sale_id = s.id) <> 3")
                  .value()
                  .value_or(-1),
              0);
    // This also covers sales that were committed but never answered: the stock taken must be 6
    // units for each row in sales.
    EXPECT_EQ(db::query_i64(*conn, "SELECT 1e9 - stock FROM products").value().value_or(-1),
              6 * db::query_i64(*conn, "SELECT COUNT(*) FROM sales").value().value_or(-1));
}

}  // namespace
}  // namespace tarveno
