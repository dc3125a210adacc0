/*
 * Wraps a JSON value, written by dump_json, in a 200 answer.
 */
#include "server/http/decode.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace tarveno {

Response json_answer(const nlohmann::json& value) {
    return Response::json(200, dump_json(value));
}

}  // namespace tarveno
