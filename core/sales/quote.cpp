/*
 * Quotes from draft to sale: creating, editing, listing, changing status, copying and converting
 * them. Writers first check the permission and the commerce, then open a transaction in which the
 * quote, its lines, a sync record and an audit line are committed together. Amounts are computed
 * in whole minor units before the transaction starts, while states that another request may change
 * are judged again inside it. Conversion differs: it claims the quote in one transaction, lets the
 * sale be created, then links the two in another.
 */
#include "core/sales/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/commerce/audit.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"
#include "core/commerce/periods.hpp"
#include "core/commerce/refs.hpp"
#include "core/sales/amounts.hpp"
#include "core/sales/sale.hpp"
#include "core/sync/capture/quote.hpp"

namespace tarveno::sales {

namespace {

// One answer for a quote that is missing, deleted or owned by another commerce, so callers can't
// learn which it was.
CoreError quote_not_found() {
    return CoreError::validation(std::string(kQuoteNotFoundText));
}

// Doubles as the existence check: a deleted quote or one of another commerce fails here. Its
// answer can be relied on for a write only when it is read inside the transaction that does the
// write.
Result<std::string> read_quote_statut(db::Connection& conn, const MemberContext& caller,
                                      const std::string& quote_id) {
    TV_TRY_ASSIGN(auto statut, db::query_text(conn,
                                 "SELECT statut FROM quotes WHERE id=?1 AND commerce_id=?2 AND COALESCE(deleted,0)=0",
                                 quote_id, caller.commerce_id));
    if (!statut) return fail(quote_not_found());
    return std::move(*statut);
}

// A stored quote's reference and total, for its journal line.
struct QuoteRefTotal {
    std::string ref;
    double total = 0;
};
// Unlike read_quote_statut it doesn't filter out deleted quotes. Its callers use it inside a
// transaction in which they have already checked or inserted the row.
Result<QuoteRefTotal> read_quote_ref_total(db::Connection& conn, const MemberContext& caller,
                                           const std::string& quote_id) {
    db::Stmt st = conn.prepare("SELECT ref, total FROM quotes WHERE id=?1 AND commerce_id=?2");
    st.bind_all(quote_id, caller.commerce_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(quote_not_found());
    return QuoteRefTotal{st.text(0), st.f64(1)};
}

// An unlisted code comes back unchanged. That result is a view into the argument, so it must be
// copied or used while the argument lives; set_quote_statut copies it at once.
std::string_view statut_label(std::string_view statut) {
    if (statut == "envoye") return "Envoyé";
    if (statut == "accepte") return "Accepté";
    if (statut == "refuse") return "Refusé";
    if (statut == "annule") return "Annulé";
    return statut;
}

Status validate_quote_lines(const std::vector<QuoteLineInput>& lines) {
    if (lines.empty()) return fail(CoreError::validation("Un devis doit contenir au moins une ligne."));
    for (const auto& line : lines) {
        // Written as a negated comparison so that NaN is refused too, since `qty <= 0` would be
        // false for it. A price of 0 is accepted, which allows free lines.
        if (!(line.qty > 0)) return fail(CoreError::validation("Quantité invalide sur une ligne du devis."));
        if (line.unit_price < 0) return fail(CoreError::validation("Prix négatif sur une ligne du devis."));
    }
    return {};
}

// A blank optional id is no id.
std::optional<std::string> id_or_null(const std::optional<std::string>& id) {
    // Turns "" and "  " into SQL NULL, so that a blank form field isn't stored as a reference to a
    // row that doesn't exist.
    if (!id || trim_unicode(*id).empty()) return std::nullopt;
    return id;
}

// Ids that the quote rows point to must name rows of the commerce (a foreign
// key failure would otherwise answer such input with an internal error).
Status check_quote_references(db::Connection& conn, const MemberContext& caller,
                              const CreateQuoteInput& input) {
    if (auto client = id_or_null(input.client_id)) {
        auto ok = db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM clients WHERE id=?1 AND commerce_id=?2)", *client,
                                caller.commerce_id);
        if (!ok) return fail(ok.error());
        if (ok->value_or(0) == 0) return fail(CoreError::validation("Client introuvable pour ce commerce."));
    }
    for (const auto& line : input.lines) {
        auto product = id_or_null(line.product_id);
        // A line without a product is allowed: it stands on its own code and name.
        if (!product) continue;
        auto ok = db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM products WHERE id=?1 AND commerce_id=?2)",
                                *product, caller.commerce_id);
        // A failed read is passed on as it is, and only a successful read that finds nothing
        // becomes a validation refusal.
        if (!ok) return fail(ok.error());
        if (ok->value_or(0) == 0) return fail(CoreError::validation("Produit introuvable pour ce commerce."));
    }
    return {};
}

// Result of compute_totals. `line_totals` has one entry per input line in the same order, and
// insert_lines and create_quote pair the two by index.
struct QuoteTotals {
    double subtotal = 0;
    double discount = 0;
    double total = 0;
    std::vector<double> line_totals;
    // A line beyond 2^53 minor units, where a double no longer holds every unit.
    bool too_large = false;
};

// Kept apart from compute_totals, which only sets the flag. It must run before any of the totals
// are stored.
Status refuse_too_large(const QuoteTotals& totals) {
    if (totals.too_large) return fail(CoreError::validation("Montant trop élevé sur une ligne du devis."));
    return {};
}

// Adds up integers in the currency's minor unit, so the subtotal matches the sum of the line
// totals without floating-point drift. In a currency without decimals, 2.5 × 1500 and 1 × 1000
// give lines of 3750 and 1000 and a subtotal of 4750; a discount of 750 leaves 4000.
QuoteTotals compute_totals(const std::vector<QuoteLineInput>& lines, double discount,
                           std::string_view currency) {
    const MoneyScale money = MoneyScale::of(currency_decimals(currency));
    QuoteTotals t;
    int64_t s = 0;
    for (const auto& line : lines) {
        const int64_t a = std::isfinite(line.qty) ? line_minor(line.qty, line.unit_price, money) : 0;
        if (a > kMaxMinor) t.too_large = true;
        s = add_minor(s, a);
        t.line_totals.push_back(money.from_minor(a));
    }
    // NaN needs its own test because std::max(NaN, 0.0) returns NaN. A negative discount becomes
    // 0, so it can't raise the total.
    double wanted = std::isnan(discount) ? 0 : std::max(discount, 0.0);
    const int64_t r = money.to_minor(wanted);
    // A discount above the subtotal gives a total of 0, not a negative one, while the discount
    // itself is kept as asked: 4750 less 5000 stores discount 5000 and total 0.
    const int64_t total = std::max<int64_t>(sub_minor(s, r), 0);
    t.subtotal = money.from_minor(s);
    t.discount = money.from_minor(r);
    t.total = money.from_minor(total);
    return t;
}

// Must run inside the caller's transaction, because an error on a later line leaves the earlier
// ones already inserted. `totals` needs at least as many entries as `lines`. The returned ids
// follow the order of the lines.
Result<std::vector<std::string>> insert_lines(db::Connection& conn, const std::string& quote_id,
                                              const std::vector<QuoteLineInput>& lines,
                                              const std::vector<double>& totals) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        std::string id = new_prefixed_id("QLI-");
        TV_TRY(db::execute(conn,
                           "INSERT INTO quote_items\n"
                           " (id, quote_id, product_id, product_code, product_name, variant, unit_name, qty, unit_price, line_total)\n"
                           " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                           id, quote_id, id_or_null(line.product_id), line.product_code, line.product_name,
                           line.variant, line.unit_name, line.qty, round_to_grid(line.unit_price), totals[i]));
        ids.push_back(std::move(id));
    }
    return ids;
}

// Common gate of the writing operations. The permission is tested first, so a member without the
// right gets that refusal whatever the state of the commerce.
Status require_writer(db::Connection& conn, const MemberContext& caller, PermissionKey key) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, key));
    return ensure_commerce_not_deleted(conn, caller.commerce_id);
}

// A draft can be sent or cancelled, a sent quote accepted, refused or cancelled, and an answered
// one only cancelled. Cancelled and converted quotes are final, nothing returns to draft, and
// setting the current status again is refused. For example "brouillon" to "accepte" fails because
// the quote must first be "envoye". Conversion writes its status without passing through here.
bool transition_allowed(std::string_view from, std::string_view to) {
    if (from == "brouillon") return to == "envoye" || to == "annule";
    if (from == "envoye") return to == "accepte" || to == "refuse" || to == "annule";
    if (from == "accepte" || from == "refuse") return to == "annule";
    return false;
}

}  // namespace

// Checks the commerce but no permission, so each caller must have done that first. The update and
// copy operations use it to return what was stored without also requiring the right to view
// quotes.
Result<QuoteOutput> load_quote(db::Connection& conn, const MemberContext& caller,
                                        const std::string& quote_id) {
    QuoteOutput q;
    {
        // The inner block ends this statement before the lines are read. The left join keeps a
        // quote whose seller account is gone, with an empty seller name.
        db::Stmt st = conn.prepare(
            "SELECT q.id, q.ref, q.client_id, q.client_name, q.client_phone, a.name, q.statut, q.currency,\n"
            "       q.subtotal, q.discount, q.total, q.notes, q.valid_until, q.converted_sale_id, q.created_at\n"
            "  FROM quotes q LEFT JOIN accounts a ON a.id = q.seller_id\n"
            " WHERE q.id=?1 AND q.commerce_id=?2 AND COALESCE(q.deleted,0)=0");
        st.bind_all(quote_id, caller.commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return fail(quote_not_found());
        q.id = st.text(0);
        q.ref = st.text(1);
        q.client_id = st.opt_text(2);
        q.client_name = st.opt_text(3);
        q.client_phone = st.opt_text(4);
        q.seller_name = st.opt_text(5);
        q.statut = st.text(6);
        q.currency = st.text(7);
        q.subtotal = st.f64(8);
        q.discount = st.f64(9);
        q.total = st.f64(10);
        q.notes = st.opt_text(11);
        q.valid_until = st.opt_text(12);
        q.converted_sale_id = st.opt_text(13);
        q.created_at = st.text(14);
    }
    db::Stmt st = conn.prepare(
        "SELECT id, product_id, product_code, product_name, variant, unit_name, qty, unit_price, line_total\n"
        "  FROM quote_items WHERE quote_id=?1");
    st.bind(1, quote_id);
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        q.lines.push_back(QuoteLineOutput{st.text(0), st.opt_text(1), st.text(2), st.text(3),
                                                   st.opt_text(4), st.opt_text(5), st.f64(6), st.f64(7),
                                                   st.f64(8)});
    }
    return q;
}

Result<QuoteOutput> get_quote(db::Connection& conn, const MemberContext& caller,
                                       const std::string& quote_id) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::ViewQuotes));
    return load_quote(conn, caller, quote_id);
}

// The status filter is compared as given, so an unknown code yields an empty list, not an error.
// The name and phone written on the quote win over those of the client record, which only fill in
// when the quote has none.
Result<std::vector<QuoteSummary>> list_quotes(db::Connection& conn, const MemberContext& caller,
                                                       const std::optional<std::string>& statut) {
    TV_TRY(require_permission(conn, caller.membership_id, caller.role, PermissionKey::ViewQuotes));
    std::string sql =
        "SELECT q.id, q.ref, COALESCE(q.client_name, cl.name), COALESCE(q.client_phone, cl.phone), a.name,\n"
        "       q.statut, q.currency, q.total, q.created_at, q.valid_until\n"
        "  FROM quotes q LEFT JOIN clients cl ON cl.id = q.client_id\n"
        "  LEFT JOIN accounts a ON a.id = q.seller_id\n"
        " WHERE q.commerce_id = ?1 AND COALESCE(q.deleted,0) = 0";
    // Parameter ?2 exists only in the filtered text, so the bind below must depend on the same
    // condition.
    sql += statut ? " AND q.statut = ?2 ORDER BY q.created_at DESC" : " ORDER BY q.created_at DESC";
    db::Stmt st = conn.prepare(sql);
    st.bind(1, caller.commerce_id);
    if (statut) st.bind(2, *statut);
    std::vector<QuoteSummary> out;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        out.push_back(QuoteSummary{st.text(0), st.text(1), st.opt_text(2), st.opt_text(3), st.opt_text(4),
                                            st.text(5), st.text(6), st.f64(7), st.text(8), st.opt_text(9)});
    }
    return out;
}

// Everything that can be refused without the lock is refused before the transaction starts, which
// keeps the time spent holding it short. The new quote always starts as a draft, with the caller
// as seller.
Result<QuoteOutput> create_quote(db::Connection& conn, const MemberContext& caller,
                                          const CreateQuoteInput& input) {
    TV_TRY(require_writer(conn, caller, PermissionKey::CreateQuote));
    TV_TRY(validate_quote_lines(input.lines));
    TV_TRY_ASSIGN(auto valid_until, parse_date_param(input.valid_until));
    // A commerce without a currency falls back to GNF, whereas a missing commerce row is refused.
    // The currency is then copied onto the quote, where update_quote finds it again.
    TV_TRY_ASSIGN(auto currency, db::query_text(conn, "SELECT COALESCE(currency,'GNF') FROM commerces WHERE id=?1",
                                   caller.commerce_id));
    if (!currency) return fail(CoreError::validation("Commerce introuvable."));
    TV_TRY(check_quote_references(conn, caller, input));
    const QuoteTotals totals = compute_totals(input.lines, input.discount, *currency);
    TV_TRY(refuse_too_large(totals));
    const std::string id = new_prefixed_id("DEV-");
    // One timestamp serves the creation date, the update date and the sync record, so the three
    // agree.
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // Read again under the write lock: a row deleted since is never named.
    TV_TRY(check_quote_references(conn, caller, input));
    // Taken inside the transaction so that two quotes created at the same moment can't both be
    // given the same next reference.
    TV_TRY_ASSIGN(const std::string ref, next_document_ref(conn, "quotes", "DEV", caller.commerce_id, 1));
    TV_TRY(db::execute(conn,
                       "INSERT INTO quotes\n"
                       " (id, commerce_id, ref, client_id, client_name, client_phone, seller_id, statut, currency,\n"
                       "  subtotal, discount, total, notes, valid_until, created_at, updated_at)\n"
                       " VALUES (?1,?2,?3,?4,?5,?6,?7,'brouillon',?8,?9,?10,?11,?12,?13,?14,?14)",
                       id, caller.commerce_id, ref, id_or_null(input.client_id), input.client_name, input.client_phone,
                       caller.account_id, *currency, totals.subtotal, totals.discount, totals.total, input.notes,
                       valid_until, now));
    TV_TRY_ASSIGN(auto line_ids, insert_lines(conn, id, input.lines, totals.line_totals));
    // Runs after the lines are inserted and before the commit: it is given only the id, so the
    // rows must already be in place, and the change record is kept or lost together with them.
    TV_TRY(sync::capture_quote(conn, caller.commerce_id, id, now));
    TV_TRY(write_audit_line(conn, caller, "quote", "Devis " + ref, id, totals.total));
    TV_TRY(txn.commit());

    // Built from the values just written, without reading them back. It must therefore repeat the
    // conversions done at insertion, such as a blank id becoming none and the unit price being
    // rounded; a column added to the insert needs its counterpart here.
    QuoteOutput q;
    q.id = id;
    q.ref = ref;
    q.client_id = id_or_null(input.client_id);
    q.client_name = input.client_name;
    q.client_phone = input.client_phone;
    q.seller_name = caller.account_name;
    q.statut = "brouillon";
    q.currency = *currency;
    q.subtotal = totals.subtotal;
    q.discount = totals.discount;
    q.total = totals.total;
    q.notes = input.notes;
    q.valid_until = valid_until;
    q.created_at = now;
    for (size_t i = 0; i < input.lines.size(); ++i) {
        const auto& l = input.lines[i];
        q.lines.push_back(QuoteLineOutput{line_ids[i], id_or_null(l.product_id), l.product_code,
                                                   l.product_name, l.variant, l.unit_name, l.qty,
                                                   round_to_grid(l.unit_price), totals.line_totals[i]});
    }
    return q;
}

// Replaces the whole content of a draft: whatever `input` leaves empty is cleared, not kept. The
// reference, seller, currency, status and creation date stay as they were.
Result<QuoteOutput> update_quote(db::Connection& conn, const MemberContext& caller,
                                          const std::string& quote_id, const CreateQuoteInput& input) {
    TV_TRY(require_writer(conn, caller, PermissionKey::EditQuote));
    // An early refusal that spares the remaining work. The reading that decides is the one made
    // again inside the transaction.
    TV_TRY_ASSIGN(const std::string statut, read_quote_statut(conn, caller, quote_id));
    if (statut != "brouillon") {
        return fail(CoreError::validation(
            "Seul un devis en brouillon peut être modifié (dupliquez-le pour repartir dessus)."));
    }
    TV_TRY(validate_quote_lines(input.lines));
    TV_TRY_ASSIGN(auto valid_until, parse_date_param(input.valid_until));
    TV_TRY(check_quote_references(conn, caller, input));
    // The quote's own currency is used, not the commerce's, so a later change of the commerce's
    // currency doesn't alter how an existing quote is rounded.
    std::string currency = "GNF";
    {
        TV_TRY_ASSIGN(auto cur, db::query_text(conn, "SELECT COALESCE(currency,'GNF') FROM quotes WHERE id=?1", quote_id));
        if (cur) currency = std::move(*cur);
    }
    const QuoteTotals totals = compute_totals(input.lines, input.discount, currency);
    TV_TRY(refuse_too_large(totals));
    const std::string now = now_rfc3339();
    {
        TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
        // The status is read again under the writer lock: a quote sent or
        // converted meanwhile is no longer a draft.
        TV_TRY_ASSIGN(const std::string current, read_quote_statut(conn, caller, quote_id));
        if (current != "brouillon") {
            return fail(CoreError::validation(
                "Seul un devis en brouillon peut être modifié (dupliquez-le pour repartir dessus)."));
        }
        // Repeated for the same reason as in create_quote: the client or a product may have gone
        // since the first check.
        TV_TRY(check_quote_references(conn, caller, input));
        TV_TRY(db::execute(conn,
                           "UPDATE quotes SET client_id=?3, client_name=?4, client_phone=?5, subtotal=?6, discount=?7,\n"
                           " total=?8, notes=?9, valid_until=?10, updated_at=?11\n"
                           " WHERE id=?1 AND commerce_id=?2",
                           quote_id, caller.commerce_id, id_or_null(input.client_id), input.client_name,
                           input.client_phone, totals.subtotal, totals.discount, totals.total, input.notes,
                           valid_until, now));
        // Lines aren't matched with the old ones: all are deleted and inserted again, so each edit
        // gives them new ids. An id of a quote line must not be kept across an edit.
        TV_TRY(db::execute(conn, "DELETE FROM quote_items WHERE quote_id=?1", quote_id));
        TV_TRY(insert_lines(conn, quote_id, input.lines, totals.line_totals));
        TV_TRY(sync::capture_quote(conn, caller.commerce_id, quote_id, now));
        // Fetches the reference, which this function hasn't read so far, along with the total that
        // the update has just stored.
        TV_TRY_ASSIGN(const QuoteRefTotal stored, read_quote_ref_total(conn, caller, quote_id));
        TV_TRY(write_audit_line(conn, caller, "quote_update", "Devis " + stored.ref + " modifié", quote_id,
                                stored.total));
        TV_TRY(txn.commit());
    }
    // The block above has ended the transaction, so this reads the committed quote.
    return load_quote(conn, caller, quote_id);
}

// Only the four targets known to transition_allowed can be stored; any other code is refused
// there, so no separate check of the code's spelling is needed.
Status set_quote_statut(db::Connection& conn, const MemberContext& caller, const std::string& quote_id,
                        const std::string& statut) {
    // Cancelling needs its own permission; every other target counts as an edit.
    TV_TRY(require_writer(conn, caller,
                          statut == "annule" ? PermissionKey::CancelQuote : PermissionKey::EditQuote));
    // The transition table would refuse this target as well, but with a less helpful message.
    // Setting it by hand would leave a converted quote without a sale.
    if (statut == "converti") {
        return fail(CoreError::validation("Le statut « converti » est réservé à la conversion en vente."));
    }
    const std::string now = now_rfc3339();
    // Read under the writer lock so that two changes (or a conversion) of
    // one quote are judged one after the other.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(const std::string current, read_quote_statut(conn, caller, quote_id));
    if (!transition_allowed(current, statut)) {
        return fail(CoreError::validation(
            fmt::format("Transition de statut invalide : « {} » → « {} ».", current, statut)));
    }
    TV_TRY(db::execute(conn, "UPDATE quotes SET statut=?3, updated_at=?4 WHERE id=?1 AND commerce_id=?2", quote_id,
                       caller.commerce_id, statut, now));
    TV_TRY(sync::capture_quote(conn, caller.commerce_id, quote_id, now));
    // The journal line carries no amount because a change of status doesn't alter the total.
    TV_TRY(write_audit_line(conn, caller, "quote_statut", "Devis → " + std::string(statut_label(statut)), quote_id,
                            std::nullopt));
    return txn.commit();
}

// Copies a quote of any status, cancelled or converted ones included, into a new draft. This is
// the way to start again from a quote that can no longer be edited.
Result<QuoteOutput> duplicate_quote(db::Connection& conn, const MemberContext& caller,
                                             const std::string& source_id) {
    TV_TRY(require_writer(conn, caller, PermissionKey::CreateQuote));
    // Only success matters here: the status itself is ignored, and the call serves to refuse a
    // missing or deleted source.
    TV_TRY(read_quote_statut(conn, caller, source_id));
    const std::string id = new_prefixed_id("DEV-");
    const std::string now = now_rfc3339();
    {
        TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
        TV_TRY_ASSIGN(const std::string ref, next_document_ref(conn, "quotes", "DEV", caller.commerce_id, 1));
        // Amounts and currency are copied as stored, not recomputed. The validity date is cleared,
        // the caller becomes the seller, and converted_sale_id is left out so that the copy
        // doesn't point to the source's sale.
        TV_TRY(db::execute(conn,
                           "INSERT INTO quotes\n"
                           " (id, commerce_id, ref, client_id, client_name, client_phone, seller_id, statut, currency,\n"
                           "  subtotal, discount, total, notes, valid_until, created_at, updated_at)\n"
                           " SELECT ?2, commerce_id, ?3, client_id, client_name, client_phone, ?4, 'brouillon', currency,\n"
                           "        subtotal, discount, total, notes, NULL, ?5, ?5\n"
                           "   FROM quotes WHERE id=?1 AND commerce_id=?6",
                           source_id, id, ref, caller.account_id, now, caller.commerce_id));
        struct CopiedLine {
            std::optional<std::string> product_id;
            std::string code, name;
            std::optional<std::string> variant, unit_name;
            double qty, unit_price, line_total;
        };
        // The lines are collected first so that the reading statement is finished before rows are
        // inserted into the same table.
        std::vector<CopiedLine> lines;
        {
            db::Stmt st = conn.prepare(
                "SELECT product_id, product_code, product_name, variant, unit_name, qty, unit_price, line_total\n"
                "  FROM quote_items WHERE quote_id=?1");
            st.bind(1, source_id);
            while (true) {
                TV_TRY_ASSIGN(bool row, st.step());
                if (!row) break;
                lines.push_back({st.opt_text(0), st.text(1), st.text(2), st.opt_text(3), st.opt_text(4), st.f64(5),
                                 st.f64(6), st.f64(7)});
            }
        }
        for (const auto& l : lines) {
            // Each copied line gets a new id and the new quote's id; price and total pass through
            // unchanged, so the lines still agree with the copied totals.
            TV_TRY(db::execute(conn,
                               "INSERT INTO quote_items\n"
                               " (id, quote_id, product_id, product_code, product_name, variant, unit_name, qty, unit_price, line_total)\n"
                               " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                               new_prefixed_id("QLI-"), id, l.product_id, l.code, l.name, l.variant, l.unit_name,
                               l.qty, l.unit_price, l.line_total));
        }
        TV_TRY(sync::capture_quote(conn, caller.commerce_id, id, now));
        TV_TRY_ASSIGN(const QuoteRefTotal stored, read_quote_ref_total(conn, caller, id));
        TV_TRY(write_audit_line(conn, caller, "quote_duplicate", "Devis " + stored.ref + " (copie)", id,
                                stored.total));
        TV_TRY(txn.commit());
    }
    return load_quote(conn, caller, id);
}

// Three steps: claim the quote by setting "converti", create the sale, then store the sale's id on
// the quote. Between the first and the last the quote is "converti" with no converted_sale_id,
// which marks a conversion under way or interrupted. The sale's content is passed in `input`; no
// quote line is read here.
Result<SaleOutput> convert_quote_to_sale(db::Connection& conn, const MemberContext& caller,
                                                  const std::string& quote_id,
                                                  const CreateSaleInput& input) {
    TV_TRY(require_writer(conn, caller, PermissionKey::ConvertQuote));
    // The status before the claim, kept so that it can be put back if the sale is refused.
    std::string former;
    {
        db::Stmt st = conn.prepare(
            "SELECT statut, converted_sale_id FROM quotes\n"
            " WHERE id=?1 AND commerce_id=?2 AND COALESCE(deleted,0)=0");
        st.bind_all(quote_id, caller.commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return fail(quote_not_found());
        former = st.text(0);
        // Tested before the status, because a finished conversion is also "converti" and would
        // otherwise be reported as interrupted.
        if (!st.is_null(1)) return fail(CoreError::validation("Ce devis a déjà été converti en vente."));
    }
    if (former == "converti") {
        return fail(CoreError::validation(
            "La conversion de ce devis a été interrompue. Dupliquez-le pour repartir dessus."));
    }
    if (former != "brouillon" && former != "envoye" && former != "accepte") {
        return fail(CoreError::validation(
            fmt::format("Un devis « {} » ne peut pas être converti en vente.", former)));
    }
    // The claim commits on its own: the one request that changes the row
    // makes the sale.
    {
        TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
        // The status is tested again in the WHERE clause, so the check and the change are one
        // step. If two requests both read "envoye", the first updates one row and the second none,
        // and only the first goes on to create a sale.
        TV_TRY(db::execute(conn,
                           "UPDATE quotes SET statut='converti', updated_at=?3\n"
                           " WHERE id=?1 AND commerce_id=?2 AND statut IN ('brouillon','envoye','accepte')",
                           quote_id, caller.commerce_id, now_rfc3339()));
        // Read right after the update, since the count refers to the latest statement that changed
        // rows.
        const int64_t changed = conn.changes();
        TV_TRY(txn.commit());
        if (changed == 0) {
            return fail(CoreError::validation("Ce devis a déjà été converti en vente (opération concurrente)."));
        }
    }
    auto sale = create_sale(conn, caller, input, quote_id);
    if (!sale) {
        // Releases the claim so that the user can correct the input and convert again. The
        // condition on converted_sale_id keeps a quote that is already linked to a sale from being
        // reopened.
        auto txn = db::Txn::begin(conn);
        if (txn) {
            auto undone = db::execute(conn,
                                      "UPDATE quotes SET statut=?3, updated_at=?4\n"
                                      " WHERE id=?1 AND commerce_id=?2 AND converted_sale_id IS NULL",
                                      quote_id, caller.commerce_id, former, now_rfc3339());
            // A failure to restore the status isn't reported, because the reason the sale was
            // refused matters more to the caller. The quote then stays "converti" without a sale,
            // and the next attempt gets the message about an interrupted conversion.
            if (undone) (void)txn->commit();
        }
        return fail(std::move(sale).error());
    }
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(db::execute(conn, "UPDATE quotes SET converted_sale_id=?3, updated_at=?4 WHERE id=?1 AND commerce_id=?2",
                       quote_id, caller.commerce_id, sale->id, now));
    // The claim wrote no sync record of its own; this one is made once the status and the sale's
    // id are both on the row.
    TV_TRY(sync::capture_quote(conn, caller.commerce_id, quote_id, now));
    TV_TRY(txn.commit());
    return std::move(*sale);
}

}  // namespace tarveno::sales
