/*
 * Starts a program as a child process and follows it through its process id and two output files.
 * Both spawn functions return a ServerProcess that owns the child; wait and stop reap it and set
 * pid to -1, so that the number is not used again. Output is not piped: each look at it reads the
 * whole file afresh.
 */
#include "tests/support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tarveno::testing {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls every 20 ms so that the limit can be kept. A normal exit gives its own status, a death by
// signal gives 128 plus the signal: 137 for SIGKILL, which is 9.
int ServerProcess::wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            pid = -1;  // reaped: its number may be another process's now
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return -1;
}

void ServerProcess::stop() {
    // The guard makes a second call harmless and matters for kill(), where 0 means the caller's
    // process group and -1 every process it may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

std::string ServerProcess::wait_for_output(const std::regex& pattern, std::chrono::seconds limit) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        text = out();
        // The whole text must match, not a part of it. On a timeout the text is returned just the
        // same, so the caller has to check it.
        if (std::regex_match(text, pattern)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
}

ServerProcess spawn_server(const std::string& program, const TempDir& dir, std::vector<std::string> env) {
    ServerProcess c;
    c.out_path = dir.file("stdout.txt");
    c.err_path = dir.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the files itself, emptying them first; a second start in the same directory
    // therefore overwrites the output of the first.
    posix_spawn_file_actions_addopen(&actions, 1, c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> envp;
    // The pointers lead into `env`, taken by value, so they stay valid until the spawn call has
    // returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = program;
    char* argv[] = {bin.data(), nullptr};
    int rc = posix_spawn(&c.pid, bin.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) c.pid = -1;
    return c;
}

ServerProcess spawn_server_with_file_limit(const std::string& program, const TempDir& dir,
                                           std::vector<std::string> env, unsigned long soft,
                                           unsigned long hard) {
    ServerProcess c;
    c.out_path = dir.file("stdout.txt");
    c.err_path = dir.file("stderr.txt");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = program;
    char* argv[] = {bin.data(), nullptr};
    // Everything the child needs is made before the fork: between fork and
    // exec it only makes system calls.
    const rlimit lim{soft, hard};
    // A plain fork is used because the limits must be changed in the child alone, before the
    // program replaces it.
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The limits are set last, so that a low one cannot hinder opening the output files.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            ::_exit(127);
        ::execve(bin.c_str(), argv, envp.data());
        ::_exit(127);
    }
    // Only a failed fork gives -1 here. If the child fails before or at execve, it still has a pid
    // and wait reports 127.
    c.pid = pid > 0 ? pid : -1;
    return c;
}

}  // namespace tarveno::testing
