// tests/support/server_process.hpp
// The server program run as a child process with a given environment, its
// standard output and error written to files in a temporary directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_db.hpp"

namespace tarveno::testing {

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Killed and reaped when it goes, so that a test stopped by a failed
// assertion leaves no server running behind it.
struct ServerProcess {
    pid_t pid = -1;  // -1 when the program could not be started, or once reaped
    std::string out_path, err_path;
    ServerProcess() = default;
    ServerProcess(ServerProcess&& other) noexcept
        : pid(std::exchange(other.pid, -1)),
          out_path(std::move(other.out_path)),
          err_path(std::move(other.err_path)) {}
    ServerProcess& operator=(ServerProcess&&) = delete;
    ~ServerProcess() { stop(); }
    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }
    // The exit status, or -1 when the process had to be killed after the wait.
    int wait(std::chrono::seconds limit = std::chrono::seconds(120));
    // Kills the process (if still running) and reaps it.
    void stop();
    // Reads the standard output until all of it matches `pattern` or the time
    // is up; gives the last text read.
    std::string wait_for_output(const std::regex& pattern, std::chrono::seconds limit);
};

// Starts `program` without arguments and with exactly `env` as its environment.
ServerProcess spawn_server(const std::string& program, const TempDir& dir, std::vector<std::string> env);
// The same, with the soft and hard limits of open descriptors set in the
// child before the program starts.
ServerProcess spawn_server_with_file_limit(const std::string& program, const TempDir& dir,
                                           std::vector<std::string> env, unsigned long soft, unsigned long hard);

}  // namespace tarveno::testing
