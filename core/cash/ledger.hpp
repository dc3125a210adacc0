// core/cash/ledger.hpp
// The ledger: the one place that posts money into or out of a cash drawer, a
// treasury account or a customer's advance balance. A posting writes its
// movement row, the balance change where a balance is kept beside the
// movements, and its change record, all in the caller's transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/capture/treasury.hpp"

namespace tarveno::ledger {

// One movement of a cash session's drawer. The drawer keeps no balance of its
// own: its cash is the sum of its movements.
struct DrawerPosting {
    // "CMV-…", chosen by the caller (a cancellation's id is derived from its sale).
    std::string id{};
    std::string_view session_id{};
    std::optional<std::string> ref{};
    std::string_view type{};
    std::optional<std::string> detail{};
    std::optional<std::string_view> mode_label{};
    // Signed: positive into the drawer.
    double amount = 0;
    std::string_view seller_id{};
    std::string_view root_type{};
    std::string root_id{};
    // A movement whose id is already stored is kept as it was (its change
    // record is written again); else a repeated id is the database's error.
    bool keep_existing = false;
};
[[nodiscard]] Status post_to_drawer(db::Connection& conn, std::string_view commerce_id, const DrawerPosting& posting,
                                    std::string_view now);

// The usual drawer posting: cash ("Comptant") under a fresh "CMV-" id.
[[nodiscard]] Status post_cash_to_drawer(db::Connection& conn, std::string_view commerce_id,
                                         std::string_view session_id, const std::optional<std::string>& ref,
                                         std::string_view type, const std::string& detail, double amount,
                                         std::string_view seller_id, std::string_view root_type,
                                         const std::string& root_id, std::string_view now);

// How an account's balance follows a movement.
enum class BalanceChange {
    // Money in is added; money out goes through the guarded debit, which
    // refuses an inactive account or a balance that does not hold it.
    guarded,
    // The signed amount is added without condition (a cancellation takes
    // back what its sale put in, whatever the account holds now).
    unconditional,
    // The balance already holds the amount: an account's opening balance,
    // written with the account itself.
    already_counted,
};

// One movement of a treasury account.
struct AccountPosting {
    // A fixed id ("TMV-HOV-…"); a fresh "TMV-" id when absent.
    std::optional<std::string> id{};
    std::string_view account_id{};
    // Signed: positive into the account.
    double amount = 0;
    std::string_view kind{};
    // What the movement belongs to; none makes it "manual" and its own root.
    std::optional<sync::MovementRoot> root{};
    std::optional<std::string_view> label{};
    std::optional<std::string_view> created_by{};
    std::optional<std::string_view> created_by_name{};
    BalanceChange balance = BalanceChange::guarded;
};
// The balance change first (so a refused debit writes nothing), then the
// movement and its change record, all three in one savepoint: a posting is
// kept whole or not at all, also outside the caller's transaction.
[[nodiscard]] Status post_to_account(db::Connection& conn, std::string_view commerce_id,
                                     const AccountPosting& posting, std::string_view now);

// One signed row of a customer's advance balance (negative takes from it).
// The balance is the sum of the rows; an id already stored is kept as it was,
// and the change record is read from the stored row. The customer is not
// checked here: that is the caller's rule.
struct AdvancePosting {
    std::string id{};
    std::string_view client_id{};
    double amount = 0;
    std::string_view kind{};
    std::optional<std::string_view> ref_id{};
};
[[nodiscard]] Status post_to_advance(db::Connection& conn, std::string_view commerce_id,
                                     const AdvancePosting& posting, std::string_view now);

}  // namespace tarveno::ledger
