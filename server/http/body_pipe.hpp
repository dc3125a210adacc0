// server/http/body_pipe.hpp
// The hand-over of a streamed request body from the connection, which reads
// it from the socket, to the handler on the blocking pool, which asks for it
// piece by piece. A few pieces wait at most, so the body never stands whole
// in memory; the connection reads only once the handler has asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "server/http/types.hpp"

namespace tarveno {

class BodyPipe final : public BodyReader {
  public:
    using Clock = std::chrono::steady_clock;
    // Pieces of this size at most are read from the socket; this many bytes wait at most.
    static constexpr size_t kPieceBytes = 1u << 20;
    static constexpr size_t kWaitingBytes = 4 * kPieceBytes;

    // `due`: the route's time-out, after which a read gives TimedOut.
    BodyPipe(std::optional<uint64_t> announced, Clock::time_point due);

    // The handler's side.
    std::optional<uint64_t> announced_length() const override { return announced_; }
    void set_bound(uint64_t bound) override;
    std::expected<size_t, BodyFault> read(char* into, size_t size) override;

    // The connection's side. `wake` is called (from the handler's thread)
    // when the handler first asks, takes bytes or is done.
    void set_wake(std::function<void()> wake);
    bool wanted() const;        // the handler asked for bytes
    bool closed() const;        // the handler is done, or the body ended
    bool has_room() const;      // another piece may be read
    uint64_t bound() const;
    void push(std::string piece);
    void end();                 // the last byte came
    void fail(BodyFault fault); // the body stops here
    bool complete() const;      // every byte of the body was read from the socket
    // The handler is done with the body (the connection calls this once the
    // handler has answered): the connection reads no more of it.
    void close();

  private:
    void wake_connection(std::unique_lock<std::mutex>& lock);

    const std::optional<uint64_t> announced_;
    const Clock::time_point due_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::function<void()> wake_;
    std::deque<std::string> pieces_;
    size_t front_used_ = 0;
    size_t waiting_ = 0;
    uint64_t received_ = 0;
    uint64_t bound_ = UINT64_MAX;
    bool wanted_ = false;
    bool ended_ = false;
    bool closed_ = false;
    std::optional<BodyFault> fault_;
};

}  // namespace tarveno
