// core/commerce/idempotency.hpp
// Idempotency keys of money operations: a repeat of a request already served
// under the same key is recognised, and a key reused for another request is
// refused. A blank key is no key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"

namespace tarveno {

inline constexpr std::string_view kIdempotencyReusedText =
    "Clé d'idempotence déjà utilisée pour une autre opération.";

// True when the key is empty or only white space: such a request has no key.
bool is_blank_idempotency_key(std::string_view key);
// The key as an operation stores it in its own row: none (NULL) when absent or
// blank, else unchanged.
std::optional<std::string> idempotency_key_or_null(const std::optional<std::string>& key);

// None for a new request (or no key); the recorded ref_id ("" when NULL) for a
// repeat of the request served under the key; Validation when the key was
// served for another request (fingerprints differ, NULL counting as "").
// A failed lookup is a Database error: treating it as new could move the
// money a second time.
[[nodiscard]] Result<std::optional<std::string>> check_idempotency_key(db::Connection& conn,
                                                                       const std::string& commerce_id,
                                                                       std::string_view scope,
                                                                       std::string_view key,
                                                                       std::string_view request_hash);

// Records the key with the created record's id and the fingerprint, inside
// the operation's transaction; an existing row for the key stays unchanged.
[[nodiscard]] Status record_idempotency_key(db::Connection& conn, const std::string& commerce_id,
                                            std::string_view scope, std::string_view key,
                                            std::string_view ref_id, std::string_view request_hash);

}  // namespace tarveno
