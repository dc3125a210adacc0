// server/http/runtime.hpp
// The runtime: one event loop per worker thread, each running the
// connections that it accepted from start to end, and the blocking pool for
// cloud calls and long work. A request never changes thread on its way
// unless it goes to the blocking pool.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace tarveno {

class Runtime {
  public:
    // `blocking_threads` 0: the blocking pool's own default size.
    explicit Runtime(unsigned workers, unsigned blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    size_t worker_count() const { return loops_.size(); }
    boost::asio::io_context& worker(size_t index) { return *loops_[index]; }
    boost::asio::thread_pool& blocking() { return *blocking_; }

    // Starts one thread per worker; each runs its loop until stop().
    void start();
    // Runs worker 0 on the calling thread and the others on threads of their
    // own, until stop().
    void run();
    // Stops the loops, waits for the worker threads and the blocking pool.
    void stop();

  private:
    void run_worker(size_t index);
    struct Guards;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::unique_ptr<Guards> guards_;
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// The index of the worker whose loop runs on the calling thread, or nothing
// (the blocking pool, a background task, a test's own thread).
std::optional<size_t> current_worker();

}  // namespace tarveno
