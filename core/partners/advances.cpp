/*
 * Works out a customer's advance balance by summing signed rows, and pays part of it back from a
 * treasury account. The sum is the limit for a refund and, read again after the commit, its
 * answer. Caller and amount are checked before the transaction opens; the customer, the balance
 * and both ledger postings are handled inside it, and a failing step returns before the commit.
 */
#include "core/partners/advances.hpp"

#include "core/base/dates.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/ledger.hpp"
#include "core/cash/treasury.hpp"
#include "core/partners/common.hpp"
#include "core/sync/capture/treasury.hpp"

namespace tarveno {

Result<double> sum_customer_advances(db::Connection& conn, std::string_view commerce_id,
                                     std::string_view client_id) {
    db::Stmt st =
        conn.prepare("SELECT COALESCE(SUM(amount),0) FROM customer_advances WHERE commerce_id=?1 AND client_id=?2");
    st.bind_all(commerce_id, client_id);
    TV_TRY_ASSIGN(const bool row, st.step());
    if (!row) return 0.0;
    return st.f64(0);
}

Result<double> refund_client_advance(db::Connection& conn, const MemberContext& caller, const std::string& client_id,
                                     double amount, const std::string& treasury_account_id) {
    TV_TRY(partners::check_caller(conn, caller, PermissionKey::TreasuryTransfers));
    // Written as a negated comparison so that NaN is refused too.
    if (!(amount > 0)) return fail(CoreError::validation(std::string(kRefundNotPositiveText)));
    TV_TRY(require_sane_amount(amount));
    const std::string& commerce = caller.commerce_id;
    TV_TRY_ASSIGN(const MoneyScale scale, partners::money_scale_of(conn, commerce));
    const double refunded = scale.round(amount);
    // A refund that rounds to nothing would write an empty movement.
    if (!(refunded > 0)) return fail(CoreError::validation(std::string(kRefundNotPositiveText)));

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(std::optional<int64_t> known,
                  db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM clients WHERE id=?1 AND commerce_id=?2)",
                                client_id, commerce));
    if (!known || *known == 0) return fail(CoreError::validation(std::string(kClientUnknownText)));
    // Read inside the transaction, so no other writer can spend the same advance between this
    // check and the postings.
    TV_TRY_ASSIGN(const double balance, sum_customer_advances(conn, commerce, client_id));
    // The sum is not rounded: 0.1 added ten times in doubles can give 0.9999999999999999, and the
    // tolerance is there for such gaps when the whole balance is refunded.
    if (refunded > balance + scale.tolerance) {
        return fail(CoreError::validation("Solde d'avance insuffisant : " + fixed_amount(balance, scale.decimals) +
                                          " disponible."));
    }
    const std::string now = now_rfc3339();
    // Made before either posting because the account movement names this id as its root and the
    // advance row then takes it as its own.
    const std::string advance_id = new_money_id("ADV-");
    TV_TRY(ledger::post_to_account(conn, commerce,
                                   {.account_id = treasury_account_id,
                                    .amount = -refunded,
                                    .kind = "advance_refund",
                                    .root = sync::MovementRoot{"customer_advance", advance_id},
                                    .label = "Remboursement avance client",
                                    .created_by = caller.account_id,
                                    .created_by_name = caller.account_name},
                                   now));
    // The negative row is what lowers the balance: with 50 in advance, a refund of 20 adds -20 and
    // the next sum is 30.
    TV_TRY(ledger::post_to_advance(conn, commerce,
                                   {.id = advance_id,
                                    .client_id = client_id,
                                    .amount = -refunded,
                                    .kind = "remboursement",
                                    .ref_id = treasury_account_id},
                                   now));
    TV_TRY(txn.commit());
    return sum_customer_advances(conn, commerce, client_id);
}

}  // namespace tarveno
