/*
 * Looks up one commerce by id in the local database. The two queries report a missing row as a
 * not-found error, while read_local_commerce_entry builds on the first and turns its result into a
 * list entry or nothing.
 */
#include "server/views/my_commerces.hpp"

namespace tarveno::read {

Result<CommerceNameRow> query_commerce_name_deleted_photo(db::Connection& conn, const std::string& commerce_id) {
    auto st = conn.prepare("SELECT name, COALESCE(deleted,0), photo_path FROM commerces WHERE id=?1");
    st.bind(1, commerce_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::not_found());
    return CommerceNameRow{st.text(0), st.i64(1), st.opt_text(2)};
}

Result<CommerceNameRow> query_commerce_name_deleted(db::Connection& conn, const std::string& commerce_id) {
    auto st = conn.prepare("SELECT name, COALESCE(deleted,0) FROM commerces WHERE id=?1");
    st.bind(1, commerce_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::not_found());
    // The photo was not selected, so an empty value here does not mean that the commerce has no
    // logo.
    return CommerceNameRow{st.text(0), st.i64(1), std::nullopt};
}

std::optional<LocalCommerceEntry> read_local_commerce_entry(db::Connection& conn, const std::string& commerce_id) {
    auto row = query_commerce_name_deleted_photo(conn, commerce_id);
    // Any failure lands here, a database error as well as a missing row, so the commerce stays in
    // the caller's list under its id.
    if (!row) return LocalCommerceEntry{commerce_id, "", std::nullopt};
    if (row->deleted != 0) return std::nullopt;
    return LocalCommerceEntry{commerce_id, row->name, row->photo_path};
}

}  // namespace tarveno::read
