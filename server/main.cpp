// Process entry: the runtime (one event loop per worker thread and the
// blocking pool), the configuration, and the start-up sequence; then the
// runtime serves until the process is stopped.
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <exception>
#include <memory>
#include <thread>

#include "server/app.hpp"
#include "server/config.hpp"
#include "server/http/runtime.hpp"
#include "core/base/log.hpp"

namespace {

// Every open connection holds a descriptor: the usual soft limit of 1,024
// would refuse connections long before the bound on what connections hold
// does. The soft limit is raised to the hard one, and the figure logged.
void raise_descriptor_limit() {
    using tarveno::log_line;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log_line("serveur", std::string("limite de descripteurs illisible : ") + std::strerror(errno));
        return;
    }
    std::string note;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            lim = raised;
        } else {
            note = std::string(" (relèvement impossible : ") + std::strerror(errno) + ")";
        }
    }
    const std::string figure = lim.rlim_cur == RLIM_INFINITY ? "illimitée" : std::to_string(lim.rlim_cur);
    log_line("serveur", "descripteurs de fichiers : " + figure + " au plus" + note + ".");
}

}  // namespace

int main() {
    using namespace tarveno;
    raise_descriptor_limit();
    // Before the first connection opens: SQLite would otherwise count every
    // allocation of every connection under one process-wide mutex.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Buffers of 4 MiB and more (large answers and their scratch) are mapped
    // on their own and given back to the system when freed. Left to itself,
    // glibc raises this threshold after each such free, and every worker
    // thread's heap then kept the scratch of its largest answer (a few
    // catalogues of 300,000 products left the server at 570 MB idle). Each
    // heap keeps up to 16 MiB of freed memory at its top, so that answers of
    // a few megabytes reuse their pages instead of faulting in fresh ones
    // (a page fault is costly on virtual machines): a catalogue of 20,000
    // products took 55 ms with the default of 128 KiB, 42 ms with this.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);

    unsigned workers = worker_count(std::thread::hardware_concurrency());
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>(workers);
    } catch (const std::exception& e) {
        log_line("serveur", std::string("exécuteur asynchrone indisponible : ") + e.what());
        return 1;
    }

    auto server = run_server(server_config_from_env(), *runtime);
    if (!server) {
        log_raw("");
        log_line("serveur", server.error());
        return 1;
    }

    // The loops serve for the life of the process.
    runtime->run();
    return 0;
}
