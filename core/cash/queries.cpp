/*
 * Reads cash sessions, their sales, payments and movements, and pending handovers, without writing
 * anything. Single-row readers bind their keys, step through first_row, which turns an empty
 * result into the not-found error, and then take columns through helpers that check the stored
 * type. A value of the wrong type thus becomes a read error naming its column, not a silent
 * conversion. List readers loop over the rows themselves and answer an empty list when nothing
 * matches.
 */
#include "core/cash/queries.hpp"

namespace tarveno {

namespace {

CoreError read_error(std::string_view what) {
    return CoreError::database(0, "lecture impossible : " + std::string(what));
}

// A text column that must hold text.
Result<std::string> text_col(const db::Stmt& st, int col) {
    // Without this test SQLite would convert silently, for instance giving a stored number back as
    // text and NULL as empty.
    if (st.type(col) != db::ColType::Text) return fail(read_error(st.column_name(col)));
    return st.text(col);
}
// A real column: an integer or a real, never NULL.
Result<double> real_col(const db::Stmt& st, int col) {
    auto t = st.type(col);
    // Integers are accepted because SQLite columns can hold a whole amount such as 20 as an
    // integer.
    if (t != db::ColType::Integer && t != db::ColType::Float) return fail(read_error(st.column_name(col)));
    return st.f64(col);
}
// NULL alone means absent; a value of another wrong type is still a read error.
Result<std::optional<std::string>> opt_text_col(const db::Stmt& st, int col) {
    if (st.is_null(col)) return std::optional<std::string>{};
    TV_TRY_ASSIGN(std::string v, text_col(st, col));
    return std::optional<std::string>(std::move(v));
}
Result<std::optional<double>> opt_real_col(const db::Stmt& st, int col) {
    if (st.is_null(col)) return std::optional<double>{};
    TV_TRY_ASSIGN(double v, real_col(st, col));
    return std::optional<double>(v);
}

// Steps to the first row; none is the not-found error.
Status first_row(db::Stmt& st) {
    // Leaves the statement on that row, so callers read its columns directly afterwards. An
    // aggregate without GROUP BY yields a row even over nothing, so the count and sum readers
    // below get 0 there and not the not-found error.
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::not_found());
    return {};
}

}  // namespace

// A session of another commerce is answered as not found, the same as an unknown id. The LEFT JOIN
// keeps a session whose seller has no account row, with an empty name. Closing time, counted cash
// and gap may be NULL; a NULL in another column fails the whole read.
Result<CashSessionHeader> read_cash_session_header(db::Connection& conn, std::string_view session_id,
                                                   std::string_view commerce_id) {
    db::Stmt st = conn.prepare(
        "SELECT cs.id, cs.ref, cs.seller_id, COALESCE(a.name,''), cs.status,\n"
        " cs.initial_fund, cs.opened_at, cs.closed_at, cs.counted_cash, cs.gap\n"
        " FROM cash_sessions cs\n"
        " LEFT JOIN accounts a ON a.id = cs.seller_id\n"
        " WHERE cs.id = ?1 AND cs.commerce_id = ?2");
    st.bind_all(session_id, commerce_id);
    TV_TRY(first_row(st));
    CashSessionHeader h;
    TV_TRY_ASSIGN(h.id, text_col(st, 0));
    TV_TRY_ASSIGN(h.ref, text_col(st, 1));
    TV_TRY_ASSIGN(h.seller_id, text_col(st, 2));
    TV_TRY_ASSIGN(h.seller_name, text_col(st, 3));
    TV_TRY_ASSIGN(h.status, text_col(st, 4));
    TV_TRY_ASSIGN(h.initial_fund, real_col(st, 5));
    TV_TRY_ASSIGN(h.opened_at, text_col(st, 6));
    TV_TRY_ASSIGN(h.closed_at, opt_text_col(st, 7));
    TV_TRY_ASSIGN(h.counted_cash, opt_real_col(st, 8));
    TV_TRY_ASSIGN(h.gap, opt_real_col(st, 9));
    return h;
}

// An unknown session counts 0. SQL's != is not true for NULL, so a sale with no state is left out
// along with the cancelled ones.
Result<int64_t> count_session_sales(db::Connection& conn, std::string_view session_id) {
    db::Stmt st = conn.prepare("SELECT COUNT(*) FROM sales WHERE cash_session_id = ?1 AND state != 'Annulée'");
    st.bind_all(session_id);
    TV_TRY(first_row(st));
    return st.i64(0);
}

// Groups payments, not sales: a sale paid by two payments of 10 and 15 in one mode adds 25 to that
// mode's total and 2 to its count. Largest total comes first.
Result<std::vector<CashModeTotal>> read_session_mode_totals(db::Connection& conn,
                                                                     std::string_view session_id) {
    db::Stmt st = conn.prepare(
        "SELECT sp.mode_label, COALESCE(SUM(sp.amount),0), COUNT(*)\n"
        " FROM sale_payments sp\n"
        " JOIN sales s ON s.id = sp.sale_id\n"
        " WHERE s.cash_session_id = ?1 AND s.state != 'Annulée'\n"
        " GROUP BY sp.mode_label\n"
        " ORDER BY SUM(sp.amount) DESC");
    st.bind_all(session_id);
    std::vector<CashModeTotal> totals;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // Kept as results and not unwrapped, so a bad row can be skipped where the other readers
        // would fail. Payments without a mode form a group with a NULL label, which is dropped
        // here, so the totals may not add up to all payments.
        auto label = text_col(st, 0);
        auto amount = real_col(st, 1);
        if (!label || !amount) continue;  // an unreadable row is left out
        totals.push_back({*label, *amount, st.i64(2)});
    }
    return totals;
}

Result<double> read_session_cash_sum(db::Connection& conn, std::string_view session_id) {
    // Built once, on the first call. kCashRuleCondition is appended straight after the WHERE line,
    // so it has to continue that clause, and the line break before it keeps the two apart.
    static const std::string sql = std::string(
                                       "SELECT COALESCE(SUM(cm.amount), 0) FROM cash_movements cm\n"
                                       " WHERE cm.cash_session_id = ?1\n") +
                                   std::string(kCashRuleCondition);
    db::Stmt st = conn.prepare(sql);
    st.bind_all(session_id);
    TV_TRY(first_row(st));
    // This is the net of the movements: 100 in and 25 out give 75. The session's initial_fund is
    // not read here; the fund readers below return it separately.
    return real_col(st, 0);
}

// Sessions with a device_id are passed over. Should a seller have several open ones left, the most
// recently opened wins.
Result<std::string> read_open_session_id(db::Connection& conn, std::string_view commerce_id,
                                         std::string_view seller_id) {
    db::Stmt st = conn.prepare(
        "SELECT id FROM cash_sessions WHERE commerce_id=?1 AND seller_id=?2 AND status='open'\n"
        " AND device_id IS NULL ORDER BY opened_at DESC LIMIT 1");
    st.bind_all(commerce_id, seller_id);
    TV_TRY(first_row(st));
    return text_col(st, 0);
}

// Applies the same open and device_id conditions as read_open_session_id, so a session closed
// between the two calls is not found here.
Result<double> read_open_session_fund(db::Connection& conn, std::string_view session_id,
                                      std::string_view commerce_id) {
    db::Stmt st = conn.prepare(
        "SELECT initial_fund FROM cash_sessions WHERE id=?1 AND commerce_id=?2 AND status='open'\n"
        " AND device_id IS NULL");
    st.bind_all(session_id, commerce_id);
    TV_TRY(first_row(st));
    return real_col(st, 0);
}

// Looks at the id alone, with neither commerce nor status, so it also answers for closed sessions.
// A caller that needs those limits has to apply them itself.
Result<double> read_session_fund(db::Connection& conn, std::string_view session_id) {
    db::Stmt st = conn.prepare("SELECT initial_fund FROM cash_sessions WHERE id=?1");
    st.bind_all(session_id);
    TV_TRY(first_row(st));
    return real_col(st, 0);
}

// Stricter than the joined names in the other queries: a missing account is the not-found error
// and a NULL name a read error, where those give an empty string.
Result<std::string> read_account_name(db::Connection& conn, std::string_view account_id) {
    db::Stmt st = conn.prepare("SELECT name FROM accounts WHERE id=?1");
    st.bind_all(account_id);
    TV_TRY(first_row(st));
    return text_col(st, 0);
}

// The commerce is matched through the handover's session. Once the status leaves 'pending', the
// same id is no longer found, so its count cannot be picked up a second time through this reader.
Result<double> read_pending_handover_counted(db::Connection& conn, std::string_view handover_id,
                                             std::string_view commerce_id) {
    db::Stmt st = conn.prepare(
        "SELECT h.counted FROM cash_handovers h\n"
        " JOIN cash_sessions cs ON cs.id = h.cash_session_id\n"
        " WHERE h.id=?1 AND cs.commerce_id=?2 AND h.status='pending'");
    st.bind_all(handover_id, commerce_id);
    TV_TRY(first_row(st));
    return real_col(st, 0);
}

// Does not filter on status but returns it, so that the caller can tell an already closed session
// from one that does not exist.
Result<SessionForClose> read_session_for_close(db::Connection& conn, std::string_view session_id,
                                               std::string_view commerce_id) {
    db::Stmt st = conn.prepare(
        "SELECT initial_fund, status, seller_id FROM cash_sessions WHERE id = ?1 AND commerce_id = ?2");
    st.bind_all(session_id, commerce_id);
    TV_TRY(first_row(st));
    SessionForClose s;
    TV_TRY_ASSIGN(s.initial_fund, real_col(st, 0));
    TV_TRY_ASSIGN(s.status, text_col(st, 1));
    TV_TRY_ASSIGN(s.seller_id, text_col(st, 2));
    return s;
}

// Gives the newest 200 movements at most, so adding up these rows is no substitute for
// read_session_cash_sum on a busy session. A session of another commerce gives an empty list.
// Movements with equal created_at come in no fixed order.
Result<std::vector<CashMovementOutput>> read_cash_movement_rows(db::Connection& conn,
                                                                         std::string_view session_id,
                                                                         std::string_view commerce_id) {
    db::Stmt st = conn.prepare(
        "SELECT cm.id, cm.type, cm.detail, cm.mode_label, cm.amount,\n"
        " COALESCE(a.name,''), cm.created_at, cm.ref\n"
        " FROM cash_movements cm\n"
        " LEFT JOIN accounts a ON a.id = cm.seller_id\n"
        " JOIN cash_sessions cs ON cs.id = cm.cash_session_id\n"
        " WHERE cm.cash_session_id = ?1 AND cs.commerce_id = ?2\n"
        " ORDER BY cm.created_at DESC\n"
        " LIMIT 200");
    st.bind_all(session_id, commerce_id);
    std::vector<CashMovementOutput> rows;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        CashMovementOutput m;
        // One unreadable column fails the whole list, unlike the mode totals, which skip the row.
        TV_TRY_ASSIGN(m.id, text_col(st, 0));
        TV_TRY_ASSIGN(m.movement_type, text_col(st, 1));
        TV_TRY_ASSIGN(m.detail, opt_text_col(st, 2));
        TV_TRY_ASSIGN(m.mode_label, opt_text_col(st, 3));
        TV_TRY_ASSIGN(m.amount, real_col(st, 4));
        TV_TRY_ASSIGN(m.seller_name, text_col(st, 5));
        TV_TRY_ASSIGN(m.created_at, text_col(st, 6));
        // Filled from the movement's ref, which is absent for drawer movements such as those of
        // expenses.
        TV_TRY_ASSIGN(m.sale_ref, opt_text_col(st, 7));
        rows.push_back(std::move(m));
    }
    return rows;
}

}  // namespace tarveno
