#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/core/commerce_fixture.hpp"
#include "core/commerce/refs.hpp"
#include "core/base/ids.hpp"

namespace tarveno {
namespace {

TEST(InstallationCode, FollowsTheDeviceId) {
    EXPECT_EQ(installation_code_of("abc"), "XR9");
    EXPECT_EQ(installation_code_of(""), "5W2");
    EXPECT_EQ(installation_code_of("00000000000000000000000000000000"), "5AK");
}

class DocumentRefs : public testing::CommerceTest {
  protected:
    void SetUp() override {
        CommerceTest::SetUp();
        c_ = make_commerce();
        capture_hooks().get_device_id = [](db::Connection&) -> Result<std::string> {
            return std::string("abc");
        };
    }
    void insert(const char* table, const std::string& commerce, const std::string& account, const char* ref) {
        std::string sql = std::string("INSERT INTO ") + table +
                          " (id, commerce_id, ref, seller_id) VALUES (?1, ?2, ?3, ?4)";
        ASSERT_TRUE(db::execute(conn(), sql, new_uuid_hex(), commerce, ref, account)) << ref;
    }
    std::string next(const char* table, const char* prefix, int64_t floor) {
        auto txn = db::Txn::begin(conn());
        auto r = next_document_ref(conn(), table, prefix, c_.commerce_id, floor);
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? *r : "";
    }
    MemberContext c_;
};

TEST_F(DocumentRefs, Numbering) {
    struct Case {
        std::vector<const char*> existing;  // sales of the commerce
        std::string expected;
    };
    const Case cases[] = {
        {{}, "VTE-XR9-1001"},
        {{"VTE-1523", "VTE-XR9-1001"}, "VTE-XR9-1524"},
        {{"VTE-ABC-2000", "VTE-XR9-1001"}, "VTE-XR9-1002"},
        {{"vte-xr9-1200"}, "VTE-XR9-1001"},  // matched by LIKE, but the prefix is not stripped: counts 0
        {{"VTE-XR9-12a"}, "VTE-XR9-1001"},
        {{"VTE-XR9-99999"}, "VTE-XR9-100000"},
        {{"VTE-XR9-abc", "VTE-900"}, "VTE-XR9-1001"},
    };
    auto other = make_commerce("Autre");
    insert("sales", other.commerce_id, other.account_id, "VTE-XR9-5000");
    for (const auto& c : cases) {
        ASSERT_TRUE(db::execute(conn(), "DELETE FROM sales WHERE commerce_id=?1", c_.commerce_id));
        for (const char* ref : c.existing) insert("sales", c_.commerce_id, c_.account_id, ref);
        EXPECT_EQ(next("sales", "VTE", 1000), c.expected);
    }
    EXPECT_EQ(next("quotes", "DEV", 1), "DEV-XR9-0002");
    EXPECT_EQ(next("cash_sessions", "CAISSE", 0), "CAISSE-XR9-0001");
    insert("cash_sessions", c_.commerce_id, c_.account_id, "CAISSE-XR9-9999");
    EXPECT_EQ(next("cash_sessions", "CAISSE", 0), "CAISSE-XR9-10000");
}

TEST_F(DocumentRefs, RefusesOutsideAWriteTransactionAndReportsDeviceFailures) {
    auto r = next_document_ref(conn(), "sales", "VTE", c_.commerce_id, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);

    capture_hooks().get_device_id = [](db::Connection& conn) { return read_device_id(conn); };
    {
        auto txn = db::Txn::begin(conn());
        auto code = next_document_ref(conn(), "sales", "VTE", c_.commerce_id, 1000);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, "VTE-5AK-1001");
    }
    ASSERT_TRUE(db::execute(conn(), "DELETE FROM sync_state"));
    auto txn = db::Txn::begin(conn());
    auto missing = next_document_ref(conn(), "sales", "VTE", c_.commerce_id, 1000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Database);
}

TEST_F(DocumentRefs, ConcurrentCallersNeverShareANumber) {
    constexpr int kThreads = 2;
    constexpr int kEach = 25;
    std::vector<std::unique_ptr<db::Connection>> conns;
    for (int i = 0; i < kThreads; ++i) conns.push_back(db_.open_another());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            db::Connection& cn = *conns[i];
            for (int k = 0; k < kEach; ++k) {
                auto txn = db::Txn::begin(cn);
                if (!txn) {
                    ++failures;
                    continue;
                }
                auto ref = next_document_ref(cn, "sales", "VTE", c_.commerce_id, 1000);
                if (!ref) {
                    ++failures;
                    continue;
                }
                std::this_thread::yield();
                if (!db::execute(
                        cn, "INSERT INTO sales (id, commerce_id, ref, seller_id) VALUES (?1, ?2, ?3, ?4)",
                        new_uuid_hex(), c_.commerce_id, *ref, c_.account_id) ||
                    !txn->commit()) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), kThreads * kEach);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT ref) FROM sales"), kThreads * kEach);
    EXPECT_EQ(count("SELECT MAX(ref) = 'VTE-XR9-1050' FROM sales"), 1);
}

}  // namespace
}  // namespace tarveno
