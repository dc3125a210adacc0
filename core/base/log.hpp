// core/base/log.hpp
// Console lines: "[tag] text" on standard error, the banner on standard output.
#pragma once

#include <functional>
#include <string_view>

namespace tarveno {

// Every line written to standard error has its control characters escaped
// (a line feed becomes "\n", a carriage return "\r", a tab "\t", others
// "\xNN"), so that no text can forge a line of its own.

// Writes "[tag] text" and a line feed to standard error.
void log_line(std::string_view tag, std::string_view text);
// Writes a line to standard error (used for lines without a tag); leading line
// feeds are kept as blank lines before it.
void log_raw(std::string_view line);
// Writes a line to standard output (the banner).
void print_out(std::string_view line);

// Tests can capture the error-stream lines; pass an empty function to restore.
void set_log_sink(std::function<void(std::string_view)> sink);

}  // namespace tarveno
