/*
 * Runs a seller's cash drawer from opening through deposits and withdrawals to its report.
 * Expected cash is not stored here: sum_cash_session_movements adds the signed movements to the
 * initial fund, and the guards and the report both go through it, so they agree on the balance.
 * Operations that write look up the open session and check the balance inside one transaction,
 * then post the movement, write the audit line and commit last. An early error return therefore
 * leaves before the commit.
 */
#include "core/cash/session.hpp"

#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/text.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/ledger.hpp"
#include "core/cash/queries.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"
#include "core/commerce/refs.hpp"
#include "core/commerce/settings.hpp"
#include "core/sync/capture/cash.hpp"

namespace tarveno {

// Turns the not-found error into an empty optional, so callers can tell "no open session" from a
// failed read. open_cash_session refuses when a session is found, add_cash_movement refuses when
// none is.
Result<std::optional<std::string>> find_open_cash_session(db::Connection& conn, std::string_view commerce_id,
                                                          std::string_view seller_id) {
    return none_if_not_found(read_open_session_id(conn, commerce_id, seller_id));
}

// The caller supplies the fund as base because the cash rule leaves the "Fond initial" movement
// out of the sum. With a base of 100, a deposit of 20 and a withdrawal stored as -30, the result
// is 90. Passing a base of 0 gives only the net movement.
Result<double> sum_cash_session_movements(db::Connection& conn, std::string_view session_id, double base) {
    TV_TRY_ASSIGN(const double sum, read_session_cash_sum(conn, session_id));
    return base + sum;
}

Result<bool> is_cash_session_open_here(db::Connection& conn, std::string_view commerce_id,
                                       std::string_view session_id) {
    // The fund is read only to learn whether the session qualifies; a fund of 0 still counts as
    // open because the test is on presence, not on value. The query takes the session id before
    // the commerce id, the reverse of this function's parameters.
    TV_TRY_ASSIGN(auto fund, none_if_not_found(read_open_session_fund(conn, session_id, commerce_id)));
    return fund.has_value();
}

// Compares the wanted amount with the fund plus the drawer's cash movements. It reserves nothing,
// so the result holds only as long as the caller's transaction keeps other writers out.
Status check_cash_available(db::Connection& conn, const std::string& commerce_id,
                            const std::string& session_id, double amount) {
    // One read settles both questions: whether the session may pay out, and which fund the sum
    // starts from.
    TV_TRY_ASSIGN(auto fund, none_if_not_found(read_open_session_fund(conn, session_id, commerce_id)));
    if (!fund) return fail(CoreError::validation(std::string(kNoCashSessionForPayoutText)));
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, commerce_id));
    TV_TRY_ASSIGN(const double in_drawer, sum_cash_session_movements(conn, session_id, *fund));
    // Both sides are rounded before the comparison so that leftovers of floating-point sums do not
    // refuse an exact payout. With two decimals and 50.00 in the drawer, 50.00 passes and 50.01 is
    // refused, since the tolerance is half of 0.01.
    const double available = round_amount(in_drawer, d);
    const double wanted = round_amount(amount, d);
    // A NaN amount fails this comparison the other way round: refuse it too.
    if (!(wanted <= available + tolerance_for_decimals(d)))
        return fail(CoreError::validation("Espèces insuffisantes en caisse : disponible " +
                                          fixed_amount(available, d) + ", demandé " + fixed_amount(wanted, d) +
                                          "."));
    return {};
}

Status insert_initial_fund_movement(db::Connection& conn, const std::string& commerce_id,
                                    const std::string& session_id, const std::string& seller_id, double amount,
                                    const std::string& now) {
    // A session opened with 0 gets no movement row; its fund stays on the session itself. Written
    // as a negated comparison, the test also leaves out NaN.
    if (!(amount > 0)) return {};
    amount = round_to_grid(amount);
    // The row is there for the drawer's history. It must keep the type "Fond initial", because the
    // cash rule excludes it by that text; under another type the fund would be counted twice in
    // the expected cash.
    return ledger::post_to_drawer(conn, commerce_id,
                                  {.id = new_money_id("CMV-"),
                                   .session_id = session_id,
                                   .type = "Fond initial",
                                   .detail = std::string(kInitialFundDetail),
                                   .amount = amount,
                                   .seller_id = seller_id,
                                   .root_type = "cash_session",
                                   .root_id = session_id},
                                  now);
}

// Checks the permission, the commerce and the fund before taking the transaction, then writes the
// session, its change record, the initial movement and the audit line as one unit. A fund of 0 is
// accepted, a negative one is not.
Result<CashSessionOutput> open_cash_session(db::Connection& conn, const MemberContext& caller,
                                                     double initial_fund) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::OpenCloseCash));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    if (initial_fund < 0) return fail(CoreError::validation(std::string(kNegativeFundText)));
    TV_TRY(require_sane_amount(initial_fund));

    // Money columns hold at most three decimals; the fund is kept as given
    // within that grid.
    const double fund = round_to_grid(initial_fund);
    // The transaction starts before the lookup so that the check for an open session and the
    // insert belong together. With the lookup outside it, two simultaneous openings could both
    // find nothing and both insert.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(const auto open, find_open_cash_session(conn, caller.commerce_id, caller.account_id));
    if (open)
        return fail(CoreError::validation(std::string(kAlreadyOpenText)));
    const std::string id = new_money_id("CSH-");
    TV_TRY_ASSIGN(std::string ref, next_document_ref(conn, "cash_sessions", "CAISSE", caller.commerce_id, 0));
    const std::string now = now_rfc3339();
    // The NULL device_id marks the session as this installation's own; a session carrying a device
    // id is never found by the open-session reads.
    TV_TRY(db::execute(conn,
                       "INSERT INTO cash_sessions\n (id, commerce_id, ref, seller_id, status, initial_fund, "
                       "opened_at, device_id)\n VALUES (?1,?2,?3,?4,'open',?5,?6,NULL)",
                       id, caller.commerce_id, ref, caller.account_id, fund, now));
    // The session is captured before the initial movement is posted, so its change record comes
    // ahead of that of the movement which refers to it.
    TV_TRY(sync::capture_cash_session(conn, caller.commerce_id, id, "insert", now));
    TV_TRY(insert_initial_fund_movement(conn, caller.commerce_id, id, caller.account_id, fund, now));
    TV_TRY(write_audit_line(conn, caller, "cash_open", "Ouverture de caisse", id, fund));
    TV_TRY(txn.commit());
    // The report is read back after the commit and so shows the stored rows. An error from this
    // read does not undo the opening.
    return cash_session_report(conn, id, caller.commerce_id);
}

// Books a deposit or withdrawal into the caller's own open drawer. The input names no session: it
// is looked up from the caller's account, so a seller cannot post into someone else's drawer this
// way.
Result<CashMovementOutput> add_cash_movement(db::Connection& conn, const MemberContext& caller,
                                                      const AddMovementInput& input) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::OpenCloseCash));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    if (input.amount <= 0) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    TV_TRY(require_sane_amount(input.amount));
    const bool is_out = input.movement_type == "Sortie";
    if (!is_out && input.movement_type != "Apport")
        return fail(CoreError::validation(std::string(kBadCashMovementTypeText)));
    // The reason is optional unless the commerce turns the setting on, and deposits never need
    // one. A detail made only of spaces counts as missing.
    TV_TRY_ASSIGN(const bool reason_required,
                  get_setting_bool(conn, caller.commerce_id, "require_cash_out_reason", false));
    if (is_out && reason_required &&
        (!input.detail || trim_unicode(*input.detail).empty()))
        return fail(CoreError::validation(std::string(kCashOutReasonText)));

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(const auto session, find_open_cash_session(conn, caller.commerce_id, caller.account_id));
    if (!session) return fail(CoreError::validation(std::string(kNoOwnCashSessionText)));
    TV_TRY_ASSIGN(const double fund, read_session_fund(conn, *session));
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, caller.commerce_id));
    const double amount = round_amount(input.amount, d);
    // Tested again because rounding can bring a small positive amount down to zero: 0.004 with two
    // decimals becomes 0.00 and would otherwise be booked as an empty movement.
    if (!(amount > 0)) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    // Only withdrawals are limited by the drawer's content. With a fund of 50, a deposit of 20 and
    // an earlier withdrawal of 30, 40 is available: taking 40 passes and 45 is refused.
    if (is_out) {
        TV_TRY_ASSIGN(const double available, sum_cash_session_movements(conn, *session, fund));
        if (amount > available + tolerance_for_decimals(d))
            return fail(CoreError::validation("Sortie impossible : caisse disponible " +
                                              fixed_amount(round_amount(available, d), d) +
                                              ", sortie demandée " + fixed_amount(amount, d) + "."));
    }
    // The direction is carried by the sign, since the drawer's balance is a plain sum. The stored
    // row, the audit line and the returned output all use this signed value.
    const double signed_amount = is_out ? -amount : amount;
    const std::string id = new_money_id("CMV-");
    const std::string now = now_rfc3339();
    // An account without a name row yields an empty name and the movement still goes through; a
    // failed read stops the operation.
    TV_TRY_ASSIGN(const auto seller_name, none_if_not_found(read_account_name(conn, caller.account_id)));
    const std::string name = seller_name.value_or("");
    // The movement is its own root: root_id repeats its id under "manual", as no sale or session
    // gave rise to it.
    TV_TRY(ledger::post_to_drawer(conn, caller.commerce_id,
                                  {.id = id,
                                   .session_id = *session,
                                   .type = input.movement_type,
                                   .detail = input.detail,
                                   .mode_label = "Espèces",
                                   .amount = signed_amount,
                                   .seller_id = caller.account_id,
                                   .root_type = "manual",
                                   .root_id = id},
                                  now));
    TV_TRY(write_audit_line(conn, caller, "cash_movement", "Caisse — " + input.movement_type, id, signed_amount));
    TV_TRY(txn.commit());
    return CashMovementOutput{id,           input.movement_type, input.detail, std::string("Espèces"),
                                       signed_amount, name,               now,          std::nullopt};
}

// Assembles the report from the session row and three further reads. An error in one of them fails
// the whole report, so a partly filled one is never returned.
Result<CashSessionOutput> cash_session_report(db::Connection& conn, std::string_view session_id,
                                                       std::string_view commerce_id) {
    // No row is the not-found error; a failed read stays a database error.
    auto header = read_cash_session_header(conn, session_id, commerce_id);
    if (!header) return fail(std::move(header).error());
    CashSessionOutput out;
    out.id = header->id;
    out.session_ref = header->ref;
    out.seller_id = header->seller_id;
    out.seller_name = header->seller_name;
    out.status = header->status;
    out.initial_fund = header->initial_fund;
    out.opened_at = header->opened_at;
    out.closed_at = header->closed_at;
    out.counted_cash = header->counted_cash;
    out.gap = header->gap;
    // This read and the two after it filter by session id alone. The header read above has already
    // tied the session to the commerce, so it must stay first.
    TV_TRY_ASSIGN(out.cash_expected, sum_cash_session_movements(conn, session_id, header->initial_fund));
    TV_TRY_ASSIGN(out.by_mode, read_session_mode_totals(conn, session_id));
    TV_TRY_ASSIGN(out.sales_count, count_session_sales(conn, session_id));
    return out;
}

Result<std::optional<CashSessionOutput>> get_open_cash_session(db::Connection& conn,
                                                                       const MemberContext& caller) {
    // No open session is a successful empty result, while a failed lookup or report is an error.
    TV_TRY_ASSIGN(const auto session, find_open_cash_session(conn, caller.commerce_id, caller.account_id));
    if (!session) return std::optional<CashSessionOutput>{};
    TV_TRY_ASSIGN(CashSessionOutput report, cash_session_report(conn, *session, caller.commerce_id));
    return std::optional<CashSessionOutput>(std::move(report));
}

Result<std::vector<CashMovementOutput>> list_cash_movements(db::Connection& conn,
                                                                     std::string_view commerce_id,
                                                                     std::string_view session_id) {
    // The query takes the session id first, the reverse of this function's order. Both are string
    // views, so the compiler would not catch a swap.
    return read_cash_movement_rows(conn, session_id, commerce_id);
}

}  // namespace tarveno
