#include "core/base/log.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarveno {
namespace {
std::mutex g_mutex;
std::function<void(std::string_view)> g_sink;

// Appends text with every control character written as an escape, so that
// no text (a request's URL, a cloud's message) can start a line of its own.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
}

void write_line(std::string out) {
    std::lock_guard lock(g_mutex);
    if (g_sink) {
        g_sink(out);
        return;
    }
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void log_raw(std::string_view line) {
    // Leading line feeds stand for blank lines before the line; any other
    // control character is escaped.
    const size_t blank = std::min(line.find_first_not_of('\n'), line.size());
    std::string out(line.substr(0, blank));
    append_escaped(out, line.substr(blank));
    write_line(std::move(out));
}

void log_line(std::string_view tag, std::string_view text) {
    std::string line;
    line.reserve(tag.size() + text.size() + 3);
    line.push_back('[');
    append_escaped(line, tag);
    line.append("] ");
    append_escaped(line, text);
    write_line(std::move(line));
}

void print_out(std::string_view line) {
    std::lock_guard lock(g_mutex);
    std::string out(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void set_log_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

}  // namespace tarveno
