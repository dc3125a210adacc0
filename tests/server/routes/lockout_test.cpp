// The lockout of the local sign-in over HTTP: five failures lock, the lock
// doubles up to 900 seconds, and it survives a restart of the server on the
// same database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/credentials.hpp"
#include "tests/support/auth_fixture.hpp"
#include "core/base/dates.hpp"
#include "server/db_pool.hpp"
#include "tests/support/http_client.hpp"
#include "core/auth/login_locks.hpp"
#include "tests/support/test_db.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno {
namespace {

using testing::post_json;

class Lockout : public testing::RouteTest {
  protected:
    void SetUp() override {
        set_clock_for_tests([this] { return now; });
        start();
        conn = open_pooled_connection(path).value();
        testing::add_commerce(*conn, "COM-1", "Boutique");
        testing::add_account(*conn, "USR-V", "Victor", "123456", std::nullopt, "+224600");
        testing::add_membership(*conn, "MBR-V", "USR-V", "COM-1", "Vendeur");
    }
    void TearDown() override {
        server.reset();
        set_clock_for_tests({});
    }
    void start() {
        start_server({.db_path = path});
    }
    void restart() {
        server.reset();
        start();
    }
    testing::HttpResponse pin(const std::string& secret) {
        return post_json(server->port(), "/api/local/login",
                         R"({"account_id":"USR-V","secret":")" + secret + "\"}");
    }
    std::pair<int64_t, std::optional<std::string>> stored() {
        auto st = conn->prepare("SELECT strikes, locked_until FROM login_locks WHERE cle=?1");
        st.bind(1, login_lock_key("USR-V"));
        if (!st.step().value()) return {-1, std::nullopt};
        return {st.i64(0), st.opt_text(1)};
    }
    // Four refused attempts, then the fifth that sets the lock; each is a 401.
    void five_failures() {
        for (int i = 0; i < 5; ++i) {
            auto r = pin("999999");
            ASSERT_EQ(r.status, 401) << i;
            ASSERT_EQ(r.body, "Code PIN incorrect.");
        }
    }
    static std::string wait_text(int64_t secs) {
        return "Trop de tentatives. Réessayez dans " + std::to_string(secs) + " s.";
    }
    TimePoint now = *parse_time("2026-12-12T08:30:00.400+00:00");
};

TEST_F(Lockout, FiveFailuresLockAndTheLockSurvivesARestart) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pin("999999").status, 401);
    EXPECT_EQ(stored().first, -1);  // failures alone are not stored
    auto r = pin("999999");
    EXPECT_EQ(r.status, 401);  // the attempt that locks still gets its own refusal
    EXPECT_EQ(stored(),
              std::make_pair(int64_t{1}, std::optional<std::string>("2026-12-12T08:30:30.400+00:00")));

    // Locked: even the right PIN is refused, without any Argon2 work.
    uint64_t runs = argon2_computation_count();
    r = pin("123456");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, wait_text(31));
    EXPECT_EQ(argon2_computation_count(), runs);

    // The memory lock answers when the stored row is gone.
    ASSERT_TRUE(conn->exec("DELETE FROM login_locks"));
    r = pin("123456");
    EXPECT_EQ(r.status, 429);
    EXPECT_TRUE(r.body == wait_text(30) || r.body == wait_text(29)) << r.body;
    store_login_lock(*conn, login_lock_key("USR-V"), 1, 30);

    // A restart forgets the memory, not the stored lock.
    restart();
    now += std::chrono::seconds(10);
    r = pin("123456");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, wait_text(21));

    // The lock over: the stored check clears locked_until, keeps the level.
    now += std::chrono::seconds(20);
    five_failures();
    // The next lock follows the stored level: 60 seconds.
    EXPECT_EQ(stored().first, 2);
    EXPECT_EQ(pin("123456").body, wait_text(61));

    // A success after the lock clears everything: the next lock is 30 s again.
    now += std::chrono::seconds(60);
    restart();
    r = pin("123456");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(stored().first, -1);
    five_failures();
    EXPECT_EQ(pin("123456").body, wait_text(31));
}

TEST_F(Lockout, StoredLevelAtTheCapLocksFor900Seconds) {
    // The doubling itself is checked on the failure map; here one level over
    // HTTP: a key whose stored level is 5 (an ended lock) locks for the cap.
    store_login_lock(*conn, login_lock_key("USR-V"), 5, 480);
    now += std::chrono::seconds(480);
    restart();
    five_failures();
    EXPECT_EQ(stored().first, 6);
    auto r = pin("123456");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, wait_text(901));
}

TEST_F(Lockout, BurstOfWrongPinsGetsAtMostFiveVerified) {
    // The real cost, so that verifications of the burst overlap.
    ASSERT_TRUE(db::execute(*conn, "UPDATE accounts SET pin_hash=?1 WHERE id='USR-V'",
                            hash_secret("123456").value()));
    constexpr int kBurst = 60;
    const uint64_t runs = argon2_computation_count();
    std::vector<std::thread> threads;
    std::vector<int> statuses(kBurst);
    std::atomic<int> ready{0};
    for (int i = 0; i < kBurst; ++i) {
        threads.emplace_back([&, i] {
            testing::HttpClient client(server->port());
            ++ready;
            while (ready.load() < kBurst) std::this_thread::yield();
            statuses[i] = client.post("/api/local/login", R"({"account_id":"USR-V","secret":"999999"})",
                                      {{"Content-Type", "application/json"}})
                              .status;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(argon2_computation_count() - runs, 5u);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kBurst - 5);
    EXPECT_EQ(stored().first, 1);
}

// Many sign-ins at once: no Argon2 computation runs while its thread holds a
// pooled connection or the writer lock, so reads of other requests keep
// finding a free connection.
TEST_F(Lockout, SignInBurstHoldsNoConnectionWhileHashing) {
    ASSERT_TRUE(db::execute(*conn, "UPDATE accounts SET pin_hash=?1 WHERE id='USR-V'",
                            hash_secret("123456").value()));
    const uint64_t holding = argon2_runs_while_holding();
    const uint64_t runs = argon2_computation_count();
    constexpr int kBurst = 8;  // twice the pool's four connections
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad_reads{0};
    std::thread reader([&] {
        testing::HttpClient client(server->port());
        while (!done) {
            auto r = client.get("/api/local/comptes?commerce_id=COM-1");
            ++(r.status == 200 ? reads : bad_reads);
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> signed_in{0};
    for (int i = 0; i < kBurst; ++i) {
        threads.emplace_back([&] {
            testing::HttpClient client(server->port());
            auto r = client.post("/api/local/login", R"({"account_id":"USR-V","secret":"123456"})",
                                 {{"Content-Type", "application/json"}});
            if (r.status == 200) ++signed_in;
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(signed_in, kBurst);
    EXPECT_GE(argon2_computation_count() - runs, static_cast<uint64_t>(kBurst));
    EXPECT_EQ(argon2_runs_while_holding(), holding);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(bad_reads, 0);
}

TEST_F(Lockout, BadRequestsAreNotCountedAndAnIdentifierCountsAgainstItsAccount) {
    // A body that names no account is refused before any counting.
    for (int i = 0; i < 6; ++i) {
        auto r = post_json(server->port(), "/api/local/login", R"({"secret":"999999"})");
        EXPECT_EQ(r.status, 400);
    }
    // The phone names the account: its failures lock the account itself,
    // whichever way it is typed and whichever secret it is tried with.
    for (int i = 0; i < 5; ++i) {
        auto r =
            post_json(server->port(), "/api/local/login", R"({"identifier":"+224600","secret":"mauvais"})");
        EXPECT_EQ(r.status, 401);
    }
    auto r = post_json(server->port(), "/api/local/login", R"({"identifier":" +224600","secret":"mauvais"})");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(pin("123456").status, 429);
    EXPECT_EQ(stored().first, 1);
    // account_id "" with an identifier: the identifier names the account.
    r = post_json(server->port(), "/api/local/login",
                  R"({"account_id":"","identifier":"+224600","secret":"x"})");
    EXPECT_EQ(r.status, 429);
}

// One account, many spellings: its e-mail in any case and with blanks around
// it, its phone, its id with the password. Five failures under any mix of them
// lock the account for every one of them, the right password included.
TEST_F(Lockout, EverySpellingOfAnAccountCountsAgainstOneLock) {
    testing::add_account(*conn, "USR-A", "Awa", "24682468", "motdepasse", "+224611", "a@x.test");
    testing::add_membership(*conn, "MBR-A", "USR-A", "COM-1", "Propriétaire");
    struct Spelling {
        const char* name;
        std::string body;  // the body without its secret
    };
    const Spelling spellings[] = {
        {"e-mail", R"("identifier":"a@x.test")"},
        {"e-mail after a blank", R"("identifier":" a@x.test")"},
        {"e-mail between blanks", R"("identifier":"  a@x.test ")"},
        {"e-mail in capitals", R"("identifier":"A@X.TEST")"},
        {"phone", R"("identifier":"+224611")"},
        {"phone after a tab", R"("identifier":"\t+224611")"},
        {"id with the password", R"("account_id":"USR-A","mode":"password")"},
    };
    auto attempt = [&](const Spelling& s, const std::string& secret) {
        return post_json(server->port(), "/api/local/login", "{" + s.body + R"(,"secret":")" + secret + "\"}");
    };
    // Four wrong passwords, each under a spelling of its own, leave the account open.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(spellings[i].name);
        EXPECT_EQ(attempt(spellings[i], "mauvais").status, 401);
    }
    EXPECT_EQ(attempt(spellings[4], "mauvais").status, 401);  // the fifth locks
    for (const Spelling& s : spellings) {
        SCOPED_TRACE(s.name);
        auto r = attempt(s, "motdepasse");
        EXPECT_EQ(r.status, 429) << r.body;
        EXPECT_EQ(r.body, wait_text(31));
    }
    // The account's PIN opens nothing either while the lock runs.
    auto r = post_json(server->port(), "/api/local/login", R"({"account_id":"USR-A","secret":"24682468"})");
    EXPECT_EQ(r.status, 429);

    // Once the lock is over, the right password opens under any spelling that finds the account.
    now += std::chrono::seconds(31);
    restart();
    r = attempt(spellings[2], "motdepasse");
    EXPECT_EQ(r.status, 200) << r.body;
}

// An identifier that names no account counts under its text trimmed and in
// lower case: its spellings share one lock too, and no account is locked by it.
TEST_F(Lockout, AnUnknownIdentifierCountsUnderItsTrimmedLowerCaseText) {
    const char* spellings[] = {"nobody@x.test", " Nobody@x.test", "NOBODY@X.TEST ", "nobody@X.test", "\\tnobody@x.test"};
    for (const char* s : spellings) {
        SCOPED_TRACE(s);
        auto r = post_json(server->port(), "/api/local/login",
                           std::string(R"({"identifier":")") + s + R"(","secret":"mauvais"})");
        EXPECT_EQ(r.status, 401) << r.body;
    }
    auto r = post_json(server->port(), "/api/local/login", R"({"identifier":" NoBody@x.test","secret":"x"})");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(pin("123456").status, 200);
}

// A signed-in holder who types a wrong old PIN to change it is guessing the
// account's PIN: the guesses count against the account's lock, and the lock
// refuses both the PIN change and the sign-in.
TEST_F(Lockout, WrongOldPinsCountAgainstTheAccountsLock) {
    auto who = local_session("loc-victor", MemberContext{"USR-V", "MBR-V", "COM-1", "Vendeur", "Victor", "Boutique"});
    for (int i = 1; i <= 12; ++i) {
        SCOPED_TRACE(i);
        auto r = post("/api/moi/pin", R"({"old_pin":"0000)" + std::to_string(10 + i) + R"(","new_pin":"654321"})",
                      who);
        if (i <= 5) {
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.body, "Ancien code PIN incorrect.");
        } else {
            EXPECT_EQ(r.status, 429);
            EXPECT_EQ(r.body, wait_text(31));
        }
    }
    EXPECT_EQ(stored().first, 1);
    // Locked: the right old PIN changes nothing, and the sign-in is refused.
    uint64_t runs = argon2_computation_count();
    auto r = post("/api/moi/pin", R"({"old_pin":"123456","new_pin":"654321"})", who);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(pin("123456").status, 429);
    EXPECT_EQ(argon2_computation_count(), runs);
    // After the lock, the right old PIN changes it.
    now += std::chrono::seconds(31);
    restart();
    who = local_session("loc-victor", MemberContext{"USR-V", "MBR-V", "COM-1", "Vendeur", "Victor", "Boutique"});
    r = post("/api/moi/pin", R"({"old_pin":"123456","new_pin":"654321"})", who);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(pin("654321").status, 200);
}

}  // namespace
}  // namespace tarveno
