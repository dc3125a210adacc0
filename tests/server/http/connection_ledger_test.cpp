// The rules of the connection ledger: room is made from the caller who holds
// the most, his oldest unfinished requests first; a named request is kept
// only within its caller's share; connections waiting between requests go
// after every unfinished one that may go, strangers' before members'; a
// connection being answered is never dropped; a caller's bodies claim the
// budget as his own only within his share.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/http/connection_ledger.hpp"
#include "server/http/protection.hpp"

namespace tarveno {
namespace {

constexpr uint64_t kConnection = ConnectionCosts::kConnectionBytes;
constexpr uint64_t kRequest = ConnectionCosts::kRequestBytes;

// The names of the connections dropped, in order.
std::vector<std::string> g_dropped;

void record(std::vector<ConnectionLedger::Dropped>& dropped) {
    for (auto& d : dropped) {
        auto owner = d.owner.lock();
        g_dropped.push_back(owner ? *static_cast<std::string*>(owner.get()) : "?");
    }
}

// A ledger with room for `requests` connections each with an unfinished
// request, and named connections that open in it.
class LedgerRules : public ::testing::Test {
  protected:
    std::unique_ptr<ConnectionLedger> ledger;
    std::deque<ConnectionLedger::Entry> entries;
    std::vector<std::shared_ptr<std::string>> names;

    void SetUp() override { g_dropped.clear(); }
    void TearDown() override {
        for (auto& e : entries) ledger->close(e);
        EXPECT_EQ(ledger->held(), 0u);
        EXPECT_EQ(ledger->callers(), 0u);
    }
    void make(uint64_t requests, uint64_t extra = 0) {
        ledger = std::make_unique<ConnectionLedger>(requests * (kConnection + kRequest) + extra, &record);
    }
    // A connection from `address` that opened and began a request; false
    // when it was refused.
    ConnectionLedger::Entry& open(const std::string& name, const std::string& address,
                                  bool* admitted = nullptr) {
        auto& e = entries.emplace_back();
        names.push_back(std::make_shared<std::string>(name));
        e.owner = names.back();
        bool ok = ledger->open(e, "c:" + address) && ledger->begin_request(e);
        if (admitted) *admitted = ok;
        return e;
    }
};

TEST_F(LedgerRules, RoomIsMadeFromTheCallerWhoHoldsTheMostOldestFirst) {
    make(6);
    open("a1", "10.0.0.1");
    open("b1", "10.0.0.2");
    open("a2", "10.0.0.1");
    open("a3", "10.0.0.1");
    open("b2", "10.0.0.2");
    open("c1", "10.0.0.3");
    EXPECT_TRUE(g_dropped.empty());
    bool admitted = false;
    open("d1", "10.0.0.4", &admitted);
    EXPECT_TRUE(admitted);
    open("d2", "10.0.0.4", &admitted);
    EXPECT_TRUE(admitted);
    // 10.0.0.1 held three; then two, as 10.0.0.2 did, whose oldest is older.
    EXPECT_EQ(g_dropped, (std::vector<std::string>{"a1", "b1"}));
    EXPECT_EQ(ledger->held_by("c:10.0.0.1"), 2 * (kConnection + kRequest));
}

// A named caller's requests are kept within his share; past it they count as
// a stranger's, and he is the one room is made from.
TEST_F(LedgerRules, ANamedRequestIsKeptOnlyWithinItsCallersShare) {
    make(4 * ConnectionLedger::kShareParts);
    const uint64_t per_share = ledger->share() / (kConnection + kRequest);
    ASSERT_GE(per_share, 1u);
    const uint64_t total = 4 * ConnectionLedger::kShareParts;
    for (uint64_t i = 0; i < total; ++i) {
        auto& e = open("m" + std::to_string(i), "10.0.0.9");
        ledger->count_under(e, "a:membre@autre.example", true);
    }
    EXPECT_TRUE(g_dropped.empty());
    // Newcomers of other callers each find room, taken from the member.
    for (uint64_t i = 0; i < total - per_share; ++i) {
        bool admitted = false;
        auto& e = open("n" + std::to_string(i), "10.0.1." + std::to_string(i % 250), &admitted);
        ledger->count_under(e, "s:USR-" + std::to_string(i), true);
        EXPECT_TRUE(admitted);
    }
    ASSERT_EQ(g_dropped.size(), total - per_share);
    for (const auto& d : g_dropped) EXPECT_EQ(d[0], 'm') << d;
    // His requests within his share stay, the first named ones.
    EXPECT_EQ(ledger->held_by("a:membre@autre.example"), per_share * (kConnection + kRequest));
    EXPECT_EQ(g_dropped.front(), "m" + std::to_string(per_share));
    // Every caller is now within his share: nothing is left to drop.
    bool admitted = true;
    open("late", "10.0.2.1", &admitted);
    EXPECT_FALSE(admitted);
}

TEST_F(LedgerRules, IdleConnectionsGoAfterUnfinishedOnesStrangersBeforeMembers) {
    struct Case {
        const char* name;
        bool drop_one;  // the listener ran out of descriptors, else a newcomer needs room
        std::vector<std::string> dropped;
    };
    const Case cases[] = {
        {"a newcomer", false, {"unfinished", "stranger", "member"}},
        {"out of descriptors", true, {"unfinished", "stranger"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& e : entries) ledger ? ledger->close(e) : void();
        entries.clear();
        g_dropped.clear();
        make(3);
        auto& member = open("member", "10.0.0.1");
        ledger->end_request(member);
        ledger->mark_member(member);
        ledger->wait_next(member);
        auto& stranger = open("stranger", "10.0.0.2");
        ledger->end_request(stranger);
        ledger->wait_next(stranger);
        auto& answered = open("answered", "10.0.0.3");
        ledger->end_request(answered);  // being answered: never dropped
        open("unfinished", "10.0.0.4");
        if (c.drop_one) {
            while (ledger->drop_one()) {
            }
        } else {
            // Newcomers, each answered in turn, until none is admitted.
            bool admitted = true;
            for (int i = 0; i < 1000 && admitted; ++i) {
                auto& e = open("new" + std::to_string(i), "10.0.1." + std::to_string(i % 250), &admitted);
                if (admitted) ledger->end_request(e);
            }
            EXPECT_FALSE(admitted);
        }
        EXPECT_EQ(g_dropped, c.dropped);
    }
}

TEST_F(LedgerRules, ACallersBodiesClaimTheBudgetAsHisOwnOnlyWithinHisShare) {
    make(8);
    auto& first = open("first", "10.0.0.1");
    ledger->count_under(first, "s:USR-1", true);
    auto& second = open("second", "10.0.0.1");
    ledger->count_under(second, "s:USR-1", true);
    auto& other = open("other", "10.0.0.2");
    ledger->count_under(other, "s:USR-2", true);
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
