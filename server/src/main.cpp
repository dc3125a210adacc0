// Process entry: the runtime (worker threads and blocking pool), the
// configuration, and the start-up sequence.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <thread>
#include <vector>

#include "config.hpp"
#include "log.hpp"
#include "startup.hpp"

namespace asio = boost::asio;

int main() {
    using namespace tarveno;
    // hardware_concurrency() may give 0 when the processor count is unknown, so the raw figure
    // goes through worker_count() first.
    unsigned workers = worker_count(std::thread::hardware_concurrency());
    try {
        asio::io_context io(static_cast<int>(workers));
        asio::thread_pool blocking;
        // Keeps io.run() from returning while no handler is pending; without it the joins below
        // could be reached at once.
        auto guard = asio::make_work_guard(io);

        ServerConfig config = server_config_from_env();
        repair_interrupted_restore(config.db_path);
        auto first = open_and_migrate(config.db_path);
        // stop_process() does not return, so `first` holds a connection when the pool takes it
        // over.
        if (!first) stop_process(first.error());
        auto pool = DbPool::open_database(std::move(*first), config.db_path);
        report_broken_links(*pool);

        std::vector<std::thread> threads;
        // Counts from 1 because the main thread runs the loop too: 4 workers make 3 threads here.
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
        io.run();
        for (auto& t : threads) t.join();
        blocking.join();
    } catch (const std::exception& e) {
        log_line("serveur", std::string("exécuteur asynchrone indisponible : ") + e.what());
        return 1;
    }
    return 0;
}
