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

// What a movement belongs to (a sale, a transfer…); the ledger makes a
// movement without one "manual" and its own root.
struct MovementRoot {
    std::string_view type;
    std::string_view id;
};

// One treasury movement as the ledger just wrote it.
struct TreasuryMovementRecord {
    std::string_view id;
    std::string_view account_id;
    double amount = 0;
    std::string_view kind;
    MovementRoot root;
    std::optional<std::string_view> label;
    std::optional<std::string_view> created_by;
    std::optional<std::string_view> created_by_name;
};

// "treasury_movement" / "update" keyed by the account, its payload built from
// the values written; nothing is read back.
[[nodiscard]] Status capture_treasury_movement(db::Connection& conn, std::string_view commerce_id,
                                               const TreasuryMovementRecord& movement, std::string_view now);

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
