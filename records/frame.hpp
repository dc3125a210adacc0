// records/frame.hpp
// The request decoding frame and the record writer.
//
// Bodies: decode_json_body<R>(content_type, body) gives the record or the
// refusal answer {status, plain-text body} that the HTTP layer sends as is
// (text/plain; charset=utf-8):
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: " + [path ": "] + message + position
//   422 "Failed to deserialize the JSON body into the target type: " + [path ": "] + message + position
// A record is read from a JSON object (keys matched exactly, unknown keys
// skipped, a repeated key refused) or from a JSON array of its fields in
// declared order. Only the first JSON value of the body is read.
//
// Query strings: decode_query<R>(raw_query) (the text after "?", none when the
// target has no "?") gives the record or 400 "Failed to deserialize query string: " + message.
//
// Cloud answers: decode_cloud<R>/decode_cloud_list<R> read the same way, but
// text after the value is refused ("trailing characters") and messages carry no
// path; the error is the bare message with its position. decode_cloud_list_each
// reads a list element by element, listing those that are no record;
// decode_cloud_text_field reads one text field of a record alone.
//
// Writing: encode(r) writes the record as a compact JSON object, keys in
// declared order, none as null, numbers through json_number; encode_sorted
// writes the keys in byte order; encode_list writes a JSON array of records.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace tarveno::records {

struct Refusal {
    int status = 400;
    std::string text;
    bool operator==(const Refusal&) const = default;
};

template <class R>
using Decoded = std::expected<R, Refusal>;

// An element of a cloud list that is well-formed JSON but not the record
// (decode_cloud_list_each): its place in the list, its JSON text as the
// answer gives it, and the reader's message (the path of the fault within
// the element, and its position in the answer).
struct RefusedElement {
    std::size_t index = 0;
    std::string text;
    std::string message;
};

// The refusals that the HTTP layer gives before decoding: a body over the
// route's limit (413) and a body that could not be read (400).
inline Refusal body_too_large_refusal() {
    return {413, "Failed to buffer the request body: length limit exceeded"};
}
inline Refusal body_read_refusal(std::string_view transport_error) {
    return {400, "Failed to buffer the request body: " + std::string(transport_error)};
}

// True when the Content-Type value names JSON: application/json or
// application/*+json, parameters allowed, case not significant.
bool is_json_content_type(std::string_view content_type);

namespace detail {
// Each returns the refusal or cloud error; `out` is a default-constructed record.
std::optional<Refusal> decode_body(const RecordDesc& desc, void* out, std::string_view content_type,
                                   std::string_view body);
std::optional<Refusal> decode_query(const RecordDesc& desc, void* out, std::optional<std::string_view> query);
std::optional<std::string> decode_cloud(const RecordDesc& desc, void* out, std::string_view body);
std::optional<std::string> decode_cloud_list(const RecordDesc& desc, void* list, void* (*push)(void*),
                                             std::string_view body);
std::optional<std::string> decode_cloud_list_each(const RecordDesc& desc, void* list, void* (*push)(void*),
                                                  std::vector<RefusedElement>& refused,
                                                  std::string_view body);
std::optional<std::string> decode_cloud_text_field(const RecordDesc& desc, void* out, std::string_view key,
                                                   std::string_view body);
void encode(const RecordDesc& desc, const void* rec, std::string& out, bool sorted, bool positional);
void to_json_value(const RecordDesc& desc, const void* rec, nlohmann::json& out);
}  // namespace detail

// Decodes a request body into R. An empty content type stands for a missing header.
template <class R>
Decoded<R> decode_json_body(std::string_view content_type, std::string_view body) {
    R r{};
    if (auto refusal = detail::decode_body(desc_of<R>(), &r, content_type, body)) {
        return std::unexpected(std::move(*refusal));
    }
    return r;
}

// Decodes a query string (without "?"); std::nullopt when the target has none.
template <class R>
Decoded<R> decode_query(std::optional<std::string_view> raw_query) {
    R r{};
    if (auto refusal = detail::decode_query(desc_of<R>(), &r, raw_query)) {
        return std::unexpected(std::move(*refusal));
    }
    return r;
}

// Decodes one record from a cloud answer; the error is the reader's message.
template <class R>
std::expected<R, std::string> decode_cloud(std::string_view body) {
    R r{};
    if (auto err = detail::decode_cloud(desc_of<R>(), &r, body)) return std::unexpected(std::move(*err));
    return r;
}

// Decodes a cloud answer that is a JSON array of R records.
template <class R>
std::expected<std::vector<R>, std::string> decode_cloud_list(std::string_view body) {
    std::vector<R> list;
    auto push = [](void* l) -> void* { return &static_cast<std::vector<R>*>(l)->emplace_back(); };
    if (auto err = detail::decode_cloud_list(desc_of<R>(), &list, push, body)) {
        return std::unexpected(std::move(*err));
    }
    return list;
}

// Decodes a cloud answer that is a JSON array of R records element by
// element: an element that is well-formed JSON (as the reader skips an
// unknown value: any depth, its strings unchecked) but not an R (a value of
// another type, a field missing or given twice, another length) is listed in
// `refused`, left in the list as the reader left it, and the reading goes
// on. An answer that is not a JSON array fails as with decode_cloud_list.
template <class R>
std::expected<std::vector<R>, std::string> decode_cloud_list_each(std::string_view body,
                                                                  std::vector<RefusedElement>& refused) {
    std::vector<R> list;
    auto push = [](void* l) -> void* { return &static_cast<std::vector<R>*>(l)->emplace_back(); };
    if (auto err = detail::decode_cloud_list_each(desc_of<R>(), &list, push, refused, body)) {
        return std::unexpected(std::move(*err));
    }
    return list;
}

// The text of the text field `key` of an R given as a JSON object, read
// alone (every other key skipped, whatever it holds); none when the field is
// absent, null, given twice or of another type, or when the body is no
// object.
template <class R>
std::optional<std::string> decode_cloud_text_field(std::string_view body, std::string_view key) {
    R r{};
    return detail::decode_cloud_text_field(desc_of<R>(), &r, key, body);
}

// A body that may be any JSON value (the administration configuration; callers
// include <nlohmann/json.hpp>): numbers
// stay integers when written without fraction or exponent and they fit 64 bits,
// objects keep their keys in byte order and the last of a repeated key.
std::expected<nlohmann::json, Refusal> decode_json_value_body(std::string_view content_type,
                                                              std::string_view body);
// A cloud answer read as any JSON value (read_json_value): trailing text and
// repeated keys refused.
std::expected<nlohmann::json, std::string> decode_cloud_value(std::string_view body);

template <class R>
std::string encode(const R& r) {
    std::string out;
    detail::encode(desc_of<R>(), &r, out, false, false);
    return out;
}

// Keys in ascending byte order (a record first turned into a JSON value).
template <class R>
std::string encode_sorted(const R& r) {
    std::string out;
    detail::encode(desc_of<R>(), &r, out, true, false);
    return out;
}

// The positional array form of a record (used by tests and tools).
template <class R>
std::string encode_array(const R& r) {
    std::string out;
    detail::encode(desc_of<R>(), &r, out, false, true);
    return out;
}

// The record as a JSON value (an object whose keys come out in byte order),
// for answers that place it beside keys of their own. Callers include
// <nlohmann/json.hpp> and write the answer with dump_json.
template <class R>
void to_json_value(const R& r, nlohmann::json& out) {
    detail::to_json_value(desc_of<R>(), &r, out);
}

template <class R>
std::string encode_list(const std::vector<R>& list, bool sorted = false) {
    std::string out;
    out.reserve(64 * list.size() + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        detail::encode(desc_of<R>(), &list[i], out, sorted, false);
    }
    out.push_back(']');
    return out;
}

}  // namespace tarveno::records
