// core/sync/apply/balances.hpp
// Pulled customer credits and supplier debts, their payments, and the
// recompute of a balance from its payments: one mechanism for both kinds.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/partners/balance.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::sync::apply {

// Recomputes a balance's paid, remaining and status from its payments, and
// its document's paid (received) and remaining; a credit also takes its
// latest payment's time, and its sale that payment's state and time. An
// unknown balance is left alone.
[[nodiscard]] Status recompute_balance(db::Connection& conn, const BalanceKind& kind,
                                       std::string_view balance_id);

// A pulled balance: refused when it belongs to another commerce or fails its
// coherence checks, inserted when new (an existing one is kept), then
// recomputed from the payments already there.
[[nodiscard]] Status apply_balance_change(db::Connection& conn, const BalanceKind& kind, const PendingOp& op,
                                          const nlohmann::json* payload);

// A checked pulled payment of `balance_id`: refused when its id belongs to
// another commerce, inserted when new, and its balance recomputed. Gives
// whether the payment was new.
[[nodiscard]] Result<bool> store_pulled_payment(db::Connection& conn, const BalanceKind& kind,
                                                const PendingOp& op, const nlohmann::json& payload,
                                                std::string_view payment_id, std::string_view balance_id,
                                                double amount,
                                                const std::optional<std::string>& treasury_account_id);

// Records a conflict of the kind's word ("credit", "debt") when the payments
// of a balance exceed its initial amount by more than half a currency unit.
[[nodiscard]] Status check_concurrent_overpayment(db::Connection& conn, const PendingOp& op,
                                                  const BalanceKind& kind, std::string_view balance_id);

}  // namespace tarveno::sync::apply
