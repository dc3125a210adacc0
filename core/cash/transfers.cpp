/*
 * Moves money by hand on treasury accounts, either on one account or between two. Both operations
 * validate the input, open a transaction, look up the idempotency key, post signed amounts through
 * the ledger, record the key, write the audit line and commit. The key is recorded in the same
 * transaction as the money, so neither is committed without the other. A replay returns early,
 * before anything is written.
 */
#include "core/cash/transfers.hpp"

#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/ledger.hpp"
#include "core/cash/session.hpp"
#include "core/cash/treasury.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/idempotency.hpp"
#include "core/commerce/money.hpp"
#include "core/sync/capture/treasury.hpp"

namespace tarveno {

// A missing account is the not-found error; create_treasury_transfer turns that into an empty
// title, since the title only serves its label.
Result<std::string> read_treasury_account_title(db::Connection& conn, std::string_view account_id) {
    TV_TRY_ASSIGN(auto title, db::query_text(conn, "SELECT title FROM treasury_accounts WHERE id=?1", account_id));
    if (!title) return fail(CoreError::not_found());
    return std::move(*title);
}

Result<double> read_transfer_amount(db::Connection& conn, std::string_view transfer_id) {
    db::Stmt st = conn.prepare("SELECT amount FROM treasury_transfers WHERE id=?1");
    st.bind_all(transfer_id);
    TV_TRY_ASSIGN(bool row, st.step());
    // A row with a NULL amount is treated like a missing row, so a caller never takes it for a
    // transfer of 0.
    if (!row || st.is_null(0)) return fail(CoreError::not_found());
    return st.f64(0);
}

namespace {

// The kind of a manual movement as its journal line names it.
std::string_view manual_kind_label(std::string_view kind) {
    // An unknown kind comes back unchanged. In that case the view points into the argument, which
    // must outlive the result; the labels are literals and have no such limit.
    if (kind == "deposit") return "Dépôt";
    if (kind == "withdrawal") return "Retrait";
    if (kind == "adjust_in") return "Ajustement +";
    if (kind == "adjust_out") return "Ajustement −";
    return kind;
}

}  // namespace

// Credits or debits one account according to the kind, with the motive as the movement's label.
// The amount always arrives positive, and the kind alone decides the sign.
Status add_treasury_movement(db::Connection& conn, const MemberContext& caller,
                             const ManualMovementInput& input) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::AdjustTreasury));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    if (input.amount <= 0) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    TV_TRY(require_sane_amount(input.amount));
    // Trimmed before it is tested and before it enters the request text, so a motive of spaces is
    // refused and a resend that differs only in outer spaces is still the same request.
    const std::string motif = trim_unicode(input.motif);
    if (motif.empty()) return fail(CoreError::validation(std::string(kMotifRequiredText)));
    // Two flags rather than one, so that an unknown kind matches neither and is refused instead of
    // passing as a deposit.
    const bool is_out = input.kind == "withdrawal" || input.kind == "adjust_out";
    const bool is_in = input.kind == "deposit" || input.kind == "adjust_in";
    if (!is_out && !is_in) return fail(CoreError::validation(std::string(kUnknownTreasuryKindText)));

    const std::string key = input.idempotency_key.value_or("");
    // The amount enters as sent, before rounding, so a resend gives the same text. The check and
    // the record below must receive this same string, or a true repeat would no longer match.
    const std::string request =
        input.account_id + "|" + plain_number(input.amount) + "|" + input.kind + "|" + motif;
    // The key is looked up under the write lock: two requests with one key
    // run one after the other and the second is a replay.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(auto earlier, check_idempotency_key(conn, caller.commerce_id, "treasury_movement", key, request));
    // A replay answers success. The transaction is left without a commit, as nothing was written
    // in it.
    if (earlier) return {};
    const std::string now = now_rfc3339();
    // Rounded to the currency like every amount that moves money, so that the
    // balance moves by exactly the movement recorded beside it.
    TV_TRY_ASSIGN(const uint8_t decimals, commerce_currency_decimals(conn, caller.commerce_id));
    // With two decimals, 10.006 is posted as 10.01.
    const double amount = round_amount(input.amount, decimals);
    // Money out is the guarded debit, which checks the account itself.
    if (!is_out) TV_TRY(require_active_treasury_account(conn, caller.commerce_id, input.account_id));
    // A withdrawal of 25 is posted as -25 and a deposit of 25 as 25. A refusal by the ledger
    // returns here, before the key is recorded, so the same key can be tried again.
    TV_TRY(ledger::post_to_account(conn, caller.commerce_id,
                                   {.account_id = input.account_id,
                                    .amount = is_out ? -amount : amount,
                                    .kind = input.kind,
                                    .label = motif,
                                    .created_by = caller.account_id,
                                    .created_by_name = caller.account_name},
                                   now));
    // This operation has no result to hand back on a replay, so the time is stored as the key's
    // value; the lookup only needs to find something.
    TV_TRY(record_idempotency_key(conn, caller.commerce_id, "treasury_movement", key, now, request));
    TV_TRY(write_audit_line(conn, caller, "treasury_manual", std::string(manual_kind_label(input.kind)) + " — " + motif,
                            std::nullopt, input.amount));
    // The commit's own status is the answer, so a failed commit reaches the caller as an error.
    return txn.commit();
}

// Posts a debit and a credit of the same rounded amount, then stores the transfer row that links
// both accounts. On a replay it answers the id stored with the key.
Result<TransferOutput> create_treasury_transfer(db::Connection& conn, const MemberContext& caller,
                                                         const CreateTransferInput& input) {
    if (input.amount <= 0) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    TV_TRY(require_sane_amount(input.amount));
    if (input.from_account_id == input.to_account_id)
        return fail(CoreError::validation(std::string(kSameAccountsText)));
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::TreasuryTransfers));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));

    const std::string key = input.idempotency_key.value_or("");
    const std::string request = input.from_account_id + "|" + input.to_account_id + "|" +
                                plain_number(input.amount) + "|" + input.title.value_or("");
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(auto earlier, check_idempotency_key(conn, caller.commerce_id, "transfer", key, request));
    if (earlier) {
        // The stored amount is preferred because it is the rounded one: a first request of 10.006
        // answered 10.01, and so does its repeat. The requested amount is used only when no stored
        // amount is found.
        TV_TRY_ASSIGN(const auto amount, none_if_not_found(read_transfer_amount(conn, *earlier)));
        return TransferOutput{*earlier, amount.value_or(input.amount)};
    }
    // Only the destination is checked here, as the credit has no guard of its own. The source is
    // checked by the guarded debit below.
    TV_TRY(require_active_treasury_account(conn, caller.commerce_id, input.to_account_id));
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, caller.commerce_id));
    // Rounded once and used for both postings, the transfer row and the output, so that what
    // leaves one account is exactly what reaches the other.
    const double amount = round_amount(input.amount, d);
    const std::string now = now_rfc3339();
    const std::string id = new_money_id("TRF-");
    TV_TRY_ASSIGN(const auto from_title, none_if_not_found(read_treasury_account_title(conn, input.from_account_id)));
    TV_TRY_ASSIGN(const auto to_title, none_if_not_found(read_treasury_account_title(conn, input.to_account_id)));
    std::string label = from_title.value_or("") + " → " + to_title.value_or("");
    // The client's title goes in front of the account titles: "Loyer" from "Caisse" to "Banque"
    // gives "Loyer · Caisse → Banque". An absent or empty title leaves "Caisse → Banque".
    if (input.title && !input.title->empty()) label = *input.title + " · " + label;

    // Both postings carry the same root, which lets the two movements be traced to one transfer.
    const sync::MovementRoot root{"transfer", id};
    // The debit goes first, so a source account that cannot pay ends the operation before the
    // destination is credited.
    TV_TRY(ledger::post_to_account(conn, caller.commerce_id,
                                   {.account_id = input.from_account_id,
                                    .amount = -amount,
                                    .kind = "transfer_out",
                                    .root = root,
                                    .label = label,
                                    .created_by = caller.account_id,
                                    .created_by_name = caller.account_name},
                                   now));
    TV_TRY(ledger::post_to_account(conn, caller.commerce_id,
                                   {.account_id = input.to_account_id,
                                    .amount = amount,
                                    .kind = "transfer_in",
                                    .root = root,
                                    .label = label,
                                    .created_by = caller.account_id,
                                    .created_by_name = caller.account_name},
                                   now));
    // The row keeps the client's title as given, not the composed label, which goes only to the
    // movements.
    TV_TRY(db::execute(conn,
                       "INSERT INTO treasury_transfers\n (id, commerce_id, title, from_account_id, to_account_id, "
                       "amount, created_by, created_at)\n VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                       id, caller.commerce_id, input.title, input.from_account_id, input.to_account_id, amount,
                       caller.account_id, now));
    // Runs after the insert and before the commit, so the change record and the row it describes
    // are kept or dropped together.
    TV_TRY(sync::capture_treasury_transfer(conn, caller.commerce_id, id, now));
    // The transfer's id is the key's value here; the lookup above returns it as the earlier result
    // and uses it to read the amount.
    TV_TRY(record_idempotency_key(conn, caller.commerce_id, "transfer", key, id, request));
    TV_TRY(write_audit_line(conn, caller, "treasury_transfer", "Virement de " + plain_number(amount), id, amount));
    TV_TRY(txn.commit());
    return TransferOutput{id, amount};
}

}  // namespace tarveno
