#include "server/http/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tarveno {

namespace asio = boost::asio;

namespace {
// Set on a worker thread for the length of its loop.
thread_local std::optional<size_t> t_worker;
}  // namespace

std::optional<size_t> current_worker() {
    return t_worker;
}

// Each loop is kept running while it has no connection.
struct Runtime::Guards {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : guards_(std::make_unique<Guards>()) {
    if (workers == 0) workers = 1;
    loops_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        // One thread runs each loop.
        loops_.push_back(std::make_unique<asio::io_context>(1));
        guards_->guards.push_back(asio::make_work_guard(*loops_.back()));
    }
    blocking_ = blocking_threads ? std::make_unique<asio::thread_pool>(blocking_threads)
                                 : std::make_unique<asio::thread_pool>();
}

Runtime::~Runtime() {
    stop();
    // The listener lives on worker 0, and what the connections of the other
    // workers still hold refers to it: the loops go in reverse order.
    while (!loops_.empty()) loops_.pop_back();
}

void Runtime::run_worker(size_t index) {
    t_worker = index;
    loops_[index]->run();
    t_worker.reset();
}

void Runtime::start() {
    for (size_t i = 0; i < loops_.size(); ++i) threads_.emplace_back([this, i] { run_worker(i); });
}

void Runtime::run() {
    for (size_t i = 1; i < loops_.size(); ++i) threads_.emplace_back([this, i] { run_worker(i); });
    run_worker(0);
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    guards_->guards.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
    blocking_->join();
}

}  // namespace tarveno
