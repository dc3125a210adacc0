/*
 * Turns SQL rows about money into JSON: treasury accounts and their movements, cash sessions,
 * handovers, session sales, credit and debt payments, payment modes and expenses. The functions
 * that query bind the commerce id and hand a statement with a row callback to read_rows, which
 * gives a JSON value, or to write_rows, which writes into the caller's JsonWriter. The callbacks
 * fetch columns by position, so a SELECT list and its callback must change together. The drawer
 * journal is the exception: it runs no query and converts a list that the caller already holds.
 */
#include "server/views/money.hpp"

#include <nlohmann/json.hpp>

#include "core/cash/queries.hpp"
#include "server/views/frame.hpp"
#include "server/views/sales.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

// The two flag columns, active at 3 and as_payment at 5, go through exact_one. Inactive accounts
// stay in this list, since only deleted ones are filtered out.
constexpr std::string_view kAccountsSql =
    "SELECT title, type, balance, active, id, as_payment, COALESCE(note,''), COALESCE(subtitle,'')\n"
    "FROM treasury_accounts WHERE commerce_id=?1 AND deleted=0 ORDER BY title";

// The account's title is looked up within the movement's commerce.
constexpr std::string_view kTreasuryMovementsSql =
    "SELECT m.id, COALESCE(a.title,'—'), m.amount, m.kind, COALESCE(m.label,''), m.created_at,"
    " COALESCE(m.created_by_name,'')\n"
    "FROM treasury_movements m\n"
    "LEFT JOIN treasury_accounts a ON a.id = m.account_id AND a.commerce_id = m.commerce_id\n"
    "WHERE m.commerce_id=?1\n"
    "ORDER BY m.created_at DESC, m.ROWID DESC LIMIT 15";

// The commerce is matched besides the account id, so an account id of another commerce gives an
// empty list instead of that account's movements.
constexpr std::string_view kAccountMovementsSql =
    "SELECT amount, COALESCE(kind,''), COALESCE(label,''), created_at, COALESCE(created_by_name,'')\n"
    "FROM treasury_movements\n"
    "WHERE account_id=?1 AND commerce_id=?2\n"
    "ORDER BY created_at DESC LIMIT 200";

// A payment is tied to its commerce through the credit it belongs to, hence the inner join on
// customer_credits. The joins on accounts and treasury_accounts are LEFT joins, so a payment whose
// payer or account row is gone is still listed, with an empty name or with NULL type and title.
constexpr std::string_view kCreditPaymentsSql =
    "SELECT cp.amount, cp.mode_label, cp.paid_at, COALESCE(a.name,''), ta.type, ta.title\n"
    "FROM customer_credit_payments cp\n"
    "JOIN customer_credits c ON c.id = cp.credit_id\n"
    "LEFT JOIN accounts a ON a.id = cp.paid_by\n"
    "LEFT JOIN treasury_accounts ta ON ta.id = cp.treasury_account_id AND ta.commerce_id = c.commerce_id\n"
    "WHERE cp.credit_id=?1 AND c.commerce_id=?2\n"
    "ORDER BY cp.paid_at DESC";

// The same six columns in the same order as kCreditPaymentsSql, because write_payment reads the
// rows of both statements. A column moved in one must be moved in the other and in write_payment.
constexpr std::string_view kDebtPaymentsSql =
    "SELECT dp.amount, dp.mode_label, dp.paid_at, COALESCE(a.name,''), ta.type, ta.title\n"
    "FROM supplier_debt_payments dp\n"
    "JOIN supplier_debts d ON d.id = dp.debt_id\n"
    "LEFT JOIN accounts a ON a.id = dp.paid_by\n"
    "LEFT JOIN treasury_accounts ta ON ta.id = dp.treasury_account_id AND ta.commerce_id = d.commerce_id\n"
    "WHERE dp.debt_id=?1 AND d.commerce_id=?2\n"
    "ORDER BY dp.paid_at DESC";

// The live expected cash of an open session follows the drawer's cash rule,
// the same text as the cash register's own sum.
const std::string& cash_sessions_sql() {
    // Built once, on the first call, because the shared cash rule is a separate constant joined in
    // at run time. That text is placed right after the sub-query's WHERE condition, so it has to
    // read as a continuation of it. A stored expected_cash wins over the live sum: with NULL
    // stored, a fund of 50 and matching movements of 30 and -10, attendu is 70; with 65 stored, it
    // is 65. Without matching movements SUM gives NULL, which the inner COALESCE turns into 0,
    // leaving the fund alone.
    static const std::string sql =
        "SELECT cs.ref, COALESCE(a.name,'') AS vendeur, cs.status, cs.initial_fund,\n"
        "COALESCE(cs.expected_cash,\n"
        "cs.initial_fund + COALESCE((SELECT SUM(cm.amount) FROM cash_movements cm\n"
        "WHERE cm.cash_session_id = cs.id\n" +
        std::string(kCashRuleCondition) +
        "\n),0)) AS attendu,\n"
        "cs.counted_cash, cs.gap, cs.opened_at, cs.closed_at, cs.id, cs.close_breakdown\n"
        "FROM cash_sessions cs LEFT JOIN accounts a ON a.id = cs.seller_id\n"
        "WHERE cs.commerce_id=?1\n"
        "ORDER BY cs.opened_at DESC LIMIT 100";
    // The reference stays valid for the rest of the program, as the string is a function-level
    // static.
    return sql;
}

// The commerce is checked on the cash session, so the inner join is what keeps out handovers of
// other commerces. The seller is a LEFT join: a handover without a matching account is still
// listed, with an empty name.
constexpr std::string_view kHandoversSql =
    "SELECT h.id, COALESCE(a.name,''), cs.ref, h.counted, h.expected, h.gap, h.created_at\n"
    "FROM cash_handovers h\n"
    "JOIN cash_sessions cs ON cs.id = h.cash_session_id\n"
    "LEFT JOIN accounts a ON a.id = h.seller_id\n"
    "WHERE cs.commerce_id=?1 AND h.status='pending'\n"
    "ORDER BY h.created_at DESC";

// The column cc.id IS NOT NULL tells a sale without a credit from one whose credit has nothing
// remaining, since both give 0 after COALESCE. The join yields one row per matching credit, so a
// sale appears once only while it has at most one credit.
constexpr std::string_view kSessionSalesSql =
    "SELECT s.ref, s.created_at, COALESCE(cl.name,'') AS client, s.total, s.state, s.received,\n"
    "cc.id IS NOT NULL, COALESCE(cc.remaining,0), COALESCE(cc.paid,0)\n"
    "FROM sales s LEFT JOIN clients cl ON cl.id = s.client_id\n"
    "LEFT JOIN customer_credits cc ON cc.sale_id = s.id\n"
    "WHERE s.cash_session_id=?1 AND s.commerce_id=?2 AND s.state != 'Annulée'\n"
    "ORDER BY s.created_at";

// All three flags must hold: an account that is switched off, not offered for payment or deleted
// is left out.
constexpr std::string_view kPaymentModesSql =
    "SELECT id, title, type FROM treasury_accounts\n"
    "WHERE commerce_id=?1 AND active=1 AND as_payment=1 AND deleted=0\n"
    "ORDER BY ROWID";

// The account is looked up within the expense's commerce.
constexpr std::string_view kExpensesSql =
    "SELECT COALESCE(e.ref,''), e.label, COALESCE(e.category,''), e.amount, COALESCE(e.mode_label,''),"
    " e.status, COALESCE(e.expense_date, e.created_at) AS d, e.id, COALESCE(e.beneficiary,''),"
    " COALESCE(e.recurring,0), ta.title, ta.type\n"
    "FROM expenses e\n"
    "LEFT JOIN treasury_accounts ta ON ta.id = e.treasury_account_id AND ta.commerce_id = e.commerce_id\n"
    "WHERE e.commerce_id=?1\n"
    "ORDER BY d DESC LIMIT 200";

// Only the value 1 is true for the two flags of an account.
[[nodiscard]] Result<bool> exact_one(const Row& r, int col) {
    // A plain test for non-zero would not do the same: a stored 2 gives false here.
    TV_TRY_ASSIGN(int64_t v, r.integer(col));
    return v == 1;
}

// Row callback shared by the credit and debt payment lists. It reads all six columns before it
// opens the object, so a failed read returns without leaving a half-written object in the writer.
// The string views are written out before it returns and none is kept past its row.
[[nodiscard]] Status write_payment(const Row& r, JsonWriter& w) {
    TV_TRY_ASSIGN(double amount, r.number(0));
    TV_TRY_ASSIGN(std::string_view mode, r.text_view(1));
    TV_TRY_ASSIGN(std::string_view date, r.text_view(2));
    TV_TRY_ASSIGN(std::string_view by, r.text_view(3));
    TV_TRY_ASSIGN(auto type, r.opt_text_view(4));
    TV_TRY_ASSIGN(auto title, r.opt_text_view(5));
    w.begin_object();
    w.key("date").string(date);
    w.key("mode").string(mode);
    w.key("montant").number(amount);
    // Title and type come from the LEFT join on treasury_accounts, so both are optional: a payment
    // without a matching account has neither.
    w.key("nom_compte").opt_string(title);
    w.key("par").string(by);
    w.key("type_compte").opt_string(type);
    w.end_object();
    return {};
}

}  // namespace

// Reads go straight into the object's members where the type fits, while the balance passes
// through json_float first. The order of the assignments does not shape the output, because
// nlohmann::json sorts object keys by default.
Result<json> read_treasury_account_rows(db::Connection& conn, std::string_view commerce_id) {
    return read_rows(conn, kAccountsSql, Params{std::string(commerce_id)}, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["titre"], r.text(0));
        TV_TRY_ASSIGN(o["type"], r.text(1));
        TV_TRY_ASSIGN(double balance, r.number(2));
        o["solde"] = json_float(balance);
        TV_TRY_ASSIGN(o["actif"], exact_one(r, 3));
        TV_TRY_ASSIGN(o["id"], r.text(4));
        TV_TRY_ASSIGN(o["moyen_paiement"], exact_one(r, 5));
        TV_TRY_ASSIGN(o["note"], r.text(6));
        TV_TRY_ASSIGN(o["sous_titre"], r.text(7));
        return o;
    });
}

// Column 0, the movement's id, is selected but not written. The account name cannot be NULL here,
// since the SQL puts a dash in place of a missing title.
Status write_treasury_movement_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kTreasuryMovementsSql, Params{std::string(commerce_id)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view account, r.text_view(1));
                          TV_TRY_ASSIGN(double amount, r.number(2));
                          TV_TRY_ASSIGN(std::string_view kind, r.text_view(3));
                          TV_TRY_ASSIGN(std::string_view label, r.text_view(4));
                          TV_TRY_ASSIGN(std::string_view date, r.text_view(5));
                          TV_TRY_ASSIGN(std::string_view author, r.text_view(6));
                          // The keys are written in alphabetical order, which is also the order
                          // nlohmann::json gives to the lists built as values. JsonWriter emits
                          // them in the order of these calls, so a new key belongs at its sorted
                          // place.
                          w.begin_object();
                          w.key("auteur").string(author);
                          w.key("compte").string(account);
                          w.key("date").string(date);
                          w.key("kind").string(kind);
                          w.key("libelle").string(label);
                          w.key("montant").number(amount);
                          w.end_object();
                          return {};
                      });
}

Status write_account_movement_rows(db::Connection& conn, std::string_view account_id,
                                   std::string_view commerce_id, JsonWriter& w) {
    // The order must follow ?1 and ?2 of the statement. Both values are strings, so a swap would
    // still compile and would simply match no rows.
    Params params{std::string(account_id), std::string(commerce_id)};
    return write_rows(conn, kAccountMovementsSql, params, w, [](const Row& r, JsonWriter& w) -> Status {
        TV_TRY_ASSIGN(double amount, r.number(0));
        TV_TRY_ASSIGN(std::string_view type, r.text_view(1));
        TV_TRY_ASSIGN(std::string_view label, r.text_view(2));
        TV_TRY_ASSIGN(std::string_view date, r.text_view(3));
        TV_TRY_ASSIGN(std::string_view author, r.text_view(4));
        w.begin_object();
        w.key("auteur").string(author);
        w.key("date").string(date);
        w.key("libelle").string(label);
        w.key("montant").number(amount);
        w.key("type").string(type);
        w.end_object();
        return {};
    });
}

// Keeps the order of the given list and does no filtering or sorting of its own. Starting from
// json::array() matters for a session without movements: a default json value would come out as
// null instead of an empty array.
json build_drawer_movement_json(const std::vector<records::CashMovementOutput>& movements) {
    json list = json::array();
    for (const records::CashMovementOutput& m : movements) {
        json o = json::object();
        o["type"] = m.movement_type;
        o["detail"] = json_opt_text(m.detail);
        o["montant"] = json_float(m.amount);
        o["date"] = m.created_at;
        o["vente_ref"] = json_opt_text(m.sale_ref);
        list.push_back(std::move(o));
    }
    return list;
}

// The credit id binds to ?1 and the commerce to ?2. A credit of another commerce fails the WHERE
// clause, which gives an empty array and not an error.
Status write_credit_payment_rows(db::Connection& conn, std::string_view credit_id,
                                 std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kCreditPaymentsSql, Params{std::string(credit_id), std::string(commerce_id)}, w,
                      write_payment);
}

// Works as the credit list does, with the debt's own statement; the row layout is shared through
// write_payment.
Status write_debt_payment_rows(db::Connection& conn, std::string_view debt_id, std::string_view commerce_id,
                               JsonWriter& w) {
    return write_rows(conn, kDebtPaymentsSql, Params{std::string(debt_id), std::string(commerce_id)}, w,
                      write_payment);
}

// One callback serves open and closed sessions. The columns that may be NULL, such as the counted
// cash, the gap and the closing time, are read through the opt_ calls, so a session still open
// does not need values for them.
Result<json> read_cash_session_rows(db::Connection& conn, std::string_view commerce_id) {
    return read_rows(conn, cash_sessions_sql(), Params{std::string(commerce_id)}, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["ref"], r.text(0));
        TV_TRY_ASSIGN(o["vendeur"], r.text(1));
        TV_TRY_ASSIGN(o["statut"], r.text(2));
        TV_TRY_ASSIGN(double fund, r.number(3));
        o["fond_initial"] = json_float(fund);
        // Already settled by the SQL as either the stored figure or the live sum, so nothing is
        // computed here.
        TV_TRY_ASSIGN(auto expected, r.opt_number(4));
        o["attendu"] = json_opt_float(expected);
        TV_TRY_ASSIGN(auto counted, r.opt_number(5));
        o["compte"] = json_opt_float(counted);
        TV_TRY_ASSIGN(auto gap, r.opt_number(6));
        o["ecart"] = json_opt_float(gap);
        TV_TRY_ASSIGN(o["ouverte_le"], r.text(7));
        TV_TRY_ASSIGN(auto closed, r.opt_text(8));
        o["fermee_le"] = json_opt_text(closed);
        TV_TRY_ASSIGN(o["id"], r.text(9));
        // Passed on as the stored text; it is not parsed into JSON here.
        TV_TRY_ASSIGN(auto breakdown, r.opt_text(10));
        o["comptage"] = json_opt_text(breakdown);
        return o;
    });
}

// The figures come from the handover row itself, not from its session. All reads come before
// begin_object, as in write_payment.
Status write_handover_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kHandoversSql, Params{std::string(commerce_id)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view id, r.text_view(0));
                          TV_TRY_ASSIGN(std::string_view seller, r.text_view(1));
                          TV_TRY_ASSIGN(std::string_view session_ref, r.text_view(2));
                          TV_TRY_ASSIGN(double counted, r.number(3));
                          TV_TRY_ASSIGN(double expected, r.number(4));
                          TV_TRY_ASSIGN(double gap, r.number(5));
                          TV_TRY_ASSIGN(std::string_view created, r.text_view(6));
                          w.begin_object();
                          w.key("attendu").number(expected);
                          w.key("compte").number(counted);
                          w.key("cree_le").string(created);
                          w.key("ecart").number(gap);
                          w.key("id").string(id);
                          w.key("session_ref").string(session_ref);
                          w.key("vendeur").string(seller);
                          w.end_object();
                          return {};
                      });
}

// The tolerance is no part of the query: the callback captures it and passes it to
// label_sale_state for each row.
Result<json> read_session_sales_json(db::Connection& conn, std::string_view session_id,
                                     std::string_view commerce_id, double tolerance) {
    return read_rows(conn, kSessionSalesSql, Params{std::string(session_id), std::string(commerce_id)},
                     [tolerance](const Row& r) -> Result<json> {
                         json o = json::object();
                         TV_TRY_ASSIGN(o["ref"], r.text(0));
                         TV_TRY_ASSIGN(o["date"], r.text(1));
                         TV_TRY_ASSIGN(o["client"], r.text(2));
                         TV_TRY_ASSIGN(double total, r.number(3));
                         o["total"] = json_float(total);
                         TV_TRY_ASSIGN(std::string state, r.text(4));
                         TV_TRY_ASSIGN(double received, r.number(5));
                         o["encaisse"] = json_float(received);
                         TV_TRY_ASSIGN(int64_t has_credit, r.integer(6));
                         TV_TRY_ASSIGN(double remaining, r.number(7));
                         TV_TRY_ASSIGN(double paid, r.number(8));
                         // The raw state is not sent out. The label is derived from it together
                         // with the amount received and the credit's figures. The flag has_credit
                         // has to go along, as remaining and paid are both 0 for a sale without a
                         // credit too.
                         o["etat"] = label_sale_state(state, received, has_credit != 0, remaining, paid, tolerance);
                         return o;
                     });
}

// The value of a mode is the account's title, and the id travels beside it, so two accounts with
// the same title can still be told apart.
Result<json> read_payment_mode_rows(db::Connection& conn, std::string_view commerce_id) {
    return read_rows(conn, kPaymentModesSql, Params{std::string(commerce_id)}, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["treasury_account_id"], r.text(0));
        TV_TRY_ASSIGN(o["value"], r.text(1));
        TV_TRY_ASSIGN(o["type"], r.text(2));
        // The same for every row of this query; it does not come from a column.
        o["fixed"] = false;
        return o;
    });
}

// The date is expense_date, or created_at when that is NULL, and the list is sorted by the same
// value, so the order matches the dates shown. Account title and type are optional because of the
// LEFT join: an expense whose account is missing, or belongs to another commerce, is still listed
// without them.
Status write_expense_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kExpensesSql, Params{std::string(commerce_id)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view ref, r.text_view(0));
                          TV_TRY_ASSIGN(std::string_view label, r.text_view(1));
                          TV_TRY_ASSIGN(std::string_view category, r.text_view(2));
                          TV_TRY_ASSIGN(double amount, r.number(3));
                          TV_TRY_ASSIGN(std::string_view mode, r.text_view(4));
                          TV_TRY_ASSIGN(std::string_view status, r.text_view(5));
                          TV_TRY_ASSIGN(std::string_view date, r.text_view(6));
                          TV_TRY_ASSIGN(std::string_view id, r.text_view(7));
                          TV_TRY_ASSIGN(std::string_view beneficiary, r.text_view(8));
                          TV_TRY_ASSIGN(int64_t recurring, r.integer(9));
                          TV_TRY_ASSIGN(auto title, r.opt_text_view(10));
                          TV_TRY_ASSIGN(auto type, r.opt_text_view(11));
                          w.begin_object();
                          w.key("beneficiaire").string(beneficiary);
                          w.key("categorie").string(category);
                          w.key("compte").opt_string(title);
                          w.key("compte_type").opt_string(type);
                          w.key("date").string(date);
                          w.key("id").string(id);
                          w.key("libelle").string(label);
                          w.key("mode").string(mode);
                          w.key("montant").number(amount);
                          // As with the account flags, only a stored 1 gives true; a NULL was
                          // already turned into 0 by the SQL.
                          w.key("recurrente").boolean(recurring == 1);
                          w.key("ref").string(ref);
                          w.key("statut").string(status);
                          w.end_object();
                          return {};
                      });
}

}  // namespace tarveno::read
