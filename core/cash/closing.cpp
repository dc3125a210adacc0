/*
 * Closes a cash session against the money counted and records a handover, which is either credited
 * to a treasury account at once or left for validate_cash_handover to credit later. Both functions
 * check the permission and the commerce first, then do their writes in one transaction: the rows,
 * their sync captures, any ledger movement and an audit line, with the commit last. A failed step
 * returns before that commit. One timestamp is shared by all the rows and captures of a call.
 */
#include "core/cash/closing.hpp"

#include <cmath>

#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/ledger.hpp"
#include "core/cash/queries.hpp"
#include "core/cash/session.hpp"
#include "core/cash/treasury.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"
#include "core/sync/capture/cash.hpp"
#include "core/sync/capture/treasury.hpp"

namespace tarveno {

Result<CashSessionOutput> close_cash_session(db::Connection& conn, const MemberContext& caller,
                                                      const CloseCashSessionInput& input) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::OpenCloseCash));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    // require_sane_amount looks only at the magnitude and would accept -5, so the sign is tested
    // apart. NaN passes this line and is refused by the next check.
    if (input.counted_cash < 0) return fail(CoreError::validation(std::string(kNegativeCountText)));
    TV_TRY(require_sane_amount(input.counted_cash));

    // Opened before the session is read, so that the status check and the writes belong to the
    // same transaction.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(SessionForClose session, read_session_for_close(conn, input.session_id, caller.commerce_id));
    // A seller closes their own session with OpenCloseCash alone; closing someone else's also
    // takes ViewReports. This comes before the status test, so a caller without that right gets
    // the permission refusal even for a closed session.
    const bool owns = session.seller_id == caller.account_id;
    if (!owns && !has_permission(conn, caller.membership_id, caller.role, PermissionKey::ViewReports))
        return fail(CoreError::permission(std::string(kCloseOwnOnlyText)));
    // The UPDATE below matches on the id alone, so this test is what keeps a closed session from
    // being overwritten and given a second handover.
    if (session.status != "open") return fail(CoreError::validation(std::string(kAlreadyClosedText)));

    // Stored on the three-decimal money grid: a sum of amounts can carry
    // binary noise (0.1 + 0.2) that the money columns refuse.
    const double counted = round_to_grid(input.counted_cash);
    TV_TRY_ASSIGN(const double in_drawer, sum_cash_session_movements(conn, input.session_id, session.initial_fund));
    const double expected = round_to_grid(in_drawer);
    // Positive when more was counted than expected: 150 counted against 150.5 gives -0.5.
    // Subtracting two grid values can bring back binary noise, hence the further rounding.
    const double gap = round_to_grid(counted - expected);
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, caller.commerce_id));
    // The ledger takes the currency's own decimals, not the three-decimal grid: with two decimals,
    // a count of 10.126 is stored as such but deposited as 10.13.
    const double deposit = round_amount(input.counted_cash, d);
    // Made up front because the ledger movement names the handover as its root before the handover
    // row is inserted.
    const std::string handover_id = new_money_id("HOV-");

    TV_TRY(db::execute(conn,
                       "UPDATE cash_sessions SET\n status='closed', closed_at=?2, expected_cash=?3, "
                       "counted_cash=?4, gap=?5, close_breakdown=?6\n WHERE id=?1",
                       input.session_id, now, expected, counted, gap, input.breakdown));
    TV_TRY(sync::capture_cash_session(conn, caller.commerce_id, input.session_id, "update", now));

    // A blank account id names no account.
    const bool names_account = input.treasury_account_id && !trim_unicode(*input.treasury_account_id).empty();
    // Without TreasuryTransfers a named account is ignored rather than refused: the session still
    // closes and the handover waits for validation.
    const bool validate_now =
        names_account &&
        has_permission(conn, caller.membership_id, caller.role, PermissionKey::TreasuryTransfers);
    if (!validate_now) {
        TV_TRY(db::execute(conn,
                           "INSERT INTO cash_handovers\n (id, cash_session_id, seller_id, counted, expected, gap, "
                           "created_at)\n VALUES (?1,?2,?3,?4,?5,?6,?7)",
                           handover_id, input.session_id, session.seller_id, counted, expected, gap, now));
    } else {
        // Trimming only decided whether the id was blank; the lookup and the movement use it
        // exactly as received.
        const std::string& account = *input.treasury_account_id;
        TV_TRY(require_active_treasury_account(conn, caller.commerce_id, account));
        TV_TRY(ledger::post_to_account(conn, caller.commerce_id,
                                       {.account_id = account,
                                        .amount = deposit,
                                        .kind = "cash_deposit",
                                        .root = sync::MovementRoot{"cash_handover", handover_id},
                                        .label = "Remise de caisse",
                                        .created_by = caller.account_id,
                                        .created_by_name = caller.account_name,
                                        .balance = ledger::BalanceChange::unconditional},
                                       now));
        // ?8 fills both validated_at and created_at, as the handover is created and validated in
        // one step.
        TV_TRY(db::execute(conn,
                           "INSERT INTO cash_handovers\n (id, cash_session_id, seller_id, counted, expected, gap, "
                           "status, validated_by, validated_at, created_at)\n VALUES "
                           "(?1,?2,?3,?4,?5,?6,'validated',?7,?8,?8)",
                           handover_id, input.session_id, session.seller_id, counted, expected, gap,
                           caller.account_id, now));
    }
    TV_TRY(sync::capture_cash_handover(conn, caller.commerce_id, handover_id, "insert", now));
    TV_TRY(write_audit_line(conn, caller, "cash_close", "Clôture de caisse — compté " + plain_number(input.counted_cash),
                            input.session_id, input.counted_cash));
    TV_TRY(txn.commit());
    // Read after the commit, so the report shows the stored result and the close stands even if
    // this read fails.
    return cash_session_report(conn, input.session_id, caller.commerce_id);
}

Result<HandoverValidationResult> validate_cash_handover(db::Connection& conn, const MemberContext& caller,
                                                        const ValidateHandoverInput& input) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::TreasuryTransfers));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(double counted, read_pending_handover_counted(conn, input.handover_id, caller.commerce_id));
    TV_TRY(require_active_treasury_account(conn, caller.commerce_id, input.cash_account_id));
    // With no received amount, the declared count is taken as received in full and the validation
    // gap is zero.
    const double received = input.received.value_or(counted);
    if (received < 0) return fail(CoreError::validation(std::string(kNegativeReceivedText)));
    TV_TRY(require_sane_amount(received));

    TV_TRY_ASSIGN(const int d, commerce_currency_decimals(conn, caller.commerce_id));
    const double deposit = round_amount(received, d);
    // Compares what arrived with what the seller declared, unlike the closing gap, which compares
    // the count with the expected cash. Receiving 95 of a declared 100 gives -5.
    const double validation_gap = round_amount(received - counted, d);
    const std::string now = now_rfc3339();
    std::string label = "Remise de caisse";
    // The label spells out the amounts only when the gap reaches the currency's tolerance;
    // otherwise it is the same as for a handover validated at closing.
    if (std::fabs(validation_gap) >= tolerance_for_decimals(d))
        label += " (reçu " + fixed_amount(deposit, d) + " / déclaré " + fixed_amount(round_amount(counted, d), d) +
                 ", écart " + fixed_amount(validation_gap, d) + ")";
    TV_TRY(ledger::post_to_account(conn, caller.commerce_id,
                                   {.id = "TMV-HOV-" + input.handover_id,
                                    .account_id = input.cash_account_id,
                                    .amount = deposit,
                                    .kind = "cash_deposit",
                                    .root = sync::MovementRoot{"cash_handover", input.handover_id},
                                    .label = label,
                                    .created_by = caller.account_id,
                                    .created_by_name = caller.account_name,
                                    .balance = ledger::BalanceChange::unconditional},
                                   now));
    // received keeps the rounded deposit, so that it matches the ledger movement. The status
    // condition leaves the validator and time of an already validated handover untouched.
    TV_TRY(db::execute(conn,
                       "UPDATE cash_handovers SET status='validated', validated_by=?2, validated_at=?3,\n "
                       "received=?4, validation_gap=?5\n WHERE id=?1 AND status='pending'",
                       input.handover_id, caller.account_id, now, deposit, validation_gap));
    TV_TRY(sync::capture_cash_handover(conn, caller.commerce_id, input.handover_id, "update", now));
    TV_TRY(write_audit_line(conn, caller, "handover_validate",
                            "Validation de remise (déposé " + plain_number(deposit) + ")", input.handover_id, deposit));
    TV_TRY(txn.commit());
    return HandoverValidationResult{deposit, validation_gap};
}

}  // namespace tarveno
