#include "server/local/link_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tarveno {

namespace {

std::mutex g_program_lock;
std::string g_program = "xdg-open";

std::string current_program() {
    std::lock_guard lock(g_program_lock);
    return g_program;
}

}  // namespace

void set_link_opener_program(std::string program) {
    std::lock_guard lock(g_program_lock);
    g_program = program.empty() ? std::string("xdg-open") : std::move(program);
}

std::optional<std::string> open_link(std::string_view url) {
    std::string program = current_program();
    std::string arg(url);
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return std::string(std::strerror(rc));
    // Nobody waits for the handler; a detached thread collects its exit so
    // that no finished process is left behind.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

}  // namespace tarveno
