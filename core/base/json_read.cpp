// The strict JSON scanner: strings, numbers, literals and whole values, with
// the position of the first fault.
#include "core/base/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/base/text.hpp"

namespace tarveno {

std::string JsonScanner::position_suffix() const {
    std::size_t at = std::min(err_pos, n_);
    std::size_t line_start = 0;
    for (std::size_t k = at; k > 0; --k) {
        if (s_[k - 1] == '\n') {
            line_start = k;
            break;
        }
    }
    std::size_t line = 1 + static_cast<std::size_t>(std::count(s_, s_ + line_start, '\n'));
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

// Segments are added while a failure unwinds, innermost first, so they are joined from the back:
// "qty", "[2]", "items" gives "items[2].qty".
std::string JsonScanner::path() const {
    // next_key adds "?" where it could read no key; a path of nothing else says nothing and is
    // dropped.
    bool only_unknown = std::all_of(rev_path.begin(), rev_path.end(),
                                    [](const auto& p) { return !p.first && p.second == "?"; });
    if (only_unknown) return {};
    std::string out;
    bool first = true;
    for (auto it = rev_path.rbegin(); it != rev_path.rend(); ++it) {
        if (!first && !it->first) out.push_back('.');
        out += it->second;
        first = false;
    }
    return out;
}

std::string JsonScanner::message(bool with_path) const {
    std::string p = with_path ? path() : std::string();
    std::string out;
    if (!p.empty()) out = p + ": ";
    out += msg;
    out += position_suffix();
    return out;
}

// The caller has consumed the first letter. What follows the word is not looked at here: in
// "nullx" the x is left for the caller's next step to refuse.
bool JsonScanner::ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
        if (i_ == n_) return syntax_here("EOF while parsing a value");
        char c = s_[i_++];
        if (c != *p) return syntax_here("expected ident");
    }
    return true;
}

bool JsonScanner::hex4(std::uint32_t& v) {
    if (i_ + 4 > n_) {
        // Moved to the end so that the fault is reported where the text runs out.
        i_ = n_;
        return syntax_here("EOF while parsing a string");
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
        char c = s_[i_++];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return syntax_here("invalid escape");
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

bool JsonScanner::escape(std::string& out) {
    if (i_ == n_) return syntax_here("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
        case '"':
            out.push_back('"');
            return true;
        case '\\':
            out.push_back('\\');
            return true;
        case '/':
            out.push_back('/');
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return syntax_here("invalid escape");
    }
    std::uint32_t n1;
    if (!hex4(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(out, static_cast<char32_t>(n1));
        return true;
    }
    if (i_ == n_) return syntax_here("EOF while parsing a string");
    if (s_[i_] != '\\') {
        ++i_;
        return syntax_here("unexpected end of hex escape");
    }
    ++i_;
    if (i_ == n_) return syntax_here("EOF while parsing a string");
    if (s_[i_] != 'u') {
        ++i_;
        return syntax_here("unexpected end of hex escape");
    }
    ++i_;
    std::uint32_t n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
    // Each half carries ten bits: for D83D and DE00, 0x3D shifted by ten is 0xF400, plus 0x200 is
    // 0xF600, plus 0x10000 is U+1F600.
    append_utf8(out, static_cast<char32_t>((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
    return true;
}

// After the opening quote.
bool JsonScanner::read_string(std::string& out) {
    // Cleared first, so a caller can reuse one string, as any_object does for its keys. Plain
    // stretches are appended in one go from `start`, which moves behind each escape.
    out.clear();
    std::size_t start = i_;
    bool ascii = true;
    for (;;) {
        while (i_ < n_) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            // Only raw bytes call for the UTF-8 check; escape() refuses unpaired surrogates, so
            // what it adds are whole code points.
            if (c >= 0x80) ascii = false;
            ++i_;
        }
        if (i_ == n_) return syntax_here("EOF while parsing a string");
        char c = s_[i_];
        if (c == '"') {
            out.append(s_ + start, i_ - start);
            ++i_;
            // Checked once over the decoded text, so the fault is placed after the closing quote,
            // not at the bad byte.
            if (!ascii && !is_valid_utf8(out)) return syntax_here("invalid unicode code point");
            return true;
        }
        if (c == '\\') {
            out.append(s_ + start, i_ - start);
            ++i_;
            if (!escape(out)) return false;
            start = i_;
            continue;
        }
        ++i_;
        return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// At '-' or a digit.
bool JsonScanner::number(JsonNumber& out) {
    // Checks the grammar first and converts afterwards. The caller must have seen a byte at i_,
    // which is read without a bounds test. Only the field of `out` that `kind` names is set.
    std::size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
        neg = true;
        ++i_;
    }
    if (i_ == n_) return syntax_here("EOF while parsing a value");
    char c = s_[i_++];
    if (c == '0') {
        if (i_ < n_ && is_json_digit(s_[i_])) return syntax_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (i_ < n_ && is_json_digit(s_[i_])) ++i_;
    } else {
        return syntax_here("invalid number");
    }
    std::size_t int_end = i_;
    bool is_float = false;
    if (i_ < n_ && s_[i_] == '.') {
        ++i_;
        std::size_t d0 = i_;
        while (i_ < n_ && is_json_digit(s_[i_])) ++i_;
        if (i_ == d0) return syntax_peek(i_ < n_ ? "invalid number" : "EOF while parsing a value");
        is_float = true;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ == n_) return syntax_here("EOF while parsing a value");
        char e = s_[i_++];
        if (!is_json_digit(e)) return syntax_here("invalid number");
        while (i_ < n_ && is_json_digit(s_[i_])) ++i_;
        is_float = true;
    }
    if (!is_float) {
        std::uint64_t v = 0;
        bool overflow = false;
        for (std::size_t k = start + (neg ? 1 : 0); k < int_end; ++k) {
            auto d = static_cast<std::uint64_t>(s_[k] - '0');
            // Tested before multiplying, since unsigned overflow wraps silently. For
            // 18446744073709551615 the last step compares 1844674407370955161 with the equal limit
            // and passes; with a final 6 the limit is one lower, and the number is read as a
            // double instead.
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            v = v * 10 + d;
        }
        if (!overflow) {
            if (!neg) {
                out.kind = JsonNumber::Unsigned;
                out.u = v;
                return true;
            }
            // Reaches down to -2^63; anything lower becomes a double. So does "-0", because an
            // integer would lose its sign.
            if (v >= 1 && v <= (std::uint64_t{1} << 63)) {
                out.kind = JsonNumber::Signed;
                out.i = static_cast<std::int64_t>(0 - v);
                return true;
            }
        }
    }
    double d = 0;
    auto res = std::from_chars(s_ + start, s_ + i_, d);
    // std::from_chars reports too large and too small alike; strtod tells them apart but needs a
    // terminated copy. 1e400 becomes infinite and is refused below, while 1e-400 becomes zero or
    // close to it and is accepted.
    if (res.ec == std::errc::result_out_of_range) {
        std::string copy(s_ + start, i_ - start);
        d = std::strtod(copy.c_str(), nullptr);
    }
    if (std::isinf(d)) return syntax_here("number out of range");
    out.kind = JsonNumber::Float;
    out.f = d;
    return true;
}

// `first` tells a comma before the first key, which is refused, from one between members, which is
// required. The closing brace stays unread, so the caller consumes it and lowers the depth in one
// place.
JsonScanner::KeyStep JsonScanner::next_key(bool& first, std::string& key) {
    int c = peek_ws();
    if (c == '}') return KeyStep::End;
    if (c == ',' && !first) {
        ++i_;
        c = peek_ws();
    } else if (c < 0) {
        syntax_peek("EOF while parsing an object");
        push_seg("?");
        return KeyStep::Failed;
    } else if (!first) {
        syntax_peek("expected `,` or `}`");
        push_seg("?");
        return KeyStep::Failed;
    }
    first = false;
    // Holds the byte after a comma or the first one inside the braces; {"a":1,} gets here with "}"
    // and is reported as a trailing comma.
    if (c != '"') {
        syntax_peek(c == '}' ? "trailing comma"
                    : c < 0  ? "EOF while parsing a value"
                             : "key must be a string");
        push_seg("?");
        return KeyStep::Failed;
    }
    ++i_;
    if (!read_string(key)) {
        push_seg("?");
        return KeyStep::Failed;
    }
    return KeyStep::Key;
}

// The first byte that is not blank decides the kind. After a failure `out` may hold a partly built
// value and is not to be used.
bool JsonScanner::any_value(nlohmann::json& out) {
    int c = peek_ws();
    if (c < 0) return syntax_peek("EOF while parsing a value");
    switch (c) {
        case 'n':
            ++i_;
            if (!ident("ull")) return false;
            out = nullptr;
            return true;
        case 't':
            ++i_;
            if (!ident("rue")) return false;
            out = true;
            return true;
        case 'f':
            ++i_;
            if (!ident("alse")) return false;
            out = false;
            return true;
        case '"': {
            ++i_;
            std::string text;
            if (!read_string(text)) return false;
            out = std::move(text);
            return true;
        }
        case '[':
            return any_list(out);
        case '{':
            return any_object(out);
        default:
            if (c == '-' || is_json_digit(c)) return any_number(out);
            return syntax_peek("expected value");
    }
}

// enter() runs before the bracket is consumed, so a refusal with 127 levels open points at the
// bracket that went too deep. depth_ comes down only on success, so a failed scanner cannot be
// read on with.
bool JsonScanner::any_list(nlohmann::json& out) {
    if (!enter()) return false;
    ++i_;
    out = nlohmann::json::array();
    bool first = true;
    for (;;) {
        const ListStep step = next_in_list(first);
        if (step == ListStep::End) break;
        if (step == ListStep::Failed) return false;
        nlohmann::json item;
        // The element is not appended yet, so the size of `out` is its index: in [1,x] the fault
        // gets "[1]".
        if (!any_value(item)) return push_index(out.size());
        out.push_back(std::move(item));
    }
    ++i_;
    --depth_;
    return true;
}

bool JsonScanner::any_object(nlohmann::json& out) {
    if (!enter()) return false;
    ++i_;
    out = nlohmann::json::object();
    bool first = true;
    std::string key;
    for (;;) {
        KeyStep step = next_key(first, key);
        if (step == KeyStep::End) break;
        if (step == KeyStep::Failed) return false;
        if (refuse_repeated_keys && out.contains(key)) return data_here("duplicate field `" + key + "`");
        int c = peek_ws();
        if (c == ':') {
            ++i_;
        } else {
            syntax_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
            return push_seg(key);
        }
        nlohmann::json item;
        if (!any_value(item)) return push_seg(key);
        // Assignment, not insertion, lets the last value win where repeats are allowed.
        out[key] = std::move(item);
    }
    ++i_;
    --depth_;
    return true;
}

bool JsonScanner::any_number(nlohmann::json& out) {
    JsonNumber num;
    if (!number(num)) return false;
    // The three kinds stay apart in the JSON value, so 1.0 does not turn into 1 when it is written
    // again.
    switch (num.kind) {
        case JsonNumber::Unsigned:
            out = num.u;
            break;
        case JsonNumber::Signed:
            out = num.i;
            break;
        case JsonNumber::Float:
            out = num.f;
            break;
    }
    return true;
}

std::expected<nlohmann::json, std::string> read_json_value(std::string_view text) {
    JsonScanner r(text);
    r.refuse_repeated_keys = true;
    nlohmann::json value;
    // The end check runs only after a value was read, so it cannot overwrite an earlier fault.
    // Leaving out the path keeps the enclosing keys out of the message. Blank text is refused, as
    // it holds no value.
    if (!r.any_value(value) || !r.at_end_or_trailing()) return std::unexpected(r.message(false));
    return value;
}

}  // namespace tarveno
