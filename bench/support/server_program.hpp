// bench/support/server_program.hpp
// The server program started for a benchmark: local mode on a prepared
// database, a port chosen by the system and read from the banner, the owner
// "USR-O" (PIN 12345678, as the benchmarks' fixtures create it) signed in;
// stopped with SIGTERM when the object ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    // when it does not start or the sign-in fails.
    ServerProgram(const std::string& program, const std::string& db, const std::string& dir) {
        const std::string out = dir + "/out.txt";
        std::vector<std::string> env = {"TARVENO_LOCAL=1", "TARVENO_DB=" + db, "TARVENO_PORT=0"};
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

}  // namespace tarveno::bench
