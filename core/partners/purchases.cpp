/*
 * Records purchases from suppliers and takes ordered ones into stock. create_purchase checks the
 * request, then in one transaction settles the supplier, writes the purchase and its lines and,
 * when the goods come at once, adds the stock and either opens a debt or debits an account. A
 * purchase that is only ordered stays "Commandé" until receive_purchase does that second half from
 * the stored rows. Both paths share the helpers for stock, debt and payment, and both finish with
 * the purchase's change record and an audit line before the commit.
 */
#include "core/partners/purchases.hpp"

#include <cmath>

#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/ledger.hpp"
#include "core/cash/treasury.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/idempotency.hpp"
#include "core/commerce/money.hpp"
#include "core/commerce/periods.hpp"
#include "core/commerce/refs.hpp"
#include "core/partners/balance.hpp"
#include "core/partners/common.hpp"
#include "core/sync/capture/catalogue.hpp"
#include "core/sync/capture/supplier.hpp"
#include "core/sync/capture/treasury.hpp"
#include "core/sync/checks/purchases.hpp"

namespace tarveno {

namespace {

// Absent and empty texts give the same result. The view points into the optional's own string, so
// it must not outlive `t`.
std::string_view text_or_empty(const std::optional<std::string>& t) {
    return t ? std::string_view(*t) : std::string_view{};
}

// The check and the recording of a key must use the same scope, or a repeat would not be matched
// with its first request.
constexpr std::string_view kScope = "purchase";

// Keeps the order of the lines, because the totals computed from these figures are later matched
// to the lines by index.
std::vector<LineFigures> figures_of(std::span<const PurchaseLine> lines) {
    std::vector<LineFigures> out;
    out.reserve(lines.size());
    for (const PurchaseLine& l : lines) out.push_back({l.qty, l.unit_cost});
    return out;
}

// The due date a debt stores: none for no text or a blank one, else the date
// as "%Y-%m-%d"; a text that is not a date is refused before anything is written.
Result<std::optional<std::string>> debt_due_date(const std::optional<std::string>& due_date) {
    // A view into due_date, which outlives the call that parses it.
    std::optional<std::string_view> text;
    if (due_date) text = *due_date;
    return parse_date_param(text);
}

// The supplier of a new purchase: the id named (which must be the
// commerce's), else the supplier whose name folds (ASCII case) to the trimmed
// name, else a new supplier of that name with its change record, both stamped
// with the purchase's own time.
Result<std::string> resolve_supplier(db::Connection& conn, const std::string& commerce_id,
                                     const PurchaseRequest& request, const std::string& now) {
    // An id wins over a name: when both are sent, the name is not looked at, and an unknown id is
    // refused rather than replaced by a supplier of that name.
    if (request.supplier_id) {
        TV_TRY_ASSIGN(std::optional<int64_t> exists,
                      db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM suppliers WHERE id=?1 AND commerce_id=?2)",
                                    *request.supplier_id, commerce_id));
        if (!exists || *exists == 0) return fail(CoreError::validation(std::string(kSupplierUnknownText)));
        return *request.supplier_id;
    }
    const std::string name = request.supplier_name ? trim_unicode(*request.supplier_name) : std::string();
    if (name.empty()) return fail(CoreError::validation(std::string(kSupplierRequiredText)));
    // SQLite's lower() folds ASCII letters only: "DEPOT" finds "Depot", but "DÉPÔT" does not find
    // "dépôt" and leads to a new supplier. Only the requested name is trimmed; stored names are
    // compared as they are.
    TV_TRY_ASSIGN(std::optional<std::string> found,
                  db::query_text(conn, "SELECT id FROM suppliers WHERE commerce_id=?1 AND lower(name)=lower(?2) LIMIT 1",
                                 commerce_id, name));
    if (found) return *found;
    const std::string id = new_money_id("SUP-");
    TV_TRY(db::execute(conn,
                       "INSERT INTO suppliers (id, commerce_id, name, status, created_at, updated_at)"
                       " VALUES (?1,?2,?3,'Actif',?4,?4)",
                       id, commerce_id, name, now));
    // Recorded here, so the new supplier's change record is written before that of the purchase
    // that refers to it.
    TV_TRY(sync::capture_supplier(conn, commerce_id, id, "insert", now));
    return id;
}

// The "Ouverte" debt of a purchase received on credit, with its change record.
Status open_supplier_debt(db::Connection& conn, const MemberContext& caller, const std::string& supplier_id,
                          const std::string& purchase_id, double amount, const std::optional<std::string>& due_date,
                          const std::string& now) {
    const std::string debt_id = new_money_id("DEB-");
    std::optional<std::string_view> due;
    if (due_date) due = *due_date;
    // The party is the supplier and the document is the purchase. The opener is passed because a
    // debt keeps the member who opened it.
    return open_balance(conn, kSupplierDebtBalance,
                        {.id = debt_id,
                         .commerce_id = caller.commerce_id,
                         .party_id = supplier_id,
                         .document_id = purchase_id,
                         .initial = amount,
                         .due_date = due,
                         .opened_by = caller.account_id,
                         .now = now});
}

// Pays a purchase from the account: the guarded debit and its movement.
Status pay_purchase(db::Connection& conn, const MemberContext& caller, const MoneyScale& scale,
                    const std::optional<std::string>& account, const std::string& purchase_id, double amount,
                    const std::string& label, const std::string& now) {
    // A missing account is refused only at this point, when money has to move. Orders and
    // purchases on credit never get here and can go without one.
    if (!account) return fail(CoreError::validation(std::string(kPurchaseAccountText)));
    const double money = scale.round(amount);
    // The amount is negative because the money leaves the account: a purchase of 500 is posted as
    // -500. The root ties the movement to its purchase. A debit that the ledger refuses fails the
    // whole purchase, since the callers return before their commit.
    return ledger::post_to_account(conn, caller.commerce_id,
                                   {.account_id = *account,
                                    .amount = -money,
                                    .kind = "purchase",
                                    .root = sync::MovementRoot{"purchase", purchase_id},
                                    .label = label,
                                    .created_by = caller.account_id,
                                    .created_by_name = caller.account_name},
                                   now);
}

// The account that a purchase names is one of the commerce's, also when no
// money moves: the purchase keeps it, and its change record must be valid.
Status require_named_account(db::Connection& conn, const std::string& commerce_id,
                             const std::optional<std::string>& account) {
    // No account is accepted here. Whether one is needed depends on the payment, which
    // pay_purchase decides.
    if (!account) return {};
    TV_TRY_ASSIGN(std::optional<int64_t> exists,
                  db::query_i64(conn,
                                "SELECT EXISTS(SELECT 1 FROM treasury_accounts WHERE id=?1 AND commerce_id=?2 AND "
                                "deleted=0)",
                                *account, commerce_id));
    if (!exists || *exists == 0) return fail(CoreError::validation(std::string(kAccountMissingText)));
    return {};
}

// Each line: a quantity above zero and within bounds, a cost that is not
// negative and not absurd.
Status check_purchase_lines(const std::vector<PurchaseLine>& items) {
    for (const PurchaseLine& line : items) {
        // NaN and infinity fail the first test, zero and negative quantities the second. A
        // quantity of exactly kMaxPurchaseQty is still accepted.
        if (!std::isfinite(line.qty) || !(line.qty > 0) || line.qty > kMaxPurchaseQty) {
            return fail(CoreError::validation(std::string(kPurchaseQtyText)));
        }
        // Tested ahead of the general amount check so that a negative cost gets its own message.
        // NaN is not below 0 and goes on to require_sane_amount.
        if (line.unit_cost < 0) return fail(CoreError::validation(std::string(kPurchaseCostText)));
        TV_TRY(require_sane_amount(line.unit_cost));
    }
    return {};
}

// Every named product must be the commerce's, received now or not: a line
// must never name another commerce's product (nor make the insert fail).
Status require_known_products(db::Connection& conn, const std::string& commerce,
                              const std::vector<PurchaseLine>& items) {
    for (const PurchaseLine& line : items) {
        // A line without a product id is free text: it is stored with its name and cost but never
        // reaches the stock.
        if (!line.product_id) continue;
        TV_TRY_ASSIGN(std::optional<int64_t> known,
                      db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM products WHERE id=?1 AND commerce_id=?2)",
                                    *line.product_id, commerce));
        if (!known || *known == 0) return fail(CoreError::validation(std::string(kProductUnknownText)));
    }
    return {};
}

// The purchase's lines, with their totals in minor units; a purchase
// received now puts each line into stock.
Status insert_purchase_lines(db::Connection& conn, const std::string& commerce, const std::string& purchase_id,
                             const PurchaseRequest& request, const std::vector<int64_t>& minor,
                             const MoneyScale& scale, const std::string& now) {
    // minor[i] is the total of items[i], so both lists must have the same length and order.
    for (size_t i = 0; i < request.items.size(); ++i) {
        const PurchaseLine& line = request.items[i];
        // The line total comes from the minor units and is not multiplied again from quantity and
        // cost, so the stored lines add up to the purchase's amount. With a unit of 100, 1250
        // minor units are stored as 12.5.
        TV_TRY(db::execute(conn,
                           "INSERT INTO purchase_items\n"
                           " (id, purchase_id, product_id, product_name, variant, qty, unit_name, unit_cost,"
                           " line_total)\n VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                           new_money_id("PIT-"), purchase_id, line.product_id, line.product_name, line.variant,
                           line.qty, line.unit_name, round_to_grid(line.unit_cost),
                           static_cast<double>(minor[i]) / scale.unit));
        // For an order, the stock stays as it is and receive_purchase adds the quantities later
        // from these stored rows.
        if (request.receive_now) {
            TV_TRY(stock_in_purchase_line(conn, commerce, line.product_id, line.variant, line.unit_name, line.qty,
                                          now));
        }
    }
    return {};
}

Result<std::string> read_supplier_name(db::Connection& conn, const std::string& supplier_id) {
    TV_TRY_ASSIGN(auto name, db::query_text(conn, "SELECT name FROM suppliers WHERE id=?1", supplier_id));
    // A supplier that is not found gives an empty name instead of an error.
    return name.value_or(std::string());
}

}  // namespace

std::string purchase_audit_detail(const PurchaseSummary& p) {
    return "Achat " + p.purchase_ref + " (" + p.state + ")";
}

std::string reception_audit_detail(const PurchaseSummary& p) {
    return "Réception achat " + p.purchase_ref;
}

// Everything that can be refused from the request alone, and the currency's scale, is settled
// before the transaction, so a bad request never takes the write lock. Inside it the order
// matters: the key comes first, so that a repeat creates no supplier, then the rows the purchase
// refers to, then the purchase, its lines and the money. An error at any step returns before the
// commit, and nothing of the purchase is kept.
Result<PurchaseSummary> create_purchase(db::Connection& conn, const MemberContext& caller,
                                        const PurchaseRequest& request) {
    if (request.items.empty()) return fail(CoreError::validation(std::string(kPurchaseEmptyText)));
    TV_TRY(partners::check_caller(conn, caller, PermissionKey::ManageProducts));
    const std::string& commerce = caller.commerce_id;
    // Built from the request as received, before a supplier is found or created, so that a repeat
    // of the same request gives the same text.
    const std::string request_text = purchase_request_text(request);
    const std::optional<std::string> key = idempotency_key_or_null(request.idempotency_key);
    TV_TRY(check_purchase_lines(request.items));
    TV_TRY_ASSIGN(std::optional<std::string> due_date, debt_due_date(request.due_date));
    TV_TRY_ASSIGN(const MoneyScale scale, partners::money_scale_of(conn, commerce));
    // Each line is brought to whole minor units first and the integers are summed, which avoids
    // the drift of adding doubles. With a unit of 100, lines of 1250 and 375 make 1625, an amount
    // of 16.25.
    const std::vector<int64_t> minor = purchase_line_minor_totals(figures_of(request.items), scale.decimals);
    const double amount = static_cast<double>(sum_minor_totals(minor)) / scale.unit;
    TV_TRY(require_sane_amount(amount));
    // An account given as the empty text is an account that the debit's
    // check refuses, not a missing one.
    const std::optional<std::string>& account = request.treasury_account_id;

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // The key is read under the write lock: of two requests sent at once under
    // one key, the second finds the first's purchase and answers it.
    if (key) {
        TV_TRY(check_idempotency_key(conn, commerce, kScope, *key, request_text));
        TV_TRY_ASSIGN(std::optional<std::string> earlier,
                      db::query_text(conn, "SELECT id FROM purchases WHERE commerce_id=?1 AND idempotency_key=?2",
                                     commerce, *key));
        // Answers with the purchase as it stands now: if it was ordered and has been received
        // since, the repeat shows the later state. No stock, money or audit line is added.
        if (earlier) return read_purchase_output(conn, *earlier, commerce);
    }
    // One time for the whole purchase: a new supplier, the stock movements, the debt, the payment
    // and the change records all carry it.
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(std::string supplier_id, resolve_supplier(conn, commerce, request, now));
    TV_TRY(require_named_account(conn, commerce, account));
    TV_TRY(require_known_products(conn, commerce, request.items));
    const std::string purchase_id = new_money_id("PRC-");
    // Chosen under the write lock, so no other writer can add a purchase between the choice of
    // this reference and the insert that uses it.
    TV_TRY_ASSIGN(std::string ref, next_document_ref(conn, "purchases", "ACH", commerce, 0));
    const bool credit = is_credit_mode(request.mode_label);
    PurchaseSummary out;
    out.id = purchase_id;
    out.purchase_ref = ref;
    out.amount = amount;
    // Received at once, a purchase is "À payer" on credit and "Reçu" otherwise. Without reception
    // it is "Commandé" whatever the mode.
    out.state = request.receive_now ? (credit ? "À payer" : "Reçu") : "Commandé";
    out.paid = (!credit && request.receive_now) ? amount : 0.0;
    // For an amount of 500: on credit, paid is 0 and remaining 500, even while only ordered. Paid
    // at reception, they are 500 and 0. Ordered without credit, both are 0 until the goods arrive.
    out.remaining = credit ? amount : 0.0;
    std::optional<std::string> received_at;
    if (request.receive_now) received_at = now;

    // Goes in ahead of its lines, its debt and its payment, which all refer to it by id.
    // received_at stays NULL for an order.
    TV_TRY(db::execute(conn,
                       "INSERT INTO purchases\n"
                       " (id, commerce_id, ref, supplier_id, ordered_by, state, mode_label,\n"
                       " amount, paid, remaining, ordered_at, received_at, note, treasury_account_id,"
                       " idempotency_key)\n"
                       " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)",
                       purchase_id, commerce, ref, supplier_id, caller.account_id, out.state, request.mode_label,
                       out.amount, out.paid, out.remaining, now, received_at, request.note,
                       request.treasury_account_id, key));
    TV_TRY(insert_purchase_lines(conn, commerce, purchase_id, request, minor, scale, now));
    // An order on credit already shows what remains, but its debt opens only at reception; opening
    // it here too would count it twice. A purchase that costs nothing opens no debt.
    if (credit && request.receive_now && out.remaining > 0) {
        TV_TRY(open_supplier_debt(conn, caller, supplier_id, purchase_id, out.remaining, due_date, now));
    }
    // Above 0 only for goods received now and not on credit, so an order or a free purchase needs
    // no account.
    if (out.paid > 0) {
        TV_TRY(pay_purchase(conn, caller, scale, account, purchase_id, out.paid, "Achat " + ref, now));
    }
    // The capture is given only ids, so the purchase and its lines have to be in the database
    // before it runs.
    TV_TRY(sync::capture_purchase(conn, commerce, purchase_id, now));
    // Recorded in the same transaction as the purchase, so an attempt that fails does not use up
    // its key.
    if (key) TV_TRY(record_idempotency_key(conn, commerce, kScope, *key, purchase_id, request_text));
    // Read back because the request may hold only an id, or the name in another case than the
    // stored one.
    TV_TRY_ASSIGN(out.supplier_name, read_supplier_name(conn, supplier_id));
    TV_TRY(write_audit_line(conn, caller, "purchase", purchase_audit_detail(out), out.id, out.amount));
    TV_TRY(txn.commit());
    return out;
}

// Completes an order from its stored lines and mode, so the request brings only the account and
// the due date. Stock, debt or payment, the new state and the records are committed together: one
// line that cannot be stocked leaves the whole order as it was.
Result<PurchaseSummary> receive_purchase(db::Connection& conn, const MemberContext& caller,
                                         const std::string& purchase_id,
                                         const std::optional<std::string>& treasury_account_id,
                                         const std::optional<std::string>& due_date) {
    TV_TRY(partners::check_caller(conn, caller, PermissionKey::ManageProducts));
    // Parsed ahead of the transaction, so a bad date is refused even for a purchase that would
    // open no debt.
    TV_TRY_ASSIGN(std::optional<std::string> due, debt_due_date(due_date));
    const std::string& commerce = caller.commerce_id;
    const std::optional<std::string>& account = treasury_account_id;

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    std::string state;
    std::optional<std::string> mode_label;
    double amount = 0;
    std::string supplier_id;
    {
        db::Stmt st = conn.prepare(
            "SELECT state, mode_label, amount, supplier_id FROM purchases WHERE id=?1 AND commerce_id=?2");
        st.bind_all(purchase_id, commerce);
        TV_TRY_ASSIGN(bool found, st.step());
        if (!found) return fail(CoreError::not_found());
        state = st.text(0);
        mode_label = st.opt_text(1);
        // A NULL amount is read as 0, which leads to neither a debt nor a payment below.
        amount = st.opt_f64(2).value_or(0);
        supplier_id = st.text(3);
    }
    // Read under the write lock, this is what stops goods from being stocked and paid twice: a
    // second reception finds "Reçu" or "À payer" and is refused.
    if (state != "Commandé") return fail(CoreError::validation(std::string(kPurchaseReceivedText)));
    TV_TRY(require_named_account(conn, commerce, account));
    // Decided from the mode stored with the order, so it gives the same answer as when the order
    // was written.
    const bool credit = is_credit_mode(mode_label);
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(const MoneyScale scale, partners::money_scale_of(conn, commerce));
    struct Line {
        std::optional<std::string> product_id, variant, unit_name;
        double qty;
    };
    // The lines are copied out before any stock is written, so that the read is finished and its
    // statement closed when the updates start.
    std::vector<Line> lines;
    {
        db::Stmt st = conn.prepare(
            "SELECT product_id, variant, unit_name, qty FROM purchase_items WHERE purchase_id=?1 ORDER BY ROWID");
        st.bind(1, purchase_id);
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            lines.push_back({st.opt_text(0), st.opt_text(1), st.opt_text(2), st.opt_f64(3).value_or(0)});
        }
    }
    for (const Line& l : lines) {
        TV_TRY(stock_in_purchase_line(conn, commerce, l.product_id, l.variant, l.unit_name, l.qty, now));
    }
    const std::string new_state = credit ? "À payer" : "Reçu";
    const double paid = credit ? 0.0 : amount;
    const double remaining = credit ? amount : 0.0;
    if (credit) {
        // The due date is used only here; a purchase paid at reception has no debt to carry it.
        if (amount > 0) TV_TRY(open_supplier_debt(conn, caller, supplier_id, purchase_id, amount, due, now));
    } else if (amount > 0) {
        TV_TRY(pay_purchase(conn, caller, scale, account, purchase_id, amount, "Achat (réception)", now));
    }
    // Replaces the amounts set by the order: without credit, an order of 500 goes from paid 0 to
    // paid 500. COALESCE keeps the account stored with the order when the reception names none.
    TV_TRY(db::execute(conn,
                       "UPDATE purchases SET state=?2, paid=?3, remaining=?4, received_at=?5,\n"
                       " treasury_account_id=COALESCE(?6, treasury_account_id)\n WHERE id=?1 AND commerce_id=?7",
                       purchase_id, new_state, paid, remaining, now, account, commerce));
    TV_TRY(sync::capture_purchase(conn, commerce, purchase_id, now));
    // Read after the update, so the summary and the audit line show the new state with the stored
    // reference and supplier name.
    TV_TRY_ASSIGN(PurchaseSummary out, read_purchase_output(conn, purchase_id, commerce));
    TV_TRY(write_audit_line(conn, caller, "purchase_receive", reception_audit_detail(out), out.id, out.amount));
    TV_TRY(txn.commit());
    return out;
}

// Joins product, variant, unit, quantity and cost with colons and leaves absent parts empty, so
// the positions stay fixed. Product P1 without a variant, unit "carton", quantity 2 and cost 1500
// gives "P1::carton:2:1500".
std::vector<std::string> purchase_item_request_texts(std::span<const PurchaseLine> lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const PurchaseLine& l : lines) {
        std::string t;
        t.append(text_or_empty(l.product_id)).append(":");
        t.append(text_or_empty(l.variant)).append(":");
        t.append(text_or_empty(l.unit_name)).append(":");
        t.append(plain_number(l.qty)).append(":");
        t.append(plain_number(l.unit_cost));
        out.push_back(std::move(t));
    }
    return out;
}

// The text that stands for a request under its idempotency key. Supplier id S1 with no name, mode
// "Crédit", no account, received now and one line gives "S1||Crédit||true|P1::carton:2:1500". The
// lines keep their order, so the same items sent in another order make a different text. A change
// of format also makes a repeat differ from the text recorded for its first request.
std::string purchase_request_text(const PurchaseRequest& r) {
    std::string t;
    t.append(text_or_empty(r.supplier_id)).append("|");
    t.append(text_or_empty(r.supplier_name)).append("|");
    t.append(text_or_empty(r.mode_label)).append("|");
    t.append(text_or_empty(r.treasury_account_id)).append("|");
    t.append(r.receive_now ? "true" : "false");
    for (const std::string& line : purchase_item_request_texts(r.items)) t.append("|").append(line);
    return t;
}

bool is_credit_mode(const std::optional<std::string>& mode_label) {
    // Looks for the exact word anywhere in the label: "Crédit 30 jours" is on credit, while
    // "crédit", "Credit" and a missing label are not.
    return mode_label && mode_label->find("Crédit") != std::string::npos;
}

// Adds one line to the stock in base units and records the movement. It opens no transaction, so
// it must run inside the caller's: an error returned here then also undoes the lines already
// stocked.
Status stock_in_purchase_line(db::Connection& conn, std::string_view commerce_id,
                              const std::optional<std::string>& product_id,
                              const std::optional<std::string>& variant,
                              const std::optional<std::string>& unit_name, double qty, std::string_view now) {
    if (!product_id) return {};
    const std::string& product = *product_id;
    // One read says whether the product is the commerce's and whether its
    // stock is tracked (a product sold on demand has none).
    db::Stmt st = conn.prepare("SELECT COALESCE(suivi_stock,1), name FROM products WHERE id=?1 AND commerce_id=?2");
    st.bind_all(product, commerce_id);
    TV_TRY_ASSIGN(bool found, st.step());
    if (!found) return fail(CoreError::validation(std::string(kProductUnknownText)));
    // A NULL tracking flag was read as 1, so only an explicit 0 is refused. The message shows the
    // product's id when it has no name.
    if (st.i64(0) == 0) {
        std::string name = st.opt_text(1).value_or(product);
        return fail(CoreError::validation(
            "« " + name +
            " » est vendu à la demande : il n'a pas de stock à réceptionner. Réceptionnez plutôt ce qui sert à "
            "le produire, ou décochez « vendu à la demande » sur sa fiche."));
    }
    double factor = 1.0;
    if (unit_name) {
        // An unknown unit, or a factor not above 0, counts as the base unit.
        db::Stmt fs = conn.prepare("SELECT factor FROM product_units WHERE product_id=?1 AND name=?2 LIMIT 1");
        fs.bind_all(product, *unit_name);
        TV_TRY_ASSIGN(bool has_unit, fs.step());
        if (has_unit) {
            auto v = fs.opt_f64(0);
            if (v && *v > 0 && std::isfinite(*v)) factor = *v;
        }
    }
    // Stock is counted in base units: 3 cartons with a factor of 12 add 36. Without a unit the
    // factor stays 1 and the quantity is added as it is.
    const double delta = qty * factor;
    TV_TRY(db::execute(conn, "UPDATE products SET stock=stock+?2 WHERE id=?1 AND commerce_id=?3", product, delta,
                       commerce_id));
    // The product's total has already moved; the variant's own count follows only if it keeps one.
    // A variant whose stock is NULL, or a value that matches no row, changes nothing here and is
    // not an error.
    if (variant) {
        TV_TRY(db::execute(conn,
                           "UPDATE product_variants SET stock=COALESCE(stock,0)+?3\n"
                           " WHERE product_id=?1 AND value=?2 AND stock IS NOT NULL",
                           product, *variant, delta));
    }
    std::optional<std::string_view> v;
    if (variant) v = *variant;
    // The movement carries the converted quantity, the same delta as the updates above, and names
    // the variant even when that variant keeps no count.
    return sync::record_stock_movement(conn, commerce_id, product, v, delta, "purchase", std::nullopt, now);
}

// The left join keeps a purchase whose supplier row is absent and gives it an empty name. Both the
// purchase and the supplier must belong to the commerce, so an id from another one is answered as
// not found.
Result<PurchaseSummary> read_purchase_output(db::Connection& conn, std::string_view purchase_id,
                                             std::string_view commerce_id) {
    db::Stmt st = conn.prepare(
        "SELECT p.ref, COALESCE(s.name,''), p.state, p.amount, p.paid, p.remaining\n"
        " FROM purchases p LEFT JOIN suppliers s ON s.id=p.supplier_id AND s.commerce_id=p.commerce_id\n"
        " WHERE p.id=?1 AND p.commerce_id=?2");
    st.bind_all(purchase_id, commerce_id);
    TV_TRY_ASSIGN(bool found, st.step());
    if (!found) return fail(CoreError::not_found());
    PurchaseSummary out;
    out.id = std::string(purchase_id);
    out.purchase_ref = st.text(0);
    out.supplier_name = st.text(1);
    out.state = st.text(2);
    out.amount = st.f64(3);
    out.paid = st.f64(4);
    out.remaining = st.f64(5);
    return out;
}

}  // namespace tarveno
