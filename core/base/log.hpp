// core/base/log.hpp
// Console lines: "[tag] text" on standard error, the banner on standard output.
#pragma once

#include <functional>
#include <string_view>

namespace tarveno {

// Writes "[tag] text" and a line feed to standard error.
void log_line(std::string_view tag, std::string_view text);
// Writes a line as it stands to standard error (used for lines without a tag).
void log_raw(std::string_view line);
// Writes a line to standard output (the banner).
void print_out(std::string_view line);

// Tests can capture the error-stream lines; pass an empty function to restore.
void set_log_sink(std::function<void(std::string_view)> sink);

}  // namespace tarveno
