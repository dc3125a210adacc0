/*
 * Writes the lists of customers, suppliers, credits, debts, purchases and purchase items as JSON.
 * Each list is a ListView that pairs a SELECT with a table of fields, and a field names its JSON
 * key, its column position and how the cell is read. The public functions bind the parameters and
 * call write_list, which runs the statement through write_rows and lets write_fields turn a row
 * into an object. The customer list differs from the others by building its whole answer string,
 * while the rest write an array into the caller's writer.
 */
#include "server/views/parties.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <span>

#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "server/views/frame.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

// Every sub-query matches the party's own commerce besides its id. The
// 30-day cut-off is bound as ?2 in SQLite's datetime() form ("YYYY-MM-DD
// HH:MM:SS"); stored times carry a "T" there, so a sale of the cut-off's UTC
// day counts whatever its time of day.
constexpr std::string_view kClientsSql =
    "SELECT c.name, c.phone, c.group_name, c.credit_limit, c.city, c.id,\n"
    "COALESCE((SELECT SUM(cc.remaining) FROM customer_credits cc\n"
    "WHERE cc.client_id = c.id AND cc.commerce_id = c.commerce_id AND cc.remaining > 0), 0) AS encours,\n"
    "c.email, c.note, c.status, c.created_at,\n"
    "COALESCE((SELECT SUM(s.total) FROM sales s\n"
    "WHERE s.client_id = c.id AND s.commerce_id = c.commerce_id AND s.created_at >= ?2), 0) AS achats_30j,\n"
    "(SELECT MAX(s.created_at) FROM sales s WHERE s.client_id = c.id AND s.commerce_id = c.commerce_id)"
    " AS dernier_achat,\n"
    "COALESCE((SELECT SUM(a.amount) FROM customer_advances a\n"
    "WHERE a.client_id = c.id AND a.commerce_id = c.commerce_id), 0) AS avance\n"
    "FROM clients c\n"
    "WHERE c.commerce_id=?1 AND c.status != 'Supprimé'\n"
    "ORDER BY c.name";

// The totals are separate sub-queries and not joins, because joined rows would multiply: with 2
// debts and 3 purchases a supplier would give 6 rows, and each debt would be summed 3 times. Only
// debts with a positive remainder count, so a negative one does not lower what is owed on the
// others.
constexpr std::string_view kSuppliersSql =
    "SELECT s.name, COALESCE(s.phone,''), COALESCE(s.category,''), COALESCE(s.city,''),\n"
    "COALESCE((SELECT SUM(d.remaining) FROM supplier_debts d\n"
    "WHERE d.supplier_id = s.id AND d.commerce_id = s.commerce_id AND d.remaining > 0), 0) AS dette,\n"
    "s.id, COALESCE(s.email,''), COALESCE(s.note,''), s.status,\n"
    "COALESCE((SELECT SUM(p.amount) FROM purchases p WHERE p.supplier_id = s.id"
    " AND p.commerce_id = s.commerce_id), 0) AS achats_cumules,\n"
    "(SELECT COUNT(*) FROM purchases p WHERE p.supplier_id = s.id AND p.commerce_id = s.commerce_id)"
    " AS commandes,\n"
    "(SELECT MAX(p.ordered_at) FROM purchases p WHERE p.supplier_id = s.id AND p.commerce_id = s.commerce_id)"
    " AS dernier_achat\n"
    "FROM suppliers s\n"
    "WHERE s.commerce_id=?1 AND s.status != 'Supprimé'\n"
    "ORDER BY s.name";

// Joined rows are matched within the credit's (debt's, purchase's) commerce.
constexpr std::string_view kCreditsSql =
    "SELECT COALESCE(cl.name,'') AS client, cc.initial, cc.paid, cc.remaining,\n"
    "cc.status, cc.due_date, cc.created_at, cc.id,\n"
    "COALESCE(cc.client_id,''), COALESCE(s.ref,'')\n"
    "FROM customer_credits cc\n"
    "LEFT JOIN clients cl ON cl.id = cc.client_id AND cl.commerce_id = cc.commerce_id\n"
    "LEFT JOIN sales s ON s.id = cc.sale_id AND s.commerce_id = cc.commerce_id\n"
    "WHERE cc.commerce_id=?1\n"
    "ORDER BY (cc.remaining>0) DESC, cc.created_at DESC LIMIT 300";

// The comparison (d.remaining>0) yields 1 or 0, so open debts come before settled ones and are the
// last to be cut by the limit. With 40 open debts and 400 settled ones, the list holds the 40 open
// and the 260 newest settled.
constexpr std::string_view kDebtsSql =
    "SELECT COALESCE(s.name,''), d.initial, d.paid, d.remaining, d.status, d.due_date, d.created_at, d.id,\n"
    "COALESCE(d.supplier_id,''), COALESCE(p.ref,''), COALESCE(d.invoice_ref,''), d.invoice_date\n"
    "FROM supplier_debts d\n"
    "LEFT JOIN suppliers s ON s.id = d.supplier_id AND s.commerce_id = d.commerce_id\n"
    "LEFT JOIN purchases p ON p.id = d.purchase_id AND p.commerce_id = d.commerce_id\n"
    "WHERE d.commerce_id=?1\n"
    "ORDER BY (d.remaining>0) DESC, d.created_at DESC LIMIT 300";

// Filters on the day received, or the day ordered while received_at is NULL. A NULL bound switches
// its condition off. Both bounds are inclusive because date() drops the time: with ?3 at
// 2024-03-31, a purchase of 2024-03-31T18:00:00 is kept. A bound that date() cannot parse becomes
// NULL, and the comparison then matches no row.
constexpr std::string_view kPurchasesSql =
    "SELECT p.ref, COALESCE(s.name,''), p.state, p.amount, p.paid, p.remaining,\n"
    "COALESCE(p.received_at, p.ordered_at) AS d, p.id, COALESCE(p.mode_label,''), COALESCE(p.note,''),\n"
    "p.ordered_at, p.received_at\n"
    "FROM purchases p LEFT JOIN suppliers s ON s.id = p.supplier_id AND s.commerce_id = p.commerce_id\n"
    "WHERE p.commerce_id=?1\n"
    "AND (?2 IS NULL OR date(COALESCE(p.received_at, p.ordered_at)) >= date(?2))\n"
    "AND (?3 IS NULL OR date(COALESCE(p.received_at, p.ordered_at)) <= date(?3))\n"
    "ORDER BY d DESC LIMIT ?4 OFFSET ?5";

// Items are tied to the commerce only through their purchase, hence the inner join. ROWID gives
// the lines a fixed order.
constexpr std::string_view kPurchaseItemsSql =
    "SELECT pi.product_name, pi.variant, pi.qty, pi.unit_name, pi.unit_cost, pi.line_total\n"
    "FROM purchase_items pi JOIN purchases p ON p.id = pi.purchase_id\n"
    "WHERE pi.purchase_id=?1 AND p.commerce_id=?2\n"
    "ORDER BY pi.ROWID";

// How one member of a listed row is read from its column.
enum class Cell { Text, OptText, Number, Integer };

// The column is the zero-based position in the SELECT list. Nothing checks it against the SQL, so
// inserting a column there shifts the numbers of those after it.
struct Field {
    std::string_view key;
    int column;
    Cell cell;
};

// A list of the parties' views: its statement and its row's members, in the
// byte order of their keys (the order they are written in).
struct ListView {
    // Neither member owns its data. Both point at constants of this file, which live as long as
    // the program.
    std::string_view sql;
    std::span<const Field> fields;
};

// One row as an object. A reading that fails ends the row; the caller drops
// what was written.
Status write_fields(const Row& r, std::span<const Field> fields, JsonWriter& w) {
    w.begin_object();
    for (const Field& f : fields) {
        w.key(f.key);
        // Each kind of cell must write exactly one value, as the key is already out. A new Cell
        // value needs its own case here, or its key would be left without a value.
        switch (f.cell) {
            case Cell::Text: {
                TV_TRY_ASSIGN(std::string_view text, r.text_view(f.column));
                w.string(text);
                break;
            }
            case Cell::OptText: {
                TV_TRY_ASSIGN(std::optional<std::string_view> text, r.opt_text_view(f.column));
                w.opt_string(text);
                break;
            }
            case Cell::Number: {
                TV_TRY_ASSIGN(double value, r.number(f.column));
                w.number(value);
                break;
            }
            case Cell::Integer: {
                TV_TRY_ASSIGN(int64_t value, r.integer(f.column));
                w.integer(value);
                break;
            }
        }
    }
    w.end_object();
    return {};
}

// Every row of the view's statement, as an array.
Status write_list(db::Connection& conn, const ListView& view, const Params& params, JsonWriter& w) {
    // The statement and the field table come from the same view, so the column numbers always
    // refer to the SELECT they were written for.
    return write_rows(conn, view.sql, params, w,
                      [&](const Row& r, JsonWriter& w) { return write_fields(r, view.fields, w); });
}

// OptText marks columns that the SELECT passes on without COALESCE and that may be NULL. For
// instance, dernier_achat is NULL for a customer without sales, while the sums fall back to 0 and
// are read as Number.
constexpr Field kClientFields[] = {
    {"achats_30j", 11, Cell::Number}, {"avance", 13, Cell::Number},
    {"cree_le", 10, Cell::Text},      {"dernier_achat", 12, Cell::OptText},
    {"email", 7, Cell::OptText},      {"encours", 6, Cell::Number},
    {"groupe", 2, Cell::Text},        {"id", 5, Cell::Text},
    {"nom", 0, Cell::Text},           {"note", 8, Cell::OptText},
    {"plafond", 3, Cell::Number},     {"statut", 9, Cell::Text},
    {"telephone", 1, Cell::OptText},  {"ville", 4, Cell::OptText},
};

// Phone, category, city, email and note are Text here because the SQL already turns their NULLs
// into empty strings. Only dernier_achat can be absent, for a supplier without purchases.
constexpr Field kSupplierFields[] = {
    {"achats_cumules", 9, Cell::Number},
    {"categorie", 2, Cell::Text},
    {"commandes", 10, Cell::Integer},
    {"dernier_achat", 11, Cell::OptText},
    {"dette", 4, Cell::Number},
    {"email", 6, Cell::Text},
    {"id", 5, Cell::Text},
    {"nom", 0, Cell::Text},
    {"note", 7, Cell::Text},
    {"statut", 8, Cell::Text},
    {"telephone", 1, Cell::Text},
    {"ville", 3, Cell::Text},
};

// A customer credit and a supplier debt: the same balance columns, with the
// party under its own keys and a debt's invoice besides.
constexpr Field kCreditFields[] = {
    {"client", 0, Cell::Text},      {"client_id", 8, Cell::Text}, {"date", 6, Cell::Text},
    {"echeance", 5, Cell::OptText}, {"id", 7, Cell::Text},        {"initial", 1, Cell::Number},
    {"paye", 2, Cell::Number},      {"ref", 9, Cell::Text},       {"reste", 3, Cell::Number},
    {"statut", 4, Cell::Text},
};

// The invoice date is optional, while the invoice reference is an empty string when there is none,
// following the COALESCE in the SQL.
constexpr Field kDebtFields[] = {
    {"date", 6, Cell::Text},      {"date_facture", 11, Cell::OptText}, {"echeance", 5, Cell::OptText},
    {"facture", 10, Cell::Text},  {"fournisseur", 0, Cell::Text},      {"id", 7, Cell::Text},
    {"initial", 1, Cell::Number}, {"paye", 2, Cell::Number},           {"ref", 9, Cell::Text},
    {"reste", 3, Cell::Number},   {"statut", 4, Cell::Text},           {"supplier_id", 8, Cell::Text},
};

// The member date is the day used for filtering and sorting. A purchase ordered on 2 May and not
// yet received has date and commande_le on 2 May and no recu_le.
constexpr Field kPurchaseFields[] = {
    {"commande_le", 10, Cell::Text}, {"date", 6, Cell::Text}, {"etat", 2, Cell::Text},
    {"fournisseur", 1, Cell::Text},  {"id", 7, Cell::Text},   {"mode", 8, Cell::Text},
    {"montant", 3, Cell::Number},    {"note", 9, Cell::Text}, {"paye", 4, Cell::Number},
    {"recu_le", 11, Cell::OptText},  {"ref", 0, Cell::Text},  {"reste", 5, Cell::Number},
};

// Product, variant and unit names are read from the item row itself; no product table is
// consulted.
constexpr Field kPurchaseItemFields[] = {
    {"cout_unitaire", 4, Cell::Number}, {"declinaison", 1, Cell::OptText}, {"produit", 0, Cell::Text},
    {"qte", 2, Cell::Number},           {"total_ligne", 5, Cell::Number},  {"unite", 3, Cell::OptText},
};

// A statement must be paired with its own field table. A wrong pair would still compile and put
// values under the wrong keys.
constexpr ListView kClientList{kClientsSql, kClientFields};
constexpr ListView kSupplierList{kSuppliersSql, kSupplierFields};
constexpr ListView kCreditList{kCreditsSql, kCreditFields};
constexpr ListView kDebtList{kDebtsSql, kDebtFields};
constexpr ListView kPurchaseList{kPurchasesSql, kPurchaseFields};
constexpr ListView kPurchaseItemList{kPurchaseItemsSql, kPurchaseItemFields};

}  // namespace

Result<std::string> write_client_list(db::Connection& conn, std::string_view commerce_id) {
    // At 2024-05-31 12:00:00 UTC the cut-off is 2024-05-01 12:00:00. A sale stored as
    // 2024-05-01T08:00:00 still counts, because in a text comparison the T sorts after the space.
    std::string cutoff = format_sql_datetime(now_utc() - std::chrono::days(30));
    std::string out;
    // Room for a few thousand customers at once: growing a large answer step
    // by step costs more (copies and fresh pages) than writing it.
    out.reserve(2 << 20);
    // The writer appends to out, so out has to be declared first and outlive it. If the query
    // fails, TV_TRY returns the error and the partial text is discarded with out.
    JsonWriter w(out);
    w.begin_object();
    w.key("clients");
    TV_TRY(write_list(conn, kClientList, Params{std::string(commerce_id), cutoff}, w));
    w.end_object();
    return out;
}

// Writes only the array; the caller must have written the key before it and closes the enclosing
// object.
Status write_supplier_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_list(conn, kSupplierList, Params{std::string(commerce_id)}, w);
}

Status write_credit_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_list(conn, kCreditList, Params{std::string(commerce_id)}, w);
}

Status write_debt_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_list(conn, kDebtList, Params{std::string(commerce_id)}, w);
}

Status write_purchase_rows(db::Connection& conn, std::string_view commerce_id,
                           const PurchaseListFilter& filter, JsonWriter& w) {
    // The five values follow ?1 to ?5: commerce, first day, last day, limit and offset. The limit
    // and offset pass through the clamping helpers before they reach the SQL.
    Params params{std::string(commerce_id), filter_param(filter.from), filter_param(filter.to),
                  clamp_limit(filter.limit, 200), clamp_offset(filter.offset)};
    return write_list(conn, kPurchaseList, params, w);
}

Status write_purchase_item_rows(db::Connection& conn, std::string_view purchase_id,
                                std::string_view commerce_id, JsonWriter& w) {
    // A purchase of another commerce gives an empty array and not an error, as the join finds no
    // matching row.
    return write_list(conn, kPurchaseItemList, Params{std::string(purchase_id), std::string(commerce_id)}, w);
}

}  // namespace tarveno::read
