// Backup and restore of a shop file of about 300 MB (a shop whose change
// records, kept for good, have grown it: copies of its synchronised records),
// through the server program over HTTP: the download, plain and encrypted,
// and the restore of each (upload into the scratch file, checks, migration,
// swap). Beside them, the yardstick: a plain copy of the file followed by its
// integrity check. Each HTTP benchmark reports the file's size and how much
// the server's peak resident size (VmHWM) has grown since it started.
//
// TARVENO_BACKUP_SERVER may name another server program (an older build) to
// measure instead; TARVENO_BACKUP_MB sets the file's size (300 by default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/server_program.hpp"
#include "core/auth/credentials.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "server/db_pool.hpp"

namespace {

using namespace tarveno;
namespace fs = std::filesystem;

// Ends the whole run on a failed step, since later figures would mean nothing. exit, unlike abort,
// still destroys static objects, so a Shop already built removes its downloads.
void must(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::exit(1);
    }
}

// Decimal megabytes: 300 gives 300,000,000 bytes. A value that is not a number reads as 0, and
// prepare() then makes no copies.
int64_t target_bytes() {
    const char* mb = std::getenv("TARVENO_BACKUP_MB");
    return (mb ? std::atoll(mb) : 300) * 1000 * 1000;
}

// One commerce and its owner USR-O (PIN 12345678), 2,000 synchronised change
// records of sales (about 2 kB of payload each), then copies of them until
// the file reaches the target size.
void prepare(const std::string& path) {
    auto c = open_pooled_connection(path);
    must(c.has_value(), "open");
    auto& conn = **c;
    must(run_core_migrations(conn).has_value(), "migrations");
    // sign_in() sends this same PIN, so the two must change together.
    auto pin = hash_secret("12345678");
    must(pin.has_value(), "hash");
    // The recursive query counts from 0 to 1999, one record each. The three notes of a payload are
    // 300 random bytes written in hexadecimal, 600 characters each, which make up most of its 2
    // kB.
    must(conn.exec("BEGIN;"
                   "INSERT INTO commerces (id, name, currency, created_at) VALUES "
                   "('COM-1','Boutique','GNF','2025-01-01T00:00:00+00:00');"
                   "INSERT INTO accounts (id, name, pin_hash) VALUES ('USR-O','Awa','" +
                   *pin +
                   "');"
                   "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at) "
                   "VALUES ('MBR-O','USR-O','COM-1','Propriétaire','Actif','2025-01-01T00:00:00+00:00');"
                   "WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM k WHERE n < 1999) "
                   "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, "
                   "synced_at, created_at) SELECT 'OP-' || n, 'COM-1', 'sale', 'VNT-' || n, 'create', "
                   "json_object('id', 'VNT-' || n, 'lines', json_array(json_object('product', 'P-' || (n % 97), "
                   "'qty', 3, 'price', 1500, 'note', hex(randomblob(300))), json_object('product', 'P-' || "
                   "(n % 89), 'qty', 1, 'price', 800, 'note', hex(randomblob(300))), json_object('product', 'P-' "
                   "|| (n % 83), 'qty', 2, 'price', 250, 'note', hex(randomblob(300)))), 'paid', 'cash'), "
                   "'2025-01-02T00:00:00+00:00', '2025-01-01T00:00:00+00:00' FROM k;"
                   "COMMIT;")
             .has_value(),
         "rows");
    // Each round adds 2,000 rows, some 4 MB, so the default size takes around seventy rounds. The
    // size is checked before a round, so the file may end up to one round above the target.
    for (int copy = 0;; ++copy) {
        // Counts the pages as the connection sees them, including those still in the write-ahead
        // log, which the size of the file on disk would miss.
        auto size = db::query_i64(conn, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
        must(size && size->has_value(), "size");
        if (**size >= target_bytes()) break;
        std::string tag = std::to_string(copy);
        tag.insert(tag.begin(), 'C');
        tag.push_back('-');
        // Only the first records match 'OP-%', as copies are named C0-OP-5, C1-OP-5 and so on. The
        // file thus grows by equal steps instead of doubling, and no id comes twice.
        must(conn.exec("INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, "
                       "synced_at, created_at) SELECT '" +
                       tag + "' || id, commerce_id, entity_type, entity_id, operation, payload, synced_at, "
                             "created_at FROM sync_operations WHERE id LIKE 'OP-%';")
                 .has_value(),
             "copies");
    }
    // Moves what the write-ahead log holds into the main file and empties the log, so that the
    // file alone holds the shop and the size printed next is the full one.
    must(conn.exec("PRAGMA wal_checkpoint(TRUNCATE);").has_value(), "checkpoint");
    std::fprintf(stderr, "shop file: %lld bytes\n", static_cast<long long>(fs::file_size(path)));
}

// The peak resident size of a process, in KiB.
int64_t peak_kib(pid_t pid) {
    // The line looks like "VmHWM:   51200 kB": skipping the six characters of the label leaves a
    // number that atoll reads up to the unit. Without such a process or line the result is -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
    return -1;
}

// A loopback connection that sends a body from a file and takes an answer
// into a file, by pieces.
class Wire {
  public:
    // One object serves one request: connect, send, then answer(). A socket that could not be made
    // shows up as a failed connect.
    explicit Wire(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        must(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
    }
    ~Wire() { ::close(fd_); }

    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a connection closed
    // by the server come back as false instead of a signal that would kill the benchmark.
    bool send_all(const char* data, size_t size) {
        while (size > 0) {
            ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    // Goes through one buffer of 1 MiB, so a file of 300 MB is never held whole in memory here.
    bool send_file(const std::string& path) {
        int in = ::open(path.c_str(), O_RDONLY);
        std::string piece(1 << 20, '\0');
        bool ok = in >= 0;
        while (ok) {
            ssize_t n = ::read(in, piece.data(), piece.size());
            if (n <= 0) break;
            ok = send_all(piece.data(), static_cast<size_t>(n));
        }
        if (in >= 0) ::close(in);
        return ok;
    }
    // The status; the body goes to `out_path`, or to `text` when no path.
    int answer(const std::string& out_path, std::string* text) {
        // What arrives after the blank line is already body; it stays in this buffer and is handed
        // on before more is received.
        std::string buf;
        size_t end;
        char piece[65536];
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
            if (n <= 0) return 0;
            buf.append(piece, static_cast<size_t>(n));
        }
        // Skips the nine characters of "HTTP/1.1 " to reach the status.
        const int status = std::atoi(buf.c_str() + 9);
        uint64_t length = 0;
        std::string head = buf.substr(0, end);
        // Header names may come in any case, so the search runs on a lowered copy; the body is
        // left as it came.
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The 15 is the length of "content-length:". Without that header the length stays 0, and
        // an answer that brings a body then counts as failed below.
        if (auto at = head.find("content-length:"); at != std::string::npos)
            length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        std::string body = buf.substr(end + 4);
        int out = out_path.empty() ? -1 : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        uint64_t got = 0;
        auto take = [&](const char* data, size_t n) {
            got += n;
            if (out >= 0) must(::write(out, data, n) == static_cast<ssize_t>(n), "write");
            if (text) text->append(data, n);
        };
        take(body.data(), body.size());
        while (got < length) {
            ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
            if (n <= 0) break;
            take(piece, static_cast<size_t>(n));
        }
        if (out >= 0) ::close(out);
        // A status is returned only when exactly the announced bytes came, so a download cut short
        // gives 0 and cannot pass for a 200.
        return got == length ? status : 0;
    }

  private:
    int fd_ = -1;
};

// `extra` must be whole header lines, each with its own line end, because the last line end added
// here closes the head. An empty phrase leaves its header out, which asks for the plain form.
std::string head_of(const std::string& method, const std::string& target, const std::string& cookie,
                    const std::string& phrase, const std::string& extra) {
    std::string h = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n";
    if (!phrase.empty()) h += "x-tarveno-phrase: " + phrase + "\r\n";
    return h + extra + "\r\n";
}

// The server program on the shop file, the downloads kept beside it.
struct Shop {
    std::string dir = bench::bench_temp_dir("backup-files");
    // Must stay above the next two fields: members are initialised in the order declared, and both
    // ask the running server.
    bench::BenchServer server{"backup", "TARVENO_BACKUP_SERVER", prepare};
    // Taken before any download or restore; report() subtracts it to get the growth.
    int64_t start_peak = peak_kib(server.pid());
    std::string cookie = server.cookie();
    // This body runs before the members are destroyed, so the downloads are removed while the
    // server still exists.
    ~Shop() { fs::remove_all(dir); }

    std::string file(const std::string& name) const { return dir + "/" + name; }

    // Replaces the cookie that download() and restore() send; needed after each restore.
    void sign_in() {
        bench::HttpClient c(server.port());
        must(c.post("/api/local/login", R"({"account_id":"USR-O","secret":"12345678"})", "") == 200, "login");
        cookie = c.set_cookie;
    }
    int download(const std::string& phrase, const std::string& to) {
        Wire w(server.port());
        if (!w.send_all(head_of("GET", "/api/local/sauvegarde", cookie, phrase, "").data(),
                        head_of("GET", "/api/local/sauvegarde", cookie, phrase, "").size()))
            return 0;
        return w.answer(to, nullptr);
    }
    // The announced length is the file's size, so the file must not change before it is sent. What
    // the two sends return is not looked at: the status read afterwards decides, so an early
    // refusal can still be reported with its text.
    int restore(const std::string& phrase, const std::string& from, std::string* answer) {
        Wire w(server.port());
        const std::string head = head_of("POST", "/api/local/restaurer", cookie, phrase,
                                         "Content-Length: " + std::to_string(fs::file_size(from)) + "\r\n");
        w.send_all(head.data(), head.size());
        w.send_file(from);
        return w.answer("", answer);
    }
    // The peak is a high-water mark, so the figure covers what earlier benchmarks in the run did
    // too, not just this one. A rise of 51,200 KiB shows as 50.
    void report(benchmark::State& state, const std::string& file) {
        state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
        state.counters["peak_growth_MiB"] = static_cast<double>(peak_kib(server.pid()) - start_peak) / 1024.0;
    }
};

// Built on the first call, which each benchmark makes before its timed loop, so filling the file
// and starting the server are not timed. All benchmarks then share the one server and its files.
Shop& shop() {
    static Shop s;
    return s;
}

const char* kPhrase = "phrase de passe";

void BM_PlainCopyAndIntegrityCheck(benchmark::State& state) {
    Shop& s = shop();
    const std::string plain = s.file("plain.db");
    // Reuses the file BM_DownloadPlain left; when a filter skipped that benchmark, it is fetched
    // here, outside the timing.
    if (!fs::exists(plain)) must(s.download("", plain) == 200, "download");
    const std::string copy = s.file("copy.db");
    for (auto _ : state) {
        fs::copy_file(plain, copy, fs::copy_options::overwrite_existing);
        // Forces the copy to disk, so that the time includes the writing and not only a copy into
        // the page cache.
        int fd = ::open(copy.c_str(), O_RDONLY);
        ::fsync(fd);
        ::close(fd);
        auto c = db::Connection::open(copy);
        must(c.has_value(), "open copy");
        // SQLite answers a single row "ok" for a sound file. The test asks in turn whether the
        // query ran, gave a row, and gave that text.
        auto ok = db::query_text(**c, "PRAGMA integrity_check");
        must(ok && *ok && **ok == "ok", "integrity");
    }
    fs::remove(copy);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(plain)) / 1e6;
}

void download_bench(benchmark::State& state, const std::string& phrase, const std::string& name) {
    Shop& s = shop();
    const std::string to = s.file(name);
    for (auto _ : state) {
        if (s.download(phrase, to) != 200) state.SkipWithError("download refused");
    }
    // The file stays in place after the loop, as the copy and restore benchmarks read it.
    s.report(state, to);
}

void restore_bench(benchmark::State& state, const std::string& phrase, const std::string& name) {
    Shop& s = shop();
    const std::string from = s.file(name);
    if (!fs::exists(from)) must(s.download(phrase, from) == 200, "download");
    for (auto _ : state) {
        std::string answer;
        const int status = s.restore(phrase, from, &answer);
        // A restore ends every session: the next request signs in again (untimed).
        state.PauseTiming();
        // Works because the restored file holds the same account and PIN. The status is kept until
        // after this, so the clock runs again before the loop is left or goes on.
        s.sign_in();
        state.ResumeTiming();
        if (status != 200) {
            state.SkipWithError(("restore answered " + std::to_string(status) + " " + answer).c_str());
            break;
        }
    }
    s.report(state, from);
}

void BM_DownloadPlain(benchmark::State& state) {
    download_bench(state, "", "plain.db");
}
void BM_DownloadEncrypted(benchmark::State& state) {
    download_bench(state, kPhrase, "sealed.trvn");
}
void BM_RestorePlain(benchmark::State& state) {
    restore_bench(state, "", "plain.db");
}
void BM_RestoreEncrypted(benchmark::State& state) {
    restore_bench(state, kPhrase, "sealed.trvn");
}

// Benchmarks run in this order: the downloads come first because the other three use their files.
// The work happens in the server's process, so wall time is measured; this process's own CPU time
// would leave it out.
BENCHMARK(BM_DownloadPlain)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DownloadEncrypted)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainCopyAndIntegrityCheck)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RestorePlain)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RestoreEncrypted)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
