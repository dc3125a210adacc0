// server/admin/commerces.hpp
// The console's view of and actions on whole commerces: the fleet overview
// (local rows merged with what the cloud knows), the trash mark, the password
// re-check, and the purge of every local row of a commerce.
#pragma once

#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "server/app_state.hpp"
#include "server/cloud/client.hpp"
#include "server/http/api_error.hpp"

namespace tarveno::admin {

// ---- Fleet overview

// One object per commerce id of the cloud's membership list (first
// appearance order): commerce_id, nom (text or null), derniere_synchro (text
// or null). Needs the service key.
CloudResult<std::vector<nlohmann::json>> fetch_fleet(const CloudClient& client);

struct AdminCommerceRow {
    std::string id;
    std::string name;
    std::string join_code;
    std::string created_at;
    int64_t deleted = 0;
    std::string owner_name;
    int64_t member_count = 0;
    int64_t device_count = 0;
    std::optional<std::string> last_presence;
};
[[nodiscard]] Result<std::vector<AdminCommerceRow>> query_admin_commerce_rows(db::Connection& conn);

// The local commerces (by name, ASCII case folded) then the cloud-only ones.
// Checks no caller.
[[nodiscard]] ApiResult<std::vector<nlohmann::json>> list_admin_commerces(AppState& state);
// The text `id` values of the objects.
std::set<std::string> collect_entry_ids(const std::vector<nlohmann::json>& entries);

// Local commerce names by id ("SELECT id, name FROM commerces"); rows that
// cannot be read are skipped, a failed statement gives none.
std::map<std::string, std::string> local_commerce_names(db::Connection& conn);

// ---- Trash mark (kept per commerce id in its own table, made on first use;
// the purge removes it with the commerce's other rows)

void set_trash_mark(db::Connection& conn, std::string_view commerce_id);
void clear_trash_mark(db::Connection& conn, std::string_view commerce_id);
[[nodiscard]] Result<bool> has_trash_mark(db::Connection& conn, std::string_view commerce_id);
std::set<std::string> trash_marks(db::Connection& conn);

// ---- Trash, restore, purge

// Signs in to the cloud with the administrator's e-mail and the password as
// typed: 400 "Mot de passe requis." when blank (no cloud call), else 401
// "Mot de passe incorrect." for any failure.
[[nodiscard]] ApiResult<void> check_admin_password(const CloudClient& client, std::string_view email,
                                                   std::string_view password);
// Sets `deleted` (trash) or clears it (restore); the outcome is not reported.
[[nodiscard]] Status set_commerce_deleted_flag(db::Connection& conn, std::string_view commerce_id,
                                               bool deleted);
// The cloud step of a purge, with the administrator's own token; the error
// text when the cloud did not answer 2xx.
CloudStatus purge_commerce_in_cloud(const CloudClient& client, std::string_view access_token,
                                    std::string_view commerce_id);
// Deletes every local row of the commerce in one IMMEDIATE transaction: rows
// of every table with a commerce_id column, rows of child tables without one
// through their parents, then the commerces row. The administrators' journal
// is kept. All or nothing.
[[nodiscard]] Status purge_commerce(db::Connection& conn, std::string_view commerce_id);

}  // namespace tarveno::admin
