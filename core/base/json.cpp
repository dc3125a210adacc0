/*
 * Turns doubles, texts and whole nlohmann values into JSON text. A number that is neither zero nor
 * a small whole one is split into its digits and a decimal exponent, then laid out in positional
 * or exponent form; texts go through one escaping routine. The raw-buffer writers rely on the
 * caller for room, while the std::string forms supply it themselves. A recursive walk over a value
 * tree uses those string forms for its floats, texts and keys, so they read the same alone or
 * inside a tree.
 */
#include "core/base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tarveno {
namespace {

// Shortest round-trip decimal digits of a finite non-zero |value|, and the
// decimal exponent of the first digit (value = 0.d1d2d3... * 10^(exp+1)).
struct Digits {
    char digits[24];  // without sign, dot or leading zeros
    int n = 0;        // number of digits
    int exp10 = 0;    // exponent of the first digit
};

// Takes the text of std::to_chars apart: 1500 prints as "1.5e+03", which gives digits "15", n 2
// and exp10 3. The sign is dropped, so callers write it themselves.
Digits shortest_digits(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    Digits d;
    size_t e = text.find('e');
    std::string_view mant = text.substr(0, e);
    for (char c : mant)
        if (c != '.') d.digits[d.n++] = c;
    while (d.n > 1 && d.digits[d.n - 1] == '0') --d.n;
    int exp = 0;
    std::string_view ex = text.substr(e + 1);
    bool neg = false;
    // std::from_chars accepts no leading plus, so the sign is read and removed by hand.
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
        neg = ex[0] == '-';
        ex.remove_prefix(1);
    }
    std::from_chars(ex.data(), ex.data() + ex.size(), exp);
    d.exp10 = neg ? -exp : exp;
    return d;
}

// Writes the digits in positional form; `whole_suffix` is appended to whole
// values. At most 2 + 324 zeros + 17 digits + 2 bytes.
char* put_fixed(char* out, const Digits& d, bool whole_suffix) {
    const int n = d.n;
    const int point = d.exp10 + 1;  // digits before the decimal point
    // For 0.00015 the digits are "15" and point is -3: "0.", three zeros, then the digits.
    if (point <= 0) {
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', static_cast<size_t>(-point));
        out += -point;
        std::memcpy(out, d.digits, static_cast<size_t>(n));
        out += n;
    } else if (point >= n) {
        // For 1500 point is 4 and n is 2, so two zeros fill the missing places.
        std::memcpy(out, d.digits, static_cast<size_t>(n));
        out += n;
        std::memset(out, '0', static_cast<size_t>(point - n));
        out += point - n;
        if (whole_suffix) {
            *out++ = '.';
            *out++ = '0';
        }
    } else {
        std::memcpy(out, d.digits, static_cast<size_t>(point));
        out += point;
        *out++ = '.';
        std::memcpy(out, d.digits + point, static_cast<size_t>(n - point));
        out += n - point;
    }
    return out;
}

char* put_literal(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Whether one of the 8 bytes may need escaping (below 0x20, a quote or a
// backslash). Never false when one does; rarely true when none does (the
// byte loop then decides).
bool may_need_escape(uint64_t x) {
    constexpr uint64_t k01 = 0x0101010101010101ULL;
    constexpr uint64_t k80 = 0x8080808080808080ULL;
    // The exclusive or turns a matching byte into zero; subtracting 1 from it then sets its high
    // bit, which the mask picks out.
    auto has_zero = [](uint64_t v) { return (v - k01) & ~v & k80; };
    // Control bytes show up the same way: 0x0A less 0x20 is 0xEA, high bit set. A UTF-8 byte such
    // as 0xC3 keeps that bit too, but ~x masks it out, so non-ASCII text stays on the fast path.
    return (((x - k01 * 0x20) & ~x & k80) | has_zero(x ^ (k01 * '"')) | has_zero(x ^ (k01 * '\\'))) != 0;
}

// The escaped bytes of a text, without quotes; room for 6 bytes per byte.
char* put_json_chars(char* out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Eight plain bytes at a time, then byte by byte around a special one.
        if (i + 8 <= n) {
            uint64_t block;
            std::memcpy(&block, p + i, 8);
            if (!may_need_escape(block)) {
                std::memcpy(out, p + i, 8);
                out += 8;
                i += 8;
                continue;
            }
        }
        // One byte is taken, then the block test is tried again from the next position; the last
        // few bytes of a text also come through here.
        const unsigned char c = static_cast<unsigned char>(p[i++]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = static_cast<char>(c);
            continue;
        }
        *out++ = '\\';
        switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                out = put_literal(out, "u00");
                *out++ = hex[c >> 4];
                *out++ = hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// Writes no terminating zero. The longest results take 24 bytes (sign, 17 digits, dot, "e-308"),
// within kJsonNumberRoom.
char* put_json_number(char* out, double value) {
    if (!std::isfinite(value)) return put_literal(out, "null");
    // Zero has no first significant digit, so it is answered before the split; the sign is kept so
    // that -0.0 reads back as itself.
    if (value == 0) return put_literal(out, std::signbit(value) ? "-0.0" : "0.0");
    if (std::signbit(value)) *out++ = '-';
    const double mag = std::fabs(value);
    // Whole numbers below 1e15 (prices, quantities) are exact in a double and
    // their shortest digits are their own: written directly, same bytes.
    if (mag < 1e15 && mag == std::floor(mag)) {
        out = std::to_chars(out, out + 16, static_cast<int64_t>(mag)).ptr;
        return put_literal(out, ".0");
    }
    const Digits d = shortest_digits(value);
    // 2.5e-7 has digits "25" and exp10 -7, and its exponent is written without the padding zero of
    // std::to_chars. What remains for put_fixed is below 1e16 and at least 1e-5, which bounds its
    // length.
    if (mag >= 1e16 || mag < 1e-5) {
        *out++ = d.digits[0];
        if (d.n > 1) {
            *out++ = '.';
            std::memcpy(out, d.digits + 1, static_cast<size_t>(d.n - 1));
            out += d.n - 1;
        }
        *out++ = 'e';
        *out++ = d.exp10 < 0 ? '-' : '+';
        return std::to_chars(out, out + 8, d.exp10 < 0 ? -d.exp10 : d.exp10).ptr;
    }
    return put_fixed(out, d, true);
}

void append_json_number(std::string& out, double value) {
    char buf[kJsonNumberRoom];
    out.append(buf, put_json_number(buf, value));
}

std::string json_number(double value) {
    char buf[kJsonNumberRoom];
    return std::string(buf, put_json_number(buf, value));
}

std::string plain_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    // Without an exponent form 1e308 takes 309 digits, and the smallest doubles have 323 zeros
    // after the dot, hence the larger buffer.
    char buf[400];
    char* out = buf;
    if (std::signbit(value)) *out++ = '-';
    return std::string(buf, put_fixed(out, shortest_digits(value), false));
}

char* put_json_string(char* out, std::string_view text) {
    *out++ = '"';
    out = put_json_chars(out, text);
    *out++ = '"';
    return out;
}

// Must count the same cases that put_json_chars writes, so the two change together. The three
// bytes a, quote and 0x01 give 2 + 3 + 1 + 5 = 11.
size_t json_string_size(std::string_view text) {
    size_t n = 2 + text.size();
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            n += 1;
        } else if (c < 0x20) {
            n += 5;  // \u00XX
        }
    }
    return n;
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    // In pieces, so that a long text never asks for six times its size.
    constexpr size_t kPiece = 4096;
    for (size_t at = 0; at < text.size(); at += kPiece) {
        const std::string_view piece = text.substr(at, kPiece);
        const size_t size = out.size();
        // The callback gets the start of the whole string, so it writes at p + size and returns
        // the full length. A piece may end inside a multi-byte character without harm, since bytes
        // from 0x80 up are copied one for one.
        out.resize_and_overwrite(size + 6 * piece.size(), [&](char* p, size_t) {
            return static_cast<size_t>(put_json_chars(p + size, piece) - p);
        });
    }
    out.push_back('"');
}

namespace {
// Serves both json and ordered_json, whose type tags are the same enum; key order is that of the
// container's iteration. It calls itself for each nested element, so stack use grows with the
// depth of the value.
template <class J>
void write_value(std::string& out, const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out += "null";
            break;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<uint64_t>());
            break;
        // The float 5.0 is written "5.0" and the integer 5 "5", so a reader can tell them apart.
        case nlohmann::json::value_t::number_float:
            append_json_number(out, v.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            append_json_string(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, item);
            }
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, it.key());
                out.push_back(':');
                write_value(out, it.value());
            }
            out.push_back('}');
            break;
        }
        case nlohmann::json::value_t::binary:
            out += "null";
            break;
    }
}
}  // namespace

void append_json(std::string& out, const nlohmann::json& value) {
    write_value(out, value);
}

std::string dump_json(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

std::string dump_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

// Only a missing value becomes null; a text that is present but empty stays a string.
nlohmann::json json_opt_text(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

nlohmann::json json_opt_text(std::optional<std::string_view> value) {
    if (!value) return nullptr;
    // Copied so that the JSON value owns its bytes and may outlive the view's source.
    return std::string(*value);
}

}  // namespace tarveno
