// bench/support/server_program.hpp
// The server program started for a benchmark: local mode on a prepared
// database, a port chosen by the system and read from the banner, the owner
// "USR-O" (PIN 12345678, as the benchmarks' fixtures create it) signed in;
// stopped with SIGTERM when the object ends. BenchServer adds the temporary
// directory that holds the database.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/http_client.hpp"

namespace tarveno::bench {

class ServerProgram {
  public:
    // Starts `program` on `db`, its output in `dir`; aborts the benchmark
    // when it does not start or the sign-in fails. With `web_env`, the server
    // runs in web mode with those variables added, and nobody signs in.
    ServerProgram(const std::string& program, const std::string& db, const std::string& dir,
                  std::optional<std::vector<std::string>> web_env = std::nullopt) {
        const std::string out = dir + "/out.txt";
        std::vector<std::string> env = {"TARVENO_DB=" + db, "TARVENO_PORT=0"};
        if (web_env)
            env.insert(env.end(), web_env->begin(), web_env->end());
        else
            env.push_back("TARVENO_LOCAL=1");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) fail("cannot start " + program);
        // Generated databases can take a while to open: up to 30 s.
        const std::regex banner("http://127\\.0\\.0\\.1:([0-9]+) ");
        for (int i = 0; i < 600 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream f(out);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            std::smatch m;
            if (std::regex_search(text, m, banner)) port_ = static_cast<uint16_t>(std::stoi(m[1]));
        }
        if (port_ == 0) fail("server did not start (see " + dir + "/err.txt)");
        if (web_env) return;
        HttpClient c(port_);
        if (c.post("/api/local/login", R"({"account_id":"USR-O","secret":"12345678"})", "") != 200)
            fail("login");
        cookie_ = c.set_cookie;
    }
    ~ServerProgram() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    // "tarveno_local=…" of the owner's session.
    const std::string& cookie() const { return cookie_; }

  private:
    [[noreturn]] void fail(const std::string& what) {
        std::fprintf(stderr, "bench server: %s\n", what.c_str());
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        std::abort();
    }
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string cookie_;
};

// A fresh temporary directory (`name` in its name).
inline std::string bench_temp_dir(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("tarveno-" + name + "-XXXXXX")).string();
    return std::string(::mkdtemp(tmpl.data()));
}

// The server program on a database that `prepare(path)` fills in a fresh
// temporary directory, removed at the end (kept and named on stderr when
// TARVENO_BENCH_KEEP is set). The variable `other_program` may name another
// server program to measure (an older build, for a before/after comparison).
class BenchServer {
  public:
    BenchServer(const std::string& name, const char* other_program,
                const std::function<void(const std::string&)>& prepare)
        : dir_(bench_temp_dir(name)) {
        const std::string db = dir_ + "/bench.db";
        prepare(db);
        const char* other = std::getenv(other_program);
        program_ = std::make_unique<ServerProgram>(other ? other : TARVENO_SERVER_BIN, db, dir_);
    }
    ~BenchServer() {
        program_.reset();
        if (std::getenv("TARVENO_BENCH_KEEP")) {
            std::fprintf(stderr, "database kept in %s\n", dir_.c_str());
        } else {
            std::filesystem::remove_all(dir_);
        }
    }
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    pid_t pid() const { return program_->pid(); }
    uint16_t port() const { return program_->port(); }
    const std::string& cookie() const { return program_->cookie(); }

  private:
    std::string dir_;
    std::unique_ptr<ServerProgram> program_;
};

}  // namespace tarveno::bench
