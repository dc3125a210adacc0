// core/sync/apply/common.hpp
// Small helpers shared by the appliers: the pulled-record insert that keeps
// NOT NULL failures visible, row existence and owner look-ups through a parent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync::apply {

// Whether "SELECT EXISTS(...)" of `sql` with `id` answers true; a failed
// query is returned.
[[nodiscard]] Result<bool> row_exists(db::Connection& conn, std::string_view sql, std::string_view id);

// Half a unit of a currency with `d` decimals (0.5 for none).
double half_unit_of_decimals(int d);

// Half a unit of the currency of the commerce that owns a row, read by a
// one-column query of `id` that selects the currency code; an unknown row
// counts as a currency without decimals, a failed read is returned.
[[nodiscard]] Result<double> row_currency_half_unit(db::Connection& conn, std::string_view currency_sql,
                                                    std::string_view id);

// Refuses when `owner_sql` (one column, ?1 = id) names a commerce other than
// `commerce_id`: InconsistentSyncOp "<what> <id> appartient à un autre commerce".
[[nodiscard]] Status check_owner_by(db::Connection& conn, std::string_view owner_sql, std::string_view id,
                                    std::string_view commerce_id, std::string_view what);

// Stamps a row that a pulled change touched with the change's own time, as
// the installation that made the change did; never an older time than the
// row holds. No id or no time changes nothing.
[[nodiscard]] Status follow_change_time(db::Connection& conn, std::string_view table, std::string_view id,
                                        std::string_view commerce_id, std::string_view time);

}  // namespace tarveno::sync::apply
