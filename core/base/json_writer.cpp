/*
 * Builds JSON by appending to the caller's string, with comma_ carrying the punctuation from call
 * to call. Value writers first call separate(), which writes a due comma and sets the flag for the
 * next value; the opt_ writers reach it through the writer they pick.
 */
#include "core/base/json_writer.hpp"

#include <cassert>
#include <charconv>

#include "core/base/json.hpp"

namespace tarveno {

// After a key the value follows its colon with no comma; after '{' or '['
// the first value has none either. end_* marks the closed container as a
// written value of the level around it.
#ifndef NDEBUG
void JsonWriter::check_key(std::string_view name) {
    assert(!levels_.empty() && levels_.back().level != Level::kArray && "a key outside an object");
    Open& open = levels_.back();
    if (open.level == Level::kSortedObject) {
        // The order is strict, so a repeated key fails too, and bytewise: "a10" comes before "a9".
        assert((!open.has_key || std::string_view(open.last_key) < name) && "object keys out of byte order");
    }
    open.has_key = true;
    open.last_key.assign(name);
}
#endif

JsonWriter& JsonWriter::key(std::string_view name) {
#ifndef NDEBUG
    check_key(name);
#endif
    if (comma_) out_.push_back(',');
    append_json_string(out_, name);
    out_.push_back(':');
    // In {"a":1,"b":2} the 1 left the flag set, so key b wrote a comma; clearing it lets 2 follow
    // the colon.
    comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    separate();
    append_json_string(out_, text);
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    separate();
    append_json_number(out_, value);
    return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
    separate();
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::opt_string(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}

JsonWriter& JsonWriter::opt_string(const std::optional<std::string_view>& text) {
    return text ? string(*text) : null();
}

JsonWriter& JsonWriter::opt_number(const std::optional<double>& value) {
    return value ? number(*value) : null();
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    separate();
    // Neither checked nor escaped: the text must be one complete JSON value.
    out_.append(json);
    return *this;
}

}  // namespace tarveno
