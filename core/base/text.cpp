/*
 * Checks, repairs and converts UTF-8 held in byte strings, partly through utf8proc and partly with
 * hand-written byte scanners. No state is kept between calls: the results are new strings or plain
 * values, except that decode_utf8 moves the caller's position and append_utf8 extends the caller's
 * string. Trimming and Unicode lower-casing walk whole code points, while the ASCII, hexadecimal
 * and comma helpers work on single bytes. stored_text joins the pieces: it validates, repairs only
 * when that fails, then cuts to a byte limit.
 */
#include "core/base/text.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace tarveno {

char32_t decode_utf8(std::string_view s, size_t& pos) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    // Stepping over one byte even on failure guarantees that a loop over the text ends. Callers
    // must keep pos below the size, because at the end of the text this would still advance it.
    if (n <= 0) {
        ++pos;
        return 0xFFFD;
    }
    pos += static_cast<size_t>(n);
    return static_cast<char32_t>(cp);
}

void append_utf8(std::string& out, char32_t cp) {
    // Four bytes hold the longest UTF-8 form. For a value past U+10FFFF utf8proc returns 0 and
    // nothing is appended.
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

namespace {

// The strict check of the bytes from the first one that is not ASCII.
bool valid_utf8_tail(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        unsigned char c = *p;
        int len;
        char32_t cp;
        // C0 and C1 could only start overlong forms and F5 upwards only values past U+10FFFF, so
        // they fall to the final else, as does a continuation byte with no lead.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text, and keeps the reads of p[k] inside
        // the view.
        if (end - p < len) return false;
        for (int k = 1; k < len; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // The lead byte alone does not settle these cases: E0 80 80 decodes to 0, an overlong
        // form, and F4 90 80 80 to 0x110000.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        p += len;
    }
    return true;
}

}  // namespace

// Most texts are pure ASCII (ids, times, base64 data, JSON written by this
// system): eight bytes at a time until the first byte with its high bit set.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t block;
        // The copy avoids an unaligned read, and byte order does not matter because the mask tests
        // the same bit in all eight bytes.
        std::memcpy(&block, s.data() + i, 8);
        // Everything before i is ASCII, so starting the strict check here cannot split a sequence.
        if (block & 0x8080808080808080ULL) return valid_utf8_tail(s.substr(i));
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) & 0x80) return valid_utf8_tail(s.substr(i));
    }
    return true;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string trim_unicode(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t next = start;
        char32_t cp = decode_utf8(s, next);
        if (!is_unicode_space(cp)) break;
        start = next;
    }
    // The end is found by a second forward pass, moving past each code point that is not white
    // space. For " a b " start is 1, end becomes 2 and then 4, and "a b" is returned. With white
    // space only, start is already the size and the result is empty. An invalid byte decodes to
    // U+FFFD, so it counts as text and stays.
    size_t end = start;
    size_t pos = start;
    while (pos < s.size()) {
        char32_t cp = decode_utf8(s, pos);
        if (!is_unicode_space(cp)) end = pos;
    }
    return std::string(s.substr(start, end - start));
}

std::string lower_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        size_t before = pos;
        utf8proc_int32_t cp = 0;
        // Called directly instead of through decode_utf8, whose U+FFFD would hide which byte was
        // invalid; here the original byte is copied.
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
        if (n <= 0) {
            out.push_back(s[before]);
            ++pos;
            continue;
        }
        pos += static_cast<size_t>(n);
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
    }
    return out;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Also keeps b[i] in range in the loop below.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps both indexes within 0 to 15 for bytes of 0x80 and above: 0xAF gives
    // "af".
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

std::string space_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        out.push_back(c);
        if (c == ',') out.push_back(' ');
    }
    return out;
}

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t n = in.size();
    std::size_t k = 0;
    while (k < n) {
        unsigned char c = p[k];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++k;
            continue;
        }
        int len = 0;
        // Bounds of the second byte only. They rule out overlong forms after E0 and F0, surrogates
        // after ED and values past U+10FFFF after F4, without decoding the code point.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // Counts the bytes that fit so far, starting with the lead, so k moves on in every round.
        // E2 82 41 stops at 2: one U+FFFD replaces E2 82, and 41 is then read as "A".
        std::size_t good = 1;
        if (len > 0) {
            while (static_cast<int>(good) < len && k + good < n) {
                unsigned char b = p[k + good];
                unsigned char min = good == 1 ? lo : 0x80;
                unsigned char max = good == 1 ? hi : 0xBF;
                if (b < min || b > max) break;
                ++good;
            }
        }
        if (len > 0 && static_cast<int>(good) == len) {
            out.append(in.substr(k, good));
        } else {
            out += "\xEF\xBF\xBD";
        }
        k += good;
    }
    return out;
}

std::string stored_text(std::string_view text, size_t max_bytes) {
    std::string out = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    // Measured after the repair, since one invalid byte can grow into the three bytes of U+FFFD.
    if (out.size() <= max_bytes) return out;
    constexpr std::string_view kEllipsis = "…";
    // Room for the ellipsis comes out of the limit: its three bytes leave 7 of 10. If a two-byte
    // character occupies bytes 6 and 7, keep drops to 6 and the result is 9 bytes long.
    size_t keep = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
    // Back to the first byte of a code point, so that the cut never splits one.
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out.resize(keep);
    out += kEllipsis;
    return out;
}

}  // namespace tarveno
