// core/sync/apply/balances.hpp
// Pulled customer credits and supplier debts, their payments and their due
// dates, and the recompute of a balance from its payments: one mechanism for
// both kinds (core/sync/balance_rows), whose records are read and written
// through the kinds' column lists.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/balance_rows.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync::apply {

// Recomputes a balance's paid, remaining and status from its payments and
// its document's cancellation (a cancelled sale leaves its credit settled),
// and its document's paid (received) and remaining; a credit also takes its
// latest payment's time, and its sale that payment's state and time. An
// unknown balance is left alone.
[[nodiscard]] Status recompute_balance(db::Connection& conn, const BalanceRows& kind,
                                       std::string_view balance_id);

// Recomputes each customer credit that an upgrade marked (credits_to_recompute),
// in one transaction, and forgets the marks: an earlier version may have left
// a credit as its rule had it (a cancelled sale's credit reopened by a record
// applied again). Run once the migrations are done, whenever the file is
// opened: the marks stay until it succeeds.
[[nodiscard]] Status recompute_marked_credits(db::Connection& conn);

// A pulled balance: refused when it belongs to another commerce or fails its
// coherence checks, inserted when new (an existing one is kept), then
// recomputed from the payments already there.
[[nodiscard]] Status apply_balance_change(db::Connection& conn, const BalanceRows& kind, const PendingOp& op,
                                          const nlohmann::json* payload);

// A checked pulled payment of the balance that the payload names under the
// kind's link key: refused when its id belongs to another commerce, inserted
// when new, and its balance recomputed. Gives whether the payment was new.
[[nodiscard]] Result<bool> store_pulled_payment(db::Connection& conn, const BalanceRows& kind,
                                                const PendingOp& op, const nlohmann::json& payload,
                                                std::string_view payment_id);

// Records a conflict of the kind's word ("credit", "debt") when the payments
// of a balance exceed its initial amount by more than half a currency unit.
[[nodiscard]] Status check_concurrent_overpayment(db::Connection& conn, const PendingOp& op,
                                                  const BalanceRows& kind, std::string_view balance_id);

// A pulled due date of a balance of the record's commerce (null clears it);
// a balance not here changes nothing.
[[nodiscard]] Status apply_balance_due_date(db::Connection& conn, const BalanceRows& kind,
                                            const PendingOp& op, const nlohmann::json* payload);

}  // namespace tarveno::sync::apply
