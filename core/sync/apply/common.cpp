/*
 * Runs look-ups and one update whose SQL text or table name the caller supplies, so that appliers
 * of different entities treat an absent row alike. No row reads as false, as a currency without
 * decimals, or as no objection to the owner. Nothing is kept between calls, and a failed query
 * goes back to the caller instead of passing for an absent row.
 */
#include "core/sync/apply/common.hpp"

#include <cmath>

#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"

namespace tarveno::sync::apply {

Result<bool> row_exists(db::Connection& conn, std::string_view sql, std::string_view id) {
    TV_TRY_ASSIGN(const std::optional<int64_t> flag, db::query_i64(conn, sql, id));
    return flag.value_or(0) != 0;
}

double half_unit_of_decimals(int d) {
    return MoneyScale::of(d).tolerance;
}

Result<double> row_currency_half_unit(db::Connection& conn, std::string_view currency_sql,
                                      std::string_view id) {
    TV_TRY_ASSIGN(const std::optional<std::string> code, db::query_text(conn, currency_sql, id));
    if (!code) return half_unit_of_decimals(0);
    return half_unit_of_decimals(currency_decimals(normalize_code(*code)));
}

Status check_owner_by(db::Connection& conn, std::string_view owner_sql, std::string_view id,
                      std::string_view commerce_id, std::string_view what) {
    TV_TRY_ASSIGN(auto owner, db::query_text(conn, owner_sql, id));
    if (owner && *owner != commerce_id) {
        std::string t(what);
        t.append(" ").append(id).append(" appartient à un autre commerce");
        return fail(CoreError::inconsistent_sync_op(std::move(t)));
    }
    return {};
}

Status follow_change_time(db::Connection& conn, std::string_view table, std::string_view id,
                          std::string_view commerce_id, std::string_view time) {
    if (id.empty() || time.empty()) return {};
    std::string sql = "UPDATE ";
    // Times compare as texts, so both must be in one format; an equal time changes nothing. The
    // table name is joined into the statement, not bound, so it must never come from a record.
    sql.append(table).append(
        " SET updated_at=?2 WHERE id=?1 AND commerce_id=?3 AND (updated_at IS NULL OR updated_at < ?2)");
    return db::execute(conn, sql, id, time, commerce_id);
}

}  // namespace tarveno::sync::apply
