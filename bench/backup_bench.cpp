// Backup and restore of a 200 MB database: a plain file copy as the yardstick,
// the download's "VACUUM INTO" copy read back (plain backup), the same
// sealed with a passphrase (encrypted backup), and the restore's scratch-file
// check, its migration to the server's schema (nothing to apply on a file of
// this version) and database swap, plain and encrypted (opening included).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "server/db_pool.hpp"
#include "server/local/backup_file.hpp"
#include "server/local/backup_store.hpp"

namespace {

using namespace tarveno;
namespace fs = std::filesystem;

constexpr int64_t kTargetBytes = 200LL * 1024 * 1024;

void must(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::exit(1);
    }
}

// A migrated database of about 200 MB (one commerce, then filler rows of
// audit journal text) with a pool on it.
struct BenchDb {
    fs::path dir;
    std::string path;
    std::shared_ptr<DbPool> pool;
    MemberContext owner{"OWNER", "M-OWNER", "C1", "Propriétaire", "Awa", "Boutique"};

    BenchDb() {
        dir = fs::temp_directory_path() / ("tarveno-backup-bench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        path = (dir / "bench.db").string();
        auto c = open_pooled_connection(path);
        must(c.has_value(), "open");
        auto& conn = **c;
        must(run_core_migrations(conn).has_value(), "migrations");
        must(conn.exec("INSERT INTO commerces (id, name, currency) VALUES ('C1', 'Boutique', 'GNF');"
                       "INSERT INTO accounts (id, name) VALUES ('OWNER', 'Awa');"
                       "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES ('M-OWNER', "
                       "'OWNER', 'C1', 'Propriétaire');"
                       "CREATE TABLE bench_filler (id INTEGER PRIMARY KEY, body BLOB);")
                 .has_value(),
             "rows");
        must(conn.exec("BEGIN;").has_value(), "begin");
        auto st = conn.prepare("INSERT INTO bench_filler (body) VALUES (randomblob(4000))");
        for (int64_t i = 0; i < kTargetBytes / 4000; ++i) must(st.run().has_value(), "filler");
        must(conn.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);").has_value(), "commit");
        pool = DbPool::open_database(std::move(*c), path);
        std::fprintf(stderr, "database: %lld bytes\n", static_cast<long long>(fs::file_size(path)));
    }
    ~BenchDb() {
        pool.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string download_plain() {
        std::string copy = backup_copy_path(path);
        {
            auto lease = pool->acquire_connection();
            must(copy_database_into(*lease, copy).has_value(), "vacuum");
        }
        auto bytes = read_whole_file(copy);
        fs::remove(copy);
        must(bytes.has_value(), "read");
        return std::move(*bytes);
    }
    void restore(const std::string& plain) {
        std::string scratch = restore_scratch_path(path);
        auto check = check_backup_database(scratch, plain, "C1", owner.account_id);
        must(check && check->valid, "check");
        must(bring_to_server_schema(scratch).has_value(), "schema");
        FileGate::SwapHold hold = pool->gate().enter_swap();
        auto swapped = swap_database(hold, *pool, path, scratch, owner);
        must(swapped.has_value(), "swap");
    }
};

BenchDb& bench_db() {
    static BenchDb db;
    return db;
}

void BM_PlainFileCopy(benchmark::State& state) {
    auto& db = bench_db();
    const std::string copy = db.path + ".copy";
    for (auto _ : state) {
        fs::copy_file(db.path, copy, fs::copy_options::overwrite_existing);
        fs::remove(copy);
    }
}
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DownloadPlain(benchmark::State& state) {
    auto& db = bench_db();
    for (auto _ : state) benchmark::DoNotOptimize(db.download_plain());
}
BENCHMARK(BM_DownloadPlain)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DownloadEncrypted(benchmark::State& state) {
    auto& db = bench_db();
    for (auto _ : state) {
        auto sealed = encrypt_backup(db.download_plain(), "phrase de passe");
        must(sealed.has_value(), "encrypt");
        benchmark::DoNotOptimize(sealed);
    }
}
BENCHMARK(BM_DownloadEncrypted)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RestorePlain(benchmark::State& state) {
    auto& db = bench_db();
    const std::string plain = db.download_plain();
    for (auto _ : state) db.restore(plain);
}
BENCHMARK(BM_RestorePlain)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RestoreEncrypted(benchmark::State& state) {
    auto& db = bench_db();
    const std::string sealed = encrypt_backup(db.download_plain(), "phrase de passe").value();
    for (auto _ : state) {
        auto plain = decrypt_backup(sealed, "phrase de passe");
        must(plain.has_value(), "decrypt");
        db.restore(*plain);
    }
}
BENCHMARK(BM_RestoreEncrypted)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
