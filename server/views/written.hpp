// server/views/written.hpp
// A list written by a view's writer, read back as a JSON value: for callers
// that place the list inside a larger object built key by key, and for the
// views' value forms. Only the views' sources include it (it brings in
// nlohmann/json).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/base/error.hpp"
#include "core/base/json_writer.hpp"

namespace tarveno::read {

// The JSON value of a text that a JsonWriter wrote.
[[nodiscard]] Result<nlohmann::json> parse_written(const std::string& text);

// The value that `write(JsonWriter&) -> Status` writes.
template <class Write>
[[nodiscard]] Result<nlohmann::json> written_value(Write&& write) {
    std::string out;
    JsonWriter w(out);
    TV_TRY(write(w));
    return parse_written(out);
}

}  // namespace tarveno::read
