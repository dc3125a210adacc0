// server/helpers.hpp
// Reading a stored JSON text back as one JSON value, with a nesting limit.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace tarveno {

// The JSON value of a stored text, or nothing when the text is not one JSON
// value (white space around it allowed) or nests more than 127 levels.
std::optional<nlohmann::json> json_from_text(std::string text);

}  // namespace tarveno
