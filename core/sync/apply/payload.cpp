#include "core/sync/apply/payload.hpp"

#include <limits>

namespace tarveno::sync::apply {

using nlohmann::json;

std::expected<json, std::string> parse_payload(std::string_view text) {
    bool too_deep = false;
    try {
        json parsed = json::parse(
            text,
            [&](int depth, json::parse_event_t event, json&) {
                if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                    depth >= 128) {
                    too_deep = true;
                }
                return !too_deep;
            },
            /*allow_exceptions=*/true);
        if (too_deep || parsed.is_discarded()) return std::unexpected(std::string("imbrication trop profonde"));
        return parsed;
    } catch (const json::exception& e) {
        if (too_deep) return std::unexpected(std::string("imbrication trop profonde"));
        return std::unexpected(std::string(e.what()));
    }
}

namespace {
const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    return &*it;
}
}  // namespace

std::optional<std::string> opt_text(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string text_or_empty(const json& obj, const char* key) {
    return opt_text(obj, key).value_or(std::string());
}

std::optional<double> opt_number(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

double number_or(const json& obj, const char* key, double fallback) {
    return opt_number(obj, key).value_or(fallback);
}

std::optional<int64_t> opt_integer(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    }
    return std::nullopt;
}

int64_t integer_or_zero(const json& obj, const char* key) {
    return opt_integer(obj, key).value_or(0);
}

const json* array_of(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr || !v->is_array()) return nullptr;
    return v;
}

std::string row_id(const json& obj, const PendingOp& op) {
    return opt_text(obj, "id").value_or(op.entity_id);
}

Result<std::optional<json>> read_payload(const PendingOp& op, std::string_view what) {
    if (!op.payload) return std::optional<json>{};
    auto parsed = parse_payload(*op.payload);
    if (!parsed) {
        std::string t = "payload ";
        t.append(what).append(" illisible : ").append(parsed.error());
        return fail(CoreError::internal(std::move(t)));
    }
    return std::optional<json>(std::move(*parsed));
}

}  // namespace tarveno::sync::apply
