// A new installation pulls a photographed catalogue: the cloud journal (the
// tests' fake cloud) holds 200 product records each carrying a photo of
// 1.4 MB (280 MB of records), then a customer written after them. The
// installation is a process of its own, started before the cloud is filled
// (so that it shares none of the journal's memory): it opens a fresh
// database as the server does, with the server's allocator settings, runs
// one synchronisation cycle, checks that every product and the customer
// arrived, and gives its peak resident size (VmHWM) and the time of the
// cycle. `peak_rss_MiB` must stay well below 256. The fake cloud counts
// what it built (`built_per_delivered`: the bytes of its journal answers
// over the journal's own bytes) and what went out on the line before the
// installation stopped reading (`read_per_delivered`).
//
// `SYNC_PHOTOS_BENCH_RECORDS` and `SYNC_PHOTOS_BENCH_BYTES` set the number of
// photographed products (200) and each photo's size (1,400,000).
// `BM_OfflinePhotosLeave` (below) measures the push of such a catalogue.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/log.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/db_pool.hpp"
#include "server/startup.hpp"
#include "tests/support/fake_cloud.hpp"

namespace {

using namespace tarveno;
using testing::FakeCloud;

size_t env_size(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<size_t>(std::stoull(v)) : fallback;
}

// The process's peak resident size in KiB (VmHWM).
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// What the pulling installation reports.
struct PullOutcome {
    long peak_kib = -1;
    double seconds = 0;
    long products = -1;
    long clients = -1;
    double cpu_seconds = 0;  // the installation's own
    char error[512] = {0};
};

// The installation: waits for the cloud's address and a member's token on
// `in`, pulls once into a fresh database in `dir`, writes its outcome on `out`.
[[noreturn]] void run_installation(int in, int out, const std::string& dir) {
    // As the server program sets them at start-up.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    PullOutcome outcome;
    auto finish = [&](const std::string& error) {
        std::snprintf(outcome.error, sizeof outcome.error, "%s", error.c_str());
        outcome.peak_kib = peak_rss_kib();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        outcome.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        (void)!::write(out, &outcome, sizeof outcome);
        ::_exit(0);
    };
    std::string given;
    char buffer[4096];
    for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) given.append(buffer, static_cast<size_t>(n));
    const auto space = given.find(' ');
    if (space == std::string::npos) finish("no cloud given");
    set_log_sink([](std::string_view) {});
    const std::string path = dir + "/installation.db";
    auto first = open_and_migrate(path);
    if (!first) finish(first.error());
    std::shared_ptr<DbPool> pool = DbPool::open_database(std::move(*first), path);
    {
        auto lease = pool->acquire_connection();
        if (!lease->exec("INSERT INTO commerces (id, name, currency, created_at) VALUES ('C1', 'Boutique', 'GNF', "
                         "'2026-01-01T00:00:00+00:00')"))
            finish("commerce");
    }
    CloudConfig config;
    config.url = given.substr(0, space);
    config.anon_key = std::string(FakeCloud::kAnonKey);
    CloudClient client = new_cloud_client(config);
    const auto start = std::chrono::steady_clock::now();
    auto pulled = run_sync_cycle(*pool, client, "C1", given.substr(space + 1));
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!pulled) finish(pulled.error());
    auto lease = pool->acquire_connection();
    auto count = [&](const char* sql) {
        auto n = db::query_i64(*lease, sql);
        return n && *n ? static_cast<long>(**n) : -1L;
    };
    outcome.products = count("SELECT COUNT(*) FROM products WHERE photo_path IS NOT NULL");
    outcome.clients = count("SELECT COUNT(*) FROM clients");
    finish("");
    ::_exit(0);
}

std::string photo_of_size(size_t size) {
    // A PNG data URL: the signature's base64, then filler.
    std::string url = "data:image/png;base64,iVBORw0KGgo";
    url.resize(size, 'A');
    return url;
}

void BM_NewInstallationPullsPhotos(benchmark::State& state) {
    const size_t records = env_size("SYNC_PHOTOS_BENCH_RECORDS", 200);
    const size_t photo_bytes = env_size("SYNC_PHOTOS_BENCH_BYTES", 1'400'000);
    for (auto _ : state) {
        const std::string dir = (std::filesystem::temp_directory_path() /
                                 ("tarveno-photos-bench-" + std::to_string(getpid())))
                                    .string();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork");
        if (child == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            run_installation(to_child[0], from_child[1], dir);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);

        auto cloud = std::make_unique<FakeCloud>();
        CloudConfig config;
        config.url = cloud->url();
        config.anon_key = std::string(FakeCloud::kAnonKey);
        config.service_role_key = std::string(FakeCloud::kServiceKey);
        CloudClient service = new_cloud_client(config);
        const std::string user = cloud->add_user("awa@example.com", "secret-1");
        cloud->add_member("C1", user);
        const std::string token = cloud->issue_access_token(user);
        const std::string photo = photo_of_size(photo_bytes);
        auto record = [](const std::string& id, const std::string& type, nlohmann::json payload) {
            return sync::PendingOp{"SYN-" + id, "C1", type, id, "insert", payload.dump(), std::string("dev-autre"),
                                   now_rfc3339()};
        };
        for (size_t i = 0; i < records; ++i) {
            const std::string n = std::to_string(i);
            const std::string id = std::string("PRD-").append(n);
            auto stored = upsert_sync_operations(
                service,
                {record(id, "product",
                        {{"id", id}, {"code", std::string("P").append(n)}, {"name", std::string("Pagne ").append(n)},
                         {"price", 500}, {"cost", 300}, {"photo_path", photo}, {"updated_at", now_rfc3339()}})},
                "");
            if (!stored) throw std::runtime_error(stored.error());
        }
        auto stored = upsert_sync_operations(
            service,
            {record("CLI-1", "client",
                    {{"id", "CLI-1"}, {"name", "Awa Diop"}, {"credit_limit", 0}, {"updated_at", now_rfc3339()}})},
            "");
        if (!stored) throw std::runtime_error(stored.error());

        const std::string given = cloud->url() + " " + token;
        (void)!::write(to_child[1], given.data(), given.size());
        ::close(to_child[1]);
        PullOutcome outcome;
        const ssize_t got = ::read(from_child[0], &outcome, sizeof outcome);
        ::close(from_child[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // What the cloud built and sent, against the journal's own bytes
        // (its records as one answer would hold them).
        const testing::ServedCounts served = cloud->served("sync_operations");
        size_t journal_bytes = 1;
        for (const auto& row : cloud->rows("sync_operations")) journal_bytes += row.size() + 1;
        cloud.reset();
        std::filesystem::remove_all(dir);
        if (got != static_cast<ssize_t>(sizeof outcome)) {
            state.SkipWithError("the installation gave no outcome");
            break;
        }
        if (outcome.error[0] != 0 || outcome.products != static_cast<long>(records) || outcome.clients != 1) {
            state.SkipWithError(("pull incomplete: " + std::string(outcome.error) + " (" +
                                 std::to_string(outcome.products) + " products, " + std::to_string(outcome.clients) +
                                 " customers)")
                                    .c_str());
            break;
        }
        state.SetIterationTime(outcome.seconds);
        state.counters["journal_MB"] = static_cast<double>(records * photo_bytes) / 1e6;
        state.counters["peak_rss_MiB"] = static_cast<double>(outcome.peak_kib) / 1024.0;
        state.counters["cycle_s"] = outcome.seconds;
        state.counters["installation_cpu_s"] = outcome.cpu_seconds;
        state.counters["requests"] = static_cast<double>(served.requests);
        state.counters["read_per_delivered"] =
            static_cast<double>(served.sent) / static_cast<double>(journal_bytes);
        state.counters["built_per_delivered"] =
            static_cast<double>(served.bytes) / static_cast<double>(journal_bytes);
    }
}
BENCHMARK(BM_NewInstallationPullsPhotos)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A shop photographs its catalogue while its line is down: 200 products, each
// created then given a photo of 1.2 MB, then a customer. Once the line is
// back, cycles run until the customer's record has left; the figure is their
// number and the time they take at the default interval (the background task
// sleeps 10 seconds after each cycle): their own time and 10 s between two.
// `SYNC_OFFLINE_BENCH_PHOTOS` and `SYNC_OFFLINE_BENCH_BYTES` set the number of
// photos (200) and their size (1,200,000).
void BM_OfflinePhotosLeave(benchmark::State& state) {
    const size_t photos = env_size("SYNC_OFFLINE_BENCH_PHOTOS", 200);
    const size_t photo_bytes = env_size("SYNC_OFFLINE_BENCH_BYTES", 1'200'000);
    constexpr double kInterval = 10.0;
    set_log_sink([](std::string_view) {});
    for (auto _ : state) {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("tarveno-offline-bench-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string path = (dir / "shop.db").string();
        auto first = open_and_migrate(path);
        if (!first) throw std::runtime_error(first.error());
        std::shared_ptr<DbPool> pool = DbPool::open_database(std::move(*first), path);
        auto cloud = std::make_unique<FakeCloud>();
        CloudConfig config;
        config.url = cloud->url();
        config.anon_key = std::string(FakeCloud::kAnonKey);
        CloudClient client = new_cloud_client(config);
        const std::string user = cloud->add_user("awa@example.com", "secret-1");
        cloud->add_member("C1", user);
        const std::string token = cloud->issue_access_token(user);
        {
            auto lease = pool->acquire_connection();
            if (!lease->exec("INSERT INTO commerces (id, name, currency, created_at) VALUES ('C1', 'Boutique', "
                             "'GNF', '2026-01-01T00:00:00+00:00')"))
                throw std::runtime_error("commerce");
            const std::string photo = photo_of_size(photo_bytes);
            for (size_t i = 0; i < photos; ++i) {
                const std::string n = std::to_string(i);
                const std::string id = "PRD-" + n;
                nlohmann::json product = {{"id", id},       {"code", "P" + n},  {"name", "Pagne " + n},
                                          {"price", 500},   {"cost", 300},      {"updated_at", now_rfc3339()}};
                if (!sync::append_sync_op(*lease, "C1", "product", id, "insert", product.dump(), "dev-local",
                                          now_rfc3339()))
                    throw std::runtime_error("outbox");
                product["photo_path"] = photo;
                if (!sync::append_sync_op(*lease, "C1", "product", id, "update", product.dump(), "dev-local",
                                          now_rfc3339()))
                    throw std::runtime_error("outbox");
            }
            nlohmann::json customer = {
                {"id", "CLI-1"}, {"name", "Awa Diop"}, {"credit_limit", 0}, {"updated_at", now_rfc3339()}};
            if (!sync::append_sync_op(*lease, "C1", "client", "CLI-1", "insert", customer.dump(), "dev-local",
                                      now_rfc3339()))
                throw std::runtime_error("outbox");
        }
        auto customer_left = [&] {
            auto lease = pool->acquire_connection();
            auto n = db::query_i64(*lease,
                                   "SELECT COUNT(*) FROM sync_operations WHERE entity_type = 'client' AND "
                                   "synced_at IS NOT NULL");
            return n && *n && **n == 1;
        };
        size_t cycles = 0;
        double at_interval = 0;  // from the first cycle's start to the end of the last, in seconds
        double cycles_time = 0;  // the cycles' own time
        std::string error;
        while (!customer_left() && cycles < 2000) {
            const auto start = std::chrono::steady_clock::now();
            auto outcome = run_sync_cycle(*pool, client, "C1", token);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!outcome) {
                error = outcome.error();
                break;
            }
            if (cycles > 0) at_interval += kInterval;
            ++cycles;
            cycles_time += took;
            at_interval += took;
        }
        cloud.reset();
        pool.reset();
        std::filesystem::remove_all(dir);
        if (!error.empty() || cycles >= 2000) {
            state.SkipWithError(("the customer did not leave: " + error).c_str());
            break;
        }
        state.SetIterationTime(cycles_time);
        state.counters["cycles"] = static_cast<double>(cycles);
        state.counters["minutes_at_10s"] = at_interval / 60.0;
        state.counters["cycles_s"] = cycles_time;
    }
}
BENCHMARK(BM_OfflinePhotosLeave)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
