// core/base/json_read.hpp
// The strict JSON reader: the byte scanner that every reader of untrusted JSON
// in the project shares (request records, cloud answers, change payloads),
// and the reading of a whole text as one JSON value.
//
// Strict means: exactly RFC 8259 text (no byte-order mark, no comment, no NUL
// or other control byte outside what a string escape gives), strings that are
// valid UTF-8, and, for read_json_value, one value and nothing but blanks after
// it, every key of an object once. Arrays and objects nest at most 127 deep.
// Refusal messages name the fault and its line and column; they never quote
// the input's bytes, so a message is always valid UTF-8 of bounded length
// (a repeated key aside, which is quoted as decoded, hence valid UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarveno {

// A JSON number as read: integers stay integers while they fit 64 bits.
struct JsonNumber {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    double as_double() const {
        switch (kind) {
            case Unsigned:
                return static_cast<double>(u);
            case Signed:
                return static_cast<double>(i);
            case Float:
                return f;
        }
        return f;
    }
};

// Syntax faults (not JSON) and data faults (JSON of the wrong shape).
enum class JsonFault { Syntax, Data };

// One pass over the bytes with the error state of the first fault. The record
// decoder of records/ builds on it; read_json_value below is its plain use.
class JsonScanner {
  public:
    static constexpr int kDepthLimit = 128;

    explicit JsonScanner(std::string_view text) : s_(text.data()), n_(text.size()) {}

    // --- error state ---
    std::string msg;
    std::size_t err_pos = 0;
    JsonFault cls = JsonFault::Syntax;
    std::vector<std::pair<bool, std::string>> rev_path;  // innermost first; true for a list position

    // " at line L column C" of the fault.
    std::string position_suffix() const;
    // The path of keys and list positions down to the fault ("items[2].qty").
    std::string path() const;
    // [path ": "] message position.
    std::string message(bool with_path) const;

    // Reads one JSON value. With `refuse_repeated_keys` an object that holds a
    // key twice is refused ("duplicate field `key`"); without, the last wins.
    bool any_value(nlohmann::json& out);
    // True when only blanks follow; else the fault "trailing characters".
    bool at_end_or_trailing() {
        if (peek_ws() >= 0) return syntax_peek("trailing characters");
        return true;
    }

    bool refuse_repeated_keys = false;

  protected:
    bool fail_at(std::size_t pos, JsonFault c, std::string m) {
        msg = std::move(m);
        err_pos = pos;
        cls = c;
        return false;
    }
    bool syntax_peek(const char* m) { return fail_at(std::min(n_, i_ + 1), JsonFault::Syntax, m); }
    bool syntax_here(const char* m) { return fail_at(i_, JsonFault::Syntax, m); }
    bool data_here(std::string m) { return fail_at(i_, JsonFault::Data, std::move(m)); }
    bool push_seg(std::string seg) {
        rev_path.emplace_back(false, std::move(seg));
        return false;
    }
    // Steps over what stands before a list's next element: More when one
    // follows, End at the closing bracket (left unread), Failed after a
    // syntax error has been recorded.
    enum class ListStep { More, End, Failed };
    ListStep next_in_list(bool& first) {
        int c = peek_ws();
        if (c == ']') return ListStep::End;
        if (c == ',' && !first) {
            ++i_;
            c = peek_ws();
            if (c == ']') return syntax_peek("trailing comma"), ListStep::Failed;
            if (c < 0) return syntax_peek("EOF while parsing a value"), ListStep::Failed;
        } else if (c < 0) {
            return syntax_peek("EOF while parsing a list"), ListStep::Failed;
        } else if (!first) {
            return syntax_peek("expected `,` or `]`"), ListStep::Failed;
        }
        first = false;
        return ListStep::More;
    }
    bool push_index(std::size_t k) {
        std::string seg = "[";
        seg.append(std::to_string(k)).push_back(']');
        rev_path.emplace_back(true, std::move(seg));
        return false;
    }

    int peek_ws() {
        while (i_ < n_) {
            char c = s_[i_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++i_;
            } else {
                return static_cast<unsigned char>(c);
            }
        }
        return -1;
    }
    bool enter() {
        if (depth_ + 1 >= kDepthLimit) return syntax_peek("recursion limit exceeded");
        ++depth_;
        return true;
    }

    // Reads up to the next key of an object whose "{" was consumed: Key with
    // `key` filled, End at "}" (not consumed), or Failed with the error set.
    enum class KeyStep { Key, End, Failed };
    KeyStep next_key(bool& first, std::string& key);

    bool ident(const char* rest);
    // After the opening quote: the decoded string, refused unless valid UTF-8.
    bool read_string(std::string& out);
    bool escape(std::string& out);
    bool hex4(std::uint32_t& v);
    // At '-' or a digit.
    bool number(JsonNumber& out);
    // The parts of any_value: at "[", at "{", at '-' or a digit.
    bool any_list(nlohmann::json& out);
    bool any_object(nlohmann::json& out);
    bool any_number(nlohmann::json& out);

    const char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

inline bool is_json_digit(int c) { return c >= '0' && c <= '9'; }

// The whole text as one strict JSON value (above), or the refusal message
// with its position.
std::expected<nlohmann::json, std::string> read_json_value(std::string_view text);

}  // namespace tarveno
