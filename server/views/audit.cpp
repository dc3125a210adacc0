/*
 * Answers read-only questions about one commerce with fixed SQL statements: journal lines are
 * streamed into a JsonWriter, single values go through first_value(), and the profile is built as
 * a JSON object. The commerce id is bound into each of these statements, so a record id of another
 * commerce finds no row. Errors go back to the caller, except in commerce_identity(), which
 * replaces them with defaults. The two counts at the end cover the whole database instead. No
 * state is kept between calls.
 */
#include "server/views/audit.hpp"

#include <nlohmann/json.hpp>

#include "server/views/frame.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

// As in the sale list, the range conditions on created_at only narrow the
// index walk to the days around the filter; the date() tests decide.
constexpr std::string_view kAuditSql =
    "SELECT created_at, account_name, action, detail, COALESCE(entity_ref,''), amount,\n"
    "COALESCE(pushed_by,''), COALESCE(account_id,'')\n"
    "FROM audit_log\n"
    "WHERE commerce_id=?1\n"
    "AND (?2 IS NULL OR action=?2)\n"
    "AND (?3 IS NULL OR date(created_at) >= date(?3))\n"
    "AND (?4 IS NULL OR date(created_at) <= date(?4))\n"
    "AND created_at >= COALESCE(date(?3,'-1 day'),'')\n"
    "AND created_at < COALESCE(date(?4,'+2 days'),x'ff')\n"
    "ORDER BY created_at DESC, ROWID DESC LIMIT ?5 OFFSET ?6";

// The second condition ties the membership to the caller's commerce: a valid membership id of
// another commerce gives no row.
constexpr std::string_view kMemberEmailSql =
    "SELECT a.email FROM memberships m JOIN accounts a ON a.id = m.account_id\n"
    "WHERE m.id = ?1 AND m.commerce_id = ?2";

constexpr std::string_view kConflictsSql =
    "SELECT COUNT(*) FROM sync_conflicts WHERE commerce_id=?1 AND status='open'";

// Columns are read by position in read_commerce_profile(), so both change together. The fallbacks
// for currency and colour are repeated in default_identity() and must stay equal to it.
constexpr std::string_view kProfileSql =
    "SELECT name, COALESCE(currency,'GNF'), COALESCE(color,'#d2592f'), COALESCE(initials,''),"
    " COALESCE(type,''), COALESCE(city,''), COALESCE(phone,''), COALESCE(email,''),"
    " COALESCE(created_at,''), COALESCE(short_name,'') FROM commerces WHERE id=?1";

constexpr std::string_view kJoinCodeSql = "SELECT COALESCE(join_code,'') FROM commerces WHERE id=?1";

// One kind of record and its query, which takes the record id as ?1 and the caller's commerce id
// as ?2.
struct PhotoStatement {
    std::string_view kind;
    std::string_view sql;
};

// An account belongs to no single commerce, so a membership in the caller's commerce is required
// instead. For a commerce, the same id must equal both parameters, which limits callers to their
// own.
constexpr PhotoStatement kPhotoStatements[] = {
    {"account",
     "SELECT a.photo_path FROM accounts a\n"
     "WHERE a.id=?1 AND EXISTS(\n"
     "SELECT 1 FROM memberships m WHERE m.account_id=a.id AND m.commerce_id=?2)"},
    {"commerce", "SELECT photo_path FROM commerces WHERE id=?1 AND id=?2"},
    {"product", "SELECT photo_path FROM products WHERE id=?1 AND commerce_id=?2"},
    {"client", "SELECT photo_path FROM clients WHERE id=?1 AND commerce_id=?2"},
    {"supplier", "SELECT photo_path FROM suppliers WHERE id=?1 AND commerce_id=?2"},
    {"treasury", "SELECT photo_path FROM treasury_accounts WHERE id=?1 AND commerce_id=?2"},
};

// The pointer leads into the constant table, so it stays valid for the whole run; nullptr means an
// unknown kind.
const PhotoStatement* photo_statement(std::string_view kind) {
    for (const PhotoStatement& p : kPhotoStatements)
        if (p.kind == kind) return &p;
    return nullptr;
}

// Reads column 0 of the first row in one reading.
template <class T, class Read>
[[nodiscard]] Result<T> first_value(db::Connection& conn, std::string_view sql, const Params& params,
                                    Read read) {
    TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, sql, params));
    TV_TRY_ASSIGN(bool found, st.step());
    // A missing row is an error here, which keeps it apart from a row whose column is NULL;
    // callers that accept a missing row test for this error.
    if (!found) return fail(no_rows_error());
    return read(Row(st));
}

// Carries the same keys as read_commerce_profile(), so a client gets the same object shape when
// the profile cannot be read. A key added to one belongs in the other.
json default_identity(std::string_view commerce_id) {
    json o = json::object();
    o["id"] = std::string(commerce_id);
    o["nom"] = "";
    o["devise"] = "GNF";
    o["couleur"] = "#d2592f";
    o["initiales"] = "";
    o["type"] = "";
    o["ville"] = "";
    o["telephone"] = "";
    o["email"] = "";
    o["cree_le"] = "";
    o["nom_court"] = "";
    return o;
}

}  // namespace

Status write_audit_rows(db::Connection& conn, std::string_view commerce_id, const AuditFilter& filter,
                        JsonWriter& w) {
    // The order follows ?1 to ?6 of kAuditSql. With a filter from the 10th to the 12th, the index
    // walk runs from the 9th up to, but not including, the 14th, then the date() tests keep the
    // 10th to the 12th. Without an end date the bound is the blob x'ff', which SQLite sorts after
    // every text.
    Params params{std::string(commerce_id), filter_param(filter.action),    filter_param(filter.from),
                  filter_param(filter.to),  clamp_limit(filter.limit, 100), clamp_offset(filter.offset)};
    return write_rows(conn, kAuditSql, params, w, [](const Row& r, JsonWriter& w) -> Status {
        // All columns are read before the object is begun, so a column that fails leaves no
        // half-written line in the buffer.
        TV_TRY_ASSIGN(std::string_view pushed_by, r.text_view(6));
        TV_TRY_ASSIGN(std::string_view account_id, r.text_view(7));
        TV_TRY_ASSIGN(std::string_view at, r.text_view(0));
        TV_TRY_ASSIGN(std::string_view actor, r.text_view(1));
        TV_TRY_ASSIGN(std::string_view action, r.text_view(2));
        TV_TRY_ASSIGN(std::string_view detail, r.text_view(3));
        TV_TRY_ASSIGN(std::string_view ref, r.text_view(4));
        TV_TRY_ASSIGN(auto amount, r.opt_number(5));
        w.begin_object();
        w.key("acteur").string(actor);
        w.key("action").string(action);
        w.key("at").string(at);
        w.key("detail").string(detail);
        w.key("montant").opt_number(amount);
        w.key("provenance").string(pushed_by);
        // True only when both ids are known and differ: "a" against "b" gives true, while an empty
        // id on either side gives false.
        w.key("provenance_differente")
            .boolean(!pushed_by.empty() && !account_id.empty() && pushed_by != account_id);
        w.key("ref").string(ref);
        w.end_object();
        return {};
    });
}

Result<std::optional<std::string>> read_member_email(db::Connection& conn, std::string_view membership_id,
                                                     std::string_view commerce_id) {
    return first_value<std::optional<std::string>>(
        conn, kMemberEmailSql, Params{std::string(membership_id), std::string(commerce_id)},
        [](const Row& r) { return r.opt_text(0); });
}

bool is_photo_kind(std::string_view kind) {
    return photo_statement(kind) != nullptr;
}

Result<std::optional<std::string>> read_photo_path(db::Connection& conn, std::string_view kind,
                                                   std::string_view id, std::string_view commerce_id) {
    const PhotoStatement* p = photo_statement(kind);
    // An unknown kind gives the same answer as a missing record, without touching the database.
    if (!p) return std::nullopt;
    auto photo = first_value<std::optional<std::string>>(conn, p->sql,
                                                         Params{std::string(id), std::string(commerce_id)},
                                                         [](const Row& r) { return r.opt_text(0); });
    // Only the no-row error becomes an empty result; other database errors are passed on.
    if (!photo && is_no_rows_error(photo.error())) return std::nullopt;
    return photo;
}

// COUNT(*) yields a row even when nothing matches, so a commerce without conflicts gives 0 and not
// the no-row error.
Result<int64_t> count_open_conflicts(db::Connection& conn, std::string_view commerce_id) {
    return first_value<int64_t>(conn, kConflictsSql, Params{std::string(commerce_id)},
                                [](const Row& r) { return r.integer(0); });
}

Result<json> read_commerce_profile(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, kProfileSql, Params{std::string(commerce_id)}));
    return read_first_row(st, [commerce_id](const Row& r) -> Result<json> {
        json o = json::object();
        // The id is copied from the argument, since the query selects by it and does not return
        // it.
        o["id"] = std::string(commerce_id);
        TV_TRY_ASSIGN(o["nom"], r.text(0));
        TV_TRY_ASSIGN(o["devise"], r.text(1));
        TV_TRY_ASSIGN(o["couleur"], r.text(2));
        TV_TRY_ASSIGN(o["initiales"], r.text(3));
        TV_TRY_ASSIGN(o["type"], r.text(4));
        TV_TRY_ASSIGN(o["ville"], r.text(5));
        TV_TRY_ASSIGN(o["telephone"], r.text(6));
        TV_TRY_ASSIGN(o["email"], r.text(7));
        TV_TRY_ASSIGN(o["cree_le"], r.text(8));
        TV_TRY_ASSIGN(o["nom_court"], r.text(9));
        return o;
    });
}

Result<std::string> read_commerce_join_code(db::Connection& conn, std::string_view commerce_id) {
    return first_value<std::string>(conn, kJoinCodeSql, Params{std::string(commerce_id)},
                                    [](const Row& r) { return r.text(0); });
}

json commerce_identity(db::Connection& conn, std::string_view commerce_id, bool may_see_join_code) {
    std::string code;
    if (may_see_join_code) {
        // The code is not even queried for a caller who may not see it. A failed read also leaves
        // it empty, so the answer does not tell these cases apart.
        auto read = read_commerce_join_code(conn, commerce_id);
        if (read) code = std::move(*read);
    }
    auto profile = read_commerce_profile(conn, commerce_id);
    // Any failure leads to the default object, not just a missing commerce, and the error itself
    // is dropped here.
    json o = profile ? std::move(*profile) : default_identity(commerce_id);
    o["code_commerce"] = std::move(code);
    return o;
}

Result<std::optional<int64_t>> count_all_unknown_sync_ops(db::Connection& conn) {
    return db::query_i64(conn, "SELECT COUNT(*) FROM sync_unknown_ops");
}

// Uses the same status test as kConflictsSql but no commerce condition; a change to what counts as
// open has to be made in both.
Result<std::optional<int64_t>> count_all_open_conflicts(db::Connection& conn) {
    return db::query_i64(conn, "SELECT COUNT(*) FROM sync_conflicts WHERE status='open'");
}

}  // namespace tarveno::read
