// core/base/text.hpp
// Text helpers shared by every layer: UTF-8 checks, Unicode white space and
// lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace tarveno {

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

}  // namespace tarveno
