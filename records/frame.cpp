// The strict JSON reader behind every request record, query record and cloud
// answer, built on the shared scanner of core/base/json_read. One pass over
// the bytes, no tree: values go straight into the record's members. Unknown keys' values are skipped with an explicit stack,
// so no nesting depth costs call depth; decoded arrays and objects may nest at
// most 127 deep.
#include "records/frame.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/json_read.hpp"
#include "core/base/text.hpp"

namespace tarveno::records {
namespace {

// A syntax fault in a body goes out with kParsePrefix and status 400, a value that does not fit
// with kDataPrefix and 422. Query faults use kQueryPrefix with 400, and a refused content type is
// answered with 415.
constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";
constexpr std::string_view kContentTypeText = "Expected request with `Content-Type: application/json`";

// Takes an int so that the negative end mark of peek_ws can be passed in and is simply no digit.
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Shortest digits of a double, written like the reader's own float texts:
// "2.5", "1.0", "1e100", "1e-7", "0.00001".
std::string float_text(double v) {
    // Zero compares equal with both signs, so the sign bit decides between "0.0" and "-0.0".
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double, in
    // the form 1.25e+01. The value must be finite, as the steps below look for the exponent.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t epos = sci.find('e');
    std::string digits;
    // Keeps the bare digits: 1.25e+01 gives "125".
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
    }
    int e = 0;
    // from_chars takes a minus sign but no plus sign, so a plus is stepped over first.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);
    int n = static_cast<int>(digits.size());
    // k is the power of ten of the last digit and kk the place of the decimal point counted from
    // the first digit. For 12.5 the digits are "125", n is 3 and e is 1, so k is -1 and kk is 2,
    // which puts the point after "12".
    int k = e - (n - 1);
    int kk = n + k;
    // Whole numbers of up to 16 digits are written out: 1500 has digits "15", k 2 and kk 4, which
    // gives "1500.0". 1e16 has kk 17 and takes the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions get up to four zeros after the point: 0.00001 has kk -4 and is written
        // in full, while 0.000001 has kk -5 and becomes "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // One digit stands before the point, and the exponent has neither a plus sign nor padding:
        // 1.5e+20 becomes "1.5e20".
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

// Tells whether a character is shown by its code because it is invisible, unassigned or has no
// agreed shape. Combining marks count too, as they would merge with the character before them.
bool debug_escaped(char32_t cp) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    switch (cat) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
            return true;
        case UTF8PROC_CATEGORY_ZS:
            // The plain blank stays as it is; other spaces, such as U+00A0, are escaped.
            return cp != U' ';
        default:
            return false;
    }
}

// A decoded string as the refusal texts show it: between double quotes, with
// quote, backslash and the usual controls escaped and other unprintable
// characters as \u{hex}.
std::string quoted_text(std::string_view s) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t at = pos;
        // decode_utf8 moves pos past the character; at keeps its start, so that a printable
        // character is copied with its own bytes.
        char32_t cp = decode_utf8(s, pos);
        switch (cp) {
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            default:
                if (debug_escaped(cp)) {
                    char hex[16];
                    auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
                    out += "\\u{";
                    out.append(hex, r.ptr);
                    out.push_back('}');
                } else {
                    out.append(s.substr(at, pos - at));
                }
        }
    }
    out.push_back('"');
    return out;
}

// What a number was, as the data refusals name it.
std::string number_found(const JsonNumber& num) {
    // The kind tells which of u, i and f holds the value. The whole number 1 is named as an
    // integer, 1.5 as a floating point.
    switch (num.kind) {
        case JsonNumber::Unsigned:
            return "integer `" + std::to_string(num.u) + "`";
        case JsonNumber::Signed:
            return "integer `" + std::to_string(num.i) + "`";
        case JsonNumber::Float:
            return "floating point `" + float_text(num.f) + "`";
    }
    return "floating point `" + float_text(num.f) + "`";
}

using Number = JsonNumber;
using Cls = JsonFault;

// The record decoder: the shared scanner, with values going straight into the
// record's members and unknown keys' values skipped.
class Reader : public JsonScanner {
  public:
    using JsonScanner::JsonScanner;

    // Reads one record, from an object or an array, into the struct at out. On false the fault is
    // kept in the reader and out may be partly filled.
    bool record(const RecordDesc& d, void* out);
    // The opening of a list: its bracket, one level deeper.
    bool open_list();
    // push appends an element to the list and gives its address, and the element is then read in
    // place. The address is used only until the next push, so the list may move its elements when
    // it grows.
    bool list_of(const RecordDesc& ed, void* list, void* (*push)(void*));
    // Like list_of, but an element that is well-formed JSON and does not fit is noted in refused
    // and the reading goes on. The element pushed for it stays in the list; its index in refused
    // tells which one it is.
    bool list_each(const RecordDesc& ed, void* list, void* (*push)(void*),
                   std::vector<RefusedElement>& refused);

  private:
    bool object(const RecordDesc& d, void* out);
    bool array(const RecordDesc& d, void* out);
    bool field_value(const FieldDesc& f, void* rec);
    // Builds the refusal for a value of the wrong kind and returns false, so that callers can
    // return it directly.
    bool invalid_type(std::string_view expected);
    bool skip_value();
    bool skip_scalar_or_open(char& opened);
    bool skip_to_next_element(char& frame, bool accept_comma);
    bool skip_object_key();
    bool skip_string();
    bool skip_integer();

    // The brackets around the innermost open one, outermost first. It is a member so that its
    // memory is used again by the next skip.
    std::vector<char> skip_stack_;
};

// After the opening quote; escapes checked, text not kept.
bool Reader::skip_string() {
    for (;;) {
        while (i_ < n_) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            // The byte is compared unsigned: as a signed char, the bytes of a non-ASCII character
            // could be negative and pass for control characters.
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == n_) return syntax_here("EOF while parsing a string");
        char c = s_[i_];
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c == '\\') {
            ++i_;
            if (i_ == n_) return syntax_here("EOF while parsing a string");
            char e = s_[i_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u': {
                    std::uint32_t v;
                    // The four digits are checked but the value is not used, so the pairing of
                    // surrogates is not looked at here.
                    if (!hex4(v)) return false;
                    break;
                }
                default:
                    return syntax_here("invalid escape");
            }
            continue;
        }
        return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

bool Reader::skip_integer() {
    // A minus sign has been taken by the caller. At the end of input the zero byte stands in for a
    // digit and falls through to "invalid number". The value is not computed, so its size does not
    // matter.
    char c = i_ < n_ ? s_[i_++] : '\0';
    if (c == '0') {
        // A zero may not be followed by another digit: 01 is refused, while 0 and 0.5 pass.
        if (i_ < n_ && is_digit(s_[i_])) return syntax_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
    } else {
        return syntax_here("invalid number");
    }
    if (i_ < n_ && s_[i_] == '.') {
        ++i_;
        std::size_t d0 = i_;
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
        // A point needs at least one digit after it, so "1." is refused.
        if (i_ == d0) return syntax_peek("invalid number");
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        char e = i_ < n_ ? s_[i_++] : '\0';
        // The exponent needs a digit after its optional sign, so "1e" and "1e+" are refused.
        if (!is_digit(e)) return syntax_here("invalid number");
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    return true;
}

// Reads one well-formed JSON value and drops it. Open brackets are kept on an
// explicit stack: any depth is accepted and costs no call depth.
bool Reader::skip_value() {
    // A skip that failed may have left brackets here.
    skip_stack_.clear();
    char frame = 0;  // the innermost open bracket; 0 before the first
    for (;;) {
        char opened = 0;
        if (!skip_scalar_or_open(opened)) return false;
        if (!opened && !frame) return true;  // a lone scalar
        if (opened) {
            // The bracket around the new one goes on the stack, and the start value 0 never does,
            // so an empty stack means that frame is the outermost bracket. In [1,{"a":2}] the
            // brace pushes "[", and closing the brace takes "[" back as the frame.
            if (frame) skip_stack_.push_back(frame);
            frame = opened;
        }
        // No comma right after an opening bracket.
        if (!skip_to_next_element(frame, /*accept_comma=*/!opened)) return false;
        if (!frame) return true;
        // In an object the key and colon come before the next value, both after a comma and right
        // after the opening brace.
        if (frame == '{' && !skip_object_key()) return false;
    }
}

// Reads a scalar whole, or the bracket that opens an array or an object,
// which it gives back in `opened`.
bool Reader::skip_scalar_or_open(char& opened) {
    int c = peek_ws();
    if (c < 0) return syntax_peek("EOF while parsing a value");
    switch (c) {
        // The first letter picks the literal and is taken here; ident checks the remaining
        // letters.
        case 'n':
            ++i_;
            return ident("ull");
        case 't':
            ++i_;
            return ident("rue");
        case 'f':
            ++i_;
            return ident("alse");
        case '-':
            ++i_;
            return skip_integer();
        case '"':
            ++i_;
            return skip_string();
        case '[':
        case '{':
            ++i_;
            opened = static_cast<char>(c);
            return true;
        default:
            // The digit is left in place, since skip_integer takes the first digit itself.
            if (is_digit(c)) return skip_integer();
            return syntax_peek("expected value");
    }
}

// After an element, or after an opening bracket (where `accept_comma` is
// false): closes the brackets that end here, then takes the comma before the
// next element. `frame` becomes the bracket that holds the next element, or
// 0 once the outermost one is closed.
bool Reader::skip_to_next_element(char& frame, bool accept_comma) {
    for (;;) {
        int d = peek_ws();
        if (d == ',' && accept_comma) {
            // What follows the comma is not checked here. In [1,] the next step finds "]" and
            // reports "expected value"; in an object the closing brace is reported as a key that
            // must be a string.
            ++i_;
            return true;
        }
        if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
            ++i_;
            // With nothing on the stack, the bracket just closed was the outermost one and the
            // value is complete.
            if (skip_stack_.empty()) {
                frame = 0;
                return true;
            }
            frame = skip_stack_.back();
            skip_stack_.pop_back();
            // The array or object just closed is itself an element of the bracket around it, so a
            // comma may follow, as in [[],1].
            accept_comma = true;
            continue;
        }
        if (d < 0) return syntax_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (accept_comma) return syntax_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        // Right after an opening bracket any other byte is left to the next step: "[," fails there
        // with "expected value", "{," with "key must be a string".
        return true;
    }
}

// An object member's key and its colon.
bool Reader::skip_object_key() {
    int d = peek_ws();
    if (d != '"') return syntax_peek(d < 0 ? "EOF while parsing an object" : "key must be a string");
    ++i_;
    if (!skip_string()) return false;
    d = peek_ws();
    if (d != ':') return syntax_peek(d < 0 ? "EOF while parsing an object" : "expected `:`");
    ++i_;
    return true;
}

// At the first byte of a value that does not fit: reads it to name what was found.
bool Reader::invalid_type(std::string_view expected) {
    // At the end of input c is -1 and ends up in the default case as "expected value".
    int c = i_ < n_ ? static_cast<unsigned char>(s_[i_]) : -1;
    std::string found;
    switch (c) {
        case 'n':
            ++i_;
            // The literal must be whole before it is named: "nul" is a syntax fault, not a wrong
            // type.
            if (!ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++i_;
            if (!ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++i_;
            if (!ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            ++i_;
            std::string text;
            // The string is read to its end, both to show it in the message and to report a broken
            // string as a syntax fault instead.
            if (!read_string(text)) return false;
            found = "string " + quoted_text(text);
            break;
        }
        case '[':
            // A list or object is named by its bracket alone; its contents are not read.
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            if (c == '-' || is_digit(c)) {
                Number num;
                if (!number(num)) return false;
                found = number_found(num);
                break;
            }
            return syntax_peek("expected value");
    }
    // A number 5 where text is wanted gives: invalid type: integer `5`, expected a string.
    std::string m = "invalid type: ";
    m += found;
    m += ", expected ";
    m += expected;
    return data_here(std::move(m));
}

bool Reader::record(const RecordDesc& d, void* out) {
    int c = peek_ws();
    if (c < 0) return syntax_peek("EOF while parsing a value");
    if (c == '{' || c == '[') {
        // enter counts one more level and fails beyond the nesting limit, before the bracket is
        // taken.
        if (!enter()) return false;
        ++i_;
        bool ok = c == '{' ? object(d, out) : array(d, out);
        // The level is given back whether or not the record could be read.
        --depth_;
        return ok;
    }
    std::string expected = "struct ";
    expected += d.name;
    return invalid_type(expected);
}

bool Reader::object(const RecordDesc& d, void* out) {
    // One bit per field, by its place in the table, which limits a record to 64 fields.
    std::uint64_t seen = 0;
    bool first = true;
    std::string key;
    for (;;) {
        KeyStep step = next_key(first, key);
        if (step == KeyStep::End) break;
        if (step == KeyStep::Failed) return false;
        int idx = -1;
        // Keys are compared exactly, so a key in another letter case is unknown and its value is
        // skipped.
        for (std::size_t k = 0; k < d.fields.size(); ++k) {
            if (d.fields[k].key == key) {
                idx = static_cast<int>(k);
                break;
            }
        }
        // A repeated known key is refused before its value is read, so the first value is not
        // overwritten. An unknown key may repeat, as it has no bit.
        if (idx >= 0 && ((seen >> idx) & 1U)) {
            if (peek_ws() == '}') ++i_;
            return data_here("duplicate field `" + key + "`");
        }
        int c = peek_ws();
        if (c == ':') {
            ++i_;
        } else {
            syntax_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
            return push_seg(key);
        }
        if (idx < 0) {
            // An unknown key's value is dropped but must still be well-formed JSON.
            if (!skip_value()) return push_seg(key);
            continue;
        }
        seen |= std::uint64_t{1} << idx;
        // The path of a fault is gathered from the inside out while the calls return: for a bad
        // factor in the second unit, factor comes first, then index 1, then units.
        if (!field_value(d.fields[static_cast<std::size_t>(idx)], out)) return push_seg(key);
    }
    ++i_;  // the closing brace
    // The first absent Required field in table order is reported. Fields of another presence keep
    // what the struct held before the call.
    for (std::size_t k = 0; k < d.fields.size(); ++k) {
        if (((seen >> k) & 1U) == 0 && d.fields[k].presence == Presence::Required) {
            std::string m = "missing field `";
            m += d.fields[k].key;
            m += '`';
            return data_here(std::move(m));
        }
    }
    return true;
}

bool Reader::array(const RecordDesc& d, void* out) {
    bool ended = false;
    const std::size_t nf = d.fields.size();
    for (std::size_t k = 0; k < nf; ++k) {
        const FieldDesc& f = d.fields[k];
        if (!ended) {
            // Once the closing bracket has been seen, no more bytes are read and the remaining
            // fields are checked for their presence only.
            int c = peek_ws();
            if (c == ']') {
                ended = true;
            } else {
                // From the second element on a comma must come first, and a bracket straight after
                // that comma is a fault of its own.
                if (k > 0) {
                    if (c == ',') {
                        ++i_;
                        c = peek_ws();
                        if (c == ']') return syntax_peek("trailing comma");
                        if (c < 0) return syntax_peek("EOF while parsing a value");
                    } else {
                        return syntax_peek(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
                    }
                } else if (c < 0) {
                    return syntax_peek("EOF while parsing a list");
                }
                if (!field_value(f, out)) return push_index(k);
                continue;
            }
        }
        // Fields that may be left off keep their initial value. At the first one that may not, its
        // place k is given as the length, counting the passed-over fields as well.
        if (f.presence == Presence::Default || f.presence == Presence::OptionalTail) continue;
        ++i_;  // the closing bracket
        std::string m = "invalid length " + std::to_string(k) + ", expected struct ";
        m += d.name;
        m += " with " + std::to_string(nf) + (nf == 1 ? " element" : " elements");
        return data_here(std::move(m));
    }
    // An array that ended early still has its bracket ahead, and it is taken here.
    int c = peek_ws();
    if (c == ']') {
        ++i_;
        return true;
    }
    // There are more elements than fields, so the array is refused rather than cut short.
    if (c == ',') {
        ++i_;
        return syntax_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
    }
    return syntax_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

bool Reader::open_list() {
    int c = peek_ws();
    if (c < 0) return syntax_peek("EOF while parsing a value");
    if (c != '[') return invalid_type("a sequence");
    // The level added here is lowered by list_of or list_each after the closing bracket.
    if (!enter()) return false;
    ++i_;
    return true;
}

bool Reader::list_of(const RecordDesc& ed, void* list, void* (*push)(void*)) {
    if (!open_list()) return false;
    bool first = true;
    std::size_t idx = 0;
    for (;;) {
        const ListStep step = next_in_list(first);
        if (step == ListStep::End) break;
        if (step == ListStep::Failed) return false;
        // The element is appended before it is read, so a failed one stays in the list, partly
        // filled.
        if (!record(ed, push(list))) return push_index(idx);
        ++idx;
    }
    ++i_;
    // The level is lowered on success only. After a failure the whole reading ends, or list_each
    // restores the level it saved.
    --depth_;
    return true;
}

bool Reader::list_each(const RecordDesc& ed, void* list, void* (*push)(void*),
                       std::vector<RefusedElement>& refused) {
    if (!open_list()) return false;
    bool first = true;
    std::size_t idx = 0;
    for (;;) {
        const ListStep step = next_in_list(first);
        if (step == ListStep::End) break;
        if (step == ListStep::Failed) return false;
        const std::size_t start = i_;
        // A nested list that fails does not give its level back, so the depth is saved with the
        // position.
        const int depth = depth_;
        if (!record(ed, push(list))) {
            // Read again from its start as a value that is skipped: one that
            // is no JSON fails the list, any other is refused alone, its
            // message naming the field at fault.
            std::string message = this->message(true);
            // The message has been copied by now. Without this reset, the old fault and its path
            // would mix with those of a later element.
            msg.clear();
            err_pos = 0;
            cls = JsonFault::Syntax;
            rev_path.clear();
            depth_ = depth;
            i_ = start;
            // Skipping has no nesting limit, so an element refused for its depth alone still
            // passes here and the list goes on.
            if (!skip_value()) return push_index(idx);
            // Keeps the element's index, its bytes as they came, and the reason it was refused.
            refused.push_back({idx, std::string(s_ + start, i_ - start), std::move(message)});
        }
        ++idx;
    }
    ++i_;
    --depth_;
    return true;
}

bool Reader::field_value(const FieldDesc& f, void* rec) {
    int c = peek_ws();
    // A null for a nullable field is taken before slot is called, so the member is left as it was.
    if (f.nullable && c == 'n') {
        ++i_;
        return ident("ull");
    }
    // A list is left out because open_list reports the end of input itself, with the same text.
    if (c < 0 && f.type != FieldType::List) return syntax_peek("EOF while parsing a value");
    switch (f.type) {
        case FieldType::Text:
            if (c != '"') return invalid_type("a string");
            ++i_;
            return read_string(*static_cast<std::string*>(f.slot(rec)));
        case FieldType::Number: {
            // A whole number is accepted as well and turned into a double by as_double, so 5 and
            // 5.0 both fit.
            if (c != '-' && !is_digit(c)) return invalid_type("f64");
            Number num;
            if (!number(num)) return false;
            *static_cast<double*>(f.slot(rec)) = num.as_double();
            return true;
        }
        case FieldType::Bool:
            if (c == 't') {
                ++i_;
                if (!ident("rue")) return false;
                *static_cast<bool*>(f.slot(rec)) = true;
                return true;
            }
            if (c == 'f') {
                ++i_;
                if (!ident("alse")) return false;
                *static_cast<bool*>(f.slot(rec)) = false;
                return true;
            }
            return invalid_type("a boolean");
        case FieldType::Int:
        case FieldType::UInt: {
            const char* expected = f.type == FieldType::Int ? "i64" : "u64";
            if (c != '-' && !is_digit(c)) return invalid_type(expected);
            // The start is kept so that a number which does not fit can be read a second time and
            // named in the message.
            std::size_t at = i_;
            Number num;
            if (!number(num)) return false;
            // A non-negative number fits a signed field up to 9223372036854775807; one more falls
            // through to the refusal.
            if (f.type == FieldType::Int && num.kind == Number::Unsigned &&
                num.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                *static_cast<std::int64_t*>(f.slot(rec)) = static_cast<std::int64_t>(num.u);
                return true;
            }
            if (f.type == FieldType::Int && num.kind == Number::Signed) {
                *static_cast<std::int64_t*>(f.slot(rec)) = num.i;
                return true;
            }
            // A negative number has the kind Signed and does not fit: -1 is refused with "expected
            // u64". A number of the kind Float fits neither integer type.
            if (f.type == FieldType::UInt && num.kind == Number::Unsigned) {
                *static_cast<std::uint64_t*>(f.slot(rec)) = num.u;
                return true;
            }
            i_ = at;
            return invalid_type(expected);
        }
        case FieldType::List:
            // The elements are records of their own, so this calls back into record for each one;
            // enter limits how deep that goes.
            return list_of(f.element(), f.slot(rec), f.push);
    }
    return false;
}

Refusal body_refusal(const Reader& r) {
    if (r.cls == Cls::Syntax) return {400, std::string(kParsePrefix) + r.message(true)};
    return {422, std::string(kDataPrefix) + r.message(true)};
}

// --- query strings ---

// "+" is a blank, "%XX" a byte; the bytes are read as UTF-8 with U+FFFD for
// each invalid sequence.
std::string form_decode(std::string_view in) {
    std::string bytes;
    bytes.reserve(in.size());
    for (std::size_t k = 0; k < in.size(); ++k) {
        char c = in[k];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && k + 2 < in.size() && hex_value(in[k + 1]) >= 0 && hex_value(in[k + 2]) >= 0) {
            // Two hex digits make one byte: %41 is 4 * 16 + 1 = 65, the letter A.
            bytes.push_back(static_cast<char>(hex_value(in[k + 1]) * 16 + hex_value(in[k + 2])));
            k += 2;
        } else {
            // A percent sign without two hex digits after it stays as it stands, as in "100%".
            bytes.push_back(c);
        }
    }
    // Checked once the text is complete, because one character may be spread over several escapes:
    // %C3%A9 is a single letter.
    if (is_valid_utf8(bytes)) return bytes;
    return utf8_lossy(bytes);
}

// Reads a whole decimal number into slot. Gives the error text, or none on success; slot is
// written only on success.
std::optional<std::string> parse_query_int(std::string_view v, bool is_signed, void* slot) {
    if (v.empty()) return "cannot parse integer from empty string";
    bool neg = false;
    std::size_t k = 0;
    if (v[0] == '+' || v[0] == '-') {
        if (v.size() == 1) return "invalid digit found in string";
        if (v[0] == '-') {
            // An unsigned field takes no minus sign at all, so even "-0" is refused.
            if (!is_signed) return "invalid digit found in string";
            neg = true;
        }
        k = 1;
    }
    // The digits are gathered as a magnitude without sign, and the negative side reaches one
    // further: 2^63 against 2^63 - 1.
    const std::uint64_t limit = is_signed ? (neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1)
                                          : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t acc = 0;
    for (; k < v.size(); ++k) {
        if (!is_digit(v[k])) return "invalid digit found in string";
        auto d = static_cast<std::uint64_t>(v[k] - '0');
        // Tested before the multiplication, so acc cannot wrap. With the limit 9223372036854775807
        // and acc 922337203685477580, the digit 7 still fits; for 8 the right side drops to
        // 922337203685477579 and the number is refused.
        if (acc > (limit - d) / 10) {
            return neg ? "number too small to fit in target type" : "number too large to fit in target type";
        }
        acc = acc * 10 + d;
    }
    // The negative value is formed in unsigned arithmetic, so a magnitude of 2^63 becomes the
    // smallest signed number without overflow.
    if (is_signed) {
        *static_cast<std::int64_t*>(slot) =
            neg ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
    } else {
        *static_cast<std::uint64_t*>(slot) = acc;
    }
    return std::nullopt;
}

// A token as HTTP headers use it: at least one visible ASCII character and none of the separators.
bool is_token(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        unsigned char u = static_cast<unsigned char>(c);
        // strchr also finds the zero byte that ends its text, but a zero byte is already refused
        // by the first test.
        if (u <= 0x20 || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Writes one field's value without its key. It and encode call each other for nested lists, and
// both flags are passed down unchanged.
void write_value(const FieldDesc& f, const void* rec, std::string& out, bool sorted, bool positional) {
    // get gives a null pointer when the member holds none, and that is written as null whatever
    // the field's type.
    const void* p = f.get(rec);
    if (p == nullptr) {
        out += "null";
        return;
    }
    switch (f.type) {
        case FieldType::Text:
            append_json_string(out, *static_cast<const std::string*>(p));
            break;
        case FieldType::Number:
            append_json_number(out, *static_cast<const double*>(p));
            break;
        case FieldType::Bool:
            out += *static_cast<const bool*>(p) ? "true" : "false";
            break;
        case FieldType::Int:
            out += std::to_string(*static_cast<const std::int64_t*>(p));
            break;
        case FieldType::UInt:
            out += std::to_string(*static_cast<const std::uint64_t*>(p));
            break;
        case FieldType::List: {
            const RecordDesc& ed = f.element();
            std::size_t n = f.size(p);
            out.push_back('[');
            for (std::size_t k = 0; k < n; ++k) {
                if (k) out.push_back(',');
                detail::encode(ed, f.at(p, k), out, sorted, positional);
            }
            out.push_back(']');
            break;
        }
    }
}

}  // namespace

// Accepts application/json and application/<name>+json in any letter case, with optional
// parameters such as charset=utf-8. The syntax is checked before the names, so a malformed
// parameter refuses the header even when the type itself is JSON.
bool is_json_content_type(std::string_view ct) {
    if (ct.empty()) return false;
    for (char c : ct) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
    }
    std::size_t semi = ct.find(';');
    // Without a semicolon, find gives npos and substr returns the whole text.
    std::string_view essence = ct.substr(0, semi);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    if (semi != std::string_view::npos) {
        std::string_view rest = ct.substr(semi + 1);
        while (true) {
            std::size_t next = rest.find(';');
            std::string_view param = trim_blanks(rest.substr(0, next));
            // Empty parameters are passed over, so "application/json;" is accepted.
            if (!param.empty()) {
                std::size_t eq = param.find('=');
                if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
                std::string_view value = param.substr(eq + 1);
                bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
                if (!quoted && !is_token(value)) return false;
            }
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 1);
        }
    }
    if (!iequals_ascii(type, "application")) return false;
    if (iequals_ascii(subtype, "json")) return true;
    // More than five characters are required, so that a name stands before the suffix: "ld+json"
    // passes, "+json" alone does not.
    return subtype.size() > 5 && iequals_ascii(subtype.substr(subtype.size() - 5), "+json");
}

namespace detail {

std::optional<Refusal> decode_body(const RecordDesc& desc, void* out, std::string_view content_type,
                                   std::string_view body) {
    // The header is judged first, so a wrong content type gives 415 whatever the body holds.
    if (!is_json_content_type(content_type)) return Refusal{415, std::string(kContentTypeText)};
    Reader r(body);
    // Reading stops at the end of the record; what follows it is not examined, unlike in the cloud
    // readers below.
    if (!r.record(desc, out)) return body_refusal(r);
    return std::nullopt;
}

std::optional<std::string> decode_cloud(const RecordDesc& desc, void* out, std::string_view body) {
    Reader r(body);
    // The record must also be the last thing in the text, apart from what at_end_or_trailing lets
    // pass. The result is the error text, or none on success.
    if (!r.record(desc, out) || !r.at_end_or_trailing()) return r.message(false);
    return std::nullopt;
}

std::optional<std::string> decode_cloud_list(const RecordDesc& desc, void* list, void* (*push)(void*),
                                             std::string_view body) {
    Reader r(body);
    if (!r.list_of(desc, list, push) || !r.at_end_or_trailing()) return r.message(false);
    return std::nullopt;
}

std::optional<std::string> decode_cloud_list_each(const RecordDesc& desc, void* list, void* (*push)(void*),
                                                  std::vector<RefusedElement>& refused,
                                                  std::string_view body) {
    Reader r(body);
    // The result speaks for the list as a whole: refused elements alone do not make it an error,
    // so a caller has to look at refused as well.
    if (!r.list_each(desc, list, push, refused) || !r.at_end_or_trailing()) return r.message(false);
    return std::nullopt;
}

// Picks one text field out of an answer that may not fit the whole record. Gives none when the key
// is unknown to the table, not a text field, absent or null, or when the body cannot be read.
std::optional<std::string> decode_cloud_text_field(const RecordDesc& desc, void* out, std::string_view key,
                                                   std::string_view body) {
    // The object form only: in the array form, a field's place is its key.
    const std::size_t opening = body.find_first_not_of(" \t\n\r");
    if (opening == std::string_view::npos || body[opening] != '{') return std::nullopt;
    for (const FieldDesc& f : desc.fields) {
        if (f.key != key || f.type != FieldType::Text) continue;
        // A record of this one field, required, read into the whole record
        // (the field's slot lies in it); every other key is skipped.
        FieldDesc alone = f;
        // As a Required field its absence fails the reading, so none is returned instead of
        // whatever out held before.
        alone.presence = Presence::Required;
        // The table only points at alone, which must therefore outlive the reading.
        const RecordDesc one{desc.name, std::span<const FieldDesc>(&alone, 1)};
        Reader r(body);
        if (!r.record(one, out) || !r.at_end_or_trailing()) return std::nullopt;
        const void* value = alone.get(out);
        if (value == nullptr) return std::nullopt;
        return *static_cast<const std::string*>(value);
    }
    return std::nullopt;
}

std::optional<Refusal> decode_query(const RecordDesc& desc, void* out,
                                    std::optional<std::string_view> query) {
    // A request without a query is no error and leaves out unchanged.
    if (!query) return std::nullopt;
    std::uint64_t seen = 0;
    std::string_view rest = *query;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Empty pieces, as in "a=1&&b=2", are passed over.
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        // The name is decoded before it is compared, so commerce%5Fid means commerce_id.
        std::string name = form_decode(piece.substr(0, eq));
        int idx = -1;
        for (std::size_t k = 0; k < desc.fields.size(); ++k) {
            if (desc.fields[k].key == name) {
                idx = static_cast<int>(k);
                break;
            }
        }
        // Unknown names are ignored and may repeat; a known name given twice is refused below.
        if (idx < 0) continue;
        if ((seen >> idx) & 1U) {
            return Refusal{400, std::string(kQueryPrefix) + "duplicate field `" + name + "`"};
        }
        seen |= std::uint64_t{1} << idx;
        // A name without "=" counts as empty text. A text field is then set to "", which differs
        // from being absent, and an integer field reports an error.
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        const FieldDesc& f = desc.fields[static_cast<std::size_t>(idx)];
        std::optional<std::string> err;
        switch (f.type) {
            case FieldType::Text:
                *static_cast<std::string*>(f.slot(out)) = std::move(value);
                break;
            case FieldType::Int:
                err = parse_query_int(value, true, f.slot(out));
                break;
            case FieldType::UInt:
                err = parse_query_int(value, false, f.slot(out));
                break;
            // Numbers with fractions, booleans and lists have no query form here.
            default:
                err = "unsupported field type";
        }
        if (err) return Refusal{400, std::string(kQueryPrefix) + *err};
    }
    // Presence is not consulted for queries: a field that was not given keeps its initial value.
    return std::nullopt;
}

void encode(const RecordDesc& desc, const void* rec, std::string& out, bool sorted, bool positional) {
    const std::size_t n = desc.fields.size();
    // Places in the table, not copies of the fields. The fixed size sets the same limit of 64
    // fields as the bit mask used when reading.
    std::size_t order[64];
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    if (sorted) {
        // Sorts the places by key and leaves the shared table alone. The positional form follows
        // this order too.
        std::sort(order, order + n,
                  [&](std::size_t a, std::size_t b) { return desc.fields[a].key < desc.fields[b].key; });
    }
    out.push_back(positional ? '[' : '{');
    for (std::size_t k = 0; k < n; ++k) {
        const FieldDesc& f = desc.fields[order[k]];
        if (k) out.push_back(',');
        if (!positional) {
            append_json_string(out, f.key);
            out.push_back(':');
        }
        write_value(f, rec, out, sorted, positional);
    }
    out.push_back(positional ? ']' : '}');
}

void to_json_value(const RecordDesc& desc, const void* rec, nlohmann::json& out) {
    // The object keeps its keys sorted, so the order of the table is lost here; encode is the way
    // to write keys in declared order.
    out = nlohmann::json::object();
    for (const FieldDesc& f : desc.fields) {
        // Asking for a new key creates it with null, which is why a member that holds none needs
        // no further step.
        nlohmann::json& v = out[std::string(f.key)];
        const void* p = f.get(rec);
        if (p == nullptr) continue;  // stays null
        switch (f.type) {
            case FieldType::Text:
                v = *static_cast<const std::string*>(p);
                break;
            case FieldType::Number:
                v = *static_cast<const double*>(p);
                break;
            case FieldType::Bool:
                v = *static_cast<const bool*>(p);
                break;
            case FieldType::Int:
                v = *static_cast<const std::int64_t*>(p);
                break;
            case FieldType::UInt:
                v = *static_cast<const std::uint64_t*>(p);
                break;
            case FieldType::List: {
                // Set before the loop so that an empty list becomes [] and not null.
                v = nlohmann::json::array();
                const RecordDesc& ed = f.element();
                for (std::size_t k = 0, n = f.size(p); k < n; ++k) {
                    nlohmann::json item;
                    to_json_value(ed, f.at(p, k), item);
                    v.push_back(std::move(item));
                }
                break;
            }
        }
    }
}

}  // namespace detail

std::expected<nlohmann::json, Refusal> decode_json_value_body(std::string_view content_type,
                                                              std::string_view body) {
    if (!is_json_content_type(content_type))
        return std::unexpected(Refusal{415, std::string(kContentTypeText)});
    Reader r(body);
    nlohmann::json value;
    // Any JSON value is accepted and no table is involved; faults get the same status codes and
    // prefixes as in decode_body.
    if (!r.any_value(value)) return std::unexpected(body_refusal(r));
    return value;
}

std::expected<nlohmann::json, std::string> decode_cloud_value(std::string_view body) {
    return read_json_value(body);
}

}  // namespace tarveno::records
