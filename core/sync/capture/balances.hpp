// core/sync/capture/balances.hpp
// Change records of customer credits and supplier debts (one description per
// kind, core/sync/balance_rows): a balance just opened, one of its payments
// and a change of its due date, each built from the values just written
// through the kind's column lists; nothing is read back.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/balance_rows.hpp"

namespace tarveno::sync {

// A balance as its document opened it: nothing paid, all of `initial` owed.
struct OpenedBalance {
    std::string_view commerce_id{};
    std::string_view id{};
    std::string_view party_id{};
    std::optional<std::string_view> document_id{};
    double initial = 0;
    std::optional<std::string_view> due_date{};
    std::string_view now{};
};

// "<kind's type>" / "insert": paid 0.0, remaining equal to initial, the
// kind's opening status, the party and the document under the kind's keys
// (the document null when none).
[[nodiscard]] Status capture_opened_balance(db::Connection& conn, const BalanceRows& kind,
                                            const OpenedBalance& balance);

// One payment of a balance, as it was just taken.
struct TakenPayment {
    std::string_view commerce_id{};
    std::string_view balance_id{};
    std::string_view id{};
    double amount = 0;
    std::string_view mode_label{};
    std::optional<std::string_view> treasury_account_id{};
    std::string_view paid_by{};
    std::optional<std::string_view> ref{};
    std::string_view paid_at{};
};

// "<kind's payment type>" / "insert", the balance's id under the kind's link
// key; the record is stamped with the payment's `paid_at`.
[[nodiscard]] Status capture_balance_payment(db::Connection& conn, const BalanceRows& kind,
                                             const TakenPayment& payment);

// "<entity_type>" / "due_date" of a balance ("customer_credit",
// "supplier_debt"): {"due_date": the date or null, "id": the balance's id}.
// Another type is refused as an internal error and appends nothing.
[[nodiscard]] Status capture_due_date(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view entity_type, std::string_view entity_id,
                                      std::optional<std::string_view> due_date, std::string_view now);

}  // namespace tarveno::sync
