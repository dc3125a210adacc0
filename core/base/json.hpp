// core/base/json.hpp
// The project's one JSON writer: compact output, floating numbers in the
// shortest form that reads back to the same double ("1500.0", "1e+16",
// "1.5e-7"), non-finite numbers as null, integers as integers. Objects built
// with nlohmann::json come out in byte order of their keys; ordered_json keeps
// the order in which fields were added.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarveno {

// JSON form of a double: shortest round-trip digits, whole values with ".0",
// exponent form ("1e+16", "1.5e-7") from 1e16 up and below 1e-5, "null" when
// not finite.
std::string json_number(double value);
void append_json_number(std::string& out, double value);

// Plain text form of a double for messages and details: shortest round-trip
// digits, never an exponent, no decimal part when whole (5, 2.5, -3).
std::string plain_number(double value);

// Appends a JSON string literal (with quotes) for UTF-8 text.
void append_json_string(std::string& out, std::string_view text);
// The length of that literal, quotes included, without writing it.
size_t json_string_size(std::string_view text);

// The same two writers into a raw buffer, for answers written in large
// blocks: each returns the end of what it wrote. The caller provides room for
// kJsonNumberRoom bytes, or json_string_room(text.size()).
constexpr size_t kJsonNumberRoom = 32;
constexpr size_t json_string_room(size_t text_bytes) { return 2 + 6 * text_bytes; }
char* put_json_number(char* out, double value);
char* put_json_string(char* out, std::string_view text);
// Bytes copied as they are (keys, punctuation, JSON written elsewhere).
inline char* put_bytes(char* out, std::string_view bytes) {
    __builtin_memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

std::string dump_json(const nlohmann::json& value);
// Appends the same text as dump_json to a buffer.
void append_json(std::string& out, const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

// The text, or JSON null without one.
nlohmann::json json_opt_text(const std::optional<std::string>& value);
nlohmann::json json_opt_text(std::optional<std::string_view> value);

}  // namespace tarveno
