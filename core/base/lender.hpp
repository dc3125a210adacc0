// core/base/lender.hpp
// Connections lent one short step at a time, so that slow work (an Argon2
// hash) runs between two database steps without holding a connection, a
// transaction or the writer lock; and the count of what this thread holds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/base/db.hpp"

namespace tarveno::db {

// Lends a connection for the length of one call. Built from a pool (each step
// takes a slot and gives it back) or from one connection that the caller
// already holds (tests and tools with a single connection).
class ConnectionLender {
  public:
    using Use = std::function<void(Connection&)>;
    using Lend = std::function<void(const Use&)>;

    // Lends `conn` for every step; the caller holds it throughout.
    ConnectionLender(Connection& conn)  // NOLINT: implicit on purpose
        : lend_([c = &conn](const Use& use) { use(*c); }) {}
    explicit ConnectionLender(Lend lend) : lend_(std::move(lend)) {}

    // Runs `step` with a lent connection and gives back what it returns.
    template <class Step>
    auto with(Step&& step) const -> std::invoke_result_t<Step, Connection&> {
        using R = std::invoke_result_t<Step, Connection&>;
        if constexpr (std::is_void_v<R>) {
            lend_([&](Connection& c) { step(c); });
        } else {
            std::optional<R> out;
            lend_([&](Connection& c) { out.emplace(step(c)); });
            return std::move(*out);
        }
    }

  private:
    Lend lend_;
};

// Pooled connections and write transactions held by the calling thread now.
// The pool's leases and every outermost transaction count themselves in it;
// slow work checks that it is zero.
int& held_on_this_thread();

// Counts one hold for the length of its scope.
class HoldCount {
  public:
    HoldCount() { ++held_on_this_thread(); }
    ~HoldCount() { --held_on_this_thread(); }
    HoldCount(const HoldCount&) = delete;
    HoldCount& operator=(const HoldCount&) = delete;
};

// The time-out of one request. Once it has expired, no write transaction of
// that request begins or commits: whatever the request wrote is rolled back
// when its guard ends, so that a request answered 408 changes nothing.
// A handler about to begin work that cannot be left half-done settles the
// request first: from then on the time-out no longer cuts it off, and the
// answer sent is the handler's own.
class RequestDeadline {
  public:
    // Marks the request abandoned, unless its handler settled it first
    // (false: the handler's answer is to be awaited). A COMMIT already under
    // way ends first.
    bool expire();
    bool expired();
    // Takes the answer out of the time-out's reach; false when the request
    // was abandoned first, and then nothing may begin.
    [[nodiscard]] bool settle();
    // When the time-out falls, as the server armed it (none when unknown).
    void set_due(std::chrono::steady_clock::time_point due);
    std::optional<std::chrono::steady_clock::time_point> due();

  private:
    friend class Txn;
    std::mutex lock_;
    bool expired_ = false;
    bool settled_ = false;
    std::optional<std::chrono::steady_clock::time_point> due_;
};

// Binds a request's deadline to the calling thread for the length of its scope.
class DeadlineScope {
  public:
    explicit DeadlineScope(std::shared_ptr<RequestDeadline> deadline);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

  private:
    std::shared_ptr<RequestDeadline> deadline_;
    RequestDeadline* previous_;
};

// The deadline bound to the calling thread, or none.
RequestDeadline* current_deadline();

}  // namespace tarveno::db
