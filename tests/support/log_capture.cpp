/*
 * Keeps a copy of each line the log hands to its sink and lets a test search them or wait for a
 * condition. Lines may arrive from other threads, so storing and searching both take lock_.
 */
#include "tests/support/log_capture.hpp"

#include <chrono>
#include <thread>

#include "core/base/log.hpp"

namespace tarveno::testing {

LogCapture::LogCapture() {
    set_log_sink([this](std::string_view line) {
        std::lock_guard g(lock_);
        lines_.emplace_back(line);
    });
}

// The sink holds `this`; left in place, it would write into a destroyed object at the next log
// line.
LogCapture::~LogCapture() { set_log_sink({}); }

bool LogCapture::has(std::string_view line) {
    std::lock_guard g(lock_);
    for (const auto& l : lines_)
        if (l == line) return true;
    return false;
}

bool LogCapture::has_prefix(std::string_view lead) {
    std::lock_guard g(lock_);
    for (const auto& l : lines_)
        if (l.starts_with(lead)) return true;
    return false;
}

std::vector<std::string> LogCapture::with(std::string_view part) {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

bool eventually(const std::function<bool()>& done) {
    // 1500 pauses of 10 ms make the 15 s; time spent in done() comes on top.
    for (int i = 0; i < 1500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        // Asks once more at the deadline, so a condition met since the last check still counts.
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace tarveno::testing
