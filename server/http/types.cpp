/*
 * Implements the header list and the ready-made responses. Headers searches a flat vector from the
 * front, so order and repeated names are kept; the views it returns point into the stored strings
 * and are good only until the list changes.
 */
#include "server/http/types.hpp"

#include <algorithm>

namespace tarveno {

bool is_visible_ascii(std::string_view value) {
    // Reading bytes as unsigned puts 0x80 and above over 0x7E instead of making them negative. An
    // empty value passes.
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (iequals_ascii(f.first, name)) return std::string_view(f.second);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_)
        if (iequals_ascii(f.first, name)) out.emplace_back(f.second);
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return iequals_ascii(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::string(name), std::string(value));
        return;
    }
    // Only the value changes; the stored spelling of the name stays. With a:1, b:2, A:3, setting
    // "a" to 9 leaves a:9, b:2, since the search for duplicates starts just after the first match.
    first->second.assign(value);
    auto rest = std::remove_if(first + 1, fields_.end(),
                               [&](const Field& f) { return iequals_ascii(f.first, name); });
    fields_.erase(rest, fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
    // The remaining fields keep their order, and an absent name erases an empty range.
    auto rest = std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return iequals_ascii(f.first, name); });
    fields_.erase(rest, fields_.end());
}

Response Response::json(uint16_t status, std::string body) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

Response Response::text(uint16_t status, std::string text) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
}

Response Response::empty(uint16_t status) {
    Response r;
    r.status = status;
    return r;
}

}  // namespace tarveno
