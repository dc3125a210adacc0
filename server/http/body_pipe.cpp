/*
 * Passes body pieces between two threads under one mutex: push queues them, read copies them out
 * and sleeps on arrived_ while none waits. The end, a fault and a close are flags that wake the
 * reader too, and pieces still queued are handed over before an end or a fault is reported. In the
 * other direction, wake_ signals a first read, room made, a time-out and the close.
 */
#include "server/http/body_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace tarveno {

BodyPipe::BodyPipe(std::optional<uint64_t> announced, Clock::time_point due) : announced_(announced), due_(due) {}

void BodyPipe::set_bound(uint64_t bound) {
    std::lock_guard lock(mutex_);
    bound_ = bound;
}

void BodyPipe::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

// The wake-up runs without the lock: it only posts to the connection's loop.
void BodyPipe::wake_connection(std::unique_lock<std::mutex>& lock) {
    // Copied under the lock because set_wake may replace it during the call. What a caller read of
    // the state before may be stale afterwards.
    auto wake = wake_;
    lock.unlock();
    if (wake) wake();
    lock.lock();
}

std::expected<size_t, BodyFault> BodyPipe::read(char* into, size_t size) {
    std::unique_lock lock(mutex_);
    if (!wanted_) {
        wanted_ = true;
        wake_connection(lock);
    }
    while (pieces_.empty() && !ended_ && !fault_ && !closed_) {
        // The state is tested again after a time-out, so a piece that came right at the deadline
        // is still delivered.
        if (arrived_.wait_until(lock, due_) == std::cv_status::timeout && pieces_.empty() && !ended_ && !fault_ &&
            !closed_) {
            fault_ = BodyFault::TimedOut;
            wake_connection(lock);
        }
    }
    if (pieces_.empty()) {
        if (fault_) return std::unexpected(*fault_);
        if (closed_ && !ended_) return std::unexpected(BodyFault::Cut);
        return 0;
    }
    const bool was_full = waiting_ >= kWaitingBytes;
    size_t copied = 0;
    while (copied < size && !pieces_.empty()) {
        const std::string& front = pieces_.front();
        const size_t n = std::min(size - copied, front.size() - front_used_);
        std::memcpy(into + copied, front.data() + front_used_, n);
        copied += n;
        front_used_ += n;
        if (front_used_ == front.size()) {
            waiting_ -= front.size();
            pieces_.pop_front();
            front_used_ = 0;
        }
    }
    // A piece counts as waiting until its last byte is copied. With four pieces of 1 MiB queued, a
    // read of 64 KiB leaves 4 MiB waiting and wakes nobody; the read that finishes the first
    // leaves 3 MiB and wakes the connection.
    if (was_full && waiting_ < kWaitingBytes) wake_connection(lock);
    return copied;
}

bool BodyPipe::wanted() const {
    std::lock_guard lock(mutex_);
    return wanted_;
}

bool BodyPipe::closed() const {
    std::lock_guard lock(mutex_);
    return closed_ || ended_ || fault_.has_value();
}

bool BodyPipe::has_room() const {
    std::lock_guard lock(mutex_);
    return waiting_ < kWaitingBytes;
}

uint64_t BodyPipe::bound() const {
    std::lock_guard lock(mutex_);
    return bound_;
}

void BodyPipe::push(std::string piece) {
    std::lock_guard lock(mutex_);
    if (closed_ || fault_) return;
    received_ += piece.size();
    if (received_ > bound_) {
        // Nothing past the bound reaches the handler.
        fault_ = BodyFault::OverBound;
    } else {
        waiting_ += piece.size();
        pieces_.push_back(std::move(piece));
    }
    arrived_.notify_all();
}

void BodyPipe::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
}

void BodyPipe::fail(BodyFault fault) {
    std::lock_guard lock(mutex_);
    // The first fault stays, and none is recorded once the body has ended.
    if (!fault_ && !ended_) fault_ = fault;
    arrived_.notify_all();
}

bool BodyPipe::complete() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void BodyPipe::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    pieces_.clear();
    waiting_ = 0;
    arrived_.notify_all();
    wake_connection(lock);
}

}  // namespace tarveno
