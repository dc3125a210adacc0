// Process entry: the runtime (worker threads and blocking pool), the
// configuration, and the start-up sequence; then the runtime serves until the
// process is stopped.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <thread>
#include <vector>

#include "server/app.hpp"
#include "server/config.hpp"
#include "core/base/log.hpp"

namespace asio = boost::asio;

int main() {
    using namespace tarveno;
    unsigned workers = worker_count(std::thread::hardware_concurrency());
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<asio::thread_pool> blocking;
    try {
        io = std::make_unique<asio::io_context>(static_cast<int>(workers));
        blocking = std::make_unique<asio::thread_pool>();
    } catch (const std::exception& e) {
        log_line("serveur", std::string("exécuteur asynchrone indisponible : ") + e.what());
        return 1;
    }

    auto server = run_server(server_config_from_env(), *io, *blocking);
    if (!server) {
        log_raw("");
        log_line("serveur", server.error());
        return 1;
    }

    // The serve task keeps the runtime busy for the life of the process.
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io->run(); });
    io->run();
    for (auto& t : threads) t.join();
    blocking->join();
    return 0;
}
