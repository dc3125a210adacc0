// core/base/json_writer.hpp
// A small JSON writer that appends compact JSON to a caller's buffer (the
// answer's body), so that a list is written straight from its rows with no
// document tree in between. Numbers go through the project's float writer,
// strings through the same escaping as dump_json. The caller writes the keys
// in the order the answer needs: an object (as views build them) takes its
// keys in byte order, which builds with assertions check; a record keeps
// the order its fields are declared in. The writer places commas and colons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarveno {

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    // An object whose keys come in byte order.
    JsonWriter& begin_object() { return open('{', Level::kSortedObject); }
    // An object whose keys come in their declared order.
    JsonWriter& begin_record() { return open('{', Level::kRecord); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('[', Level::kArray); }
    JsonWriter& end_array() { return close(']'); }
    // The key of the next value of the current object.
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    // A floating number: shortest round-trip form, null when not finite.
    JsonWriter& number(double value);
    JsonWriter& integer(int64_t value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    JsonWriter& opt_string(const std::optional<std::string>& text);
    JsonWriter& opt_string(const std::optional<std::string_view>& text);
    JsonWriter& opt_number(const std::optional<double>& value);
    // A value that is already JSON text (a nested answer written elsewhere).
    JsonWriter& raw(std::string_view json);

    // A value written in one go by `fill(char* at) -> char* end` into room
    // for `room` bytes (put_json_string, put_json_number, put_bytes of
    // core/base/json.hpp): for long lists of small objects, no check per
    // piece. Its keys are not checked for order.
    template <class Fill>
    JsonWriter& block(size_t room, Fill&& fill) {
        separate();
        const size_t size = out_.size();
        out_.resize_and_overwrite(size + room, [&](char* base, size_t) {
            return static_cast<size_t>(fill(base + size) - base);
        });
        return *this;
    }

    std::string& buffer() { return out_; }

  private:
    enum class Level { kSortedObject, kRecord, kArray };
    JsonWriter& open(char bracket, Level level) {
        separate();
        out_.push_back(bracket);
        comma_ = false;
#ifndef NDEBUG
        levels_.push_back({level, false, {}});
#else
        (void)level;
#endif
        return *this;
    }
    JsonWriter& close(char bracket) {
        out_.push_back(bracket);
        comma_ = true;
#ifndef NDEBUG
        levels_.pop_back();
#endif
        return *this;
    }
    void separate() {
        if (comma_) out_.push_back(',');
        comma_ = true;
    }
    std::string& out_;
    // Whether a value was written at this level, so the next one needs a comma.
    bool comma_ = false;
#ifndef NDEBUG
    // The open containers and the last key of each, to check key order.
    struct Open {
        Level level;
        bool has_key;
        std::string last_key;
    };
    std::vector<Open> levels_;
    void check_key(std::string_view name);
#endif
};

}  // namespace tarveno
