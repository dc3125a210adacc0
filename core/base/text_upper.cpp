#include "core/base/text_upper.hpp"

#include <utf8proc.h>

#include "core/base/text.hpp"

namespace tarveno {

namespace {

// Characters whose upper case is more than one code point (the
// unconditional entries of Unicode's SpecialCasing that occur in Latin,
// Greek and Armenian text). utf8proc only knows the one-to-one mapping.
struct Special {
    char32_t cp;
    const char* upper;
};
constexpr Special kSpecial[] = {
    {0x00DF, "SS"},                        // ß
    {0x0149, "\xCA\xBCN"},                 // ŉ
    {0x01F0, "J\xCC\x8C"},                 // ǰ
    {0x0390, "\xCE\x99\xCC\x88\xCC\x81"},  // ΐ
    {0x03B0, "\xCE\xA5\xCC\x88\xCC\x81"},  // ΰ
    {0x0587, "\xD4\xB5\xD5\x92"},          // և
    {0x1E96, "H\xCC\xB1"},                 // ẖ
    {0x1E97, "T\xCC\x88"},                 // ẗ
    {0x1E98, "W\xCC\x8A"},                 // ẘ
    {0x1E99, "Y\xCC\x8A"},                 // ẙ
    {0x1E9A, "A\xCA\xBE"},                 // ẚ
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
};

}  // namespace

std::string upper_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t cp = decode_utf8(text, pos);
        if (cp == 0xFFFD && pos == start + 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
            // An invalid byte stays as it is.
            out.push_back(text[start]);
            continue;
        }
        bool done = false;
        for (const auto& s : kSpecial) {
            if (s.cp == cp) {
                out += s.upper;
                done = true;
                break;
            }
        }
        if (done) continue;
        append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

}  // namespace tarveno
