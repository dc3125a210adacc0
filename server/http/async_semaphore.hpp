// server/http/async_semaphore.hpp
// A count of units (request slots, bytes of request bodies) that coroutines
// wait on without blocking a thread. Only the connection loop and its tests
// include it: it brings in the toolkit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tarveno {

// A count of units (request slots, bytes of request bodies) whose waiters
// suspend (no thread is blocked) with a bound on the wait. A claim is granted
// when its units are free and leave its `keep` units free besides. Claims
// that wait are served in their order of arrival, except that a later claim
// that fits may pass an earlier one that does not, as long as the earlier
// one has waited less than the overtaking window: a large claim lets the
// small ones go for a while, then none passes it until it is served.
class AsyncSemaphore {
  public:
    explicit AsyncSemaphore(uint64_t units, std::chrono::milliseconds overtake_window = std::chrono::seconds(2))
        : count_(units), window_(overtake_window) {}

    // Waits at most `wait` for the units; false when they did not come, or
    // when a cancellation on `stop` ended the wait. The wait's handler in
    // `stop` is cleared when the wait ends, whatever ends it: the slot is
    // the caller's to emit on at any later time.
    boost::asio::awaitable<bool> acquire(std::chrono::milliseconds wait, uint64_t units = 1, uint64_t keep = 0,
                                         boost::asio::cancellation_slot stop = {}) {
        {
            std::lock_guard lock(mutex_);
            if (may_pass(Clock::now()) && take(units, keep)) co_return true;
        }
        auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor, units, keep);
        {
            std::lock_guard lock(mutex_);
            if (may_pass(Clock::now()) && take(units, keep)) co_return true;
            waiter->since = Clock::now();
            waiter->timer.expires_after(wait);
            waiters_.push_back(waiter);
        }
        // The queue never keeps a waiter whose wait is over, even one that
        // ends with the runtime (its timer belongs to its worker's loop).
        Unqueue unqueue{this, waiter};
        // The wait puts its cancellation handler, which points at the
        // waiter's timer, in the caller's slot; it goes with the wait, so that
        // a later cancellation on that slot reaches nothing freed.
        ClearSlot clear{stop};
        // A release posts its wake-up to this coroutine's executor, so it
        // cannot run before the wait below has started.
        co_await waiter->timer.async_wait(
            boost::asio::bind_cancellation_slot(stop, boost::asio::as_tuple(boost::asio::use_awaitable)));
        std::vector<std::shared_ptr<Waiter>> granted;
        {
            std::lock_guard lock(mutex_);
            if (!waiter->granted && std::erase(waiters_, waiter) > 0) {
                // A claim that leaves the line without its units lets the
                // claims behind it that now fit go, as a release does.
                serve_line(granted);
            }
        }
        wake(granted);
        co_return waiter->granted;
    }

    void release(uint64_t units = 1) {
        std::vector<std::shared_ptr<Waiter>> granted;
        {
            std::lock_guard lock(mutex_);
            count_ += units;
            serve_line(granted);
        }
        wake(granted);
    }

    // Units free right now.
    uint64_t available() {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // Requests waiting right now.
    size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Waiter {
        Waiter(const boost::asio::any_io_executor& ex, uint64_t units_, uint64_t keep_)
            : timer(ex), units(units_), keep(keep_) {}
        boost::asio::steady_timer timer;
        uint64_t units;
        uint64_t keep;
        Clock::time_point since{};
        bool granted = false;
    };
    struct ClearSlot {
        boost::asio::cancellation_slot slot;
        ~ClearSlot() {
            if (slot.is_connected()) slot.clear();
        }
    };
    struct Unqueue {
        AsyncSemaphore* sem;
        std::shared_ptr<Waiter> waiter;
        ~Unqueue() {
            std::lock_guard lock(sem->mutex_);
            std::erase(sem->waiters_, waiter);
        }
    };
    // Whether a new claim may take free units ahead of those waiting: none
    // waits, or the first of them (the one that has waited longest) is still
    // within its window (mutex held).
    bool may_pass(Clock::time_point now) const {
        return waiters_.empty() || now - waiters_.front()->since < window_;
    }
    // Grants the waiting claims that fit, in their order, except that none
    // passes a claim that has waited its window (mutex held).
    void serve_line(std::vector<std::shared_ptr<Waiter>>& granted) {
        const auto now = Clock::now();
        for (auto it = waiters_.begin(); it != waiters_.end() && count_ > 0;) {
            if (!take((*it)->units, (*it)->keep)) {
                if (now - (*it)->since >= window_) break;
                ++it;
                continue;
            }
            (*it)->granted = true;
            granted.push_back(*it);
            it = waiters_.erase(it);
        }
    }
    // Ends the waits of the granted claims, each on its own executor.
    static void wake(std::vector<std::shared_ptr<Waiter>>& granted) {
        for (auto& next : granted) boost::asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
    }
    // Takes the units when they fit (mutex held).
    bool take(uint64_t units, uint64_t keep) {
        if (count_ < units || count_ - units < keep) return false;
        count_ -= units;
        return true;
    }
    std::mutex mutex_;
    uint64_t count_;
    std::chrono::milliseconds window_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tarveno
