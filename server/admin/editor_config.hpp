// server/admin/editor_config.hpp
// The operator's configuration document: one JSON value in row 1 of the local
// table editor_config, copied whole to the cloud table of the same name.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "server/cloud/client.hpp"
#include "server/db_pool.hpp"

namespace tarveno::admin {

// The stored document; an empty object when there is no row, the row cannot
// be read or its text is not JSON. Never fails. Parsed texts are cached, so a
// document that did not change is not parsed again.
nlohmann::json load_editor_config(db::Connection& conn);
// Stores the document in row 1 (compact, keys in byte order). Failures are dropped.
void save_editor_config(db::Connection& conn, const nlohmann::json& document);
// The stored document with each member of the patch set in it (a shallow
// merge). A stored document that is not an object counts as an empty object,
// so that the console can always repair it; a patch that is not an object
// leaves the document unchanged. Saves nothing.
nlohmann::json merge_editor_config(db::Connection& conn, const nlohmann::json& patch);

// The `platform_admins` list: text items trimmed and lower-cased (Unicode),
// empty ones dropped, order and duplicates kept; empty when not an array.
std::vector<std::string> editor_platform_admins(const nlohmann::json& document);
// Normalised text items of an array member (same rule), empty when not an array.
std::vector<std::string> normalised_email_list(const nlohmann::json& document, const char* key);
// Trimmed of Unicode white space, then Unicode lower-cased.
std::string normalise_email(std::string_view email);

// Reads the cloud copy: its `data` value, nothing when the cloud has no row
// (or the row no `data`), or the error text.
CloudResult<std::optional<nlohmann::json>> fetch_editor_config(const CloudClient& client,
                                                               std::string_view access_token);
// Fetches and, when there is a cloud copy, stores it in place of the local
// document. Silent.
void pull_editor_config(DbPool& pool, const CloudClient& client, std::string_view access_token);
// Runs pull_editor_config on a thread of its own, which holds the pool and
// the client until it ends: start-up serves at once from the stored copy,
// and the cloud's copy replaces it when it arrives, however slow the cloud.
void start_editor_config_pull(std::shared_ptr<DbPool> pool, std::shared_ptr<CloudClient> client);
// Writes the whole document to the cloud row (service key only).
CloudStatus push_editor_config(const CloudClient& client, const nlohmann::json& document);

}  // namespace tarveno::admin
