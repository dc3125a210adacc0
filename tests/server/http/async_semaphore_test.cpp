// The order in which waiting claims of units are granted: a later, smaller
// claim may pass an earlier one that does not fit only while that one has not
// waited its window; past it, claims are served in their order of arrival.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "server/http/async_semaphore.hpp"

namespace tarveno {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncSemaphore, ALaterSmallerClaimPassesOnlyWithinTheWindow) {
    struct Case {
        const char* name;
        std::chrono::milliseconds window;
        // Granted after each step: the three claims come, the first gives
        // its units back, then the second granted one gives its units back.
        std::string on_arrival, after_first, after_second;
    };
    const Case cases[] = {
        {"a waiter past its window is passed by nobody", 0ms, "A", "AB", "ABC"},
        {"within its window a smaller claim passes", 3'600'000ms, "AC", "AC", "ACB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // Runs what is ready (a loop that ran out of work stops until restarted).
        auto settle = [&io] {
            io.restart();
            io.poll();
        };
        AsyncSemaphore sem(10, c.window);
        std::string granted;
        auto claim = [&](char name, uint64_t units) {
            asio::co_spawn(
                io,
                [&sem, &granted, name, units]() -> asio::awaitable<void> {
                    if (co_await sem.acquire(3'600'000ms, units)) granted.push_back(name);
                },
                asio::detached);
            settle();
        };
        claim('A', 6);
        claim('B', 8);
        claim('C', 3);
        EXPECT_EQ(granted, c.on_arrival);
        sem.release(6);
        settle();
        EXPECT_EQ(granted, c.after_first);
        sem.release(granted[1] == 'B' ? 8 : 3);
        settle();
        EXPECT_EQ(granted, c.after_second);
        EXPECT_EQ(sem.waiting(), 0u);
    }
}

// A claim that must leave units free waits for them like any other, and one
// whose wait ends leaves the queue to the claims behind it.
TEST(AsyncSemaphore, KeptUnitsAndAnEndedWaitLeaveTheOthersTheirTurn) {
    asio::io_context io;
    AsyncSemaphore sem(10, 0ms);
    std::string granted;
    auto claim = [&](char name, uint64_t units, uint64_t keep, std::chrono::milliseconds wait) {
        io.restart();
        asio::co_spawn(
            io,
            [&sem, &granted, name, units, keep, wait]() -> asio::awaitable<void> {
                granted.push_back(co_await sem.acquire(wait, units, keep) ? name : '-');
            },
            asio::detached);
        io.poll();
    };
    claim('A', 5, 0, 3'600'000ms);
    claim('B', 4, 2, 0ms);  // 5 free but 2 to keep: waits, and its wait is over at once
    io.restart();
    io.run();
    EXPECT_EQ(granted, "A-");
    claim('C', 5, 0, 3'600'000ms);
    EXPECT_EQ(granted, "A-C");
    EXPECT_EQ(sem.waiting(), 0u);
}

// A claim that leaves the line without a grant, by its time-out or by a
// cancellation, lets the claims behind it that now fit go at once, as a
// release would: nobody else gives units back here.
TEST(AsyncSemaphore, AClaimThatLeavesTheLineLetsTheClaimsBehindItGo) {
    struct Case {
        const char* name;
        bool cancelled;  // else B's own time-out ends its wait
    };
    const Case cases[] = {{"time-out", false}, {"cancellation", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Past its window at once: nobody passes a waiting claim. The loop
        // goes first, with the waits it still holds.
        AsyncSemaphore sem(4, 0ms);
        asio::io_context io;
        asio::cancellation_signal stop_b;
        std::string granted;
        auto claim = [&](char name, uint64_t units, std::chrono::milliseconds wait,
                         asio::cancellation_slot stop) {
            io.restart();
            asio::co_spawn(
                io,
                [&sem, &granted, name, units, wait, stop]() -> asio::awaitable<void> {
                    granted.push_back(co_await sem.acquire(wait, units, 0, stop) ? name : '-');
                },
                asio::detached);
            io.poll();
        };
        claim('A', 3, 3'600'000ms, {});
        claim('B', 4, c.cancelled ? 3'600'000ms : 200ms, stop_b.slot());
        claim('C', 1, 3'600'000ms, {});
        EXPECT_EQ(granted, "A");
        if (c.cancelled) stop_b.emit(asio::cancellation_type::all);
        io.restart();
        io.run_for(c.cancelled ? 50ms : 2'000ms);
        EXPECT_EQ(granted, "A-C");
        EXPECT_EQ(sem.waiting(), 0u);
    }
}

// A wait that ends, granted or not, leaves no cancellation handler in the
// slot it was given: the connection that owns the slot may be dropped long
// after the waiter is gone.
TEST(AsyncSemaphore, AWaitThatEndsLeavesNothingInItsSlot) {
    struct Case {
        const char* name;
        bool granted;  // else its time-out ends the wait
    };
    const Case cases[] = {{"granted", true}, {"time-out", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncSemaphore sem(1, 0ms);
        asio::io_context io;
        asio::cancellation_signal stop;
        ASSERT_TRUE([&] {
            bool first = false;
            asio::co_spawn(
                io, [&]() -> asio::awaitable<void> { first = co_await sem.acquire(0ms); }, asio::detached);
            io.run();
            return first;
        }());
        std::string ended;
        io.restart();
        asio::co_spawn(
            io,
            [&, wait = c.granted ? 3'600'000ms : 10ms]() -> asio::awaitable<void> {
                ended = co_await sem.acquire(wait, 1, 0, stop.slot()) ? "granted" : "time-out";
            },
            asio::detached);
        io.poll();
        if (c.granted) sem.release();
        io.run_for(2'000ms);
        EXPECT_EQ(ended, c.name);
        EXPECT_FALSE(stop.slot().has_handler());
        stop.emit(asio::cancellation_type::all);
    }
}

}  // namespace
}  // namespace tarveno
