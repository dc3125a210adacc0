/*
 * Turns one lookup of a row's commerce_id into the outcome of a coherence check. The lookup sorts
 * the row into missing, other or same commerce, and both reference checks map that to a success or
 * to a rejection with its French text. They part only on a missing row; a read error keeps its own
 * kind in both.
 */
#include "core/sync/refs.hpp"

namespace tarveno {

namespace {

std::string other_commerce_text(std::string_view label, std::string_view id) {
    std::string t = "le ";
    t.append(label).append(" ").append(id).append(" appartient à un autre commerce");
    return t;
}

}  // namespace

CheckRejection CheckRejection::failed(std::string_view label, std::string_view id, const CoreError& error) {
    std::string t = "lecture de ";
    t.append(label).append(" ").append(id).append(" impossible : ").append(error.text);
    return {Kind::Failed, std::move(t), error.sqlite_code};
}

Result<RowCommerce> check_row_commerce(db::Connection& conn, std::string_view table, std::string_view id,
                                       std::string_view expected_commerce_id) {
    // SQLite binds values, not identifiers, so the table name has to be joined into the text while
    // the id stays a bound parameter.
    std::string sql = "SELECT commerce_id FROM ";
    sql.append(table).append(" WHERE id=?1");
    db::Stmt st = conn.prepare(sql);
    st.bind(1, id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return RowCommerce::Missing;
    auto commerce = st.opt_text(0);
    // A row without a commerce counts as not arrived, so check_reference answers pending for it
    // rather than invalid.
    if (!commerce) return RowCommerce::Missing;
    return *commerce == expected_commerce_id ? RowCommerce::SameCommerce : RowCommerce::OtherCommerce;
}

CheckOutcome check_reference(db::Connection& conn, std::string_view table, std::string_view id,
                             std::string_view expected_commerce_id, std::string_view label) {
    auto found = check_row_commerce(conn, table, id, expected_commerce_id);
    if (!found) return std::unexpected(CheckRejection::failed(label, id, found.error()));
    switch (*found) {
        case RowCommerce::SameCommerce:
            return {};
        case RowCommerce::OtherCommerce:
            return std::unexpected(CheckRejection::invalid(other_commerce_text(label, id)));
        case RowCommerce::Missing: {
            std::string t(label);
            t.append(" ").append(id).append(" pas encore répliqué");
            return std::unexpected(CheckRejection::pending(std::move(t)));
        }
    }
    // Each enumerator has returned above; this covers a value outside them.
    return {};
}

CheckOutcome check_reference_if_present(db::Connection& conn, std::string_view table, std::string_view id,
                                        std::string_view expected_commerce_id, std::string_view label) {
    auto found = check_row_commerce(conn, table, id, expected_commerce_id);
    if (!found) return std::unexpected(CheckRejection::failed(label, id, found.error()));
    // Missing and SameCommerce both fall through to the success below.
    if (*found == RowCommerce::OtherCommerce) {
        return std::unexpected(CheckRejection::invalid(other_commerce_text(label, id)));
    }
    return {};
}

}  // namespace tarveno
