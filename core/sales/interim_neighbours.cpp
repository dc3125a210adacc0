/*
 * Reads and guards that the sale operations run before they move cash, account money, advances or
 * stock, each made of one or two SQL statements on the caller's connection. The cash guard derives
 * what the drawer holds from its fund and movements, while the account guards compare with a
 * stored balance; both refuse with a validation text meant for the user. Nothing is reserved by a
 * check, so its answer holds only as long as the caller keeps other writers out. Of these
 * functions only the advance insert writes.
 */
#include "core/sales/interim_neighbours.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/commerce/currency.hpp"
#include "core/sales/amounts.hpp"

namespace tarveno::sales::interim {

std::optional<std::string> find_open_cash_session(db::Connection& conn, const std::string& commerce_id,
                                                  const std::string& seller_id) {
    // A session that carries a device_id is left out even when it is open. A failed read gives the
    // same empty answer as having no session.
    auto id = db::query_text(conn,
                             "SELECT id FROM cash_sessions WHERE commerce_id=?1 AND seller_id=?2 AND status='open'\n"
                             "         AND device_id IS NULL ORDER BY opened_at DESC LIMIT 1",
                             commerce_id, seller_id);
    if (!id) return std::nullopt;
    return *id;
}

// An unknown session, one of another commerce, a closed one and a failed read all get the same
// refusal. The movements are added with their stored sign: a fund of 50000 with movements of
// +12000 and -2000 leaves 60000 available, so a request for 60000 passes.
Status check_cash_available(db::Connection& conn, const std::string& commerce_id, const std::string& session_id,
                            double amount) {
    const int d = commerce_currency_decimals(conn, commerce_id);
    db::Stmt st = conn.prepare("SELECT initial_fund FROM cash_sessions WHERE id=?1 AND commerce_id=?2 AND status='open'");
    st.bind_all(session_id, commerce_id);
    auto row = st.step();
    if (!row || !*row) return fail(CoreError::validation("Aucune caisse ouverte pour ce décaissement."));
    const double fund = st.f64(0);
    db::Stmt sum = conn.prepare("SELECT COALESCE(SUM(amount),0) FROM cash_movements WHERE cash_session_id=?1");
    sum.bind(1, session_id);
    auto srow = sum.step();
    if (!srow) return fail(srow.error());
    // Both sides are rounded to the currency's decimals before they are compared, and the
    // half-unit margin absorbs what is left of floating-point error.
    const double available = round_to_decimals(fund + (*srow ? sum.f64(0) : 0.0), d);
    const double wanted = round_to_decimals(amount, d);
    if (wanted > available + 0.5 / minor_scale(d)) {
        return fail(CoreError::validation(fmt::format("Espèces insuffisantes en caisse : disponible {}, demandé {}.",
                                                      fixed_amount(available, d), fixed_amount(wanted, d))));
    }
    return {};
}

namespace {

// Shared body of the two account checks below. The balance is read from the account row, not
// summed from movements, and `amount` is compared as given, without the rounding that the cash
// check applies.
Status balance_check(db::Connection& conn, const std::string& commerce_id, const std::string& account_id,
                     double amount, bool require_active) {
    const int d = commerce_currency_decimals(conn, commerce_id);
    db::Stmt st =
        conn.prepare("SELECT balance, active FROM treasury_accounts WHERE id=?1 AND commerce_id=?2 AND deleted=0");
    st.bind_all(account_id, commerce_id);
    auto row = st.step();
    if (!row || !*row) return fail(CoreError::validation("Compte de trésorerie introuvable ou supprimé."));
    const double balance = st.f64(0);
    // Tested before the balance, so a deactivated account is reported as such even when it also
    // lacks the money.
    if (require_active && st.i64(1) == 0) {
        return fail(CoreError::validation("Ce compte de trésorerie est désactivé : choisissez un compte actif."));
    }
    if (amount > balance + 0.5 / minor_scale(d)) {
        return fail(CoreError::validation(fmt::format("Solde insuffisant sur ce compte : {} disponible, {} demandé.",
                                                      fixed_amount(balance, d), fixed_amount(amount, d))));
    }
    return {};
}

}  // namespace

Status check_account_balance(db::Connection& conn, const std::string& commerce_id, const std::string& account_id,
                             double amount) {
    // The flag is off, so money can still be taken from a deactivated account.
    return balance_check(conn, commerce_id, account_id, amount, false);
}

Status check_active_account_balance(db::Connection& conn, const std::string& commerce_id,
                                    const std::string& account_id, double amount) {
    return balance_check(conn, commerce_id, account_id, amount, true);
}

Status require_account_for_payment_mode(std::string_view mode_label,
                                        const std::optional<std::string>& treasury_account_id) {
    // With a non-blank account id the label no longer matters; whether that account exists is left
    // to the balance checks.
    if (treasury_account_id && !trim_unicode(*treasury_account_id).empty()) return {};
    const std::string label = lower_unicode(trim_unicode(mode_label));
    if (label.empty()) return {};
    for (std::string_view word : {"comptant", "espèce", "espece", "cash", "liquide", "caisse", "tiroir", "crédit",
                                  "credit", "avance"}) {
        // A match anywhere in the lowered label is enough: " Espèces " becomes "espèces", which
        // contains "espèce". Accented and plain spellings are both listed because the comparison
        // is byte by byte.
        if (label.find(word) != std::string::npos) return {};
    }
    return fail(CoreError::validation(
        fmt::format("Le mode de paiement « {} » exige un compte de trésorerie (sans compte, l'argent serait compté "
                    "comme espèces).",
                    mode_label)));
}

// A client without advance rows also gives 0, so the caller can't tell that case from a failed
// read.
double sum_customer_advances(db::Connection& conn, const std::string& commerce_id, const std::string& client_id) {
    db::Stmt st =
        conn.prepare("SELECT COALESCE(SUM(amount),0) FROM customer_advances WHERE commerce_id=?1 AND client_id=?2");
    st.bind_all(commerce_id, client_id);
    auto row = st.step();
    if (!row || !*row) return 0;
    return st.f64(0);
}

// A row that collides with an existing unique key is skipped without an error, so success doesn't
// prove that a row was added, and the earlier row keeps its values.
Status insert_customer_advance(db::Connection& conn, std::string_view id, std::string_view commerce_id,
                               std::string_view client_id, double amount, std::string_view kind,
                               std::optional<std::string_view> ref_id, std::string_view created_at) {
    return db::execute(conn,
                       "INSERT OR IGNORE INTO customer_advances\n"
                       " (id, commerce_id, client_id, amount, kind, ref_id, created_at)\n"
                       " VALUES (?1,?2,?3,?4,?5,?6,?7)",
                       id, commerce_id, client_id, amount, kind, ref_id, created_at);
}

// Tracking is the default in doubtful cases, a NULL flag included; only a stored 0 turns it off.
bool read_suivi_stock(db::Connection& conn, const std::string& commerce_id, const std::string& product_id) {
    if (trim_unicode(product_id).empty()) return true;
    auto v = db::query_i64(conn, "SELECT COALESCE(suivi_stock,1) FROM products WHERE id=?1 AND commerce_id=?2",
                           product_id, commerce_id);
    if (!v || !v->has_value()) return true;
    return **v != 0;
}

}  // namespace tarveno::sales::interim
