// Appliers of pulled cash sessions, cash handovers and cash movements, and the
// check that a pulled money movement is justified by its root operation.
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/commerce/currency.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/refs.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

namespace {

using nlohmann::json;

// Pairs a root type with the query that gives the amount such a root justifies. Each query takes
// the root's id as ?1 and the commerce as ?2, and yields one column; check_money_effect binds in
// that order and reads column 0 only.
struct RootRead {
    std::string_view type;
    std::string_view sql;
};

// The types whose movements are measured against an amount; "manual" and "treasury_account" are
// handled apart, before this table is searched. A sale and its cancellation read the same total
// but are separate types, and movements are summed per type: a sale of 100 can justify 100
// received under "sale" and another 100 given back under "sale_cancel". Returns, debt and credit
// payments, and handovers are tied to the commerce through their parent row, so a root of another
// commerce reads as absent.
constexpr std::array<RootRead, 12> kRootReads = {{
    {"sale", "SELECT total FROM sales WHERE id=?1 AND commerce_id=?2"},
    {"sale_cancel", "SELECT total FROM sales WHERE id=?1 AND commerce_id=?2"},
    {"sale_return",
     "SELECT sr.refund_amount FROM sale_returns sr JOIN sales s ON s.id=sr.sale_id\nWHERE sr.id=?1 AND s.commerce_id=?2"},
    {"expense", "SELECT amount FROM expenses WHERE id=?1 AND commerce_id=?2"},
    {"expense_cancel", "SELECT amount FROM expenses WHERE id=?1 AND commerce_id=?2"},
    {"purchase", "SELECT amount FROM purchases WHERE id=?1 AND commerce_id=?2"},
    {"transfer", "SELECT amount FROM treasury_transfers WHERE id=?1 AND commerce_id=?2"},
    {"debt_payment",
     "SELECT p.amount FROM supplier_debt_payments p\nJOIN supplier_debts d ON d.id=p.debt_id\nWHERE p.id=?1 AND "
     "d.commerce_id=?2"},
    {"credit_payment",
     "SELECT p.amount FROM customer_credit_payments p\nJOIN customer_credits c ON c.id=p.credit_id\nWHERE p.id=?1 AND "
     "c.commerce_id=?2"},
    {"cash_session", "SELECT initial_fund FROM cash_sessions WHERE id=?1 AND commerce_id=?2"},
    {"cash_handover",
     "SELECT h.counted FROM cash_handovers h JOIN cash_sessions s ON s.id=h.cash_session_id\nWHERE h.id=?1 AND "
     "s.commerce_id=?2"},
    {"customer_advance", "SELECT ABS(amount) FROM customer_advances WHERE id=?1 AND commerce_id=?2"},
}};

// The refusal for a root that may still arrive. It is a validation error, unlike the
// inconsistent_sync_op errors that check_money_effect returns for a movement its root contradicts,
// so the two cases must not be merged.
CoreError pending_root(std::string_view type, std::string_view root_id, std::string_view id) {
    return CoreError::validation("Opération d'origine " + std::string(type) + " " + std::string(root_id) +
                                 " pas encore reçue : mouvement " + std::string(id) + " conservé en attente.");
}

// Sum of the absolute amounts and count of the other movements of a root, in
// both movement tables. `sign` 0 counts every movement; +1 or -1 only those of
// that sign (the two legs of a transfer are measured each on its own).
Result<std::pair<double, int64_t>> sum_root_money_effects(db::Connection& conn, std::string_view commerce_id,
                                                          std::string_view type, std::string_view root_id,
                                                          std::string_view id, int sign) {
    double sum = 0;
    int64_t count = 0;
    // One operation can be paid partly in cash and partly through a treasury account, so both
    // tables count towards the same root: 60 in one and 40 in the other give a sum of 100 and a
    // count of 2. The movement being checked is left out by its id, otherwise its amount would
    // count twice once stored. Only the two fixed table names are joined into the text; the values
    // are bound.
    for (std::string_view table : {"treasury_movements", "cash_movements"}) {
        std::string sql = "SELECT COALESCE(SUM(ABS(amount)),0), COUNT(*) FROM ";
        sql.append(table).append(" WHERE commerce_id=?1 AND root_type=?2 AND root_id=?3 AND id<>?4");
        if (sign > 0) sql.append(" AND amount > 0");
        if (sign < 0) sql.append(" AND amount < 0");
        db::Stmt st = conn.prepare(sql);
        st.bind_all(commerce_id, type, root_id, id);
        TV_TRY_ASSIGN(bool row, st.step());
        if (row) {
            sum += st.opt_f64(0).value_or(0);
            count += st.opt_i64(1).value_or(0);
        }
    }
    return std::pair<double, int64_t>{sum, count};
}

}  // namespace

// Goes from the cheapest refusal to the costliest: a missing root, an unusable amount, the two
// special types, then the root's amount against all that already stems from it. It only reads, so
// the caller must run it before inserting the movement.
Status check_money_effect(db::Connection& conn, std::string_view commerce_id,
                          const std::optional<std::string>& root_type, const std::optional<std::string>& root_id,
                          std::string_view id, double amount) {
    const std::string sid(id);
    if (!root_type || root_type->empty() || !root_id || root_id->empty()) {
        return fail(CoreError::inconsistent_sync_op(
            "Mouvement d'argent " + sid + " (" + plain_number(amount) +
            ") sans opération d'origine : impossible de vérifier ce que ce montant représente."));
    }
    const std::string& type = *root_type;
    const std::string& rid = *root_id;
    // Must come before the comparison below: a NaN amount makes every comparison false, so it
    // would pass as justified.
    if (!std::isfinite(amount)) {
        return fail(CoreError::inconsistent_sync_op("Mouvement d'argent " + sid + " : montant non exploitable."));
    }
    // A manual movement has no other operation behind it, so it names itself as its root; any
    // other id is refused.
    if (type == "manual") {
        if (rid == id) return {};
        return fail(CoreError::inconsistent_sync_op("Mouvement manuel " + sid + " rattaché à " + rid +
                                                    " : lien incohérent."));
    }
    // An account justifies a single movement across both tables, whatever its amount: the count
    // decides, and the amount is not compared with anything.
    if (type == "treasury_account") {
        TV_TRY_ASSIGN(auto exists,
                      db::query_i64(conn,
                                    "SELECT EXISTS(SELECT 1 FROM treasury_accounts WHERE id=?1 AND commerce_id=?2)",
                                    rid, commerce_id));
        if (!exists || *exists == 0) return fail(pending_root(type, rid, id));
        TV_TRY_ASSIGN(auto sc, sum_root_money_effects(conn, commerce_id, type, rid, id, 0));
        if (sc.second > 0) {
            return fail(CoreError::inconsistent_sync_op(
                "Mouvement " + sid + " en trop : l'opération d'origine " + type + " " + rid +
                " n'en justifie qu'un seul (" + std::to_string(sc.second) + " déjà enregistré(s))."));
        }
        return {};
    }
    const RootRead* read = nullptr;
    for (const auto& r : kRootReads) {
        if (r.type == type) read = &r;
    }
    // An unknown type is answered as a root not yet received, not as an inconsistent movement.
    if (read == nullptr) return fail(pending_root(type, rid, id));
    double root_amount = 0;
    {
        db::Stmt st = conn.prepare(read->sql);
        st.bind_all(rid, commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        // A root whose amount is NULL is treated like an absent one, since there is nothing to
        // measure the movement against.
        if (!row || st.is_null(0)) return fail(pending_root(type, rid, id));
        root_amount = st.f64(0);
    }
    // A transfer justifies one outgoing leg and one incoming leg of its amount.
    int sign = type == "transfer" ? (amount < 0 ? -1 : 1) : 0;
    // For a transfer of 500, the incoming +500 is added only to other positive movements: 0 + 500
    // stays within 500. Without the sign, the outgoing leg already stored would make it 1000 and
    // the second leg would be refused. Other types pass 0 and count both directions together.
    TV_TRY_ASSIGN(auto sc, sum_root_money_effects(conn, commerce_id, type, rid, id, sign));
    TV_TRY_ASSIGN(int d, commerce_currency_decimals(conn, std::string(commerce_id)));
    double a = std::fabs(amount);
    double r = std::fabs(root_amount);
    double s = sc.first;
    double t = a + s;
    // Amounts are compared without their sign, with half a currency unit of tolerance for
    // rounding. With a sale of 100 and 60 already recorded, a movement of 40 passes (100) and one
    // of 50 is refused (110). A partial total is accepted, since the remaining movements may come
    // later.
    if (t > r + half_unit_of_decimals(d)) {
        auto f = [d](double v) { return fmt::format("{:.{}f}", v, d); };
        return fail(CoreError::inconsistent_sync_op("Mouvement " + sid + " de " + f(a) +
                                                    " non justifié : l'opération d'origine " + type + " " + rid +
                                                    " porte sur " + f(r) + " et " + f(s) + " en découlent déjà (total " +
                                                    f(t) + " > " + f(r) + ")."));
    }
    return {};
}

// Inserts an unknown session or updates a known one, but only after the record has claimed the row
// as its newest write. A record without a payload changes nothing and succeeds.
Status apply_cash_session_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "cash_sessions", id, op.commerce_id, "session de caisse"));
    // Read before the claim, which needs to know whether a row is already here; the same answer
    // then selects the insert or the update.
    TV_TRY_ASSIGN(const std::optional<int64_t> stored,
                  db::query_i64(conn, "SELECT 1 FROM cash_sessions WHERE id=?1 AND commerce_id=?2", id,
                                op.commerce_id));
    const bool found = stored.has_value();
    // A session written before writers were remembered is dated by its own
    // date (its closing, else its opening).
    TV_TRY_ASSIGN(const bool newer, claim_row_write(conn, op.commerce_id, "cash_session", id, stamp_of(op), found));
    // An older record that arrives late is a success that leaves the row as it is, so a reopened
    // state cannot replace a later closing.
    if (!newer) return {};
    if (!found) {
        // The session keeps the device id of the installation that opened it,
        // so that it never counts as an open drawer of this installation.
        std::optional<std::string> device = op.origin_device ? op.origin_device : opt_text(p, "device_id");
        static const std::string insert = insert_sql(rows::cash_session(), {"id", "commerce_id", "device_id"},
                                                     kInserted, "ON CONFLICT(id) DO NOTHING");
        return write_fields(conn, insert, rows::cash_session(), kInserted, p, id, op.commerce_id, device);
    }
    // Unlike the insert, the update is given no device.
    static const std::string update = update_row_sql(rows::cash_session());
    return write_fields(conn, update, rows::cash_session(), kUpdated, p, id, op.commerce_id);
}

// Writes a handover with a single upsert. Both owners are checked: that of the handover already
// stored under this id, and that of the session the payload names.
Status apply_cash_handover_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    std::string session_id = text_or_empty(p, "cash_session_id");
    // The handover table has no commerce: its owner is its session's.
    TV_TRY(check_owner_by(conn,
                          "SELECT s.commerce_id FROM cash_handovers h JOIN cash_sessions s ON s.id = h.cash_session_id "
                          "WHERE h.id=?1",
                          id, op.commerce_id, "remise de caisse"));
    TV_TRY(check_owner(conn, "cash_sessions", session_id, op.commerce_id, "session de caisse"));
    // A validated handover stays validated whatever order its records came in.
    static const std::string insert = insert_sql(
        rows::cash_handover(), {"id"}, kInserted,
        "ON CONFLICT(id) DO UPDATE SET status=excluded.status, validated_by=excluded.validated_by, "
        "validated_at=excluded.validated_at, received=excluded.received, "
        "validation_gap=excluded.validation_gap, gap=excluded.gap, counted=excluded.counted, "
        "expected=excluded.expected "
        "WHERE cash_handovers.status <> 'validated' OR excluded.status = 'validated'");
    // When the stored row is validated and the incoming one is not, the WHERE fails and the
    // statement changes nothing, without an error. A validated record still replaces a validated
    // one. On conflict only the listed columns change, so the handover stays with its first
    // session.
    return write_fields(conn, insert, rows::cash_handover(), kInserted, p, id);
}

// Checks the account, the movement's owner and its session before the money check, then writes the
// row.
Status apply_cash_movement_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    // Looks the id up in every commerce; a row held by another one is left to the owner check
    // below.
    TV_TRY_ASSIGN(auto exists, db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM cash_movements WHERE id=?1)", id));
    const bool stored = exists && *exists != 0;
    auto account = opt_text(p, "treasury_account_id");
    if (account && !account->empty()) {
        if (auto r = check_reference_if_present(conn, "treasury_accounts", *account, op.commerce_id, "compte"); !r) {
            return fail(sync_rejection_error("mouvement de caisse", id, r.error()));
        }
    }
    TV_TRY(check_owner(conn, "cash_movements", id, op.commerce_id, "mouvement de caisse"));
    std::string session_id = text_or_empty(p, "cash_session_id");
    TV_TRY(check_owner(conn, "cash_sessions", session_id, op.commerce_id, "session de caisse"));
    double amount = number_or(p, "amount", 0);
    auto root_type = opt_text(p, "root_type");
    auto root_id = opt_text(p, "root_id");
    // Only a new movement is measured. One already stored is not judged again when its record
    // comes back, so a root amount that has changed since cannot turn the repeat into a refusal.
    if (!stored) TV_TRY(check_money_effect(conn, op.commerce_id, root_type, root_id, id, amount));
    static const std::string insert = insert_new_row_sql(rows::cash_movement());
    return write_fields(conn, insert, rows::cash_movement(), kInserted, p, id, op.commerce_id);
}

}  // namespace tarveno::sync::apply
