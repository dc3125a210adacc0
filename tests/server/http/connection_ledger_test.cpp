// The rules of the connection ledger: room is made from what makes no
// progress before what does (a caller past his share, the furthest past it
// and his oldest first; strangers' requests waiting for their body;
// connections that sent nothing; idle connections, strangers' before
// members'; only then requests whose bytes arrive, the slowest first); a
// named request or a member's idle connection past his share counts as a
// stranger's; what cannot be given room drops nothing; a connection being
// answered is never dropped; a caller's bodies claim the budget as his own
// only within his share. Progress is bytes that come: within each step, what
// has received nothing for the longest time goes first, a request silent for
// long is no progress, a connection whose next request waits in its socket
// is a request arriving, and a stranger never takes a member's room. Only
// the client's silence counts: what the server has not handled yet is
// progress.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/http/connection_ledger.hpp"
#include "server/http/protection.hpp"

namespace tarveno {
namespace {

constexpr uint64_t kConnection = ConnectionCosts::kConnectionBytes;
constexpr uint64_t kRequest = ConnectionCosts::kRequestBytes;
constexpr uint64_t kHeld = kConnection + kRequest;

// The names of the connections dropped, in order.
std::vector<std::string> g_dropped;

void record(std::vector<ConnectionLedger::Dropped>& dropped) {
    for (auto& d : dropped) {
        auto owner = d.owner.lock();
        g_dropped.push_back(owner ? *static_cast<std::string*>(owner.get()) : "?");
    }
}

// The ledger's clock, moved by the tests.
ConnectionLedger::Clock::time_point g_now{std::chrono::hours(1)};

ConnectionLedger::Clock::time_point fake_now() {
    return g_now;
}

// "<prefix><i>", appended rather than concatenated (GCC 12 misreads the
// concatenation of a literal and a temporary string in an optimised build).
std::string numbered(const char* prefix, uint64_t i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

// The i-th address of a block ("10.2." and i spread over two bytes).
std::string address_in(const char* block, uint64_t i) {
    std::string s = block;
    s += std::to_string(i / 250);
    s += '.';
    s += std::to_string(i % 250);
    return s;
}

std::vector<std::string> numbered_list(const char* prefix, uint64_t from, uint64_t to) {
    std::vector<std::string> out;
    for (uint64_t i = from; i < to; ++i) out.push_back(numbered(prefix, i));
    return out;
}

// A ledger, and named connections that open in it.
class LedgerRules : public ::testing::Test {
  protected:
    std::unique_ptr<ConnectionLedger> ledger;
    std::deque<ConnectionLedger::Entry> entries;
    std::vector<std::shared_ptr<std::string>> names;

    void SetUp() override { g_dropped.clear(); }
    void TearDown() override { reset(); }
    std::vector<int> sockets;

    void reset() {
        for (int fd : sockets) ::close(fd);
        sockets.clear();
        if (!ledger) return;
        for (auto& e : entries) ledger->close(e);
        EXPECT_EQ(ledger->held(), 0u);
        EXPECT_EQ(ledger->callers(), 0u);
        EXPECT_EQ(ledger->connections(), 0u);
        entries.clear();
        names.clear();
        ledger.reset();
        g_dropped.clear();
    }
    void make(uint64_t budget) { ledger = std::make_unique<ConnectionLedger>(budget, &record, &fake_now); }
    void advance(ConnectionLedger::Clock::duration by) { g_now += by; }
    // A connection from `address` that opened and sent nothing.
    ConnectionLedger::Entry& silent(const std::string& name, const std::string& address,
                                    bool* admitted = nullptr) {
        auto& e = entries.emplace_back();
        names.push_back(std::make_shared<std::string>(name));
        e.owner = names.back();
        const bool ok = ledger->open(e, "c:" + address);
        if (admitted) *admitted = ok;
        return e;
    }
    // Whether a new connection from `address` is admitted.
    bool admits(const std::string& name, const std::string& address) {
        bool admitted = false;
        silent(name, address, &admitted);
        return admitted;
    }
    // `count` connections that sent nothing, each from the next address of
    // `block`, every one admitted.
    void silents(const char* prefix, const char* block, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            bool admitted = false;
            silent(numbered(prefix, i), address_in(block, i), &admitted);
            EXPECT_TRUE(admitted) << i;
        }
    }
    // A connection from `address` that opened and began a request whose
    // head came whole (it holds its full room).
    ConnectionLedger::Entry& open(const std::string& name, const std::string& address,
                                  bool* admitted = nullptr) {
        bool ok = false;
        auto& e = silent(name, address, &ok);
        ok = ok && ledger->begin_request(e) && ledger->grow(e, kRequest);
        if (admitted) *admitted = ok;
        return e;
    }
    // The next request of a connection begins and its head comes whole at
    // once: whether it holds its full room.
    bool whole(ConnectionLedger::Entry& e) { return ledger->begin_request(e) && ledger->grow(e, kRequest); }
    // A connection from `address` that began a request and whose head's first
    // bytes came: it holds what it read of its head.
    ConnectionLedger::Entry& head(const std::string& name, const std::string& address,
                                  bool* admitted = nullptr) {
        bool ok = false;
        auto& e = silent(name, address, &ok);
        ok = ok && ledger->begin_request(e);
        if (admitted) *admitted = ok;
        return e;
    }
    // A connection answered once, waiting for its next request; kept for the
    // member `member` when not empty.
    ConnectionLedger::Entry& idle(const std::string& name, const std::string& address,
                                  const std::string& member = {}) {
        auto& e = open(name, address);
        ledger->end_request(e);
        if (!member.empty()) ledger->mark_member(e, member);
        ledger->wait_next(e);
        return e;
    }
    // A request from `address` whose head named `member` within his share.
    ConnectionLedger::Entry& named(const std::string& name, const std::string& address,
                                   const std::string& member) {
        auto& e = open(name, address);
        EXPECT_TRUE(ledger->count_under(e, member, true, "c:" + address));
        return e;
    }
    // `count` connections from the next addresses of `block`, each with a
    // request's first bytes that its worker took, not begun yet.
    std::vector<ConnectionLedger::Entry*> bytes_taken(const char* prefix, const char* block, uint64_t count) {
        std::vector<ConnectionLedger::Entry*> out;
        for (uint64_t i = 0; i < count; ++i) {
            out.push_back(&silent(numbered(prefix, i), address_in(block, i)));
            out.back()->took(300);
        }
        return out;
    }
    // The client of the connection has sent bytes that its worker has not
    // read yet.
    void bytes_wait(ConnectionLedger::Entry& e) {
        int pair[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        sockets.push_back(pair[0]);
        sockets.push_back(pair[1]);
        ASSERT_EQ(::send(pair[1], "P", 1, 0), 1);
        e.socket = pair[0];
    }
    // The client of the connection sent `bytes`, and the runtime read them
    // from the socket for its worker, which has not taken them yet (a
    // loopback TCP connection: its kernel counts what it received).
    // With `then_closed`, the client then closed its side of the connection.
    void bytes_read_for_worker(ConnectionLedger::Entry& e, size_t bytes, bool then_closed = false) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        const int server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        sockets.push_back(client);
        sockets.push_back(server);
        const std::string sent(bytes, 'P');
        ASSERT_EQ(::send(client, sent.data(), sent.size(), 0), static_cast<ssize_t>(bytes));
        std::string read(bytes, '\0');
        ASSERT_EQ(::recv(server, read.data(), read.size(), MSG_WAITALL), static_cast<ssize_t>(bytes));
        e.socket = server;
        if (!then_closed) return;
        ::shutdown(client, SHUT_WR);
        pollfd ended{server, POLLRDHUP, 0};
        ASSERT_EQ(::poll(&ended, 1, 10'000), 1);
    }
    size_t dropped(const std::string& name) const {
        return std::count(g_dropped.begin(), g_dropped.end(), name);
    }
};

// One request under way and 64 connections from 64 addresses that have sent
// nothing for a round trip, in a ledger of 65 connections and one request:
// the silent ones make room for 64 newcomers, and the request stays, whoever
// holds the most.
TEST_F(LedgerRules, ARequestUnderWayGoesAfterConnectionsSilentForARoundTrip) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        void (*under_way)(ConnectionLedger&, ConnectionLedger::Entry&);
    };
    const Case cases[] = {
        {"its head arriving", [](ConnectionLedger&, ConnectionLedger::Entry&) {}},
        {"a small body sent apart from its head, under a stranger's key",
         [](ConnectionLedger& l, ConnectionLedger::Entry& e) {
             l.count_under(e, "h:203.0.113.9", false, "h:203.0.113.9");
             l.receive_body(e);
         }},
        {"a named request within its share",
         [](ConnectionLedger& l, ConnectionLedger::Entry& e) {
             l.count_under(e, "s:USR-1", true, "c:10.9.0.1");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        make(65 * kConnection + kRequest);
        auto& request = open("request", "10.9.0.1");
        c.under_way(*ledger, request);
        silents("silent", "10.1.", 64);
        // A round trip later, the request's bytes still come; the silent
        // connections have sent nothing.
        advance(300ms);
        ledger->received(request);
        for (uint64_t i = 64; i < 128; ++i) EXPECT_TRUE(admits(numbered("silent", i), address_in("10.1.", i))) << i;
        EXPECT_EQ(g_dropped, numbered_list("silent", 0, 64));
        EXPECT_EQ(dropped("request"), 0u);
    }
}

// Under a flood of new connections, a connection whose first bytes wait in
// its socket, not yet read by its worker, is not one that sent nothing: the
// connections silent for a round trip make room and it stays.
TEST_F(LedgerRules, AConnectionWhoseFirstBytesWaitUnreadIsNotSilent) {
    int sockets[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    ASSERT_EQ(::send(sockets[1], "GET /", 5, 0), 5);
    make(65 * kConnection);
    auto& probe = entries.emplace_back();
    names.push_back(std::make_shared<std::string>("probe"));
    probe.owner = names.back();
    probe.socket = sockets[0];
    ASSERT_TRUE(ledger->open(probe, "c:10.9.0.1"));
    silents("silent", "10.1.", 64);
    advance(std::chrono::milliseconds(300));
    for (uint64_t i = 64; i < 128; ++i) EXPECT_TRUE(admits(numbered("silent", i), address_in("10.1.", i))) << i;
    EXPECT_EQ(g_dropped, numbered_list("silent", 0, 64));
    EXPECT_EQ(dropped("probe"), 0u);
    // Its request begins as usual.
    EXPECT_TRUE(ledger->begin_request(probe));
    ::close(sockets[0]);
    ::close(sockets[1]);
}

// Each kind of connection in turn, as new connections need room: a caller
// past his share (his oldest request), a stranger's request waiting for its
// body, a connection that sent nothing, a stranger's idle one; then the
// requests whose bytes arrive within their caller's share, the slowest
// first; never a connection being answered, nor one kept for a member within
// his share: once only those are left, a newcomer is refused, and drops
// nothing. Out of descriptors, all but the arriving requests go at once, the
// member's kept connection after the stranger's.
TEST_F(LedgerRules, RoomIsMadeFromWhatMakesNoProgressFirst) {
    struct Case {
        const char* name;
        bool out_of_descriptors;
    };
    const Case cases[] = {{"new connections", false}, {"out of descriptors", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Room in bytes to spare: each newcomer needs a connection of the bound.
        make(4096 * kHeld);
        const uint64_t per_share = ledger->share() / kHeld;
        // A connection that has sent nothing for a round trip.
        silent("silent", "10.0.0.6");
        advance(std::chrono::milliseconds(300));
        for (uint64_t i = 0; i < per_share + 1; ++i) open(numbered("p", i), "10.0.0.1");
        auto& waiting = open("waiting", "10.0.0.3");
        ledger->count_under(waiting, "h:198.51.100.7", false, "h:198.51.100.7");
        idle("member idle", "10.0.0.4", "s:USR-1");
        open("arriving", "10.0.0.2");
        idle("stranger idle", "10.0.0.5");
        ledger->end_request(open("answered", "10.0.0.7"));
        ledger->limit_connections(ledger->connections());
        std::vector<std::string> expected = {"p0", "waiting", "silent", "stranger idle"};
        if (c.out_of_descriptors) {
            expected.push_back("member idle");
            EXPECT_EQ(ledger->short_of_descriptors(1000), expected.size());
            EXPECT_EQ(ledger->connection_limit(), ledger->connections());
        } else {
            for (const auto& p : numbered_list("p", 1, per_share + 1)) expected.push_back(p);
            expected.push_back("arriving");
            for (uint64_t i = 0; i < expected.size(); ++i) {
                bool admitted = false;
                auto& e = open(numbered("new", i), address_in("10.1.", i), &admitted);
                EXPECT_TRUE(admitted) << i;
                ledger->end_request(e);
            }
            const uint64_t held = ledger->held();
            bool admitted = true;
            silent("refused", "10.1.99.9", &admitted);
            EXPECT_FALSE(admitted);
            EXPECT_EQ(ledger->held(), held);
        }
        EXPECT_EQ(g_dropped, expected);
    }
}

// Callers past their share give room first, the one furthest past it first,
// his oldest requests first, until each is back within it; then the
// connections that sent nothing go, never the requests kept within a share.
// A named caller's requests past his share count as a stranger's, under the
// key of their connection.
TEST_F(LedgerRules, ACallerPastHisShareGivesRoomFirstAndCountsAsAStrangerPastIt) {
    make(80 * kHeld);
    const uint64_t per_share = ledger->share() / kHeld;
    ASSERT_GE(per_share, ConnectionLedger::kShareFloorRequests);
    ASSERT_LT(2 * per_share + 5, 80u);
    // Requests that their workers handle: only a caller past his share loses them.
    for (uint64_t i = 0; i < per_share + 4; ++i) open(numbered("a", i), "10.0.0.1").took(447);
    for (uint64_t i = 0; i < per_share + 1; ++i) open(numbered("b", i), "10.0.0.2").took(447);
    const uint64_t fill = (80 - 2 * per_share - 5) * (kHeld / kConnection);
    for (uint64_t i = 0; i < fill + 200; ++i) {
        bool admitted = false;
        silent(numbered("s", i), address_in("10.2.", i), &admitted);
        EXPECT_TRUE(admitted) << i;
    }
    std::vector<std::string> requests;
    for (const auto& d : g_dropped)
        if (d[0] != 's') requests.push_back(d);
    EXPECT_EQ(requests, (std::vector<std::string>{"a0", "a1", "a2", "a3", "b0"}));
    EXPECT_EQ(ledger->held_by("c:10.0.0.1"), per_share * kHeld);
    EXPECT_EQ(ledger->held_by("c:10.0.0.2"), per_share * kHeld);

    reset();
    make(80 * kHeld);
    for (uint64_t i = 0; i < per_share + 3; ++i) {
        auto& e = open(numbered("m", i), "10.0.0.9");
        ledger->count_under(e, "s:USR-7", true, "c:10.0.0.9");
    }
    EXPECT_EQ(ledger->held_by("s:USR-7"), per_share * kHeld);
    EXPECT_EQ(ledger->held_by("c:10.0.0.9"), 3 * kHeld);
}

// A member keeps his tills' worth of connections between two requests;
// beyond it, his kept connections count as strangers' idle ones and go
// before anyone's request and before connections that sent nothing, and
// those he keeps stay.
TEST_F(LedgerRules, AMembersIdleConnectionsBeyondHisTillsGoBeforeAnyRequest) {
    make(40 * kHeld);
    const uint64_t kept = ConnectionLedger::kKeptPerMember;
    auto& stranger = open("stranger", "10.0.0.5");
    (void)stranger;
    for (uint64_t i = 0; i < kept + 20; ++i) idle(numbered("m", i), "10.0.0.9", "s:USR-1");
    EXPECT_EQ(ledger->held_by("s:USR-1"), kept * kConnection);
    for (uint64_t i = 0; i < 700; ++i) {
        bool admitted = false;
        silent(numbered("s", i), address_in("10.2.", i), &admitted);
        EXPECT_TRUE(admitted) << i;
    }
    ASSERT_GT(g_dropped.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(g_dropped.begin(), g_dropped.begin() + 20), numbered_list("m", kept, kept + 20));
    for (auto it = g_dropped.begin() + 20; it != g_dropped.end(); ++it) EXPECT_EQ((*it)[0], 's') << *it;
    EXPECT_EQ(ledger->held_by("s:USR-1"), kept * kConnection);
}

// A request's first bytes may take the room of the slowest request when
// nothing else can give it; what cannot be given room drops nothing.
TEST_F(LedgerRules, ARequestsFirstBytesTakeTheSlowestRequestsRoomAndWhatFindsNoneDropsNothing) {
    make(2 * kHeld + kConnection);
    auto& next = idle("next", "10.0.0.3");
    open("old", "10.0.0.1");
    open("young", "10.0.0.2");
    EXPECT_TRUE(whole(next));
    EXPECT_EQ(g_dropped, std::vector<std::string>{"old"});

    reset();
    // Connections being answered, two that sent nothing, and one more whose
    // request begins: the two cannot make its room, and stay.
    make(96 * kConnection);
    for (uint64_t i = 0; i < 81; ++i)
        ledger->end_request(open(numbered("answered", i), address_in("10.3.", i)));
    silent("silent0", "10.0.0.1");
    silent("silent1", "10.0.0.2");
    auto& last = silent("last", "10.0.0.3");
    // Its first bytes fit; its whole head does not, and it goes instead.
    ASSERT_TRUE(ledger->begin_request(last));
    const uint64_t held = ledger->held();
    ASSERT_GT(held + kRequest, 96 * kConnection + 2 * kConnection);
    EXPECT_FALSE(ledger->grow(last, kRequest));
    EXPECT_TRUE(g_dropped.empty());
    EXPECT_EQ(ledger->held(), held);
}

// What floods of strangers met: a member's request whose body lags beside a
// churn of strangers' heads; tills' kept connections whose next request waits
// in their socket; connections that sent one byte long ago; a till's request
// beside heads trickled from many addresses; the same out of descriptors.
// And what the server has not handled yet is not the client's silence: bytes
// that the runtime read for a worker busy elsewhere, a head that its worker
// checks, a body that its worker began to wait for a moment ago; a stranger's
// newcomer is refused rather than take a member's kept connection or a
// request that the server has begun to read; a kept connection dropped while
// its next request was on its way is held again. A member's request takes a
// stranger's quiet head before a fellow member's kept connection, and a
// client's end of stream is no byte that came.
TEST_F(LedgerRules, ProgressIsBytesThatComeAndAStrangerNeverTakesAMembersRoom) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a member's request whose body lags, beside a churn of strangers' heads",
         [this] {
             make(11 * kHeld);
             named("owner", "10.9.0.1", "s:USR-1");
             advance(300ms);
             for (uint64_t i = 0; i < 100; ++i) {
                 bool admitted = false;
                 open(numbered("head", i), address_in("10.1.", i), &admitted);
                 EXPECT_TRUE(admitted) << i;
                 advance(5ms);
             }
             EXPECT_EQ(g_dropped, numbered_list("head", 0, 90));
             // His next connection, opened a moment ago, its head on the way.
             silent("next", "10.9.0.1");
             for (uint64_t i = 100; i < 103; ++i) open(numbered("head", i), address_in("10.1.", i));
             EXPECT_EQ(g_dropped, numbered_list("head", 0, 94));
         }},
        {"a stranger's head is refused rather than take a member's room",
         [this] {
             // Connections being answered fill the bound beyond the members'.
             make(4 * kHeld + 2 * kConnection);
             for (uint64_t i = 0; i < 46; ++i) ledger->end_request(open(numbered("answered", i), address_in("10.3.", i)));
             auto& till = idle("till", "10.9.0.2", "s:USR-2");
             named("owner", "10.9.0.1", "s:USR-1");
             EXPECT_TRUE(ledger->begin_request(till));
             advance(10s);
             bool admitted = false;
             auto& stranger = silent("stranger", "10.1.0.1", &admitted);
             EXPECT_TRUE(admitted);
             EXPECT_TRUE(ledger->begin_request(stranger));
             const uint64_t held = ledger->held();
             EXPECT_FALSE(ledger->grow(stranger, kRequest));
             EXPECT_EQ(ledger->held(), held);
             EXPECT_TRUE(g_dropped.empty());
         }},
        {"kept connections whose next request waits in their socket",
         [this] {
             make(4 * kConnection + 5 * kHeld);
             for (uint64_t i = 0; i < 3; ++i) bytes_wait(idle(numbered("till", i), "10.9.0.1", "s:USR-1"));
             bytes_wait(idle("kept", "10.9.0.2"));
             for (uint64_t i = 0; i < 5; ++i) open(numbered("byte", i), address_in("10.1.", i));
             for (uint64_t i = 0; i < 5; ++i) {
                 bool admitted = false;
                 open(numbered("new", i), address_in("10.2.", i), &admitted);
                 EXPECT_TRUE(admitted) << i;
             }
             EXPECT_EQ(g_dropped, numbered_list("byte", 0, 5));
         }},
        {"connections that sent one byte a while ago, beside a member's kept ones and a body on its way",
         [this] {
             make(3 * kConnection + 6 * kHeld);
             for (uint64_t i = 0; i < 3; ++i) idle(numbered("till", i), "10.9.0.1", "s:USR-1");
             // A head is sent at once; a body may lag behind it.
             auto& body = open("body", "10.1.9.9");
             ledger->count_under(body, "c:10.1.9.9", false, "c:10.1.9.9");
             ledger->receive_body(body);
             for (uint64_t i = 0; i < 5; ++i) open(numbered("byte", i), address_in("10.1.", i));
             advance(100ms);
             for (uint64_t i = 0; i < 5; ++i) {
                 bool admitted = false;
                 open(numbered("new", i), address_in("10.2.", i), &admitted);
                 EXPECT_TRUE(admitted) << i;
             }
             // Quiet less than a round trip, none is stalled: what has been
             // coming the longest goes first.
             EXPECT_EQ(g_dropped, (std::vector<std::string>{"body", "byte0", "byte1", "byte2", "byte3"}));
         }},
        {"tills' next requests beside heads trickled from many addresses",
         [this] {
             // Connections being answered fill the bound beyond the members'.
             make(203 * kConnection + 5 * kHeld);
             for (uint64_t i = 0; i < 198; ++i) ledger->end_request(open(numbered("answered", i), address_in("10.3.", i)));
             std::vector<ConnectionLedger::Entry*> tills;
             for (uint64_t i = 0; i < 5; ++i) {
                 tills.push_back(&idle(numbered("till", i), address_in("10.9.", i), numbered("s:USR-", i)));
                 bytes_wait(*tills.back());
             }
             auto& owner = named("owner", "10.9.1.0", "s:USR-O");
             auto& h0 = open("h0", "10.1.0.0");
             open("h1", "10.1.0.1");
             auto& h2 = open("h2", "10.1.0.2");
             advance(200ms);
             ledger->received(h0);
             advance(200ms);
             ledger->received(h2);
             advance(1500ms);
             open("fresh", "10.1.0.3");
             advance(50ms);
             ledger->received(owner);
             advance(50ms);
             for (auto* till : tills) EXPECT_TRUE(whole(*till));
             EXPECT_EQ(g_dropped, (std::vector<std::string>{"h1", "h0", "h2", "fresh", "owner"}));
         }},
        {"heads whose next bytes wait unread, their worker behind",
         [this] {
             // Still arriving, then stalled.
             for (auto by : {1000us, 5000us}) {
                 SCOPED_TRACE(by.count());
                 reset();
                 make(2 * kHeld);
                 auto& behind = open("behind", "10.1.0.1");
                 advance(by / 2);
                 open("quiet", "10.1.0.2");
                 bytes_wait(behind);
                 advance(by / 2);
                 bool admitted = false;
                 open("new", "10.1.0.3", &admitted);
                 EXPECT_TRUE(admitted);
                 // A worker's delay earns a request no later place.
                 EXPECT_EQ(g_dropped, std::vector<std::string>{"behind"});
             }
         }},
        {"out of descriptors, beside one-byte connections",
         [this] {
             make(4096 * kHeld);
             for (uint64_t i = 0; i < 3; ++i) bytes_wait(idle(numbered("till", i), "10.9.0.1", "s:USR-1"));
             std::vector<ConnectionLedger::Entry*> bytes;
             for (uint64_t i = 0; i < 5; ++i) bytes.push_back(&open(numbered("byte", i), address_in("10.1.", i)));
             advance(10s);
             // More of one head came, unread yet.
             bytes_wait(*bytes[2]);
             open("fresh", "10.1.1.0");
             EXPECT_EQ(ledger->short_of_descriptors(100), 4u);
             EXPECT_EQ(g_dropped, (std::vector<std::string>{"byte0", "byte1", "byte3", "byte4"}));
         }},
        {"a till's new connection whose head the runtime read for its worker, beside silent connections",
         [this] {
             make(65 * kConnection);
             bytes_read_for_worker(silent("till", "10.9.0.1"), 447);
             silents("silent", "10.1.", 64);
             advance(300ms);
             for (uint64_t i = 64; i < 128; ++i)
                 EXPECT_TRUE(admits(numbered("silent", i), address_in("10.1.", i))) << i;
             EXPECT_EQ(g_dropped, numbered_list("silent", 0, 64));
         }},
        {"a kept connection whose next request the runtime read for its worker",
         [this] {
             make(2 * kConnection + kRequest);
             for (uint64_t i = 0; i < 3; ++i) idle(numbered("till", i), "10.9.0.1", "s:USR-1");
             bytes_read_for_worker(entries[0], 447);
             EXPECT_TRUE(whole(entries[1]));
             EXPECT_EQ(g_dropped, std::vector<std::string>{"till2"});
         }},
        {"a head that its worker checks, beside one-byte heads",
         [this] {
             make(4 * kHeld);
             open("till", "10.9.0.1").took(447);
             for (uint64_t i = 0; i < 3; ++i) open(numbered("byte", i), address_in("10.1.", i)).took(1);
             for (uint64_t i = 1; i < 4; ++i) entries[i].listening(g_now);
             advance(5ms);
             EXPECT_TRUE(admits("new", "10.2.0.1"));
             EXPECT_EQ(g_dropped, std::vector<std::string>{"byte0"});
         }},
        {"a body whose worker began to wait for it a moment ago, beside a one-byte head",
         [this] {
             make(2 * kHeld);
             auto& body = open("body", "10.1.9.9");
             ledger->count_under(body, "c:10.1.9.9", false, "c:10.1.9.9");
             ledger->receive_body(body);
             body.took(447);
             advance(300ms);
             body.listening(g_now);
             open("byte", "10.1.0.1").took(1);
             entries[1].listening(g_now);
             advance(10ms);
             EXPECT_TRUE(admits("new", "10.2.0.1"));
             EXPECT_EQ(g_dropped, std::vector<std::string>{"body"});
         }},
        {"a stranger's newcomer is refused rather than take a member's kept connection",
         [this] {
             make(4 * kConnection + kRequest);
             for (uint64_t i = 0; i < 3; ++i) idle(numbered("till", i), "10.9.0.1", "s:USR-1");
             open("checked", "10.1.0.1").took(447);
             ASSERT_EQ(ledger->held(), 4 * kConnection + kRequest);
             advance(10s);
             EXPECT_FALSE(admits("stranger", "10.1.0.2"));
             EXPECT_TRUE(g_dropped.empty());
         }},
        {"a kept connection dropped while its next request was on its way is held again",
         [this] {
             make(4096 * kHeld);
             for (uint64_t i = 0; i < 3; ++i) idle(numbered("till", i), "10.9.0.1", "s:USR-1");
             EXPECT_EQ(ledger->short_of_descriptors(1), 1u);
             // Its worker comes to end it: nothing came, it ends.
             EXPECT_FALSE(ledger->take_back(entries[0]));
             EXPECT_EQ(ledger->short_of_descriptors(1), 1u);
             // Its next request came before its worker could end it.
             bytes_wait(entries[1]);
             EXPECT_TRUE(ledger->take_back(entries[1]));
             EXPECT_EQ(g_dropped, (std::vector<std::string>{"till0", "till1", "till2"}));
             EXPECT_EQ(ledger->connections(), 1u);
             EXPECT_EQ(ledger->held(), kConnection);
             EXPECT_TRUE(ledger->begin_request(entries[1]));
         }},
        {"a stranger's newcomer takes, of connections whose bytes came unread, the one that opened first, never a head its worker handles",
         [this] {
             make(kHeld + 2 * kConnection);
             open("begun", "10.1.0.1").took(447);
             for (const char* name : {"came0", "came1"}) {
                 bytes_wait(silent(name, "10.1.0.2"));
                 advance(1ms);
             }
             EXPECT_TRUE(admits("stranger", "10.1.0.3"));
             EXPECT_EQ(g_dropped, std::vector<std::string>{"came0"});
         }},
        {"a member's next request takes a stranger's quiet head before a fellow member's kept connection",
         [this] {
             make(3 * kConnection + kHeld);
             for (uint64_t i = 0; i < 3; ++i) idle(numbered("till", i), "10.9.0.1", "s:USR-1");
             open("byte", "10.1.0.1").took(1);
             entries.back().listening(g_now);
             advance(500us);
             EXPECT_TRUE(ledger->begin_request(entries[0]));
             EXPECT_EQ(g_dropped, std::vector<std::string>{"byte"});
         }},
        {"a head whose client closed the connection is no progress",
         [this] {
             make(2 * kHeld);
             auto& closed = open("closed", "10.1.0.1");
             bytes_read_for_worker(closed, 1, true);
             closed.took(1);
             closed.listening(g_now);
             advance(1ms);
             open("quiet", "10.1.0.2").took(1);
             entries.back().listening(g_now);
             advance(10ms);
             EXPECT_TRUE(admits("stranger", "10.1.0.3"));
             EXPECT_EQ(g_dropped, std::vector<std::string>{"closed"});
         }},
        {"a head in two pieces 20 ms apart goes only after the heads trickled a byte a millisecond that began before it",
         [this] {
             make(4 * kConnection + 4 * ConnectionCosts::kHeadStartBytes);
             std::vector<ConnectionLedger::Entry*> trickling;
             for (uint64_t i = 0; i < 3; ++i) {
                 trickling.push_back(&head(numbered("flood", i), address_in("10.1.", i)));
                 trickling.back()->took(1);
                 advance(1ms);
             }
             // Its first line came, then its client is quiet for a round trip.
             auto& split = head("split", "10.9.0.1");
             split.took(27);
             split.listening(g_now);
             for (uint64_t i = 3; i < 6; ++i) {
                 advance(1ms);
                 // A byte of each came this very moment.
                 for (auto* e : trickling) e->listening(g_now);
                 bool admitted = false;
                 trickling.push_back(&head(numbered("flood", i), address_in("10.1.", i), &admitted));
                 EXPECT_TRUE(admitted) << i;
                 trickling.back()->took(1);
             }
             EXPECT_EQ(g_dropped, numbered_list("flood", 0, 3));
         }},
        {"a member's next request takes a stranger's body trickled under the threshold before a fellow member's kept connection",
         [this] {
             make(3 * kConnection + kHeld);
             for (uint64_t i = 0; i < 3; ++i) idle(numbered("till", i), "10.9.0.1", "s:USR-1");
             auto& body = open("body", "10.1.0.1");
             ledger->count_under(body, "c:10.1.0.1", false, "c:10.1.0.1");
             ledger->receive_body(body);
             body.took(300);
             body.listening(g_now);
             advance(150ms);
             EXPECT_TRUE(ledger->begin_request(entries[0]));
             EXPECT_EQ(g_dropped, std::vector<std::string>{"body"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.run();
    }
}

// A connection costs what it holds as it grows: a request's first bytes its
// head's start, then its head's buffer as it grows (never less), its whole
// head its full room, until the request is read. So heads that hold one
// request line are cheap: thousands fit where a few hundred whole heads do.
TEST_F(LedgerRules, AClientCostsWhatItHoldsAsItGrows) {
    make(kDefaultConnectionBudget);
    auto& e = silent("client", "10.0.0.1");
    EXPECT_EQ(ledger->held(), kConnection);
    ASSERT_TRUE(ledger->begin_request(e));
    EXPECT_EQ(ledger->held(), kConnection + ConnectionCosts::kHeadStartBytes);
    ASSERT_TRUE(ledger->grow(e, 4096));
    EXPECT_EQ(ledger->held(), kConnection + 4096);
    ASSERT_TRUE(ledger->grow(e, 2048));
    EXPECT_EQ(ledger->held(), kConnection + 4096);
    ASSERT_TRUE(ledger->grow(e, kRequest));
    EXPECT_EQ(ledger->held(), kHeld);
    ledger->end_request(e);
    EXPECT_EQ(ledger->held(), kConnection);

    reset();
    make(kDefaultConnectionBudget);
    const uint64_t lines = kDefaultConnectionBudget / (kConnection + ConnectionCosts::kHeadStartBytes);
    ASSERT_GT(lines, 6000u);
    for (uint64_t i = 0; i < lines; ++i) {
        bool admitted = false;
        head(numbered("line", i), address_in("10.1.", i), &admitted);
        ASSERT_TRUE(admitted) << i;
    }
    EXPECT_TRUE(g_dropped.empty());
}

// A client that writes a moment after it connects (less than a round trip)
// makes no less progress than heads that began before it: beside heads
// trickled a byte a millisecond, newcomers take the room of those that
// began first, and its connection stays however late it writes within a
// round trip.
TEST_F(LedgerRules, AConnectionThatHasNotWrittenYetGoesAfterTheHeadsThatBeganBeforeIt) {
    using namespace std::chrono_literals;
    for (auto late : {5ms, 50ms, 200ms}) {
        SCOPED_TRACE(late.count());
        reset();
        make(6 * kConnection + 6 * ConnectionCosts::kHeadStartBytes);
        std::vector<ConnectionLedger::Entry*> trickling;
        for (uint64_t i = 0; i < 5; ++i) {
            trickling.push_back(&head(numbered("flood", i), address_in("10.1.", i)));
            trickling.back()->took(1);
        }
        advance(1ms);
        silent("till", "10.9.0.1");
        for (auto step = 0ms; step < late; step += 1ms) {
            advance(1ms);
            for (auto* e : trickling) e->listening(g_now);
        }
        for (uint64_t i = 5; i < 9; ++i) {
            bool admitted = false;
            trickling.push_back(&head(numbered("flood", i), address_in("10.1.", i), &admitted));
            EXPECT_TRUE(admitted) << i;
            trickling.back()->took(1);
            trickling.back()->listening(g_now);
        }
        EXPECT_EQ(dropped("till"), 0u);
        EXPECT_EQ(g_dropped, numbered_list("flood", 0, 4));
    }
}

// A newcomer that cannot be given room drops nothing: connections whose
// bytes came and a silent one are not room enough beside requests that the
// server reads, so none of them goes before the newcomer is refused.
TEST_F(LedgerRules, ANewcomerThatCannotBeGivenRoomDropsNothing) {
    using namespace std::chrono_literals;
    make(3 * kHeld);
    for (const char* name : {"came0", "came1"}) bytes_wait(silent(name, "10.1.0.1"));
    silent("quiet", "10.1.0.2");
    ledger->end_request(open("answered", "10.1.0.3"));
    open("begun0", "10.1.0.4").took(447);
    open("begun1", "10.1.0.5").took(447);
    advance(10ms);
    bool admitted = false;
    auto& next = silent("next", "10.1.0.6", &admitted);
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(ledger->begin_request(next));
    const uint64_t held = ledger->held();
    const size_t connections = ledger->connections();
    EXPECT_FALSE(ledger->grow(next, kRequest));
    EXPECT_TRUE(g_dropped.empty()) << ::testing::PrintToString(g_dropped);
    EXPECT_EQ(ledger->held(), held);
    EXPECT_EQ(ledger->connections(), connections);
}

// The stalled step finds every connection quiet for a round trip, whatever
// order they were heard quiet in: one opened first whose worker began to
// wait for it later (heard so by an earlier walk) still goes before an idle
// connection once it has been quiet a round trip, though one opened after
// it has not.
TEST_F(LedgerRules, TheStalledStepFindsEveryStalledEntryWhateverOrderTheyWereHeardIn) {
    using namespace std::chrono_literals;
    make(4 * kConnection + kRequest);
    idle("idle0", "10.0.0.1");
    idle("idle1", "10.0.0.2");
    const auto start = g_now;
    auto& first = silent("first", "10.1.0.1");
    first.listening(start + 19ms);
    advance(40ms);
    silent("second", "10.1.0.2");
    // A walk at 260 ms hears the first quiet since 19 ms only: not stalled.
    advance(220ms);
    open("newcomer0", "10.2.0.1");
    EXPECT_EQ(g_dropped, std::vector<std::string>{"idle0"});
    // At 271 ms it has been quiet 252 ms; the second, opened at 40 ms, 231.
    advance(11ms);
    silent("newcomer1", "10.2.0.2");
    EXPECT_EQ(g_dropped, (std::vector<std::string>{"idle0", "first"}));
}

// What members' shares protect fits in the bound however many members keep
// connections: each keeps his tills' worth between two requests, all of
// them together three quarters of the bound at most, and the rest of their kept
// connections go as strangers' idle ones for newcomers, who are all taken.
// A member's request still comes before kept connections there.
TEST_F(LedgerRules, MembersKeepingIdleConnectionsLeaveRoomForNewcomers) {
    const uint64_t budget = 4 * 1024 * 1024;
    make(budget);
    const uint64_t per_member = budget / kConnection / 8;
    for (uint64_t m = 0; m < 17; ++m) {
        std::string prefix = numbered("m", m);
        prefix += '-';
        for (uint64_t i = 0; i < per_member; ++i)
            idle(numbered(prefix.c_str(), i), address_in("10.1.", m), numbered("s:USR-", m));
    }
    const uint64_t kept = ledger->protected_bytes();
    EXPECT_LE(kept, budget - budget / 4);
    for (uint64_t m = 0; m < 17; ++m)
        EXPECT_LE(ledger->held_by(numbered("s:USR-", m)), ConnectionLedger::kKeptPerMember * kConnection);
    for (uint64_t i = 0; i < 40; ++i) {
        bool admitted = false;
        open(numbered("stranger", i), address_in("10.2.", i), &admitted);
        EXPECT_TRUE(admitted) << i;
    }
    // The strangers took the rest of the kept connections, then one
    // another's room: those kept within the members' part stayed.
    EXPECT_EQ(ledger->protected_bytes(), kept);
    // A member's requests within his share take the room of his own kept
    // connections there while they hold it, never the others' (each within
    // his fair part).
    const uint64_t others = kept - ledger->held_by("s:USR-0");
    std::vector<ConnectionLedger::Entry*> his;
    for (auto& e : entries)
        if (e.place == ConnectionLedger::Place::member_idle && e.member == entries.front().member) his.push_back(&e);
    uint64_t requests = 0;
    while (!his.empty() && (his.size() - 1) * kConnection >= kRequest) {
        SCOPED_TRACE(requests);
        EXPECT_TRUE(ledger->begin_request(*his.back(), kRequest));
        EXPECT_EQ(his.back()->place, ConnectionLedger::Place::named);
        std::erase_if(his, [](auto* e) { return e->place != ConnectionLedger::Place::member_idle; });
        ++requests;
    }
    EXPECT_GE(requests, 1u);
    EXPECT_EQ(ledger->protected_bytes() - ledger->held_by("s:USR-0"), others);
    EXPECT_LE(ledger->protected_bytes(), budget - budget / 4);
}

// A request in its first round trip outlives a churn of strangers whose
// whole heads come with large bodies, however fast they come: a head that
// comes in two pieces, and a head whole with a small body a moment behind
// it, stay while a thousand newcomers take the churn's own room; a round
// trip on, they go in the order they began. Heads beyond a quarter of the
// bound are sheltered no more, the oldest first, so that a flood of young
// heads never closes the server to newcomers.
TEST_F(LedgerRules, ARequestInItsFirstRoundTripOutlivesAChurn) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        void (*begin)(ConnectionLedger&, ConnectionLedger::Entry&);
    };
    const Case cases[] = {
        {"a head whose first piece came", [](ConnectionLedger& l, ConnectionLedger::Entry& e) {
             EXPECT_TRUE(l.begin_request(e));
         }},
        {"a head whole whose small body is a moment behind", [](ConnectionLedger& l, ConnectionLedger::Entry& e) {
             EXPECT_TRUE(l.begin_request(e, kRequest, true));
             // Its body is read at once, outside the budget: it never
             // waits for room.
             l.count_under(e, "c:10.9.0.1", false, "c:10.9.0.1", false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        make(40 * kHeld);
        for (uint64_t i = 0; i < 39; ++i) open(numbered("flood", i), address_in("10.1.", i));
        auto& till = silent("till", "10.9.0.1");
        c.begin(*ledger, till);
        for (uint64_t i = 39; i < 1039; ++i) {
            bool admitted = false;
            open(numbered("flood", i), address_in("10.1.", i), &admitted);
            EXPECT_TRUE(admitted) << i;
            advance(100us);
        }
        EXPECT_EQ(dropped("till"), 0u);
        advance(ConnectionLedger::kShelteredFor);
        for (uint64_t i = 1039; i < 1100 && dropped("till") == 0; ++i) open(numbered("flood", i), address_in("10.1.", i));
        EXPECT_EQ(dropped("till"), 1u);
    }

    reset();
    make(40 * kHeld);
    const uint64_t heads = 40 * kHeld / (kConnection + ConnectionCosts::kHeadStartBytes);
    for (uint64_t i = 0; i < 3 * heads; ++i) {
        bool admitted = false;
        head(numbered("head", i), address_in("10.1.", i), &admitted);
        EXPECT_TRUE(admitted) << i;
    }
}

// What members' shares protect never grows past three quarters of the bound,
// whatever else the room that a member's growth makes reaches: a connection
// of his that the part could not keep, whose next request came, is named
// only within what is left once the growth is set aside.
TEST_F(LedgerRules, TheMembersPartNeverGrowsPastItsBound) {
    const uint64_t budget = 3 * kHeld;
    make(budget);
    std::vector<ConnectionLedger::Entry*> kept;
    for (uint64_t i = 0; i < 3; ++i) kept.push_back(&idle(numbered("kept", i), "10.9.0.1", "s:USR-1"));
    for (uint64_t i = 0; i < 2; ++i) named(numbered("head", i), "10.9.0.1", "s:USR-1");
    // Answered for him when the part was full: not kept, and its next
    // request came.
    auto& unkept = idle("unkept", "10.9.0.1", "s:USR-1");
    ASSERT_EQ(unkept.place, ConnectionLedger::Place::idle);
    bytes_wait(unkept);
    ASSERT_TRUE(ledger->begin_request(*kept[2]));
    // Connections being answered fill the bound.
    for (uint64_t i = 0; ledger->held() + kConnection + ConnectionCosts::kHeadStartBytes <= budget; ++i)
        ledger->end_request(head(numbered("answered", i), address_in("10.3.", i)));
    EXPECT_TRUE(ledger->grow(*kept[2], 8 * 1024));
    EXPECT_LE(ledger->protected_bytes(), budget - budget / 4);
    EXPECT_LE(ledger->held(), budget);
}

// A member's next request is his while his own kept connections hold the
// room it needs in the members' part: it takes theirs, whether it begins on
// his newest kept connection beside the others, or on a kept connection
// dropped as it came (out of descriptors) while another of his was kept in
// its place.
TEST_F(LedgerRules, AMembersRequestIsNeverRefusedWhileHisKeptConnectionsHoldRoomInThePart) {
    struct Case {
        const char* name;
        uint64_t kept;
    };
    for (const Case& c : {Case{"beside 8 kept connections", 8}, Case{"beside 9 kept connections", 9}}) {
        SCOPED_TRACE(c.name);
        reset();
        const uint64_t budget = 2 * kHeld;
        make(budget);
        std::vector<ConnectionLedger::Entry*> kept;
        for (uint64_t i = 0; i < c.kept; ++i) kept.push_back(&idle(numbered("till", i), "10.9.0.1", "s:USR-1"));
        // A stranger's whole head that its worker checks.
        open("checked", "10.1.0.1").took(447);
        EXPECT_TRUE(ledger->begin_request(*kept.back(), kRequest));
        EXPECT_EQ(kept.back()->place, ConnectionLedger::Place::named);
        EXPECT_LE(ledger->protected_bytes(), budget - budget / 4);
        EXPECT_LE(ledger->held(), budget);
    }

    SCOPED_TRACE("a kept connection dropped as its next request came");
    reset();
    const uint64_t budget = 16 * kConnection;
    make(budget);
    std::vector<ConnectionLedger::Entry*> kept;
    for (uint64_t i = 0; i < 12; ++i) kept.push_back(&idle(numbered("till", i), "10.9.0.1", "s:USR-1"));
    ASSERT_EQ(ledger->protected_bytes(), budget - budget / 4);
    auto& answered = head("answered", "10.9.0.1");
    ledger->end_request(answered);
    ledger->mark_member(answered, "s:USR-1");
    EXPECT_EQ(ledger->short_of_descriptors(1), 1u);
    ledger->wait_next(answered);
    EXPECT_EQ(answered.place, ConnectionLedger::Place::member_idle);
    bytes_wait(*kept[0]);
    EXPECT_TRUE(ledger->take_back(*kept[0]));
    EXPECT_EQ(kept[0]->place, ConnectionLedger::Place::named);
    EXPECT_LE(ledger->protected_bytes(), budget - budget / 4);
}

// The members' part under sequences of callers drawn at random: members of
// a few shops (and one without a shop) and strangers, requests that begin,
// grow, are named, answered and kept, bytes that come or not, time that
// passes, connections that close or are dropped and taken back. After every
// step: the part never holds more than its bound; a member's request within
// his share is his (never refused, never a stranger's) while his own kept
// connections hold the room it needs in the part; and no member within his
// fair part (and his share) loses his place in the part to another.
class MembersPart : public LedgerRules {
  protected:
    struct Member {
        std::string key;
        std::string shop;  // empty: a shop of his own
    };
    const std::vector<Member> members = {{"a:m0", "C-A"}, {"a:m1", "C-A"}, {"a:m2", "C-B"},
                                         {"a:m3", "C-C"}, {"a:m4", "C-C"}, {"a:m5", "C-C"},
                                         {"a:m6", ""}};
    // Of each connection (by its index in `entries`): the member it serves
    // (or -1), whether one was marked on it, its socket pair while bytes wait
    // there, and whether it is over.
    struct Model {
        int member = -1;
        bool marked = false;
        bool closed = false;
        int client = -1;
        int server = -1;
    };
    std::vector<Model> model;
    std::mt19937 rng;
    uint64_t bound = 0;

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    bool chance(int percent) { return pick(100) < static_cast<size_t>(percent); }
    static bool in_part(const ConnectionLedger::Entry& e) {
        return e.place == ConnectionLedger::Place::named || e.place == ConnectionLedger::Place::member_idle;
    }
    bool live(size_t i) const { return !model[i].closed && entries[i].charged > 0; }

    void connect(int member) {
        auto& e = entries.emplace_back();
        names.push_back(std::make_shared<std::string>(numbered("c", entries.size() - 1)));
        e.owner = names.back();
        model.push_back(Model{member, false, false, -1, -1});
        const std::string address = member >= 0 ? numbered("10.9.0.", member) : address_in("10.1.", pick(20));
        if (!ledger->open(e, "c:" + address)) finish(entries.size() - 1);
    }
    void finish(size_t i) {
        ledger->close(entries[i]);
        quiet(i);
        model[i].closed = true;
    }
    // Bytes of its client wait unread in its socket, or none do.
    void bytes_come(size_t i) {
        if (model[i].client >= 0) return;
        int pair[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(::send(pair[1], "P", 1, 0), 1);
        model[i].server = pair[0];
        model[i].client = pair[1];
        entries[i].socket = pair[0];
    }
    // Every connection over, its sockets closed, the ledger gone.
    void forget() {
        for (size_t i = 0; i < model.size(); ++i) quiet(i);
        model.clear();
        reset();
    }
    void TearDown() override { forget(); }
    void quiet(size_t i) {
        if (model[i].client < 0) return;
        entries[i].socket = -1;
        ::close(model[i].server);
        ::close(model[i].client);
        model[i].server = model[i].client = -1;
    }
    // A connection of `entries` chosen at random among those that `fits`.
    template <class Fits>
    std::optional<size_t> any(Fits fits) {
        std::vector<size_t> found;
        for (size_t i = 0; i < entries.size(); ++i)
            if (!model[i].closed && fits(entries[i], model[i])) found.push_back(i);
        if (found.empty()) return std::nullopt;
        return found[pick(found.size())];
    }

    // What each member holds in the part, from the connections' places.
    std::vector<uint64_t> parts() const {
        std::vector<uint64_t> out(members.size(), 0);
        for (size_t i = 0; i < entries.size(); ++i)
            if (!model[i].closed && in_part(entries[i])) out[static_cast<size_t>(model[i].member)] += entries[i].charged;
        return out;
    }
    // A member's fair part: the bound shared equally among the shops holding
    // some of the part, and a shop's among its members holding some, the
    // member `actor` (or none: -1) counted among them.
    uint64_t fair_part(const std::vector<uint64_t>& part, size_t m, int actor) const {
        auto shop_of = [this](size_t x) { return members[x].shop.empty() ? members[x].key : members[x].shop; };
        std::set<std::string> shops;
        size_t fellows = 0;
        for (size_t x = 0; x < members.size(); ++x) {
            const bool holds = part[x] > 0 || static_cast<int>(x) == actor;
            if (!holds) continue;
            shops.insert(shop_of(x));
            if (shop_of(x) == shop_of(m)) ++fellows;
        }
        return ledger->protected_bound() / shops.size() / std::max<size_t>(fellows, 1);
    }
    uint64_t kept_by(size_t m, size_t except) const {
        uint64_t kept = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (i != except && !model[i].closed && model[i].member == static_cast<int>(m) &&
                entries[i].place == ConnectionLedger::Place::member_idle)
                kept += entries[i].charged;
        return kept;
    }
    uint64_t named_for(size_t m, size_t except) const {
        uint64_t named = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (i != except && !model[i].closed && model[i].member == static_cast<int>(m) &&
                entries[i].place == ConnectionLedger::Place::named)
                named += entries[i].charged;
        return named;
    }
    // Whether a member's newcomer can find `bytes` in the bound: it may take
    // anything but connections being answered (and itself).
    bool bound_has_room(uint64_t bytes, size_t self) const {
        uint64_t reachable = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (i != self && !model[i].closed && entries[i].place != ConnectionLedger::Place::none)
                reachable += entries[i].charged;
        return ledger->held() + bytes <= bound + reachable;
    }
};

TEST_F(MembersPart, HoldsWhateverTheSequence) {
    using namespace std::chrono_literals;
    using Place = ConnectionLedger::Place;
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        forget();
        rng.seed(seed);
        bound = std::vector<uint64_t>{2 * kHeld, 3 * kHeld, 5 * kHeld, 12 * kHeld}[seed % 4];
        make(bound);
        const uint64_t cap = ledger->protected_bound();
        ASSERT_EQ(cap, bound - bound / 4);
        for (int step = 0; step < 1000 && !HasFatalFailure(); ++step) {
            // What the step finds: each member's part and holding, and which
            // connections count in the part.
            const std::vector<uint64_t> part_before = parts();
            std::vector<uint64_t> held_before(members.size());
            for (size_t m = 0; m < members.size(); ++m) held_before[m] = ledger->held_by(members[m].key);
            std::vector<bool> was_in_part(entries.size());
            for (size_t i = 0; i < entries.size(); ++i) was_in_part[i] = !model[i].closed && in_part(entries[i]);
            const uint64_t part_total = ledger->protected_bytes();
            // The member the step acts for (-1: none), its connection, and
            // whether his own kept connections hold the room that his
            // request needs (then it must be his).
            int actor = -1;
            std::optional<size_t> self;
            std::optional<bool> must_be_his;
            auto his_room = [&](size_t i, uint64_t own, uint64_t more) {
                const size_t m = static_cast<size_t>(model[i].member);
                return part_total + own + more <= cap + kept_by(m, i) && bound_has_room(more, i);
            };

            size_t open_now = 0;
            for (size_t i = 0; i < entries.size(); ++i) open_now += live(i);
            const size_t op = pick(12);
            if (op == 0 || (op == 1 && open_now < 24)) {
                connect(chance(70) ? static_cast<int>(pick(members.size())) : -1);
            } else if (op == 1) {
                // A request begins: a head's first bytes, or a head whole.
                if (auto i = any([](auto& e, auto&) { return e.charged > 0 && !e.requesting; })) {
                    auto& e = entries[*i];
                    const uint64_t bytes = chance(50) ? ConnectionCosts::kHeadStartBytes : kRequest;
                    if (model[*i].marked) {
                        actor = model[*i].member;
                        const uint64_t own = in_part(e) ? 0 : e.charged;
                        if (held_before[static_cast<size_t>(actor)] + own <= ledger->share())
                            must_be_his = his_room(*i, own, bytes);
                    }
                    self = i;
                    if (!ledger->begin_request(e, bytes, chance(30))) {
                        EXPECT_NE(must_be_his, std::optional<bool>(true)) << "refused";
                        finish(*i);
                    } else if (must_be_his == true) {
                        EXPECT_EQ(e.place, Place::named);
                    }
                }
            } else if (op == 2) {
                // The head grows, or comes whole.
                if (auto i = any([](auto& e, auto&) { return e.charged > 0 && e.requesting; })) {
                    auto& e = entries[*i];
                    const uint64_t bytes = std::vector<uint64_t>{4096, 8192, 16384, kRequest}[pick(4)];
                    self = i;
                    if (e.place == Place::named) {
                        actor = model[*i].member;
                        must_be_his = his_room(*i, 0, bytes > e.request ? bytes - e.request : 0);
                    }
                    if (!ledger->grow(e, bytes)) {
                        EXPECT_NE(must_be_his, std::optional<bool>(true)) << "growth refused";
                        finish(*i);
                    } else if (must_be_his == true) {
                        EXPECT_EQ(e.place, Place::named);
                    }
                }
            } else if (op == 3) {
                // The head is read: a member's request names him.
                if (auto i = any([](auto& e, auto&) {
                        return e.place == Place::arriving || e.place == Place::waiting || e.place == Place::named;
                    })) {
                    auto& e = entries[*i];
                    self = i;
                    const std::string stranger = numbered("c:10.9.9.", *i % 200);
                    if (model[*i].member >= 0) {
                        const auto& m = members[static_cast<size_t>(model[*i].member)];
                        actor = model[*i].member;
                        const uint64_t own = in_part(e) ? e.charged : 0;
                        if (named_for(static_cast<size_t>(actor), *i) + e.charged <= ledger->share())
                            must_be_his = part_total - own + e.charged <= cap + kept_by(static_cast<size_t>(actor), *i);
                        const bool his = ledger->count_under(e, m.key, true, stranger, chance(50), m.shop);
                        if (must_be_his == true) {
                            EXPECT_TRUE(his) << "counted as a stranger's";
                        }
                    } else {
                        ledger->count_under(e, stranger, false, stranger, chance(50));
                    }
                }
            } else if (op == 4) {
                // The request is answered; the connection waits for the next.
                if (auto i = any([](auto& e, auto&) { return e.charged > 0 && e.requesting; })) {
                    auto& e = entries[*i];
                    self = i;
                    ledger->end_request(e);
                    if (model[*i].member >= 0) {
                        const auto& m = members[static_cast<size_t>(model[*i].member)];
                        ledger->mark_member(e, m.key, m.shop);
                        model[*i].marked = true;
                        actor = model[*i].member;
                    }
                    ledger->wait_next(e);
                }
            } else if (op == 5) {
                if (auto i = any([](auto& e, auto&) { return e.charged > 0 && e.requesting; })) {
                    if (chance(50)) {
                        ledger->received(entries[*i]);
                    } else {
                        ledger->receive_body(entries[*i]);
                    }
                }
            } else if (op == 6) {
                if (auto i = any([](auto& e, auto&) { return e.charged > 0; })) {
                    if (model[*i].client >= 0) {
                        quiet(*i);
                    } else {
                        bytes_come(*i);
                    }
                }
            } else if (op == 7) {
                advance(std::chrono::milliseconds(pick(400)));
            } else if (op == 8 || op == 9) {
                // A connection dropped is ended by its worker, or taken back
                // when its kept connection's next request came.
                if (auto i = any([](auto& e, auto&) { return e.charged == 0; })) {
                    auto& e = entries[*i];
                    bool taken_back = false;
                    if (model[*i].marked && chance(70)) {
                        bytes_come(*i);
                        actor = model[*i].member;
                        self = i;
                        if (held_before[static_cast<size_t>(actor)] <= ledger->share())
                            must_be_his = his_room(*i, 0, kConnection);
                        const bool held = ledger->take_back(e);
                        if (must_be_his == true) {
                            EXPECT_TRUE(held) << "not taken back";
                            EXPECT_EQ(e.place, Place::named);
                        }
                        taken_back = held;
                    }
                    if (!taken_back) finish(*i);
                }
            } else if (op == 10) {
                if (auto i = any([](auto& e, auto&) { return e.charged > 0; })) finish(*i);
            } else {
                // A connection kept for a member begins its next request.
                if (auto i = any([](auto& e, auto&) { return e.place == Place::member_idle; })) {
                    auto& e = entries[*i];
                    actor = model[*i].member;
                    self = i;
                    if (held_before[static_cast<size_t>(actor)] <= ledger->share())
                        must_be_his = his_room(*i, 0, kRequest);
                    const bool held = ledger->begin_request(e, kRequest);
                    if (must_be_his == true) {
                        EXPECT_TRUE(held) << "kept connection's request refused";
                        EXPECT_EQ(e.place, Place::named);
                    }
                    if (!held) finish(*i);
                }
            }

            SCOPED_TRACE("step " + std::to_string(step) + ", operation " + std::to_string(op));
            EXPECT_LE(ledger->protected_bytes(), cap);
            EXPECT_LE(ledger->held(), bound);
            const std::vector<uint64_t> part_after = parts();
            uint64_t total = 0;
            for (uint64_t p : part_after) total += p;
            EXPECT_EQ(ledger->protected_bytes(), total);
            // Whoever lost his place in the part to another was past his fair
            // part, or past his share.
            for (size_t i = 0; i < was_in_part.size(); ++i) {
                if (!was_in_part[i] || self == i || !live(i) || in_part(entries[i])) continue;
                const size_t m = static_cast<size_t>(model[i].member);
                if (static_cast<int>(m) == actor) continue;
                const uint64_t fair = fair_part(part_before, m, actor);
                EXPECT_TRUE(part_before[m] > fair || held_before[m] > ledger->share())
                    << members[m].key << " within his fair part lost a connection's place: holds "
                    << part_before[m] << " of " << fair;
            }
        }
    }
}

// The members' part is shared fairly among shops, and within a shop among
// its members: a shop's 30 tills are named for their requests and keep
// their connections beside accounts of other shops holding 32 whole heads
// each with a body still to come, which came first and filled the part (one
// account at 4 MB; thirteen accounts of thirteen shops, or forty accounts of
// one shop, at the default bound). What those accounts hold past their fair
// part gives way, and none of the tills' connections goes.
TEST_F(LedgerRules, AShopsTillsKeepTheirPartBesideOtherShopsSlowRequests) {
    struct Case {
        const char* name;
        uint64_t budget;
        uint64_t accounts;
        bool one_shop;
    };
    const Case cases[] = {
        {"one account of another shop, at 4 MB", 4 * 1024 * 1024, 1, true},
        {"thirteen accounts of other shops, at the default bound", kDefaultConnectionBudget, 13, false},
        {"forty accounts of one shop, at the default bound", kDefaultConnectionBudget, 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        make(c.budget);
        for (uint64_t a = 0; a < c.accounts; ++a) {
            const std::string key = numbered("a:slow", a);
            const std::string shop = c.one_shop ? std::string("C-SLOW") : numbered("C-SLOW", a);
            const std::string address = address_in("10.1.", a);
            for (uint64_t k = 0; k < 32; ++k) {
                bool admitted = false;
                auto& e = open(key + "/" + std::to_string(k), address, &admitted);
                if (admitted) ledger->count_under(e, key, true, "c:" + address, true, shop);
            }
        }
        ASSERT_GE(ledger->protected_bytes(), ledger->protected_bound() - kHeld);
        std::vector<ConnectionLedger::Entry*> tills;
        for (uint64_t t = 0; t < 30; ++t) {
            bool admitted = false;
            auto& e = open(numbered("till", t), "10.9.0.1", &admitted);
            ASSERT_TRUE(admitted) << t;
            EXPECT_TRUE(ledger->count_under(e, "a:till", true, "c:10.9.0.1", true, "C-TILLS")) << t;
            ledger->end_request(e);
            ledger->mark_member(e, "a:till", "C-TILLS");
            ledger->wait_next(e);
            EXPECT_EQ(e.place, ConnectionLedger::Place::member_idle) << t;
            tills.push_back(&e);
        }
        // Each till's next request, its head whole at once.
        for (auto* till : tills) {
            EXPECT_TRUE(ledger->begin_request(*till, kRequest));
            EXPECT_EQ(till->place, ConnectionLedger::Place::named);
            ledger->end_request(*till);
            ledger->wait_next(*till);
            EXPECT_EQ(till->place, ConnectionLedger::Place::member_idle);
        }
        for (uint64_t t = 0; t < 30; ++t) EXPECT_EQ(dropped(numbered("till", t)), 0u) << t;
        EXPECT_LE(ledger->protected_bytes(), ledger->protected_bound());
    }
}

TEST_F(LedgerRules, ACallersBodiesClaimTheBudgetAsHisOwnOnlyWithinHisShare) {
    make(8 * kHeld);
    auto& first = open("first", "10.0.0.1");
    ledger->count_under(first, "s:USR-1", true, "c:10.0.0.1");
    auto& second = open("second", "10.0.0.1");
    ledger->count_under(second, "s:USR-1", true, "c:10.0.0.1");
    auto& other = open("other", "10.0.0.2");
    ledger->count_under(other, "s:USR-2", true, "c:10.0.0.2");
    {
        // His first body claims whatever its size; the next ones only within his share.
        auto large = ledger->claim_body(first, 900, 100);
        EXPECT_TRUE(large);
        EXPECT_FALSE(ledger->claim_body(second, 10, 100));
        EXPECT_TRUE(ledger->claim_body(other, 60, 100));
    }
    auto small = ledger->claim_body(first, 60, 100);
    EXPECT_TRUE(small);
    EXPECT_TRUE(ledger->claim_body(second, 40, 100));
    EXPECT_FALSE(ledger->claim_body(second, 41, 100));
}

}  // namespace
}  // namespace tarveno
