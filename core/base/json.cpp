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
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
        neg = ex[0] == '-';
        ex.remove_prefix(1);
    }
    std::from_chars(ex.data(), ex.data() + ex.size(), exp);
    d.exp10 = neg ? -exp : exp;
    return d;
}

// Writes the digits in positional form; `whole_suffix` is appended to whole values.
void append_fixed(std::string& out, const Digits& d, bool whole_suffix) {
    int n = d.n;
    int point = d.exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out.append(d.digits, static_cast<size_t>(n));
    } else if (point >= n) {
        out.append(d.digits, static_cast<size_t>(n));
        out.append(static_cast<size_t>(point - n), '0');
        if (whole_suffix) out += ".0";
    } else {
        out.append(d.digits, static_cast<size_t>(point));
        out.push_back('.');
        out.append(d.digits + point, static_cast<size_t>(n - point));
    }
}

}  // namespace

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    double mag = std::fabs(value);
    // Whole numbers below 1e15 (prices, quantities) are exact in a double and
    // their shortest digits are their own: written directly, same bytes.
    if (mag < 1e15 && mag == std::floor(mag)) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(mag));
        out.append(buf, res.ptr);
        out += ".0";
        return;
    }
    Digits d = shortest_digits(value);
    if (mag >= 1e16 || mag < 1e-5) {
        out.push_back(d.digits[0]);
        if (d.n > 1) {
            out.push_back('.');
            out.append(d.digits + 1, static_cast<size_t>(d.n - 1));
        }
        out.push_back('e');
        out.push_back(d.exp10 < 0 ? '-' : '+');
        out += std::to_string(d.exp10 < 0 ? -d.exp10 : d.exp10);
        return;
    }
    append_fixed(out, d, true);
}

std::string json_number(double value) {
    std::string out;
    append_json_number(out, value);
    return out;
}

std::string plain_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    std::string out;
    if (std::signbit(value)) out.push_back('-');
    append_fixed(out, shortest_digits(value), false);
    return out;
}

namespace {

// Whether one of the 8 bytes may need escaping (below 0x20, a quote or a
// backslash). Never false when one does; rarely true when none does (the
// byte loop then decides).
bool may_need_escape(uint64_t x) {
    constexpr uint64_t k01 = 0x0101010101010101ULL;
    constexpr uint64_t k80 = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return (v - k01) & ~v & k80; };
    return (((x - k01 * 0x20) & ~x & k80) | has_zero(x ^ (k01 * '"')) | has_zero(x ^ (k01 * '\\'))) != 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        // Eight plain bytes at a time, then byte by byte around a special one.
        while (i + 8 <= text.size()) {
            uint64_t block;
            std::memcpy(&block, text.data() + i, 8);
            if (may_need_escape(block)) break;
            i += 8;
        }
        if (i >= text.size()) break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

namespace {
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

nlohmann::json json_opt_text(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

nlohmann::json json_opt_text(std::optional<std::string_view> value) {
    if (!value) return nullptr;
    return std::string(*value);
}

}  // namespace tarveno
