// A shop's tills beside a flood of connections that send nothing, each from
// an address of its own, re-opened as the server drops them: the connections
// that make no progress give way, and every till request is answered, through
// one account or an account each, as is the health route. A member whose
// body lags behind its head, beside strangers' unfinished heads that churn,
// keeps his room: every one of his requests is answered, and so is a
// stranger's head sent in two writes a round trip apart. Clients on new
// connections beside heads that send one line are answered, whether they
// write at once or a moment after they connect. Members who keep many
// connections open between requests never close the server to newcomers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http/protection.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/raw_flood.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpResponse;
using testing::RawFlood;
using testing::TestServer;
using testing::TestServerOptions;

Response body_size(AppState&, const Request& req) {
    return Response::text(200, std::to_string(req.body.size()));
}

constexpr int kTills = 30;
constexpr size_t kSilent = 700;
constexpr size_t kBodyBytes = 2000;
const std::string kTillAddress = "127.0.0.2";

std::string token_of(int till, bool account_each) {
    std::string token = "loc-caisse-";
    token += std::to_string(account_each ? till : 0);
    return token;
}

// The i-th seller of COM-1 (account USR-i, membership MEM-i), signed in
// locally with `token`.
void add_seller(TestServer& server, int i, const std::string& token) {
    const std::string account = "USR-" + std::to_string(i);
    const std::string membership = "MEM-" + std::to_string(i);
    {
        auto lease = server.state().pool->acquire_connection();
        testing::add_account(*lease, account, account, std::nullopt);
        testing::add_membership(*lease, membership, account, "COM-1", "Vendeur");
    }
    MemberContext member;
    member.account_id = account;
    member.membership_id = membership;
    member.commerce_id = "COM-1";
    member.role = "Vendeur";
    ASSERT_TRUE(insert_local_session(server.state(), token, member));
}

// One till: a request about every 200 ms on the connection it keeps (opened
// again when the server ends it), its body 30 ms after its head, until `end`.
void run_till(uint16_t port, const std::string& token, std::chrono::steady_clock::time_point end,
              std::atomic<int>& asked, std::atomic<int>& answered) {
    HttpClient till(port);
    till.set_source_address(kTillAddress);
    till.set_read_timeout(60);
    const std::string head = "POST /api/test/taille HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
    while (std::chrono::steady_clock::now() < end) {
        ++asked;
        bool sent = till.write_raw(head);
        std::this_thread::sleep_for(30ms);
        sent = sent && till.write_raw(std::string(kBodyBytes, 'v'));
        HttpResponse r = sent ? till.read_response() : HttpResponse{};
        if (r.status == 200 && r.body == std::to_string(kBodyBytes)) {
            ++answered;
        } else {
            till.close();
        }
        std::this_thread::sleep_for(200ms);
    }
}

TEST(SilentFlood, EveryTillRequestIsAnsweredBesideSilentConnectionsFromManyAddresses) {
    testing::raise_descriptor_limit();
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // The flood's connections and the server's, in this one process.
    if (own.rlim_cur < 4 * kSilent)
        GTEST_SKIP() << "limite de descripteurs trop basse pour l'essai : " << own.rlim_cur;
    struct Case {
        const char* name;
        bool account_each;
    };
    const Case cases[] = {{"thirty tills through one account", false},
                          {"thirty tills, an account each", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServerOptions o;
        o.local = true;
        // What 4 MiB holds: the silent connections fill it many times over.
        o.limits.connection_budget = 4u * 1024 * 1024;
        o.extra_routes = {{"POST", "/api/test/taille", body_size}};
        TestServer server(std::move(o));
        {
            auto lease = server.state().pool->acquire_connection();
            testing::add_commerce(*lease, "COM-1", "Boutique");
        }
        for (int i = 0; i < (c.account_each ? kTills : 1); ++i) add_seller(server, i, token_of(i, c.account_each));

        RawFlood flood(server.port(), kSilent, testing::silent_from_many_addresses(kSilent));
        flood.start();
        std::this_thread::sleep_for(1s);
        std::atomic<int> asked{0}, answered{0}, probes{0}, probes_answered{0};
        const auto end = std::chrono::steady_clock::now() + 4s;
        std::vector<std::thread> tills;
        for (int i = 0; i < kTills; ++i)
            tills.emplace_back(run_till, server.port(), token_of(i, c.account_each), end, std::ref(asked),
                               std::ref(answered));
        while (std::chrono::steady_clock::now() < end) {
            HttpClient probe(server.port());
            probe.set_source_address("127.0.0.3");
            ++probes;
            if (probe.get("/api/sante").status == 200) ++probes_answered;
            std::this_thread::sleep_for(200ms);
        }
        for (auto& t : tills) t.join();
        flood.stop();
        EXPECT_GT(flood.ended_by_server(), kSilent);
        EXPECT_GT(asked.load(), kTills);
        EXPECT_EQ(answered.load(), asked.load());
        EXPECT_EQ(probes_answered.load(), probes.load());
    }
}

// Heads that send their first line cost their connection and about a
// kilobyte each: this many fill the 4 MiB bound.
constexpr size_t kChurningHeads = 800;

// Whether this process may hold the churning heads and the server's ends of
// them.
bool descriptors_for_churn() {
    testing::raise_descriptor_limit();
    rlimit own{};
    return ::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur >= 4 * kChurningHeads;
}

// A local server whose bound holds a few dozen requests, with the route that
// answers a body's size.
TestServerOptions few_dozen_requests() {
    TestServerOptions o;
    o.local = true;
    o.limits.connection_budget = 4u * 1024 * 1024;
    o.extra_routes = {{"POST", "/api/test/taille", body_size}};
    return o;
}

// kChurningHeads strangers' heads from many addresses that send their first
// line and hold on, opened again as the server drops them.
std::vector<testing::FloodOpening> churning_heads() {
    std::vector<testing::FloodOpening> heads = testing::silent_from_many_addresses(kChurningHeads);
    for (auto& h : heads) h.bytes = "POST /api/test/taille HTTP/1.1\r\n";
    return heads;
}

// Strangers' heads that never end, from many addresses, opened again as the
// server drops them, in a bound that holds a few dozen requests; the owner
// sends each request on a new connection, its 10 KiB body 300 ms after its
// head.
TEST(HeadChurn, AMembersRequestWhoseBodyLagsIsAnsweredBesideStrangersUnfinishedHeads) {
    if (!descriptors_for_churn()) GTEST_SKIP() << "limite de descripteurs trop basse pour l'essai";
    TestServer server(few_dozen_requests());
    {
        auto lease = server.state().pool->acquire_connection();
        testing::add_commerce(*lease, "COM-1", "Boutique");
        testing::add_account(*lease, "USR-O", "USR-O", std::nullopt);
        testing::add_membership(*lease, "MEM-O", "USR-O", "COM-1", "Propriétaire");
    }
    MemberContext owner;
    owner.account_id = "USR-O";
    owner.membership_id = "MEM-O";
    owner.commerce_id = "COM-1";
    owner.role = "Propriétaire";
    ASSERT_TRUE(insert_local_session(server.state(), "loc-proprietaire", owner));

    RawFlood flood(server.port(), kChurningHeads, churning_heads());
    flood.start();
    std::this_thread::sleep_for(1s);
    constexpr size_t kBody = 10 * 1024;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        HttpClient client(server.port());
        client.set_source_address("127.0.0.4");
        client.set_read_timeout(60);
        ASSERT_TRUE(client.write_raw("POST /api/test/taille HTTP/1.1\r\nHost: t\r\n"
                                     "Authorization: Bearer loc-proprietaire\r\nContent-Length: " +
                                     std::to_string(kBody) + "\r\n\r\n"));
        std::this_thread::sleep_for(300ms);
        const bool sent = client.write_raw(std::string(kBody, 'v'));
        HttpResponse r = sent ? client.read_response() : HttpResponse{};
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::to_string(kBody));
    }
    const size_t ended = flood.ended_by_server();
    flood.stop();
    // The strangers' heads made room for each other all along.
    EXPECT_GT(ended, kChurningHeads);
}

// A stranger's head sent in two writes a round trip apart (its request line,
// then its header fields 100 ms later), beside strangers' heads from many
// addresses that send their request line and hold on, opened again 0.4 s
// after the server ends them: the head's quiet round trip is no stall, and
// the heads that began before it go first. Every one is answered. (The churn
// turns the room over more slowly than the head's round trip: a churn of
// young heads fast enough to turn it over within that round trip sets how
// long such a head may take, and a fast machine's flood did.)
TEST(HeadChurn, AStrangersHeadInTwoWritesARoundTripApartIsAnsweredBesideYoungHeads) {
    if (!descriptors_for_churn()) GTEST_SKIP() << "limite de descripteurs trop basse pour l'essai";
    TestServer server(few_dozen_requests());
    std::vector<testing::FloodOpening> heads = churning_heads();
    for (auto& h : heads) h.reopen_after = std::chrono::milliseconds(400);
    RawFlood flood(server.port(), kChurningHeads, std::move(heads));
    flood.start();
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        HttpClient client(server.port());
        client.set_source_address("127.0.0.5");
        client.set_read_timeout(60);
        ASSERT_TRUE(client.write_raw("POST /api/test/taille HTTP/1.1\r\n"));
        std::this_thread::sleep_for(100ms);
        const bool sent = client.write_raw("Host: t\r\nContent-Length: 5\r\n\r\nhello");
        HttpResponse r = sent ? client.read_response() : HttpResponse{};
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "5");
    }
    flood.stop();
}

// Connections from many addresses that each send one request line and then
// nothing, opened again as the server ends them, fill the bound many times
// over (a request line costs its connection and about a kilobyte). A
// client on a new connection that writes its request a moment after it
// connects (a browser's connection opened ahead) is answered every time,
// and so is a till that sends its request whole at once: the listener takes
// every connection, and a connection that has sent nothing for less than a
// round trip goes after the heads that began before it.
TEST(LineFlood, ClientsOnNewConnectionsAreAnsweredBesideHeadsThatSendOneLine) {
    // About 1,200 such heads fill 8 MiB.
    constexpr size_t kLines = 2000;
    testing::raise_descriptor_limit();
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur < 4 * kLines)
        GTEST_SKIP() << "limite de descripteurs trop basse pour l'essai : " << own.rlim_cur;
    TestServerOptions o;
    o.local = true;
    o.limits.connection_budget = 8u * 1024 * 1024;
    TestServer server(std::move(o));
    std::vector<testing::FloodOpening> lines = testing::silent_from_many_addresses(kLines);
    for (auto& l : lines) l.bytes = "GET /api/sante HTTP/1.1\r\n";
    RawFlood flood(server.port(), kLines, lines);
    flood.start();
    std::this_thread::sleep_for(1s);
    struct Case {
        const char* name;
        std::chrono::milliseconds after_connect;
    };
    const Case cases[] = {{"its request sent at once", 0ms}, {"its request sent 50 ms after it connects", 50ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            HttpClient client(server.port());
            client.set_source_address("127.0.0.6");
            client.set_read_timeout(20);
            ASSERT_TRUE(client.connect());
            std::this_thread::sleep_for(c.after_connect);
            const bool sent = client.write_raw("GET /api/sante HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
            HttpResponse r = sent ? client.read_response() : HttpResponse{};
            EXPECT_EQ(r.status, 200);
        }
    }
    const size_t ended = flood.ended_by_server();
    flood.stop();
    // The heads made room for each other all along.
    EXPECT_GT(ended, kLines);
}

// Three members each keep 400 connections open between two requests, more
// than the 4 MiB bound holds: each keeps his tills' worth within his share,
// the rest go as newcomers come, and the health route and a member's
// request, each on a new connection, are answered.
TEST(KeptConnections, MembersKeepingManyConnectionsLeaveRoomForNewcomers) {
    constexpr int kMembers = 3;
    constexpr int kKeptEach = 400;
    testing::raise_descriptor_limit();
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur < 3 * kMembers * kKeptEach)
        GTEST_SKIP() << "limite de descripteurs trop basse pour l'essai : " << own.rlim_cur;
    TestServerOptions o;
    o.local = true;
    o.limits.connection_budget = 4u * 1024 * 1024;
    TestServer server(std::move(o));
    {
        auto lease = server.state().pool->acquire_connection();
        testing::add_commerce(*lease, "COM-1", "Boutique");
    }
    for (int i = 0; i < kMembers; ++i) add_seller(server, i, token_of(i, true));
    std::vector<std::unique_ptr<HttpClient>> kept;
    for (int i = 0; i < kMembers; ++i) {
        std::string from = "127.0.1.";
        from += std::to_string(i + 1);
        for (int k = 0; k < kKeptEach; ++k) {
            auto client = std::make_unique<HttpClient>(server.port());
            client->set_source_address(from);
            client->set_read_timeout(20);
            (void)client->get("/api/moi", {{"Authorization", "Bearer " + token_of(i, true)}});
            kept.push_back(std::move(client));
        }
    }
    struct Case {
        const char* name;
        const char* target;
        std::string token;
    };
    const Case cases[] = {{"the health route", "/api/sante", ""},
                          {"a member's request", "/api/moi", token_of(1, true)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 5; ++i) {
            HttpClient client(server.port());
            client.set_source_address("127.0.0.7");
            client.set_read_timeout(20);
            testing::HeaderList headers;
            if (!c.token.empty()) headers.push_back({"Authorization", "Bearer " + c.token});
            EXPECT_EQ(client.get(c.target, headers).status, 200) << i;
        }
    }
}

}  // namespace
}  // namespace tarveno
