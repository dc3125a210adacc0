// tests/support/log_capture.hpp
// What the server logs while a test runs, and the wait for something that
// another thread (a background task, a cycle) does.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarveno::testing {

// Collects the log lines while it lives (one at a time: it takes the log's sink).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whether a line is exactly `line`.
    bool has(std::string_view line);
    // Whether a line begins with `lead`.
    bool has_prefix(std::string_view lead);
    // The lines that contain `part`.
    std::vector<std::string> with(std::string_view part);

  private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Waits (at most 15 s) until `done` holds; its last answer.
bool eventually(const std::function<bool()>& done);
// The same, within `within`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within);

}  // namespace tarveno::testing
