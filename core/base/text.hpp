// core/base/text.hpp
// Text helpers shared by every layer: UTF-8 checks, Unicode white space,
// lower-casing, ASCII case-insensitive comparison and hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarveno {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Unicode White_Space property of a code point.
bool is_unicode_space(char32_t cp);
// Removes Unicode white space from both ends.
std::string trim_unicode(std::string_view text);
// Unicode simple lower-casing of every code point (invalid bytes kept as they are).
std::string lower_unicode(std::string_view text);
// ASCII lower-casing only, like SQLite's lower().
std::string lower_ascii(std::string_view text);
// Decodes one code point at `pos` (advancing it); U+FFFD and one byte for invalid input.
char32_t decode_utf8(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Valid sequences are kept; each maximal invalid part (a lead byte with the
// continuation bytes that could still follow it) becomes one U+FFFD.
std::string utf8_lossy(std::string_view in);
// A text kept in the database for people to read (an error, a reason, a
// detail): valid UTF-8, invalid bytes replaced, and at most `max_bytes` long,
// cut on a code point with "…" at the end when longer.
inline constexpr size_t kStoredTextLimit = 2000;
std::string stored_text(std::string_view text, size_t max_bytes = kStoredTextLimit);

// Equal length and equal bytes, ignoring the case of ASCII letters only.
bool iequals_ascii(std::string_view a, std::string_view b);
// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_value(char c);
// Bytes as lower-case hexadecimal, two digits per byte.
std::string to_hex(std::string_view bytes);
// Every comma followed by one blank.
std::string space_commas(std::string_view text);

}  // namespace tarveno
