// core/sync/capture/treasury.hpp
// Change records of the treasury: accounts, account movements and transfers,
// and the single-row edit of an account with its change record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// "treasury_account" / "upsert": the account without its balance.
[[nodiscard]] Status capture_treasury_account(db::Connection& conn, std::string_view commerce_id,
                                              std::string_view account_id, std::string_view now);

// "transfer" / "insert".
[[nodiscard]] Status capture_treasury_transfer(db::Connection& conn, std::string_view commerce_id,
                                               std::string_view transfer_id, std::string_view now);

// What a movement belongs to (a sale, a transfer…); a movement without one is
// "manual" and its own root.
struct MovementRoot {
    std::string_view type;
    std::string_view id;
};

// Inserts one treasury_movements row under `movement_id` and appends
// "treasury_movement" / "update" keyed by the account, its payload built from
// these values. The balance is the caller's to change. The row and its record
// are written together or not at all.
[[nodiscard]] Status insert_treasury_movement(
    db::Connection& conn, std::string_view commerce_id, std::string_view movement_id,
    std::string_view account_id, double amount, std::string_view kind, std::optional<MovementRoot> root,
    std::optional<std::string_view> label, std::optional<std::string_view> created_by,
    std::optional<std::string_view> created_by_name, std::string_view now);

// insert_treasury_movement under a fresh "TMV-" id.
[[nodiscard]] Status record_treasury_movement(db::Connection& conn, std::string_view commerce_id,
                                              std::string_view account_id, double amount,
                                              std::string_view kind, std::optional<MovementRoot> root,
                                              std::optional<std::string_view> label,
                                              std::optional<std::string_view> created_by,
                                              std::optional<std::string_view> created_by_name,
                                              std::string_view now);

// The editable fields of an account.
struct TreasuryAccountEdit {
    std::string_view title;
    std::optional<std::string_view> subtitle;
    std::string_view type;
    int64_t as_payment = 0;
    std::optional<std::string_view> note;
};

// Writes the fields and updated_at of one account of the commerce and captures
// it, both in one savepoint. The statement matches the account id and the
// commerce id, so an id of another commerce changes nothing: that, like an
// unknown id, is the not-found error. A failed capture undoes the edit.
[[nodiscard]] Status update_treasury_account_row(db::Connection& conn, std::string_view commerce_id,
                                                 std::string_view account_id, const TreasuryAccountEdit& edit,
                                                 std::string_view now);

}  // namespace tarveno::sync
