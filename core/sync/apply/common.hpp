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

// True when "SELECT EXISTS(...)" of `sql` with `id` answers true; a failed
// query counts as false.
bool row_exists(db::Connection& conn, std::string_view sql, std::string_view id);

// The owner commerce of a row read by a one-column query of `id`; none when
// no row, NULL, or a failed read.
std::optional<std::string> owner_of(db::Connection& conn, std::string_view sql, std::string_view id);

// Half a unit of a currency with `d` decimals (0.5 for none).
double half_unit_of_decimals(int d);

// Half a unit of the currency of the commerce that owns a row, read by a
// one-column query of `id` that selects the currency code; a failed read or
// an unknown row counts as a currency without decimals.
double row_currency_half_unit(db::Connection& conn, std::string_view currency_sql, std::string_view id);

// Refuses when `owner_sql` (one column, ?1 = id) names a commerce other than
// `commerce_id`: InconsistentSyncOp "<what> <id> appartient à un autre commerce".
[[nodiscard]] Status check_owner_by(db::Connection& conn, std::string_view owner_sql, std::string_view id,
                                    std::string_view commerce_id, std::string_view what);

}  // namespace tarveno::sync::apply
