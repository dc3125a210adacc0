// The schema steps and their runner: a new database, an old one brought up to
// date, the data rewrites of the steps that change rows, and the money grid.

#include "core/base/migrations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/sync/apply/balances.hpp"
#include "server/db_pool.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A fresh database file with the pool's connection settings and no schema.
struct BlankDb {
    // Declared before conn on purpose: members are destroyed in reverse order, so the connection
    // is closed while its directory object still exists. Swapping the two would end the directory
    // under an open database.
    testing::TempDir dir;
    std::unique_ptr<db::Connection> conn;
    // Throws on failure because GoogleTest's fatal assertions return from the function with no
    // value, which a constructor does not allow. The exception ends the test with the error's text
    // instead of leaving conn null for operator* to dereference.
    BlankDb() {
        auto c = open_pooled_connection(dir.file("blank.db"));
        if (!c) throw std::runtime_error(c.error().text);
        conn = std::move(*c);
    }
    // Gives a reference into conn, so a test's "auto& c = *b" is good for as long as b lives. The
    // tests keep both in the same scope for that reason.
    db::Connection& operator*() { return *conn; }
};

// Executes one or more statements separated by semicolons and prints the SQL when they fail.
// ASSERT_TRUE returns from this helper and not from its caller: the test is marked failed but goes
// on with its next line, so the first failure reported is the one to read.
void run(db::Connection& c, std::string_view sql) {
    auto r = c.exec(sql);
    ASSERT_TRUE(r) << r.error().text << "\n" << sql;
}

// Applies the text steps not yet recorded, from the first one up to and
// including `last`, each recorded in schema_version, as a server of that time
// would have left the file.
void apply_steps_through(db::Connection& c, std::string_view last) {
    // The table is made with IF NOT EXISTS because a test may call this helper twice on one file,
    // as OldDatabaseGetsTheLaterStepsInOrder does: first through 0011, then through 0050. The
    // runner is not used here, so a test can add rows between two steps.
    run(c,
        "CREATE TABLE IF NOT EXISTS schema_version (version TEXT NOT NULL PRIMARY KEY, applied_at TEXT NOT "
        "NULL "
        "DEFAULT (datetime('now')))");
    for (const auto& step : core_migrations()) {
        // Two layers to unwrap: the outer one tells whether the query worked, the inner one
        // whether it gave a value. count(*) gives a row even when nothing matches, so after the
        // assertion the double dereference reads 0 or 1 (version is the primary key).
        auto recorded = db::query_i64(c, "SELECT count(*) FROM schema_version WHERE version = ?1", step.name);
        ASSERT_TRUE(recorded);
        // Skipping recorded steps is what lets a second call carry on where the first one stopped.
        // The record is written after the step's SQL has been run, so the order of the rowids in
        // schema_version is the order in which the steps were applied.
        if (**recorded == 0) {
            run(c, step.sql);
            ASSERT_TRUE(db::execute(c, "INSERT INTO schema_version (version) VALUES (?1)", step.name));
        }
        // Tested outside the block above, so the walk also stops at a step that was recorded
        // earlier. Inside it, a call whose last step was already there would run on through the
        // rest of the list.
        if (step.name == last) return;
    }
    // Reached when no listed step has the name asked for. By then the whole list has been applied,
    // so a mistyped name would otherwise give a file far newer than the test meant to have.
    FAIL() << "no step " << last;
}

// Leaves a file that lacks just the money grid: that step is not in core_migrations(), and the
// tests add kMoneyGridStep after the list when they compare what was recorded. A following
// run_core_migrations then has the grid alone to do.
void apply_all_text_steps(db::Connection& c) {
    apply_steps_through(c, core_migrations().back().name);
}

// Turns a result into one string per row so that whole results compare with a plain list. Columns
// are joined with a bar and an SQL NULL is spelled NULL: the row ('CS-2', NULL) becomes
// "CS-2|NULL". An empty text stays empty, hence expected rows that end in a bar. REAL values show
// a decimal point, as in "7.0". A stored text NULL, or a bar inside a value, cannot be told from
// these marks.
std::vector<std::string> texts(db::Connection& c, std::string_view sql) {
    std::vector<std::string> out;
    db::Stmt st = c.prepare(sql);
    while (true) {
        auto row = st.step();
        EXPECT_TRUE(row) << (row ? "" : row.error().text);
        // An error and the end of the rows both leave the loop, but the expectation above has
        // already recorded the error. The rows read so far are returned, so the caller's
        // comparison is likely to fail as well and shows how far the query came.
        if (!row || !*row) break;
        std::string line;
        for (int i = 0; i < st.column_count(); ++i) {
            if (i) line += '|';
            line += st.is_null(i) ? "NULL" : st.text(i);
        }
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> columns_of(db::Connection& c, const std::string& table) {
    return texts(c, "SELECT name FROM pragma_table_info('" + table + "')");
}

int64_t count(db::Connection& c, const std::string& sql) {
    auto v = db::query_i64(c, sql);
    EXPECT_TRUE(v) << sql;
    return v && *v ? **v : -1;
}

// Reads the first column of the first row as a double, without going through text, for the amounts
// whose rounding is checked. Queries without a WHERE clause rely on the test having put a single
// row in that table.
double real_of(db::Connection& c, const std::string& sql) {
    db::Stmt st = c.prepare(sql);
    auto row = st.step();
    EXPECT_TRUE(row && *row) << sql;
    return st.f64(0);
}

std::string text_of(db::Connection& c, const std::string& sql) {
    auto v = db::query_text(c, sql);
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? **v : "<none>";
}

// Takes the stored CREATE text along with the names, so a changed column, check or index condition
// shows as a difference even where no object was added or removed. Sorting by type and name makes
// the result independent of the order in which the objects were made.
std::vector<std::string> schema_snapshot(db::Connection& c) {
    return texts(c, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// schema_version has a text primary key and so keeps a separate rowid, which SQLite sets one above
// the largest in use. Ordering by it gives the order in which steps were recorded. applied_at
// would not do: its default has a resolution of one second, and many steps share a second.
std::vector<std::string> step_names_in_order(db::Connection& c) {
    return texts(c, "SELECT version FROM schema_version ORDER BY rowid");
}

// Tells generated ids from the short ones written by hand in the tests. Upper-case digits are
// refused, so an id made without lowering its hex text would fail here.
bool is_hex32(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Final columns of every table, in table order.
const std::map<std::string, std::vector<std::string>> kTables = {
    {"schema_version", {"version", "applied_at"}},
    {"accounts",
     {"id", "phone", "email", "name", "password_hash", "pin_hash", "created_at", "updated_at", "photo_path",
      "pin_provisoire", "pin_scope_commerce"}},
    {"commerces",
     {"id", "name", "short_name", "type", "city", "currency", "color", "initials", "created_at", "phone",
      "email", "photo_path", "join_code", "deleted", "updated_at", "country_code"}},
    {"memberships",
     {"id", "account_id", "commerce_id", "role", "mstatus", "invited_by", "joined_at", "created_at",
      "updated_at", "web_access"}},
    {"membership_permissions", {"id", "membership_id", "permission", "granted", "set_by", "set_at"}},
    {"invitations",
     {"id", "commerce_id", "name", "contact", "role", "sent_by", "via", "status", "sent_at", "expires_at"}},
    {"postes",
     {"id", "commerce_id", "name", "type", "os", "scanner", "printer", "drawer", "status", "last_seen_at",
      "created_at", "updated_at"}},
    {"settings", {"key", "commerce_id", "value", "updated_at"}},
    {"audit_log",
     {"id", "commerce_id", "account_id", "account_name", "action", "detail", "entity_ref", "amount",
      "created_at", "pushed_by"}},
    {"idempotency_keys", {"commerce_id", "scope", "key", "ref_id", "created_at", "request_hash"}},
    {"device_presence",
     {"commerce_id", "client_key", "account_id", "account_name", "kind", "device_label", "opened_at",
      "last_seen_at", "revoked_at"}},
    {"revocations_en_attente",
     {"id", "commerce_id", "email", "membre_nom", "created_at", "tentatives", "derniere_erreur",
      "derniere_tentative"}},
    {"login_locks", {"cle", "strikes", "locked_until", "maj"}},
    {"server_secrets", {"nom", "valeur", "cree_le"}},
    {"sync_operations",
     {"id", "commerce_id", "entity_type", "entity_id", "operation", "payload", "synced_at", "created_at",
      "origin_device", "retry_at", "push_unanswered"}},
    {"sync_state", {"id", "device_id"}},
    {"sync_heartbeat", {"commerce_id", "last_sync_at"}},
    {"sync_conflicts",
     {"id", "commerce_id", "kind", "ref_id", "op_id", "payload", "detail", "status", "created_at",
      "resolved_by", "resolved_at", "resolution_note"}},
    {"sync_unknown_ops",
     {"id", "commerce_id", "entity_type", "operation", "payload", "created_at", "seen_at", "entity_id",
      "origin_device", "attempts", "last_error", "refused", "received_at"}},
    {"pending_stock_baselines", {"product_id", "commerce_id", "payload"}},
    {"sync_applied_ops", {"id", "commerce_id", "applied_at", "received_at"}},
    {"removed_memberships", {"commerce_id", "membership_id", "removed_at", "removed_by", "record_id"}},
    {"stock_counts", {"commerce_id", "product_id", "variant", "counted_at", "record_id", "stock"}},
    {"newest_writes",
     {"commerce_id", "entity_type", "entity_id", "part", "written_at", "record_id", "far", "base_at",
      "base_record_id", "received_at", "awaiting", "operation", "payload", "origin_device",
      "record_entity_id", "after_at"}},
    {"set_aside_writes",
     {"id", "commerce_id", "entity_type", "row_id", "entity_id", "operation", "payload", "origin_device",
      "created_at", "received_at"}},
    {"write_verdicts_to_read", {"commerce_id"}},
    {"write_ranks", {"commerce_id", "record_id", "entity_type", "row_id", "rank_at", "stamp", "awaiting",
                     "named_depth"}},
    {"rank_caps", {"commerce_id", "record_id", "cap_at", "below_record"}},
    {"credits_to_recompute", {"credit_id"}},
    {"writes_to_judge_again",
     {"id", "commerce_id", "entity_type", "entity_id", "operation", "payload", "origin_device", "created_at",
      "received_at"}},
    {"write_clock", {"id", "newest", "received"}},
    {"stock_levels_to_judge", {"commerce_id", "product_id", "variant"}},
    {"applied_writes_to_read", {"commerce_id"}},
    {"sync_refused_ops",
     {"id", "commerce_id", "entity_type", "entity_id", "operation", "payload", "origin_device", "created_at",
      "seen_at", "reason"}},
    {"alert_rules",
     {"id", "commerce_id", "label", "type", "trigger_config", "severity", "channels", "active",
      "created_at"}},
    {"alert_states", {"commerce_id", "alert_key", "status", "updated_at"}},
    {"alerts",
     {"id", "commerce_id", "rule_id", "title", "detail", "recommendation", "category", "severity", "status",
      "entity_type", "entity_id", "created_at", "updated_at"}},
    {"categories", {"id", "commerce_id", "name", "sort_order", "updated_at"}},
    {"products",
     {"id", "commerce_id", "code", "name", "category_id", "supplier_id", "base_unit", "stock", "stock_min",
      "stock_max", "cost", "price", "active", "photo_path", "created_at", "updated_at", "price_matrix",
      "barcode", "suivi_stock"}},
    {"product_units",
     {"id", "product_id", "name", "factor", "price", "ref_unit_id", "sort_order", "barcode"}},
    {"product_variants", {"id", "product_id", "value", "stock", "price", "barcode", "sort_order"}},
    {"product_cell_codes", {"id", "product_id", "unit_name", "variant_value", "barcode"}},
    {"stock_movements",
     {"id", "commerce_id", "product_id", "variant", "qty_delta", "kind", "ref", "created_at", "stamp"}},
    {"inventory_sessions",
     {"id", "commerce_id", "title", "scope", "scope_value", "blind_count", "responsible_id", "status",
      "created_at", "closed_at"}},
    {"inventory_counts",
     {"id", "session_id", "product_id", "product_variant_id", "location", "system_qty", "counted_qty",
      "variance", "applied", "counted_at"}},
    {"attachments", {"id", "commerce_id", "owner_type", "owner_id", "data_url", "created_at"}},
    // The trigram table of sale references and the tables FTS5 keeps it in.
    {"sales_ref_search", {"ref", "sale_id"}},
    {"sales_ref_search_data", {"id", "block"}},
    {"sales_ref_search_idx", {"segid", "term", "pgno"}},
    {"sales_ref_search_content", {"id", "c0", "c1"}},
    {"sales_ref_search_docsize", {"id", "sz"}},
    {"sales_ref_search_config", {"k", "v"}},
    {"sales",
     {"id", "commerce_id", "ref", "cash_session_id", "client_id", "seller_id", "poste_id", "state",
      "subtotal", "discount", "total", "received", "remaining", "cancelled_reason", "created_at",
      "updated_at", "idempotency_key", "request_hash"}},
    {"sale_items",
     {"id", "sale_id", "product_id", "product_code", "product_name", "variant", "unit_name", "qty",
      "unit_price", "orig_price", "line_total", "unit_factor"}},
    {"sale_payments", {"id", "sale_id", "treasury_account_id", "mode_label", "amount"}},
    {"sale_returns", {"id", "sale_id", "seller_id", "reason", "refund_amount", "refund_mode", "created_at"}},
    {"sale_return_items", {"id", "return_id", "sale_item_id", "qty", "refund"}},
    {"quotes",
     {"id", "commerce_id", "ref", "client_id", "client_name", "client_phone", "seller_id", "statut",
      "currency", "subtotal", "discount", "total", "notes", "valid_until", "converted_sale_id", "deleted",
      "created_at", "updated_at"}},
    {"quote_items",
     {"id", "quote_id", "product_id", "product_code", "product_name", "variant", "unit_name", "qty",
      "unit_price", "line_total"}},
    {"cash_sessions",
     {"id", "commerce_id", "ref", "poste_id", "seller_id", "status", "initial_fund", "expected_cash",
      "counted_cash", "gap", "opened_at", "closed_at", "device_id", "close_breakdown"}},
    {"cash_movements",
     {"id", "cash_session_id", "commerce_id", "ref", "type", "detail", "mode_label", "treasury_account_id",
      "amount", "seller_id", "created_at", "root_type", "root_id"}},
    {"cash_handovers",
     {"id", "cash_session_id", "seller_id", "counted", "expected", "gap", "status", "validated_by",
      "validated_at", "created_at", "received", "validation_gap"}},
    {"treasury_accounts",
     {"id", "commerce_id", "title", "subtitle", "type", "balance", "active", "as_payment", "note",
      "created_at", "updated_at", "photo_path", "deleted"}},
    {"treasury_movements",
     {"id", "commerce_id", "account_id", "amount", "kind", "label", "created_at", "created_by",
      "created_by_name", "root_type", "root_id"}},
    {"treasury_transfers",
     {"id", "commerce_id", "ref", "title", "from_account_id", "to_account_id", "amount", "created_by",
      "created_at"}},
    {"expenses",
     {"id", "commerce_id", "ref", "label", "beneficiary", "category", "amount", "mode_label",
      "treasury_account_id", "status", "recurring", "note", "created_by", "expense_date", "created_at",
      "idempotency_key", "cash_session_id"}},
    {"expense_attachments", {"id", "expense_id", "file_path", "created_at"}},
    {"clients",
     {"id", "commerce_id", "name", "phone", "email", "city", "group_name", "credit_limit", "note",
      "photo_path", "status", "created_at", "updated_at"}},
    {"customer_credits",
     {"id", "commerce_id", "client_id", "sale_id", "initial", "paid", "remaining", "status", "due_date",
      "created_at", "updated_at"}},
    {"customer_credit_payments",
     {"id", "credit_id", "amount", "mode_label", "treasury_account_id", "paid_by", "ref", "paid_at",
      "idempotency_key"}},
    {"customer_advances", {"id", "commerce_id", "client_id", "amount", "kind", "ref_id", "created_at"}},
    {"suppliers",
     {"id", "commerce_id", "code", "name", "phone", "email", "city", "category", "status", "note",
      "photo_path", "created_at", "updated_at"}},
    {"purchases",
     {"id", "commerce_id", "ref", "supplier_id", "ordered_by", "state", "mode_label", "amount", "paid",
      "remaining", "ordered_at", "received_at", "note", "treasury_account_id", "idempotency_key"}},
    {"purchase_items",
     {"id", "purchase_id", "product_id", "product_name", "variant", "qty", "unit_name", "unit_cost",
      "line_total"}},
    {"supplier_debts",
     {"id", "commerce_id", "supplier_id", "purchase_id", "invoice_ref", "invoice_date", "due_date", "initial",
      "paid", "remaining", "status", "created_by", "created_at", "updated_at"}},
    {"supplier_debt_payments",
     {"id", "debt_id", "amount", "mode_label", "treasury_account_id", "paid_by", "ref", "paid_at",
      "idempotency_key"}},
    {"audit_failures", {"id", "at", "commerce_id", "action", "detail", "error"}},
    {"sync_rejected_ops",
     {"op_id", "commerce_id", "entity_type", "reason", "first_seen", "last_seen", "attempts"}},
    {"web_cursor", {"commerce_id", "cursor"}},
    {"editor_config", {"id", "data"}},
    {"admin_audit", {"id", "at", "admin_email", "commerce_id", "action", "detail", "cloud_at"}},
    {"admin_trash", {"commerce_id", "at"}},
};

// Every money column that carries the three-decimal check.
const std::vector<std::pair<std::string, std::vector<std::string>>> kMoneyColumns = {
    {"products", {"cost", "price"}},
    {"product_units", {"price"}},
    {"product_variants", {"price"}},
    {"clients", {"credit_limit"}},
    {"sales", {"subtotal", "discount", "total", "received", "remaining"}},
    {"sale_items", {"unit_price", "orig_price", "line_total"}},
    {"sale_payments", {"amount"}},
    {"sale_returns", {"refund_amount"}},
    {"sale_return_items", {"refund"}},
    {"treasury_accounts", {"balance"}},
    {"treasury_movements", {"amount"}},
    {"treasury_transfers", {"amount"}},
    {"cash_sessions", {"initial_fund", "expected_cash", "counted_cash", "gap"}},
    {"cash_movements", {"amount"}},
    {"cash_handovers", {"counted", "expected", "gap"}},
    {"purchases", {"amount", "paid", "remaining"}},
    {"purchase_items", {"unit_cost", "line_total"}},
    {"supplier_debts", {"initial", "paid", "remaining"}},
    {"supplier_debt_payments", {"amount"}},
    {"expenses", {"amount"}},
    {"customer_credits", {"initial", "paid", "remaining"}},
    {"customer_credit_payments", {"amount"}},
    {"customer_advances", {"amount"}},
    {"quotes", {"subtotal", "discount", "total"}},
    {"quote_items", {"unit_price", "line_total"}},
    {"audit_log", {"amount"}},
};

// The indexes made by a CREATE INDEX statement. Those that SQLite makes itself for PRIMARY KEY and
// UNIQUE have no stored SQL and are filtered out of the comparison. Both sides are compared as
// sets, so the order here is free, but an index added by a step or dropped by a table's rebuild
// has to be matched by a change here.
const std::vector<std::string> kIndexes = {
    "set_aside_writes_row", "write_ranks_row_rank", "write_ranks_row_record", "idx_products_commerce", "idx_products_active",
    "idx_products_barcode", "idx_product_units_product", "idx_product_var_product", "idx_cell_codes_product",
    "idx_stock_mvt_product", "idx_attachments_owner", "idx_clients_commerce", "idx_sales_commerce",
    "idx_sales_date", "idx_sales_idem", "idx_sale_items_sale", "idx_sale_payments_sale",
    "idx_sale_returns_sale", "idx_return_items_return", "idx_return_items_sale_item", "idx_quotes_commerce",
    "idx_quote_items_quote", "idx_treasury_commerce", "idx_treasury_mvt_account", "idx_treasury_mvt_racine",
    "idx_cash_sessions_commerce", "idx_cash_sessions_open", "idx_cash_sessions_date", "idx_cash_mvt_racine",
    "idx_cash_mvt_session", "idx_expenses_commerce", "idx_expenses_date", "idx_expenses_idem",
    "idx_purchases_commerce", "idx_purchases_idem", "idx_purchases_date", "idx_purchase_items_purch",
    "idx_debts_date", "idx_sdp_idem", "idx_debt_pay_debt", "idx_credits_commerce", "idx_credits_date",
    "idx_ccp_idem", "idx_credit_pay_credit", "idx_customer_advances_client", "idx_alerts_commerce",
    "idx_sync_conflicts_open", "idx_audit_commerce", "idx_audit_action", "idx_audit_provenance",
    "idx_revoc_commerce",
    // list views, barcode look-ups and the outbox
    "idx_sync_ops_pending", "idx_product_units_barcode", "idx_product_var_barcode", "idx_cell_codes_barcode",
    "idx_categories_commerce", "idx_suppliers_commerce", "idx_memberships_commerce", "idx_sales_client",
    "idx_credits_client", "idx_credits_sale", "idx_debts_supplier", "idx_debts_purchase",
    "idx_stock_mvt_date", "idx_treasury_mvt_commerce", "idx_transfers_commerce",
    "idx_inventory_sessions_commerce", "idx_inventory_counts_session", "idx_products_name",
    "idx_clients_name", "idx_suppliers_name", "idx_purchases_supplier", "idx_sales_ref_search",
    // the drawer's cash rule and the sales of a cash session
    "idx_sales_cancelled_ref", "idx_sales_cash_session", "idx_cash_mvt_rule",
    // barcode look-ups with NOCASE
    "idx_products_barcode_nocase", "idx_products_code_nocase", "idx_product_var_barcode_nocase",
    "idx_product_units_barcode_nocase", "idx_cell_codes_barcode_nocase",
    // the sums of the customer list
    "idx_sales_client_time", "idx_credits_client_remaining", "idx_advances_client_amount",
    // reports and alerts
    "idx_sale_returns_date", "idx_alert_rules_commerce", "idx_sales_report", "idx_sale_items_report",
    "idx_sale_payments_report", "idx_products_stock", "idx_products_cost",
    // pulled change records already applied, by their commerce and reception
    "idx_sync_applied_ops_received",
    // reference numbers
    "idx_sales_ref_series", "idx_sales_ref_old", "idx_quotes_ref_series", "idx_quotes_ref_old",
    "idx_cash_sessions_ref_series", "idx_cash_sessions_ref_old", "idx_expenses_ref_series",
    "idx_expenses_ref_old", "idx_purchases_ref_series", "idx_purchases_ref_old",
    // a seller's open drawer, a customer's credits not paid off
    "idx_cash_sessions_seller_open", "idx_credits_client_open",
    // a commerce's credits not paid off
    "idx_credits_commerce_open",
    // the outbox's refused records by their last refusal
    "idx_sync_ops_refused",
    // the records refused for good, by commerce
    "idx_sync_refused_ops_commerce",
    // the outbox's records never refused in the order they were made
    "idx_sync_ops_unrefused_made",
    "idx_sync_ops_pending_row"};

// Step names are what existing database files record: a renamed step would
// run a second time on them.
TEST(Migrations, StepsAreListedByTheirRecordedNames) {
    // Compared position by position, so moving a step fails as surely as renaming one. The numbers
    // have gaps, such as 0026 followed by 0028, and need none filled: a step is known by its full
    // name and its place in the list. The money grid is missing on purpose, as the runner applies
    // it outside this list.
    const std::vector<std::string_view> names = {"0001_identity",
                                                 "0002_catalog",
                                                 "0003_clients_sales",
                                                 "0004_cash_treasury",
                                                 "0005_purchases_debts",
                                                 "0006_expenses_credits",
                                                 "0007_inventory_alerts",
                                                 "0008_settings_sync",
                                                 "0009_account_photo",
                                                 "0010_price_matrix",
                                                 "0011_treasury_photo_delete",
                                                 "0012_generic_attachments",
                                                 "0013_money_integrity",
                                                 "0014_treasury_ledger",
                                                 "0015_history_indexes",
                                                 "0016_audit_log",
                                                 "0017_commerce_contact",
                                                 "0018_commerce_logo",
                                                 "0019_default_alert_rules",
                                                 "0020_normalize_credit_states",
                                                 "0021_handover_received",
                                                 "0022_sync_metadata",
                                                 "0023_stock_movements",
                                                 "0024_cash_session_device",
                                                 "0025_repair_credit_debt_denorm",
                                                 "0026_commerce_join_code",
                                                 "0028_commerce_soft_delete",
                                                 "0034_alert_states",
                                                 "0035_membership_updated_at",
                                                 "0036_commerce_updated_at",
                                                 "0037_idempotence_paiements",
                                                 "0038_purge_mdp_cloud_clair",
                                                 "0039_device_presence",
                                                 "0040_treasury_author",
                                                 "0041_cash_close_breakdown",
                                                 "0042_membership_web_access",
                                                 "0043_caisses_ouvertes_sans_device",
                                                 "0044_sync_unknown_ops",
                                                 "0045_expense_cash_session",
                                                 "0046_depenses_validees",
                                                 "0047_idempotency_keys",
                                                 "0048_idempotency_request_hash",
                                                 "0049_unknown_ops_replay_cols",
                                                 "0050_ajuster_tresorerie_backfill",
                                                 "0051_sync_conflicts",
                                                 "0052_sync_conflicts_note",
                                                 "0053_cat_poste_updated_at",
                                                 "0054_product_barcode",
                                                 "0055_unit_barcode",
                                                 "0056_cell_barcodes",
                                                 "0057_pending_stock_baselines",
                                                 "0060_device_revoked",
                                                 "0073_country_code",
                                                 "0074_quotes",
                                                 "0075_customer_advances",
                                                 "0076_sync_heartbeat",
                                                 "0078_effets_argent_racine",
                                                 "0083_vente_a_la_demande",
                                                 "0084_pin_provisoire",
                                                 "0085_index_jointures",
                                                 "0086_revocations_en_attente",
                                                 "0087_verrous_connexion",
                                                 "0088_secrets_serveur",
                                                 "0090_audit_provenance",
                                                 "0091_index_vues",
                                                 "0092_index_caisse",
                                                 "0093_barcode_lookup_indexes",
                                                 "0094_index_clients",
                                                 "0095_report_indexes",
                                                 "0096_sync_applied_ops",
                                                 "0097_depenses_cle_par_commerce",

                                                 "0098_index_references",
                                                 "0099_index_chemins_ecriture",
                                                 "0100_recherche_references",
                                                 "0101_server_tables",
                                                 "0102_return_without_seller",
                                                 "0103_quarantine_refused",
                                                 "0104_refus_en_attente",
                                                 "0105_removed_memberships",
                                                 "0106_refused_records_set_aside",
                                                 "0107_newest_writes",
                                                 "0108_write_clock",
                                                 "0109_applied_writes_to_read",
                                                 "0110_stamps_of_records",
                                                 "0111_rows_by_their_dates",
                                                 "0112_far_writes_by_reception",
                                                 "0113_ranks_from_records",
                                                 "0114_applied_ids_by_reception",
                                                 "0115_write_ranks",
                                                 "0116_stamps_in_one_form",
                                                 "0117_named_depth",
                                                 "0118_rows_and_credits_judged_again",
                                                 "0119_times_over_every_date",
                                                 "0120_push_in_order_made",
                                                 "0121_stamps_within_reach",
                                                 "0122_ranks_below_their_namers",
                                                 "0123_kept_stamps_within_reach",
                                                 "0124_last_write_of_a_row",
                                                 "0125_guard_refusals_judged_again"};
    std::vector<std::string_view> listed;
    for (const auto& step : core_migrations()) {
        listed.push_back(step.name);
        // A step with no SQL would be recorded as done without having changed anything, and a file
        // that recorded it would not run it again once its text was filled in.
        EXPECT_FALSE(step.sql.empty()) << step.name;
    }
    EXPECT_THAT(listed, ElementsAreArray(names));
}

TEST(Migrations, NewDatabaseHasTheWholeSchema) {
    // Migrated here from nothing: the tests' template database is a copy made
    // by the same runner, so checking it would not check the runner.
    BlankDb b;
    auto& c = *b;
    // Everything below looks at the result of this single run on an empty file, so one call has to
    // create schema_version, apply every listed step and finish with the money grid.
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;

    // Tables are checked in both directions: the loop compares the columns of each expected table,
    // and the set comparison after it catches a table that a step made without an entry in
    // kTables.
    std::set<std::string> expected_tables;
    for (const auto& [table, cols] : kTables) {
        expected_tables.insert(table);
        EXPECT_THAT(columns_of(c, table), ElementsAreArray(cols)) << table;
    }
    // SQLite's own tables, whose names begin with sqlite_, are left out. The tables that FTS5
    // makes for the reference search are ordinary entries of sqlite_master and remain, which is
    // why kTables has to name them.
    auto tables = texts(c, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), expected_tables);

    // The stored SQL is NULL for an automatic index, so this condition keeps exactly those that
    // kIndexes is meant to list.
    auto indexes = texts(c, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
    EXPECT_EQ(std::set<std::string>(indexes.begin(), indexes.end()),
              std::set<std::string>(kIndexes.begin(), kIndexes.end()));
    // The triggers that keep the reference search in step outlive the money
    // grid's rebuild of the sales table.
    EXPECT_THAT(texts(c, "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
                ElementsAreArray({"sales_ref_search_delete sales", "sales_ref_search_insert sales",
                                  "sales_ref_search_update sales"}));

    // Declarations of columns that later steps added.
    struct Decl {
        // One column's expected declaration. dflt is the source text of the default as SQLite
        // reports it, with its quotes: 'GN' in quotes for a text, 1 for a number. NULL here means
        // that the column has no default, since texts() spells an SQL NULL that way.
        std::string table, column, type;
        int notnull;
        std::string dflt;
    };
    // A NOT NULL column added to a table that already has rows needs a default, since SQLite
    // refuses the ALTER TABLE otherwise. The entries with 1 in the fourth place therefore all
    // carry one, while memberships.updated_at and cash_handovers.received stay nullable without.
    const std::vector<Decl> added = {
        {"commerces", "country_code", "TEXT", 1, "'GN'"},
        {"commerces", "deleted", "INTEGER", 1, "0"},
        {"memberships", "web_access", "INTEGER", 1, "0"},
        {"memberships", "updated_at", "TEXT", 0, "NULL"},
        {"products", "suivi_stock", "INTEGER", 1, "1"},
        {"sale_items", "unit_factor", "REAL", 1, "1"},
        {"categories", "updated_at", "TEXT", 1, "''"},
        {"postes", "updated_at", "TEXT", 1, "''"},
        {"sync_unknown_ops", "attempts", "INTEGER", 1, "0"},
        {"accounts", "pin_provisoire", "INTEGER", 1, "0"},
        {"treasury_accounts", "deleted", "INTEGER", 1, "0"},
        {"cash_handovers", "received", "REAL", 0, "NULL"},
    };
    for (const auto& d : added) {
        // The word notnull is quoted because it is also an operator in SQLite. The row for
        // commerces.country_code reads "TEXT|1|'GN'"; a column that is missing gives an empty list
        // and fails with its table and name printed.
        EXPECT_THAT(texts(c, "SELECT type, \"notnull\", dflt_value FROM pragma_table_info('" + d.table +
                                 "') WHERE name = '" + d.column + "'"),
                    ElementsAreArray({d.type + "|" + std::to_string(d.notnull) + "|" + d.dflt}))
            << d.table << "." << d.column;
    }

    // Every step once, in list order, the money grid last.
    std::vector<std::string> want;
    // The expected order is built from the list itself, since StepsAreListedByTheirRecordedNames
    // already pins that list. What is left to check here is that each step was recorded once and
    // that the grid comes after them.
    for (const auto& step : core_migrations()) want.emplace_back(step.name);
    want.emplace_back(kMoneyGridStep);
    EXPECT_THAT(step_names_in_order(c), ElementsAreArray(want));

    // The installation has one identity row, made by the steps and not by the first
    // synchronisation. Its device id is generated, so the test can check its form but not its
    // value.
    EXPECT_EQ(count(c, "SELECT count(*) FROM sync_state"), 1);
    EXPECT_TRUE(is_hex32(text_of(c, "SELECT device_id FROM sync_state WHERE id = 1")));
    // The default rules are made for each commerce present when step 0019 runs. A new file has
    // none at that moment, so the table is empty; DefaultAlertRulesFillWhatEachCommerceLacks
    // covers the other case.
    EXPECT_EQ(count(c, "SELECT count(*) FROM alert_rules"), 0);
    // Foreign key enforcement belongs to the connection and not to the file. The same connection
    // serves after the migrations, so the runner has to give it back with enforcement on.
    EXPECT_EQ(count(c, "PRAGMA foreign_keys"), 1);

    // The money columns carry the grid check; the columns added later do not.
    for (const auto& [table, cols] : kMoneyColumns) {
        std::string sql =
            text_of(c, "SELECT sql FROM sqlite_master WHERE type='table' AND name='" + table + "'");
        for (const auto& col : cols) {
            // For products.price the text sought is a new line, four spaces, then "price REAL
            // CHECK (price IS NULL OR price = ROUND(price, 3))". The leading line break and indent
            // tie the match to the start of a declaration. NULL is let through explicitly, so
            // optional amounts stay possible.
            EXPECT_THAT(sql, HasSubstr("\n    " + col + " REAL CHECK (" + col + " IS NULL OR " + col +
                                       " = ROUND(" + col + ", 3))"))
                << table << "." << col;
        }
    }
    // ALTER TABLE ADD COLUMN appends to the stored text on the same line, which is why these two
    // stand side by side. They also show that the grid carried over columns it has no check for
    // when it rebuilt the table.
    EXPECT_THAT(text_of(c, "SELECT sql FROM sqlite_master WHERE name='cash_handovers'"),
                HasSubstr("received REAL, validation_gap REAL"));
}

TEST(Migrations, SecondRunChangesNothing) {
    testing::TestDb tdb;
    auto& c = tdb.conn();
    // The times are compared as well as the names, so a step recorded afresh under the same name
    // can show through its applied_at.
    auto versions = texts(c, "SELECT version, applied_at FROM schema_version ORDER BY rowid");
    auto schema = schema_snapshot(c);
    auto device = text_of(c, "SELECT device_id FROM sync_state");
    // Counts the rows this connection has inserted, updated or deleted since it was opened. An
    // equal count after the second run means that no row was written at all, not even with the
    // value it already had. Changes of the schema are not part of this count, so the snapshot
    // covers those.
    int64_t changes = sqlite3_total_changes64(c.raw());

    ASSERT_TRUE(run_core_migrations(c));

    EXPECT_EQ(texts(c, "SELECT version, applied_at FROM schema_version ORDER BY rowid"), versions);
    EXPECT_EQ(schema_snapshot(c), schema);
    EXPECT_EQ(text_of(c, "SELECT device_id FROM sync_state"), device);
    EXPECT_EQ(sqlite3_total_changes64(c.raw()), changes);
}

TEST(Migrations, OldDatabaseGetsTheLaterStepsInOrder) {
    BlankDb b;
    auto& c = *b;
    // Stops just before 0012, the step that makes the general attachments table. The rows below
    // are therefore written in the shape of that time, and the later steps meet real data: an
    // expense with an attachment, two roles and a setting that has to go.
    apply_steps_through(c, "0011_treasury_photo_delete");
    // Rows of that time.
    run(c, R"(
        INSERT INTO commerces (id, name, created_at) VALUES ('COM-1', 'Boutique', '2024-01-02 03:04:05');
        INSERT INTO accounts (id, name) VALUES ('USR-1', 'Awa'), ('USR-2', 'Binta');
        INSERT INTO memberships (id, account_id, commerce_id, role, created_at)
            VALUES ('MBR-1', 'USR-1', 'COM-1', 'Propriétaire', '2024-01-02 03:04:05'),
                   ('MBR-2', 'USR-2', 'COM-1', 'Vendeur', '2024-02-02 00:00:00');
        INSERT INTO categories (id, commerce_id, name) VALUES ('CAT-1', 'COM-1', 'Grains');
        INSERT INTO products (id, commerce_id, code, name) VALUES ('P1', 'COM-1', 'A1', 'Riz');
        INSERT INTO expenses (id, commerce_id, label, amount, expense_date)
            VALUES ('E1', 'COM-1', 'Loyer', 5000, '2024-01-03');
        INSERT INTO expense_attachments (id, expense_id, file_path, created_at)
            VALUES ('A1', 'E1', 'data:image/png;base64,AAA', '2024-01-03 10:00:00');
        INSERT INTO settings (key, commerce_id, value) VALUES ('_cloud_pending_password', 'COM-1', 'secret'),
                                                               ('langue', 'COM-1', 'fr');
    )");
    // An attachment whose expense is gone is left behind.
    run(c, "PRAGMA foreign_keys=OFF");
    run(c, "INSERT INTO expense_attachments (id, expense_id, file_path) VALUES ('A2', 'E-gone', 'x')");
    run(c, "PRAGMA foreign_keys=ON");
    // Steps through 0011 are already recorded, so this applies 0012 to 0050 to the rows above. The
    // file is brought forward in two stages, and the call of the runner below starts from 0051.
    apply_steps_through(c, "0050_ajuster_tresorerie_backfill");
    // Rowids in schema_version grow with each record, so rows above this mark are the ones the
    // runner adds. The mark is taken after the second helper call, or the steps up to 0050 would
    // be counted as the runner's work.
    int64_t before = count(c, "SELECT max(rowid) FROM schema_version");

    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;

    std::vector<std::string> later;
    // The flag is read before it is set in the same pass, so 0050 itself stays out of the expected
    // list and 0051 is its first entry. Swapping the two tests would expect a step that was
    // already recorded.
    bool after = false;
    for (const auto& step : core_migrations()) {
        if (after) later.emplace_back(step.name);
        if (step.name == "0050_ajuster_tresorerie_backfill") after = true;
    }
    later.emplace_back(kMoneyGridStep);
    EXPECT_THAT(texts(c, "SELECT version FROM schema_version WHERE rowid > " + std::to_string(before) +
                             " ORDER BY rowid"),
                ElementsAreArray(later));
    for (const auto& [table, cols] : kTables)
        EXPECT_THAT(columns_of(c, table), ElementsAreArray(cols)) << table;

    // Late columns read their defaults on old rows, and the step rewrites hold.
    EXPECT_THAT(texts(c, "SELECT barcode, suivi_stock, price_matrix FROM products"),
                ElementsAreArray({"NULL|1|NULL"}));
    EXPECT_THAT(texts(c, "SELECT updated_at FROM categories"), ElementsAreArray({""}));
    // Both memberships take their creation time as their first updated_at. Web access is opened
    // for the Propriétaire, MBR-1, and stays at the default 0 for the Vendeur, MBR-2.
    EXPECT_THAT(texts(c, "SELECT id, updated_at, web_access FROM memberships ORDER BY id"),
                ElementsAreArray({"MBR-1|2024-01-02 03:04:05|1", "MBR-2|2024-02-02 00:00:00|0"}));
    EXPECT_THAT(texts(c, "SELECT updated_at, deleted, country_code FROM commerces"),
                ElementsAreArray({"2024-01-02 03:04:05|0|GN"}));
    // The pending password is deleted by one of the steps, while the other setting of the same
    // commerce stays: the clean-up goes by key and not by commerce.
    EXPECT_THAT(texts(c, "SELECT key FROM settings"), ElementsAreArray({"langue"}));
    // The expense was inserted without a status, so this value comes from the schema or from a
    // step's rewrite and not from the test's own data.
    EXPECT_THAT(texts(c, "SELECT status FROM expenses"), ElementsAreArray({"Validée"}));
    EXPECT_THAT(
        texts(c, "SELECT id, commerce_id, owner_type, owner_id, data_url, created_at FROM attachments"),
        ElementsAreArray({"A1|COM-1|expense|E1|data:image/png;base64,AAA|2024-01-03 10:00:00"}));
    // The copy into attachments leaves its source alone: both old rows are still here. A1 took its
    // commerce from expense E1, a column that the old table does not have; A2 has no expense to
    // take one from and was not copied.
    EXPECT_EQ(count(c, "SELECT count(*) FROM expense_attachments"), 2);
    // The commerce existing at 0019 got its fourteen rules.
    EXPECT_EQ(count(c, "SELECT count(*) FROM alert_rules WHERE commerce_id = 'COM-1'"), 14);
}

TEST(Migrations, ReferenceSearchHoldsOldSalesAndFollowsLaterWrites) {
    BlankDb b;
    auto& c = *b;
    // The search table is made by 0100, so these sales exist before its triggers do and have to be
    // filled in by the step. S1 is deleted beforehand and must not turn up. The reference V is
    // shorter than a trigram, yet its row must still be held.
    apply_steps_through(c, "0099_index_chemins_ecriture");
    run(c, R"(
        INSERT INTO commerces (id, name) VALUES ('COM-1', 'Boutique');
        INSERT INTO accounts (id, name) VALUES ('USR-1', 'Awa');
        INSERT INTO sales (id, commerce_id, ref, seller_id) VALUES
            ('S1', 'COM-1', 'VTE-0001', 'USR-1'), ('S2', 'COM-1', 'VTE-K7Q-0002', 'USR-1'),
            ('S3', 'COM-1', 'V', 'USR-1');
        DELETE FROM sales WHERE id = 'S1';
    )");
    // The money grid runs after the search step here, and rebuilds the sales.
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // Reads the rows that the table holds, without a full-text match. A search could not show S3
    // at first, since a one-letter reference has no trigram to match.
    const std::string held = "SELECT sale_id || ' ' || ref FROM sales_ref_search ORDER BY sale_id";
    EXPECT_THAT(texts(c, held), ElementsAreArray({"S2 VTE-K7Q-0002", "S3 V"}));

    // Every later insert, change of reference and delete reaches the table.
    run(c, R"(
        INSERT INTO sales (id, commerce_id, ref, seller_id) VALUES ('S4', 'COM-1', 'VTE-K7Q-0004', 'USR-1');
        UPDATE sales SET ref = 'VTE-K7Q-0003' WHERE id = 'S3';
        UPDATE sales SET state = 'Annulée' WHERE id = 'S2';
        DELETE FROM sales WHERE id = 'S4';
    )");
    // S3 shows its new reference once, so the update replaced the old entry instead of adding a
    // second. S4 came and went within the batch and left nothing. S2 changed its state but not its
    // reference, and its entry is the same as before.
    EXPECT_THAT(texts(c, held), ElementsAreArray({"S2 VTE-K7Q-0002", "S3 VTE-K7Q-0003"}));
}

// Returns pulled without a seller were once stored with an empty seller, an
// id that no account holds: they end without one, and named sellers stay.
TEST(Migrations, ReturnsWithAnEmptySellerEndWithoutOne) {
    BlankDb b;
    auto& c = *b;
    // The next step to run is 0102, which deals with sellers of returns. The three rows cover an
    // empty seller, a real one and none; the empty text points at no account, so the insert needs
    // enforcement switched off around it.
    apply_steps_through(c, "0101_server_tables");
    run(c, R"(
        INSERT INTO commerces (id, name) VALUES ('COM-1', 'Boutique');
        INSERT INTO accounts (id, name) VALUES ('USR-1', 'Awa');
        INSERT INTO sales (id, commerce_id, ref, seller_id) VALUES ('S1', 'COM-1', 'VTE-0001', 'USR-1');
        PRAGMA foreign_keys=OFF;
        INSERT INTO sale_returns (id, sale_id, seller_id, refund_amount, refund_mode, created_at) VALUES
            ('R1', 'S1', '', 500, 'Espèces', '2026-01-01T00:00:00+00:00'),
            ('R2', 'S1', 'USR-1', 500, 'Espèces', '2026-01-01T00:00:00+00:00'),
            ('R3', 'S1', NULL, 500, 'Espèces', '2026-01-01T00:00:00+00:00');
        PRAGMA foreign_keys=ON;
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_THAT(texts(c, "SELECT id, seller_id FROM sale_returns ORDER BY id"),
                ElementsAreArray({"R1|NULL", "R2|USR-1", "R3|NULL"}));
    // An empty text counts as a reference that must be found, while NULL does not. The check
    // therefore gives no rows once R1 holds NULL, and it looks at every table of the file, not
    // just at the returns.
    EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// Records that the quarantine refused for good before the mark existed
// (their refusal's conflict recorded here, whatever their attempts since a
// start-up reset them) keep that refusal; blocked, held and pulled-conflict
// rows stay open to their replays.
TEST(Migrations, QuarantinedRecordsRefusedBeforeStayRefused) {
    BlankDb b;
    auto& c = *b;
    // Leaves the quarantine without its refused mark, which a later step adds. R2 has no attempts
    // and another error text than R1, yet must be marked: the conflict decides. B1 has as many
    // attempts as R1 but a conflict of another kind, H1 has no conflict, and P1 has one of the
    // right kind that lacks the payload its record carries.
    apply_steps_through(c, "0102_return_without_seller");
    run(c, R"(
        INSERT INTO sync_unknown_ops (id, commerce_id, entity_type, operation, payload, created_at, attempts, last_error)
        VALUES ('R1', 'COM-1', 'membership', 'upsert', '{"id":"M-1"}', '2026-01-01', 24, 'refusé'),
               ('R2', 'COM-1', 'membership', 'upsert', '{"id":"M-2"}', '2026-01-01', 0, 'autre chose'),
               ('R3', 'COM-1', 'membership', 'delete', NULL, '2026-01-01', 24, 'refusé'),
               ('B1', 'COM-1', 'sale', 'insert', '{"id":"V1"}', '2026-01-01', 24, 'bloquée'),
               ('H1', 'COM-1', 'sale', 'insert', '{"id":"V2"}', '2026-01-01', 3, 'en attente'),
               ('P1', 'COM-1', 'sale', 'insert', '{"id":"V3"}', '2026-01-01', 5, 'en attente');
        INSERT INTO sync_conflicts (id, commerce_id, kind, ref_id, op_id, payload, detail) VALUES
            ('CFL-effet_argent_non_justifie-R1', 'COM-1', 'effet_argent_non_justifie', 'M-1', 'R1', '{"id":"M-1"}', 'x'),
            ('CFL-effet_argent_non_justifie-R2', 'COM-1', 'effet_argent_non_justifie', 'M-2', 'R2', '{"id":"M-2"}', 'x'),
            ('CFL-effet_argent_non_justifie-R3', 'COM-1', 'effet_argent_non_justifie', 'M-3', 'R3', NULL, 'x'),
            ('CFL-op_bloquee-B1', 'COM-1', 'op_bloquee', 'V1', 'B1', '{"id":"V1"}', 'x'),
            ('CFL-effet_argent_non_justifie-P1', 'COM-1', 'effet_argent_non_justifie', 'V3', 'P1', NULL, 'x');
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // Marked refused, they then leave the quarantine with the later step.
    EXPECT_THAT(texts(c, "SELECT id, refused FROM sync_unknown_ops ORDER BY id"),
                ElementsAreArray({"B1|0", "H1|0", "P1|0"}));
    // R3 is a delete with no payload on either side, its record's or its conflict's. It still has
    // to count as refused, so two missing payloads must be taken as equal, which a plain SQL
    // comparison of NULL with NULL does not do.
    EXPECT_THAT(texts(c, "SELECT id FROM sync_refused_ops ORDER BY id"),
                ElementsAreArray({"R1", "R2", "R3"}));
}

// A file of the previous schema: records refused for good leave the
// quarantine with everything their conflicts and the diagnostics show (so
// that no replay, of this version or an earlier one, takes them), count as
// applied, and keep their conflicts; the removals that the outbox and the
// audit journal show are remembered, except a journal line that names a
// membership still held.
TEST(Migrations, RefusedRecordsLeaveTheQuarantineAndRemovalsAreRemembered) {
    BlankDb b;
    auto& c = *b;
    // At this step the refused mark exists, but refused records still sit in the quarantine. The
    // outbox and the audit log each hold one removal to find, beside lines that look like one: an
    // upsert, a change of role, and a removal of M-LIVE, whose membership is still in the table.
    apply_steps_through(c, "0104_refus_en_attente");
    run(c, R"(
        INSERT INTO commerces (id, name) VALUES ('COM-1', 'Boutique');
        INSERT INTO accounts (id, name) VALUES ('USR-1', 'Awa');
        INSERT INTO memberships (id, account_id, commerce_id, role) VALUES ('M-LIVE', 'USR-1', 'COM-1', 'Vendeur');
        INSERT INTO sync_unknown_ops
            (id, commerce_id, entity_type, operation, payload, created_at, entity_id, origin_device, attempts,
             last_error, refused)
        VALUES ('R1', 'COM-1', 'membership', 'upsert', '{"id":"M-1"}', '2026-01-01', 'M-1', 'dev-1', 24, 'refusé', 1),
               ('B1', 'COM-1', 'sale', 'insert', '{"id":"V1"}', '2026-01-01', 'V1', NULL, 24, 'bloquée', 0),
               ('H1', 'COM-1', 'membership', 'upsert', '{"id":"M-2"}', '2026-01-01', 'M-2', NULL, 3, 'en attente', 0);
        INSERT INTO sync_conflicts (id, commerce_id, kind, ref_id, op_id, payload, detail) VALUES
            ('CFL-effet_argent_non_justifie-R1', 'COM-1', 'effet_argent_non_justifie', 'M-1', 'R1', '{"id":"M-1"}',
             'refusé Opération REFUSÉE');
        INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, created_at, synced_at) VALUES
            ('SYN-1', 'COM-1', 'membership', 'M-OUT', 'delete', '2026-01-02T00:00:00+00:00', 'pousse-1'),
            ('SYN-2', 'COM-1', 'membership', 'M-UP', 'upsert', '2026-01-02T00:00:00+00:00', NULL);
        INSERT INTO audit_log (id, commerce_id, account_id, account_name, action, detail, entity_ref, created_at)
        VALUES ('AUD-1', 'COM-1', 'USR-1', 'Awa', 'member_delete', 'Membre retiré', 'M-AUD', '2026-01-03T00:00:00Z'),
               ('AUD-2', 'COM-1', 'USR-1', 'Awa', 'member_delete', 'Membre retiré', 'M-LIVE', '2026-01-03T00:00:00Z'),
               ('AUD-3', 'COM-1', 'USR-1', 'Awa', 'member_role', 'Rôle changé', 'M-ROLE', '2026-01-03T00:00:00Z');
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // B1 has the same number of attempts as R1 and stays, because the refused column and not the
    // count decides which records leave.
    EXPECT_THAT(texts(c, "SELECT id FROM sync_unknown_ops ORDER BY id"), ElementsAreArray({"B1", "H1"}));
    // The whole record moves, not just its id. The reason equals the record's last_error, refusé,
    // and not the longer detail of its conflict.
    EXPECT_THAT(texts(c,
                      "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, "
                      "created_at, reason FROM sync_refused_ops"),
                ElementsAreArray({R"(R1|COM-1|membership|M-1|upsert|{"id":"M-1"}|dev-1|2026-01-01|refusé)"}));
    // Being listed as applied is what keeps the same record from being taken in again when it is
    // next pulled, now that its row in the quarantine is gone.
    EXPECT_THAT(texts(c, "SELECT id FROM sync_applied_ops"), ElementsAreArray({"R1"}));
    EXPECT_THAT(texts(c, "SELECT op_id, payload, status FROM sync_conflicts"),
                ElementsAreArray({R"(R1|{"id":"M-1"}|open)"}));
    // M-OUT comes from the outbox, although its delete was already pushed, and M-AUD from the
    // audit log. M-UP was an upsert, M-ROLE a change of role, and M-LIVE still exists, so none of
    // these three is remembered as removed.
    EXPECT_THAT(texts(c, "SELECT commerce_id, membership_id FROM removed_memberships ORDER BY membership_id"),
                ElementsAreArray({"COM-1|M-AUD", "COM-1|M-OUT"}));
}

// A file of the previous schema: the newest counts, due dates, overrides,
// alert rules and deletes that this installation wrote itself (its outbox)
// are remembered with their records' times and ids, so that its own records
// still on their way come back changing nothing, and its own removals of
// memberships are known as its own. Unreadable payloads are passed over.
TEST(Migrations, OwnNewestWritesAreRememberedFromTheOutbox) {
    BlankDb b;
    auto& c = *b;
    // The outbox rows below are made to compete: S1 and S2 count the same product, and D2 is
    // inserted after D1 but dated a day before it. S3 holds a payload that is not JSON and must
    // neither stop the step nor leave a row.
    apply_steps_through(c, "0106_refused_records_set_aside");
    run(c, R"(
        INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, created_at) VALUES
            ('S1', 'COM-1', 'stock_set', 'P-1', 'set', '{"id":"P-1","stock":5.0,"variants":[{"stock":2.0,"value":"1L"}]}',
             '2026-01-01T00:00:00+00:00'),
            ('S2', 'COM-1', 'stock_set', 'P-1', 'set', '{"id":"P-1","stock":7.0,"variants":[]}',
             '2026-01-02T00:00:00+00:00'),
            ('S3', 'COM-1', 'stock_set', 'P-2', 'set', '{', '2026-01-03T00:00:00+00:00'),
            ('D1', 'COM-1', 'customer_credit', 'CR-1', 'due_date', '{"due_date":"2030-01-01","id":"CR-1"}',
             '2026-01-04T00:00:00+00:00'),
            ('D2', 'COM-1', 'customer_credit', 'CR-1', 'due_date', '{"due_date":null,"id":"CR-1"}',
             '2026-01-03T00:00:00+00:00'),
            ('O1', 'COM-1', 'membership_perms', 'M-1', 'replace', '{"membership_id":"M-1","perms":[]}',
             '2026-01-05T00:00:00+00:00'),
            ('A1', 'COM-1', 'alert_rule', 'AR-1', 'upsert', '{"id":"AR-1","type":"stock_bas"}',
             '2026-01-06T00:00:00+00:00'),
            ('X1', 'COM-1', 'attachment', 'AT-1', 'delete', NULL, '2026-01-07T00:00:00+00:00'),
            ('X2', 'COM-1', 'membership', 'M-9', 'upsert', '{"id":"M-9"}', '2026-01-08T00:00:00+00:00'),
            ('X3', 'COM-1', 'membership', 'M-8', 'delete', NULL, '2026-01-09T00:00:00+00:00');
        INSERT INTO removed_memberships (commerce_id, membership_id, removed_at) VALUES
            ('COM-1', 'M-8', '2026-01-09T00:00:00+00:00'), ('COM-1', 'M-7', '2026-01-09T00:00:00+00:00');
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // Each variant keeps its own newest count. The product's own line comes from S2, the later
    // record, with 7.0; S2 lists no variants, so 1L keeps the 2.0 that S1 counted the day before.
    // P-2 is absent because its payload could not be read.
    EXPECT_THAT(texts(c,
                      "SELECT product_id, variant, counted_at, record_id, stock FROM stock_counts "
                      "ORDER BY product_id, variant"),
                ElementsAreArray(
                    {"P-1||2026-01-02T00:00:00+00:00|S2|7.0", "P-1|1L|2026-01-01T00:00:00+00:00|S1|2.0"}));
    // D1 wins over D2 by its date, 4 January against 3 January, not by the order of insertion. The
    // alert rule is remembered under its type, stock_bas, and not under its id AR-1. The part
    // column keeps a due date or a delete apart from other writes of the same row.
    EXPECT_THAT(
        texts(c, "SELECT entity_type, entity_id, part, record_id FROM newest_writes ORDER BY written_at"),
        ElementsAreArray({"customer_credit|CR-1|due_date|D1", "membership_perms|M-1||O1",
                          "alert_rule|stock_bas||A1", "attachment|AT-1|deleted|X1"}));
    // A removal that this installation made is known as its own; one read
    // from the audit journal alone has no device.
    EXPECT_THAT(texts(c,
                      "SELECT membership_id, removed_by = (SELECT device_id FROM sync_state WHERE id = 1) "
                      "FROM removed_memberships ORDER BY membership_id"),
                ElementsAreArray({"M-7|NULL", "M-8|1"}));
}

// Records applied before their stamps were kept leave their commerce to read
// once from the journal; a commerce that applied nothing has nothing to read.
TEST(Migrations, CommercesThatAppliedRecordsReadTheirStampsOnce) {
    BlankDb b;
    auto& c = *b;
    // Step 0109 makes the list of commerces to read, so the file is stopped right before it with
    // records already applied.
    apply_steps_through(c, "0108_write_clock");
    run(c, R"(
        INSERT INTO sync_applied_ops (id, commerce_id, applied_at) VALUES
            ('R1', 'COM-1', '2026-01-01T00:00:00+00:00'), ('R2', 'COM-1', '2026-01-02T00:00:00+00:00'),
            ('R3', 'COM-3', '2026-01-02T00:00:00+00:00');
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // COM-1 applied two records and is listed once. The mark is one row per commerce, so reading
    // the journal is asked for once, whatever the number of records.
    EXPECT_THAT(texts(c, "SELECT commerce_id FROM applied_writes_to_read ORDER BY commerce_id"),
                ElementsAreArray({"COM-1", "COM-3"}));
}

// A removal made here takes its record's stamp and id, and a row's newest
// write made here its record's stamp (one pulled keeps what it held); a
// write clock seeded a year and more ahead comes back to the newest stamp
// that the file holds within its lead.
TEST(Migrations, RemovalsAndRowWritesTakeTheirRecordsStamps) {
    BlankDb b;
    auto& c = *b;
    // The outbox and the remembered rows differ by 30 seconds and a nanosecond for the same write.
    // This shows which of the two times survives: an outbox record's own stamp is finer than the
    // time that was remembered for it.
    apply_steps_through(c, "0109_applied_writes_to_read");
    run(c, R"(
        INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, created_at) VALUES
            ('D1', 'COM-1', 'membership', 'M-8', 'delete', NULL, '2026-01-09T00:00:30.000000001+00:00'),
            ('P1', 'COM-1', 'product', 'P-1', 'update', '{"id":"P-1"}', '2026-01-10T00:00:30.000000001+00:00');
        INSERT INTO removed_memberships (commerce_id, membership_id, removed_at, removed_by) VALUES
            ('COM-1', 'M-8', '2026-01-09T00:00:00+00:00', 'dev'), ('COM-1', 'M-7', '2026-01-08T00:00:00+00:00', NULL);
        INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id) VALUES
            ('COM-1', 'product', 'P-1', 'row', '2026-01-10T00:00:00+00:00', 'P1'),
            ('COM-1', 'product', 'P-2', 'row', '2026-01-11T00:00:00+00:00', 'PULLED');
        INSERT OR REPLACE INTO write_clock (id, newest) VALUES (1, 4102444800000000000);
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // M-8 takes both the stamp and the id of D1, the delete found in the outbox. M-7 has no record
    // there, so its time stays as it was and its record id stays NULL.
    EXPECT_THAT(texts(c, "SELECT membership_id, removed_at, record_id FROM removed_memberships ORDER BY 1"),
                ElementsAreArray({"M-7|2026-01-08T00:00:00+00:00|NULL",
                                  "M-8|2026-01-09T00:00:30.000000001+00:00|D1"}));
    // P-1 moves from 00:00:00 to 00:00:30.000000001 because its record P1 is in the outbox. PULLED
    // is not there, so P-2 has nothing better to take and keeps its time.
    EXPECT_THAT(texts(c, "SELECT entity_id, written_at FROM newest_writes WHERE part = 'row' ORDER BY 1"),
                ElementsAreArray({"P-1|2026-01-10T00:00:30.000000001+00:00", "P-2|2026-01-11T00:00:00+00:00"}));
    // Of the stamps seeded here, D1 is of 9 January, P1 of the 10th and PULLED of the 11th, so the
    // clock lands on the 11th. The clock is an integer count of nanoseconds, which is why the
    // expected date is parsed and turned into its count.
    EXPECT_THAT(texts(c, "SELECT newest FROM write_clock"),
                ElementsAreArray({std::to_string(parse_time("2026-01-11T00:00:00+00:00")->time_since_epoch().count())}));
}

// The remembered writes of accounts, settings and memberships wait for the
// verdict that the journal holds, with their records where this file wrote
// them, and their commerces read it once; other writes, and rows dated by
// their own dates, stay as they were.
TEST(Migrations, GuardedWritesWaitForTheJournalsVerdict) {
    BlankDb b;
    auto& c = *b;
    // The four remembered writes differ in one respect each: a setting whose record is in the
    // outbox, a membership that was pulled, an account with an empty record id (dated by its own
    // date) and a product, which is not one of the guarded kinds.
    apply_steps_through(c, "0112_far_writes_by_reception");
    run(c, R"(
        INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, created_at) VALUES
            ('S1', 'COM-1', 'setting', 'ticket_footer', 'upsert', '{"key":"ticket_footer"}', '2027-03-05T10:00:00+00:00');
        INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id, far) VALUES
            ('COM-1', 'setting', 'ticket_footer', 'row', '2027-03-05T10:00:00+00:00', 'S1', 1),
            ('COM-2', 'membership', 'M-1', 'row', '2026-01-01T00:00:00+00:00', 'PULLED', 0),
            ('COM-3', 'account', 'USR-1', 'row', '2026-01-01T00:00:00+00:00', '', 0),
            ('COM-3', 'product', 'P-1', 'row', '2026-01-01T00:00:00+00:00', 'P1', 0);
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // The setting loses its far mark, waits, and takes its payload from S1. The membership waits
    // without a payload, since its record is not held here, and keeps its own stamp as after_at.
    // The account and the product do not wait. COALESCE prints a dash for a missing value.
    EXPECT_THAT(texts(c, "SELECT entity_id, far, awaiting, COALESCE(payload, '-'), COALESCE(after_at, '-') FROM "
                         "newest_writes ORDER BY 1"),
                ElementsAreArray({"M-1|0|1|-|2026-01-01T00:00:00+00:00", "P-1|0|0|-|-", "USR-1|0|0|-|-",
                                  "ticket_footer|0|1|{\"key\":\"ticket_footer\"}|-"}));
    // Every commerce with such writes reads the journal once, and the
    // writes that wait hold their stamps as their ranks meanwhile.
    EXPECT_THAT(texts(c, "SELECT commerce_id FROM write_verdicts_to_read ORDER BY 1"),
                ElementsAreArray({"COM-1", "COM-2", "COM-3"}));
    // Two ranks for the two waiting writes, each equal to its stamp. The account has no record id
    // to rank and the product is not guarded, so neither appears, although the account's commerce
    // COM-3 does read the journal.
    EXPECT_THAT(texts(c, "SELECT record_id, row_id, rank_at, awaiting FROM write_ranks ORDER BY 1"),
                ElementsAreArray({"PULLED|M-1|2026-01-01T00:00:00+00:00|1",
                                  "S1|ticket_footer|2027-03-05T10:00:00+00:00|1"}));
}

// Every commerce that made or took records reads the journal's records of
// accounts, settings and memberships once more, to judge its rows again
// (one that exchanged none does not); every customer credit is recomputed
// from its payments and its sale's cancellation.
TEST(Migrations, RowsAreJudgedAgainAndCreditsRecomputedAtTheUpgrade) {
    BlankDb b;
    auto& c = *b;
    // Each commerce stands for one case: COM-1 made a record, COM-2 applied one and COM-3 did
    // neither. The stored credit amounts are wrong on purpose: CC1 still asks for money on a
    // cancelled sale, and CC2 does not count its payment of 120.
    apply_steps_through(c, "0115_write_ranks");
    run(c, R"(
        INSERT INTO commerces (id, name) VALUES ('COM-1', 'Boutique'), ('COM-2', 'Dépôt'), ('COM-3', 'Kiosque');
        INSERT INTO accounts (id, name) VALUES ('USR-1', 'Awa');
        INSERT INTO clients (id, commerce_id, name) VALUES ('CL1', 'COM-1', 'Fanta');
        INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, created_at) VALUES
            ('S1', 'COM-1', 'product', 'P-1', 'update', '{"id":"P-1"}', '2027-03-05T10:00:00+00:00');
        INSERT INTO sync_applied_ops (id, commerce_id, applied_at) VALUES ('R1', 'COM-2', '2027-03-05T10:00:00+00:00');
        INSERT INTO sales (id, commerce_id, ref, seller_id, state, total, received, remaining) VALUES
            ('S-CANCELLED', 'COM-1', 'V1', 'USR-1', 'Annulée', 250, 100, 150),
            ('S-CREDIT', 'COM-1', 'V2', 'USR-1', 'Crédit', 300, 0, 300);
        INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, paid, remaining, status) VALUES
            ('CC1', 'COM-1', 'CL1', 'S-CANCELLED', 250, 100, 150, 'Partiel'),
            ('CC2', 'COM-1', 'CL1', 'S-CREDIT', 300, 0, 300, 'Crédit');
        INSERT INTO customer_credit_payments (id, credit_id, amount, mode_label, paid_at) VALUES
            ('CP1', 'CC1', 100, 'Espèces', '2027-03-05T10:00:00+00:00'),
            ('CP2', 'CC2', 120, 'Espèces', '2027-03-06T10:00:00+00:00');
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_THAT(texts(c, "SELECT commerce_id FROM write_verdicts_to_read ORDER BY 1"),
                ElementsAreArray({"COM-1", "COM-2"}));
    // The steps mark the credits and leave their amounts alone. The arithmetic is done by
    // recompute_marked_credits, so the test has to call it before it looks at the amounts.
    EXPECT_THAT(texts(c, "SELECT credit_id FROM credits_to_recompute ORDER BY 1"), ElementsAreArray({"CC1", "CC2"}));
    auto recomputed = sync::apply::recompute_marked_credits(c);
    ASSERT_TRUE(recomputed) << recomputed.error().text;
    // CC1 belongs to a cancelled sale: its 100 paid is kept, but the remaining 150 falls to 0 and
    // the credit is settled. CC2 is recomputed from its payments: 120 paid out of 300 leaves 180,
    // hence Partiel.
    EXPECT_THAT(texts(c, "SELECT id, paid, remaining, status FROM customer_credits ORDER BY id"),
                ElementsAreArray({"CC1|100.0|0.0|Soldé", "CC2|120.0|180.0|Partiel"}));
    // The marks are removed with the recomputation, so a further call would find no credit to do.
    EXPECT_THAT(texts(c, "SELECT credit_id FROM credits_to_recompute"), ::testing::IsEmpty());
}

// A row written whole that no remembered record wrote remembers its own date,
// in the stamps' form and with no record id, as its newest write (an
// account once per commerce that it belongs to); a row whose writer is
// remembered keeps it, and a date that names no time is left out.
TEST(Migrations, RowsWithoutARememberedWriterAreDatedByTheirOwnDate) {
    BlankDb b;
    auto& c = *b;
    // The dates are seeded in several forms: with a space and no zone, with Z, with a fraction of
    // a second, and as a word that is no date. COM-1 and both memberships have no updated_at at
    // all. CL-2 already has a remembered writer, SYN-2.
    apply_steps_through(c, "0110_stamps_of_records");
    run(c, R"(
        INSERT INTO commerces (id, name, updated_at) VALUES ('COM-1', 'Boutique', NULL), ('COM-2', 'Dépôt', '2027-03-05 10:00:00');
        INSERT INTO accounts (id, name, updated_at) VALUES ('USR-1', 'Awa', '2027-03-05T10:00:00Z');
        INSERT INTO memberships (id, account_id, commerce_id, role, updated_at) VALUES
            ('M-1', 'USR-1', 'COM-1', 'Propriétaire', NULL), ('M-2', 'USR-1', 'COM-2', 'Propriétaire', NULL);
        INSERT INTO clients (id, commerce_id, name, updated_at) VALUES
            ('CL-1', 'COM-1', 'Fatou', '2027-03-05T10:00:00.500+00:00'), ('CL-2', 'COM-1', 'Binta', '2026-01-01T00:00:00+00:00'),
            ('CL-3', 'COM-1', 'Mariama', 'hier');
        INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, opened_at, closed_at) VALUES
            ('CS-1', 'COM-1', 'CAI-1', 'USR-1', '2026-01-01T00:00:00+00:00', '2027-03-05T10:00:00+00:00'),
            ('CS-2', 'COM-1', 'CAI-2', 'USR-1', '2026-01-02T00:00:00+00:00', NULL);
        INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id) VALUES
            ('COM-1', 'client', 'CL-2', 'row', '2026-01-01T00:00:00.000000001+00:00', 'SYN-2');
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // Each date is brought to the form with T and +00:00, and the fraction .500 is kept. A closed
    // session is dated by its closing and an open one by its opening. The account appears under
    // both commerces through its memberships. COM-1, the memberships and CL-3 have no usable date
    // and no row; CL-2 keeps SYN-2. The trailing bar is the empty record id.
    EXPECT_THAT(texts(c,
                      "SELECT commerce_id, entity_type, entity_id, written_at, record_id FROM newest_writes "
                      "WHERE part = 'row' ORDER BY 2, 3, 1"),
                ElementsAreArray({"COM-1|account|USR-1|2027-03-05T10:00:00+00:00|",
                                  "COM-2|account|USR-1|2027-03-05T10:00:00+00:00|",
                                  "COM-1|cash_session|CS-1|2027-03-05T10:00:00+00:00|",
                                  "COM-1|cash_session|CS-2|2026-01-02T00:00:00+00:00|",
                                  "COM-1|client|CL-1|2027-03-05T10:00:00.500+00:00|",
                                  "COM-1|client|CL-2|2026-01-01T00:00:00.000000001+00:00|SYN-2",
                                  "COM-2|commerce|COM-2|2027-03-05T10:00:00+00:00|"}));
}

// Records that a relay refused before the outbox kept its own refusal mark
// are due again at their last refusal (so at once after the upgrade, behind
// the device's other records); records since accepted, never refused, or
// refused for another commerce under the same id stay unmarked.
TEST(Migrations, RefusedRecordsOfAnEarlierVersionAreMarkedInTheOutbox) {
    BlankDb b;
    auto& c = *b;
    // At this point refusals are recorded in sync_rejected_ops alone, and the outbox has no column
    // to say when a record is due again.
    apply_steps_through(c, "0102_return_without_seller");
    run(c, R"(
        INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, created_at, synced_at) VALUES
            ('SYN-1', 'COM-1', 'product', 'P1', 'update', '2026-01-01T00:00:00+00:00', NULL),
            ('SYN-2', 'COM-1', 'product', 'P2', 'update', '2026-01-01T00:00:01+00:00', NULL),
            ('SYN-3', 'COM-1', 'product', 'P3', 'update', '2026-01-01T00:00:02+00:00', 'pousse-1767225600'),
            ('SYN-4', 'COM-1', 'product', 'P4', 'update', '2026-01-01T00:00:03+00:00', NULL);
        INSERT INTO sync_rejected_ops (op_id, commerce_id, entity_type, reason, first_seen, last_seen, attempts) VALUES
            ('SYN-1', 'COM-1', 'product', 'permission insuffisante', '2026-01-02T00:00:00+00:00',
             '2026-01-03T00:00:00+00:00', 4),
            ('SYN-3', 'COM-1', 'product', 'permission insuffisante', '2026-01-02T00:00:00+00:00',
             '2026-01-02T00:00:00+00:00', 1),
            ('SYN-4', 'COM-2', 'product', 'permission insuffisante', '2026-01-02T00:00:00+00:00',
             '2026-01-02T00:00:00+00:00', 1);
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // SYN-1 takes its last refusal, 3 January, and not the first, of 2 January. SYN-3 has been
    // pushed since, SYN-2 has no refusal, and the one for SYN-4 belongs to COM-2, so matching on
    // the id alone would have marked it wrongly.
    EXPECT_THAT(texts(c, "SELECT id, retry_at FROM sync_operations ORDER BY id"),
                ElementsAreArray({"SYN-1|2026-01-03T00:00:00+00:00", "SYN-2|NULL", "SYN-3|NULL", "SYN-4|NULL"}));
}

// An earlier version left writes of a setting waiting behind a later write
// of their row: the chain of three footers S1 (left), W1 (refused, naming
// S1 and ranking after a value of 2025), W2 (waiting, naming W1), and a
// second row whose refused write W3 the row shows (judged again above the
// write T made after it, already left). Once upgraded, W1 and W3 are
// dropped, W2 names what W1 named and ranks after what W1 ranked after, W3
// ranks below every write, and the commerce reads the journal's records once
// more.
TEST(Migrations, WritesWaitingBehindALaterWriteOfTheirRowAreDropped) {
    BlankDb b;
    auto& c = *b;
    apply_steps_through(c, "0122_ranks_below_their_namers");
    // SYN-3 is dated a day before SYN-2, the write it was made after. The order of the two shows
    // in written_after_records and not in their dates, so a clean-up that compared dates would
    // drop the wrong one. SYN-6 and SYN-7 are two waiting writes of one product that name no other
    // record.
    run(c, R"(
        INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, created_at,
                                     synced_at, retry_at) VALUES
            ('SYN-1', 'COM-1', 'setting', 'ticket_footer', 'update', '{"value":"S1"}',
             '2026-01-01T00:00:00+00:00', 'pousse-1', NULL),
            ('SYN-2', 'COM-1', 'setting', 'ticket_footer', 'update',
             '{"value":"W1","written_after":"2025-12-31T00:00:00+00:00","written_after_records":["SYN-1"]}',
             '2026-01-02T00:00:00+00:00', NULL,
             '2026-01-02T00:01:00+00:00'),
            ('SYN-3', 'COM-1', 'setting', 'ticket_footer', 'update',
             '{"value":"W2","written_after_records":["SYN-2"]}', '2026-01-01T00:00:00+00:00', NULL, NULL),
            ('SYN-4', 'COM-1', 'setting', 'note', 'update', '{"value":"W3"}', '2026-01-05T00:00:00+00:00', NULL,
             '2026-01-05T00:01:00+00:00'),
            ('SYN-5', 'COM-1', 'setting', 'note', 'update', '{"value":"T","written_after_records":["SYN-4"]}',
             '2026-01-03T00:00:00+00:00', 'pousse-2', NULL),
            ('SYN-6', 'COM-1', 'product', 'P1', 'update', '{}', '2026-01-01T00:00:00+00:00', NULL, NULL),
            ('SYN-7', 'COM-1', 'product', 'P1', 'update', '{}', '2026-01-01T00:00:01+00:00', NULL, NULL);
        INSERT INTO write_ranks (commerce_id, record_id, entity_type, row_id, rank_at, stamp, awaiting) VALUES
            ('COM-1', 'SYN-2', 'setting', 'ticket_footer', '2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00', 1),
            ('COM-1', 'SYN-4', 'setting', 'note', '2026-01-05T00:00:00+00:00', '2026-01-05T00:00:00+00:00', 1);
        INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id, awaiting, payload)
            VALUES ('COM-1', 'setting', 'note', 'row', '2026-01-05T00:00:00+00:00', 'SYN-4', 1, '{"value":"W3"}');
        INSERT INTO set_aside_writes (id, commerce_id, entity_type, row_id, entity_id, operation, payload, created_at)
            VALUES ('SYN-2', 'COM-1', 'setting', 'ticket_footer', 'ticket_footer', 'update', '{"value":"W1"}',
                    '2026-01-02T00:00:00+00:00');
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // SYN-2 and SYN-4 are gone, each a waiting write named by a later write of its own row. The
    // two product writes both stay, though they share a row too.
    EXPECT_THAT(texts(c, "SELECT id FROM sync_operations ORDER BY rowid"),
                ElementsAreArray({"SYN-1", "SYN-3", "SYN-5", "SYN-6", "SYN-7"}));
    // SYN-3 inherits what SYN-2 knew: its written_after of 2025 and the record SYN-1. It goes on
    // naming SYN-2 as well, so a place that did receive that record still ranks SYN-3 after it.
    EXPECT_THAT(texts(c, "SELECT payload FROM sync_operations WHERE id = 'SYN-3'"),
                ElementsAreArray({R"({"value":"W2","written_after":"2025-12-31T00:00:00+00:00",)"
                                  R"("written_after_records":["SYN-1","SYN-2"]})"}));
    // SYN-4 keeps a rank although it left the outbox, because the row still shows its value. The
    // year 0000 sorts before any real stamp in this text form, so any other write of the row wins
    // over it. The rank of SYN-2 is removed.
    EXPECT_THAT(texts(c, "SELECT record_id || ' ' || rank_at || ' ' || awaiting FROM write_ranks ORDER BY record_id"),
                ElementsAreArray({"SYN-4 0000-01-01T00:00:00+00:00 0"}));
    // The remembered write of the note no longer waits for a verdict, and the payload kept for
    // that purpose is cleared. The dash stands for NULL.
    EXPECT_THAT(texts(c, "SELECT record_id || ' ' || awaiting || ' ' || coalesce(payload, '-') FROM newest_writes"),
                ElementsAreArray({"SYN-4 0 -"}));
    // The copy of SYN-2 that was set aside goes with its record; left here, it could be judged
    // again and bring a dropped value back. The typed empty vector is needed because
    // ElementsAreArray cannot deduce an element type from empty braces.
    EXPECT_THAT(texts(c, "SELECT id FROM set_aside_writes"), ElementsAreArray(std::vector<std::string>{}));
    EXPECT_THAT(texts(c, "SELECT commerce_id FROM write_verdicts_to_read"), ElementsAreArray({"COM-1"}));
    // Three zeros for the three records still to be pushed, SYN-3, SYN-6 and SYN-7: none of them
    // counts as sent without an answer.
    EXPECT_THAT(texts(c, "SELECT push_unanswered FROM sync_operations WHERE synced_at IS NULL"),
                ElementsAreArray({"0", "0", "0"}));
}

TEST(Migrations, MissingEarlierStepIsApplied) {
    BlankDb b;
    auto& c = *b;
    // Starts from a file where the grid alone is left, so that the grid and the one removed step
    // are the whole work of the run.
    apply_all_text_steps(c);
    // A file that records everything but the join indexes.
    run(c, "DROP INDEX idx_sale_items_sale; DROP INDEX idx_cash_mvt_session;");
    // The record and the two indexes are removed together. The missing record makes the runner
    // apply the step, and the missing indexes let the test see that its SQL was really executed
    // and not just noted down.
    run(c, "DELETE FROM schema_version WHERE version = '0085_index_jointures'");

    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // Newest first: the grid, and right before it the step that was missing. A step is thus looked
    // for by name over the whole list and not from the last recorded one onward, and its record
    // takes the place of the moment it ran. Both entries are made strings so that the list has one
    // element type.
    EXPECT_THAT(texts(c, "SELECT version FROM schema_version ORDER BY rowid DESC LIMIT 2"),
                ElementsAreArray({std::string(kMoneyGridStep), std::string("0085_index_jointures")}));
    EXPECT_EQ(count(c,
                    "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_sale_items_sale', "
                    "'idx_cash_mvt_session')"),
              2);
}

// Servers of an earlier time made their own tables on first use, with these
// statements; the step that now holds them keeps their rows, and gives an
// admin_audit of the oldest shape its delivery column.
TEST(Migrations, TablesMadeOnFirstUseKeepTheirRows) {
    // One statement per table and one row in each, so a step that dropped and remade a table would
    // lose a row that the test looks for. The line breaks and indents are part of the text that
    // sqlite_master would have kept.
    const std::string made_on_first_use =
        "CREATE TABLE IF NOT EXISTS audit_failures (\n            id TEXT PRIMARY KEY, at TEXT NOT NULL, "
        "commerce_id TEXT,\n            action TEXT, detail TEXT, error TEXT);"
        "CREATE TABLE IF NOT EXISTS sync_rejected_ops (op_id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, "
        "entity_type TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', first_seen TEXT NOT NULL "
        "DEFAULT '', last_seen TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 1);"
        "CREATE TABLE IF NOT EXISTS web_cursor (commerce_id TEXT PRIMARY KEY, cursor TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE IF NOT EXISTS editor_config (id INTEGER PRIMARY KEY, data TEXT NOT NULL DEFAULT '{}');"
        "CREATE TABLE IF NOT EXISTS admin_trash (commerce_id TEXT PRIMARY KEY, at TEXT NOT NULL);"
        "INSERT INTO audit_failures VALUES ('AUF-1', '2026-01-01T00:00:00Z', 'COM-1', 'sale', 'd', 'e');"
        "INSERT INTO sync_rejected_ops (op_id, commerce_id, reason, attempts) VALUES ('SYN-1', 'COM-1', 'r', 3);"
        "INSERT INTO web_cursor VALUES ('COM-1', 'T|SYN-9');"
        "INSERT INTO editor_config VALUES (1, '{\"logo\":\"l\"}');"
        "INSERT INTO admin_trash VALUES ('COM-1', '2026-01-02T00:00:00Z');";
    struct Case {
        const char* name;
        const char* admin_audit;  // the journal table as that server left it
        const char* cloud_at;     // the delivery mark kept after the step
    };
    // The two shapes of the journal need different treatment: the first lacks cloud_at and must
    // gain it, the second has it already, where adding it again would be an error in SQLite. The
    // expected value NULL is the spelling that texts() gives to an empty column.
    const Case cases[] = {
        {"journal made before the delivery mark",
         "CREATE TABLE IF NOT EXISTS admin_audit (id TEXT PRIMARY KEY, at TEXT NOT NULL, admin_email TEXT, "
         "commerce_id TEXT, action TEXT, detail TEXT);"
         "INSERT INTO admin_audit VALUES ('AAU-1', '2026-01-03T00:00:00Z', 'a@b.c', '-', 'x', 'y');",
         "NULL"},
        {"journal with the delivery mark",
         "CREATE TABLE IF NOT EXISTS admin_audit (id TEXT PRIMARY KEY, at TEXT NOT NULL, admin_email TEXT, "
         "commerce_id TEXT, action TEXT, detail TEXT, cloud_at TEXT);"
         "INSERT INTO admin_audit VALUES ('AAU-1', '2026-01-03T00:00:00Z', 'a@b.c', '-', 'x', 'y', "
         "'2026-01-04T00:00:00Z');",
         "2026-01-04T00:00:00Z"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A file of its own for each case, since the first one ends fully migrated and could not
        // be taken back to 0099.
        BlankDb b;
        auto& c = *b;
        apply_steps_through(c, "0099_index_chemins_ecriture");
        run(c, made_on_first_use);
        run(c, k.admin_audit);

        auto r = run_core_migrations(c);
        ASSERT_TRUE(r) << r.error().text;
        for (const char* table :
             {"audit_failures", "sync_rejected_ops", "web_cursor", "editor_config", "admin_audit", "admin_trash"}) {
            // The tables that were already there must end with the same columns as in a new file.
            // kTables.at throws for a name it does not hold, so a mistyped table cannot pass as an
            // empty comparison.
            EXPECT_THAT(columns_of(c, table), ElementsAreArray(kTables.at(table))) << table;
        }
        EXPECT_THAT(texts(c, "SELECT * FROM audit_failures"),
                    ElementsAreArray({"AUF-1|2026-01-01T00:00:00Z|COM-1|sale|d|e"}));
        EXPECT_THAT(texts(c, "SELECT op_id, reason, attempts FROM sync_rejected_ops"),
                    ElementsAreArray({"SYN-1|r|3"}));
        // Two columns but three parts: the bar between T and SYN-9 belongs to the stored cursor,
        // which has to come through unchanged.
        EXPECT_THAT(texts(c, "SELECT * FROM web_cursor"), ElementsAreArray({"COM-1|T|SYN-9"}));
        EXPECT_THAT(texts(c, "SELECT * FROM editor_config"), ElementsAreArray({"1|{\"logo\":\"l\"}"}));
        EXPECT_THAT(texts(c, "SELECT * FROM admin_trash"), ElementsAreArray({"COM-1|2026-01-02T00:00:00Z"}));
        EXPECT_THAT(texts(c, "SELECT * FROM admin_audit"),
                    ElementsAreArray({std::string("AAU-1|2026-01-03T00:00:00Z|a@b.c|-|x|y|") + k.cloud_at}));
        // The tables were made outside the steps, yet the run still went through to its end.
        EXPECT_EQ(step_names_in_order(c).back(), kMoneyGridStep);
        EXPECT_EQ(count(c, "SELECT count(*) FROM schema_version WHERE version = '0101_server_tables'"), 1);
    }
}

TEST(Migrations, FailingStepLeavesNoTraceAndStopsTheRun) {
    BlankDb b;
    auto& c = *b;
    apply_steps_through(c, "0011_treasury_photo_delete");
    // The attachments table of 0012 can be made, but not its index, whose
    // name is already taken: the table must go with the rollback.
    run(c, "CREATE INDEX idx_attachments_owner ON expenses(id)");

    auto r = run_core_migrations(c);
    // The error is returned by the runner and not thrown, and its text carries the name of the
    // index, so the step that stopped can be found from the message.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_THAT(r.error().text, HasSubstr("idx_attachments_owner"));
    // SQLite's schema changes are part of a transaction, so rolling the step back removes the
    // table it had just made. A table left behind would make the next attempt fail on it or skip
    // it.
    EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name = 'attachments'"), 0);
    // Neither the failed step nor one after it is recorded. The run stops at the first failure
    // because later steps may need what this one makes.
    EXPECT_EQ(step_names_in_order(c).back(), "0011_treasury_photo_delete");
    EXPECT_FALSE(c.in_transaction());
    // The failure path has to give the shared writer lock back, or the next writer would wait for
    // good. The attempt is made without waiting, and the lock it takes is released when the test
    // ends.
    std::unique_lock<std::mutex> lock(db::writer_lock(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}

TEST(Migrations, MoneyGridRoundsAndRebuildsTheTables) {
    BlankDb b;
    auto& c = *b;
    // With every text step recorded, the run below consists of the grid alone, so what changes in
    // the rows and tables is its work. The amounts seeded next have more than three decimals where
    // rounding must show, exactly representable ones where it must not, and NULL in optional
    // columns.
    apply_all_text_steps(c);
    run(c, R"(
        INSERT INTO commerces (id, name) VALUES ('COM-1', 'Boutique');
        INSERT INTO accounts (id, name) VALUES ('USR-1', 'Awa');
        INSERT INTO products (id, commerce_id, code, name, cost, price, barcode)
            VALUES ('P1', 'COM-1', 'A1', 'Riz', 1.23456, 2.5, '3017620422003');
        INSERT INTO product_units (id, product_id, name, factor, price, barcode)
            VALUES ('U1', 'P1', 'sac', 50, 100.0004, 'SAC-1');
        INSERT INTO product_units (id, product_id, name, factor, price, ref_unit_id)
            VALUES ('U2', 'P1', 'palette', 500, 1000, 'U1');
        INSERT INTO product_variants (id, product_id, value, price) VALUES ('V1', 'P1', 'rouge', NULL);
        INSERT INTO sales (id, commerce_id, ref, seller_id, subtotal, total, idempotency_key)
            VALUES ('S1', 'COM-1', 'VTE-1', 'USR-1', 12.3456, 12.3456, 'k1'),
                   ('S2', 'COM-1', 'VTE-2', 'USR-1', 12.5, 12.5, NULL);
        INSERT INTO sale_items (id, sale_id, product_id, product_code, product_name, qty, unit_price, orig_price,
                                line_total)
            VALUES ('I1', 'S1', 'P1', 'A1', 'Riz', 1, 12.3456, NULL, 12.3456);
        INSERT INTO sale_payments (id, sale_id, mode_label, amount) VALUES ('SP1', 'S1', 'Espèces', 12.3456);
        INSERT INTO cash_sessions (id, commerce_id, ref, seller_id) VALUES ('CS1', 'COM-1', 'CAISSE-1', 'USR-1');
        INSERT INTO cash_handovers (id, cash_session_id, counted, received) VALUES ('H1', 'CS1', 10.0001, 10.0001);
    )");
    // Taken before the run and compared afterwards with names and SQL. Dropping a table drops its
    // indexes as well, so each one has to be made again from its own text, including its
    // condition.
    auto indexes_before =
        texts(c, "SELECT name, sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name");

    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(step_names_in_order(c).back(), kMoneyGridStep);

    // Rounded to three decimals: 12.3456 becomes 12.346, 1.23456 becomes 1.235 and 100.0004
    // becomes 100.0, while 12.5 has nothing to lose.
    EXPECT_DOUBLE_EQ(real_of(c, "SELECT total FROM sales WHERE id = 'S1'"), 12.346);
    EXPECT_DOUBLE_EQ(real_of(c, "SELECT subtotal FROM sales WHERE id = 'S1'"), 12.346);
    EXPECT_DOUBLE_EQ(real_of(c, "SELECT total FROM sales WHERE id = 'S2'"), 12.5);
    EXPECT_DOUBLE_EQ(real_of(c, "SELECT cost FROM products"), 1.235);
    EXPECT_DOUBLE_EQ(real_of(c, "SELECT price FROM product_units WHERE id = 'U1'"), 100.0);
    EXPECT_DOUBLE_EQ(real_of(c, "SELECT amount FROM sale_payments"), 12.346);
    EXPECT_DOUBLE_EQ(real_of(c, "SELECT counted FROM cash_handovers"), 10.0);
    // received keeps 10.0001 while counted, seeded with the same amount, became 10.0: the column
    // was added by a later step and is not among those that the grid rounds and checks.
    EXPECT_DOUBLE_EQ(real_of(c, "SELECT received FROM cash_handovers"), 10.0001);
    // A missing amount stays missing. Rounding it to 0 would turn "not known" into a price, and
    // the check accepts NULL for this reason.
    EXPECT_THAT(texts(c, "SELECT orig_price FROM sale_items"), ElementsAreArray({"NULL"}));
    EXPECT_THAT(texts(c, "SELECT expected_cash, gap FROM cash_sessions"), ElementsAreArray({"NULL|NULL"}));

    // Children and barcodes survive the rebuild, and every index is back as it was.
    EXPECT_THAT(texts(c, "SELECT id, barcode FROM product_units ORDER BY id"),
                ElementsAreArray({"U1|SAC-1", "U2|NULL"}));
    // With foreign keys on, SQLite deletes a table's rows before dropping it, and cascades would
    // then empty the child tables. The rows of variants and sale lines, both children of rebuilt
    // tables, show that this did not happen.
    EXPECT_EQ(count(c, "SELECT count(*) FROM product_variants"), 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM sale_items WHERE sale_id = 'S1'"), 1);
    // The code consists of digits alone and has to stay a text with the same digits after the
    // copy.
    EXPECT_EQ(text_of(c, "SELECT barcode FROM products"), "3017620422003");
    EXPECT_EQ(
        texts(c, "SELECT name, sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
        indexes_before);
    // Without this condition the index would be a different one: it covers the sales that carry a
    // key and leaves aside those without, such as S2.
    EXPECT_THAT(text_of(c, "SELECT sql FROM sqlite_master WHERE name = 'idx_sales_idem'"),
                HasSubstr("WHERE idempotency_key IS NOT NULL"));
    // One row per broken reference, so an empty result covers parents and children alike.
    // Enforcement does not look at rows already present, hence the explicit check after the
    // rebuild.
    EXPECT_TRUE(texts(c, "PRAGMA foreign_key_check").empty());
    EXPECT_EQ(count(c, "PRAGMA foreign_keys"), 1);

    // The checks hold from now on.
    auto insert_sale = [&](const std::string& id, const std::string& total) {
        // Returns the result instead of asserting on it, because one of the two calls has to fail.
        // The amount is passed as SQL text, so SQLite reads the literal exactly as written here.
        return c.exec("INSERT INTO sales (id, commerce_id, ref, seller_id, total) VALUES ('" + id +
                      "', 'COM-1', 'VTE-9', 'USR-1', " + total + ")");
    };
    // 1.0005 has a fourth decimal and differs from its value rounded to three, so the insert
    // fails; 1.001 below equals its rounded value and passes.
    auto refused = insert_sale("S3", "1.0005");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text, HasSubstr("CHECK constraint failed"));
    EXPECT_TRUE(insert_sale("S4", "1.001"));
    // The same rule on an update, and on a column that held NULL until now: 1.2345 is refused and
    // 1.234 accepted.
    EXPECT_FALSE(c.exec("UPDATE product_variants SET price = 1.2345"));
    EXPECT_TRUE(c.exec("UPDATE product_variants SET price = 1.234"));
    EXPECT_FALSE(
        c.exec("INSERT INTO sales (id, commerce_id, ref, seller_id, idempotency_key) "
               "VALUES ('S5', 'COM-1', 'VTE-5', 'USR-1', 'k1')"));

    // References into rebuilt tables still act: deleting a sale takes its
    // lines and payments with it, a unit with a unit defined on it stays.
    EXPECT_FALSE(c.exec("DELETE FROM product_units WHERE id = 'U1'"));
    // I1 and SP1 are the only line and the only payment in the file, and both hang on S1, so the
    // two counts below reach 0 when the cascades work. A reference left pointing at a table's
    // temporary name would make this delete fail.
    run(c, "DELETE FROM sales WHERE id = 'S1'");
    EXPECT_EQ(count(c, "SELECT count(*) FROM sale_items"), 0);
    EXPECT_EQ(count(c, "SELECT count(*) FROM sale_payments"), 0);
}

TEST(Migrations, MoneyGridRefusesAnUnexpectedLayout) {
    struct Case {
        const char* what;
        const char* quote_items;
        const char* column;
    };
    // Both tables declare the columns with types that SQLite treats like the usual ones; just the
    // text differs. The grid finds a declaration by its text, on a line of its own with REAL in
    // capitals, so each case hides one column from it: line_total by its lower-case type,
    // unit_price by sharing a line.
    const Case cases[] = {
        {"type in lower case",
         "CREATE TABLE quote_items (\n    id TEXT PRIMARY KEY,\n    unit_price REAL NOT NULL,\n"
         "    line_total real NOT NULL\n)",
         "line_total"},
        {"declaration after another on one line",
         "CREATE TABLE quote_items (\n    id TEXT PRIMARY KEY,\n    qty REAL NOT NULL, unit_price REAL NOT "
         "NULL,\n"
         "    line_total REAL NOT NULL\n)",
         "unit_price"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        BlankDb b;
        auto& c = *b;
        apply_all_text_steps(c);
        // Replaces one table in a file that is otherwise complete, so the grid meets the odd
        // layout in a single place and has ordinary tables beside it that it could already have
        // changed.
        run(c, "DROP TABLE quote_items");
        run(c, tc.quote_items);
        // The total has a fourth decimal, so it shows whether any rounding survived the refusal.
        run(c, R"(
            INSERT INTO commerces (id, name) VALUES ('COM-1', 'Boutique');
            INSERT INTO accounts (id, name) VALUES ('USR-1', 'Awa');
            INSERT INTO sales (id, commerce_id, ref, seller_id, total) VALUES ('S1', 'COM-1', 'VTE-1', 'USR-1', 12.3456);
        )");
        auto schema = schema_snapshot(c);

        auto r = run_core_migrations(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Database);
        // Compared in full: the message names the column and the table, which is what someone
        // needs to find the declaration that stopped the upgrade.
        EXPECT_EQ(r.error().text, std::string("colonne « ") + tc.column +
                                      " » introuvable en REAL dans quote_items — schéma inattendu, migration "
                                      "abandonnée");
        // The refusal has to be all or nothing. The other money tables must have no checks, no
        // temporary tables may be left, and the total below must still read 12.3456 and not
        // 12.346.
        EXPECT_EQ(schema_snapshot(c), schema);
        EXPECT_DOUBLE_EQ(real_of(c, "SELECT total FROM sales"), 12.3456);
        // Not recorded, so the next run tries the grid again instead of taking the file for
        // finished.
        EXPECT_EQ(count(c, "SELECT count(*) FROM schema_version WHERE version = '0089_grille_monetaire'"), 0);
        // The failure path has to restore enforcement just as the successful one does, since this
        // connection goes on being used.
        EXPECT_EQ(count(c, "PRAGMA foreign_keys"), 1);
        EXPECT_FALSE(c.in_transaction());
    }
}

TEST(Migrations, DefaultAlertRulesFillWhatEachCommerceLacks) {
    BlankDb b;
    auto& c = *b;
    // Step 0019 adds the default rules, so both commerces have to exist before it. COM-1 already
    // has a stock rule of its own, with its own label and threshold, and COM-2 has none.
    apply_steps_through(c, "0018_commerce_logo");
    run(c, R"(
        INSERT INTO commerces (id, name) VALUES ('COM-1', 'Une'), ('COM-2', 'Deux');
        INSERT INTO alert_rules (id, commerce_id, label, type, trigger_config)
            VALUES ('R-OWN', 'COM-1', 'Mon seuil', 'stock', '{"seuil":3}');
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;

    // Fourteen for each commerce: COM-1 keeps its own rule and gains thirteen, COM-2 gains all
    // fourteen. A step that ignored existing rules would give 29.
    EXPECT_EQ(count(c, "SELECT count(*) FROM alert_rules"), 28);
    // What decides is the type: one stock rule exists, so none is added beside it, and its id and
    // label are untouched.
    EXPECT_THAT(texts(c, "SELECT id, label FROM alert_rules WHERE commerce_id = 'COM-1' AND type = 'stock'"),
                ElementsAreArray({"R-OWN|Mon seuil"}));
    EXPECT_EQ(count(c, "SELECT count(*) FROM alert_rules WHERE commerce_id = 'COM-1'"), 14);
    // Read in the order of insertion, which is the order of the defaults in the step. No default
    // carries a trigger_config, and each starts active with the channel inapp.
    EXPECT_THAT(texts(c,
                      "SELECT type, label, severity, trigger_config, channels, active FROM alert_rules "
                      "WHERE commerce_id = 'COM-2' ORDER BY rowid"),
                ElementsAreArray({
                    "stock|Stock faible / rupture|Attention|NULL|{\"inapp\":true}|1",
                    "customer_credit|Crédit client en retard|Critique|NULL|{\"inapp\":true}|1",
                    "credit_due_soon|Crédit client à échéance proche|Attention|NULL|{\"inapp\":true}|1",
                    "credit_limit|Plafond de crédit client|Attention|NULL|{\"inapp\":true}|1",
                    "supplier_debt|Dette fournisseur en retard|Critique|NULL|{\"inapp\":true}|1",
                    "debt_due_soon|Dette fournisseur à échéance proche|Attention|NULL|{\"inapp\":true}|1",
                    "cash_session|Caisse ouverte trop longtemps|Attention|NULL|{\"inapp\":true}|1",
                    "cash_closed|Aucune caisse ouverte|Info|NULL|{\"inapp\":true}|1",
                    "cash_gap|Écart de caisse à la clôture|Attention|NULL|{\"inapp\":true}|1",
                    "loss_sale|Produit vendu à perte|Attention|NULL|{\"inapp\":true}|1",
                    "dormant_stock|Stock dormant|Attention|NULL|{\"inapp\":true}|1",
                    "low_balance|Compte de paiement à sec|Attention|NULL|{\"inapp\":true}|1",
                    "inventory_variance|Écarts d'inventaire|Attention|NULL|{\"inapp\":true}|1",
                    "month_goal|Objectif mensuel en retard|Attention|NULL|{\"inapp\":true}|1",
                }));
    // The added rules have generated ids, which lets the same fourteen defaults exist once per
    // commerce without sharing a primary key.
    for (const auto& id : texts(c, "SELECT id FROM alert_rules WHERE id <> 'R-OWN'")) {
        EXPECT_TRUE(is_hex32(id)) << id;
    }
}

TEST(Migrations, CreditStatesAndAmountsFollowTheirCreditOrDebt) {
    BlankDb b;
    auto& c = *b;
    // The steps after this one bring credit states to one wording and repair the amounts copied
    // onto sales and purchases. The rows below pair most states with and without a credit, and
    // hold copies that disagree with it, such as S-PAID-CREDIT with nothing remaining against a
    // credit of 130.
    apply_steps_through(c, "0019_default_alert_rules");
    run(c, R"(
        INSERT INTO commerces (id, name) VALUES ('COM-1', 'Boutique');
        INSERT INTO accounts (id, name) VALUES ('USR-1', 'Awa');
        INSERT INTO clients (id, commerce_id, name) VALUES ('CL1', 'COM-1', 'Fanta');
        INSERT INTO suppliers (id, commerce_id, name) VALUES ('F1', 'COM-1', 'Grossiste');
        INSERT INTO sales (id, commerce_id, ref, seller_id, state, total, received, remaining) VALUES
            ('S-PAID-CREDIT', 'COM-1', 'V1', 'USR-1', 'Payée', 100, 100, 0),
            ('S-PAID', 'COM-1', 'V2', 'USR-1', 'Payée', 100, 100, 0),
            ('S-CANCELLED', 'COM-1', 'V3', 'USR-1', 'Annulée', 100, 100, 0),
            ('S-OPEN', 'COM-1', 'V4', 'USR-1', 'Ouvert', 100, 0, 100),
            ('S-PART-CREDIT', 'COM-1', 'V5', 'USR-1', 'Paiement partiel', 100, 0, 0),
            ('S-PART', 'COM-1', 'V6', 'USR-1', 'Paiement partiel', 100, 30, 70),
            ('S-REFUNDED', 'COM-1', 'V7', 'USR-1', 'Remboursée', 100, 100, 0);
        INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, remaining, status) VALUES
            ('CC1', 'COM-1', 'CL1', 'S-PAID-CREDIT', 130, 130, 'Ouvert'),
            ('CC2', 'COM-1', 'CL1', 'S-CANCELLED', 50, 50, 'Partiel'),
            ('CC3', 'COM-1', 'CL1', 'S-PART-CREDIT', 40, 40, 'Crédit');
        INSERT INTO purchases (id, commerce_id, ref, supplier_id, amount, paid, remaining) VALUES
            ('PU1', 'COM-1', 'A1', 'F1', 100, 0, 100),
            ('PU2', 'COM-1', 'A2', 'F1', 100, 100, 0),
            ('PU3', 'COM-1', 'A3', 'F1', 100, 100, 0);
        INSERT INTO supplier_debts (id, commerce_id, supplier_id, purchase_id, initial, remaining) VALUES
            ('D1', 'COM-1', 'F1', 'PU1', 100, 40),
            ('D2', 'COM-1', 'F1', 'PU2', 130, 130);
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;

    // A credit's remaining amount wins over the sale's copy, and received is the total less that
    // amount, but not below 0. S-PART-CREDIT: 100 less 40 gives 60. S-PAID-CREDIT: 100 less 130
    // would be -30, so 0. S-CANCELLED has a credit too and keeps its state and amounts; S-PART has
    // none and keeps its own.
    EXPECT_THAT(texts(c, "SELECT id, state, received, remaining FROM sales ORDER BY id"),
                ElementsAreArray({
                    "S-CANCELLED|Annulée|100.0|0.0",
                    "S-OPEN|Crédit|0.0|100.0",
                    "S-PAID|Payée|100.0|0.0",
                    "S-PAID-CREDIT|Soldé|0.0|130.0",
                    "S-PART|Paiement partiel|30.0|70.0",
                    "S-PART-CREDIT|Partiel|60.0|40.0",
                    "S-REFUNDED|Soldé|100.0|0.0",
                }));
    // Ouvert is the old word for Crédit and is replaced. The other two states were already in the
    // final wording and stay, whatever their amounts.
    EXPECT_THAT(texts(c, "SELECT id, status FROM customer_credits ORDER BY id"),
                ElementsAreArray({"CC1|Crédit", "CC2|Partiel", "CC3|Crédit"}));
    // The same rule for purchases and their debts: PU1 has paid 100 less 40, that is 60. PU2 owes
    // 130 on an amount of 100, so paid stops at 0. PU3 has no debt and is left alone.
    EXPECT_THAT(texts(c, "SELECT id, paid, remaining FROM purchases ORDER BY id"),
                ElementsAreArray({"PU1|60.0|40.0", "PU2|0.0|130.0", "PU3|100.0|0.0"}));
}

TEST(Migrations, TreasuryAdjustmentTakesTheTransferOverrides) {
    BlankDb b;
    auto& c = *b;
    // Step 0050 copies overrides of one permission to another. M1 has just the transfer override,
    // M2 has both with opposite values, and M3 has neither.
    apply_steps_through(c, "0049_unknown_ops_replay_cols");
    run(c, R"(
        INSERT INTO commerces (id, name) VALUES ('COM-1', 'Boutique');
        INSERT INTO accounts (id, name) VALUES ('USR-1', 'Awa'), ('USR-2', 'Binta'), ('USR-3', 'Coumba');
        INSERT INTO memberships (id, account_id, commerce_id, role) VALUES
            ('M1', 'USR-1', 'COM-1', 'Vendeur'), ('M2', 'USR-2', 'COM-1', 'Vendeur'),
            ('M3', 'USR-3', 'COM-1', 'Vendeur');
        INSERT INTO membership_permissions (id, membership_id, permission, granted, set_by) VALUES
            ('O1', 'M1', 'transferts_tresorerie', 0, 'USR-1'),
            ('O2', 'M2', 'transferts_tresorerie', 1, 'USR-1'),
            ('O3', 'M2', 'ajuster_tresorerie', 0, NULL);
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;

    // M1 receives its transfer override, the refusal and its author USR-1 included. M2 was granted
    // transfers, but its own refusal to adjust stands. M3 gets no row, so it goes on following its
    // role.
    EXPECT_THAT(texts(c,
                      "SELECT membership_id, granted, set_by FROM membership_permissions "
                      "WHERE permission = 'ajuster_tresorerie' ORDER BY membership_id"),
                ElementsAreArray({"M1|0|USR-1", "M2|0|NULL"}));
    // The id shows that the row of M2 is the original one and was not deleted and written again
    // with the same values.
    EXPECT_EQ(text_of(c,
                      "SELECT id FROM membership_permissions WHERE membership_id = 'M2' AND "
                      "permission = 'ajuster_tresorerie'"),
              "O3");
    // The copy has a generated id of its own, since O1 stays in use by the override it was made
    // from.
    EXPECT_TRUE(is_hex32(text_of(c,
                                 "SELECT id FROM membership_permissions WHERE membership_id = 'M1' AND "
                                 "permission = 'ajuster_tresorerie'")));
}

}  // namespace
// What an earlier version kept of records' times, brought under the rule of
// the stamps: the newest reception known bounds the write clock; a kept time
// that is no time is forgotten (a stock movement's stamp falls back on its
// date); a settled rank kept from a stamp beyond reach of its reception is
// forgotten and read again from the journal; any other stamp beyond reach
// of its record's reception is read as that reception; one past 2261 whose
// reception is not known here takes the write clock's newest stamp; every
// other stamp stays.
TEST(Migrations, KeptStampsComeWithinReachOfTheirReception) {
    // Defined after the unnamed namespace has closed, in the outer one; BlankDb and the helper
    // functions are still visible because the file is a single translation unit.
    BlankDb b;
    auto& c = *b;
    apply_steps_through(c, "0120_push_in_order_made");
    // FAR and NEAR have a known reception and OWN has none, which separates the two ways of
    // replacing a stamp. The text zzz stands for a kept time that cannot be read. The rank of FAR
    // lies two days after its reception, but the stamp it was derived from is in the year 9999, so
    // the rank may not be trusted either.
    run(c, R"(
        INSERT INTO sync_applied_ops (id, commerce_id, applied_at, received_at) VALUES
            ('FAR', 'COM-1', '2026-12-17T10:00:00+00:00', '2026-12-17T10:00:00.123456+00:00'),
            ('NEAR', 'COM-1', '2026-12-17T10:00:00+00:00', '2026-12-17T09:00:00+00:00');
        INSERT OR REPLACE INTO write_clock (id, newest) VALUES (1, 1797500000000000000);
        INSERT INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id, after_at) VALUES
            ('COM-1', 'product', 'P-1', 'row', '2261-12-31T23:59:59.999999999+00:00', 'FAR', NULL),
            ('COM-1', 'product', 'P-2', 'row', '2027-01-01T00:00:00+00:00', 'NEAR', 'zzz'),
            ('COM-1', 'client', 'CL-1', 'row', '2262-01-01T00:00:00+00:00', 'OWN', NULL),
            ('COM-1', 'setting', 'ticket_footer', 'refused', 'zzz', 'ZZZ', NULL);
        INSERT INTO write_ranks (commerce_id, record_id, entity_type, row_id, rank_at, stamp, awaiting) VALUES
            ('COM-1', 'ZZZ', 'setting', 'ticket_footer', 'zzz', 'zzz', 0),
            ('COM-1', 'FAR', 'setting', 'ticket_footer', '2026-12-19T10:00:00+00:00',
             '9999-12-31T23:59:59.999999999+00:00', 0);
        INSERT INTO stock_counts (commerce_id, product_id, variant, counted_at, record_id, stock) VALUES
            ('COM-1', 'P-1', '', '2261-12-31T23:59:59.999999999+00:00', 'FAR', 4),
            ('COM-1', 'P-2', '', '2026-12-01T00:00:00+00:00', 'NEAR', 5);
        INSERT INTO stock_movements (id, commerce_id, product_id, qty_delta, kind, created_at, stamp) VALUES
            ('M1', 'COM-1', 'P-1', -1, 'sale', '2262-01-01T00:00:00+00:00', '2262-01-01T00:00:00.000000001+00:00'),
            ('M2', 'COM-1', 'P-1', -1, 'sale', '2026-12-17T00:00:00+00:00', 'zzz'),
            ('M3', 'COM-1', 'P-1', -1, 'sale', '2026-12-17T00:00:00+00:00', '2026-12-17T00:00:00+00:00');
    )");
    auto r = run_core_migrations(c);
    ASSERT_TRUE(r) << r.error().text;
    // The later of the two receptions, that of FAR; NEAR was received an hour earlier. It serves
    // both as the bound of the write clock and as the replacement for FAR's stamps.
    const std::string received = "2026-12-17T10:00:00.123456+00:00";
    // The same integer that was seeded into write_clock, written in the stamps' text form, so the
    // expected rows follow the seed instead of repeating a date worked out by hand.
    const std::string clock = format_rfc3339(TimePoint(std::chrono::nanoseconds(1797500000000000000)));
    EXPECT_THAT(texts(c, "SELECT received FROM write_clock"),
                ElementsAreArray({std::to_string(parse_time(received)->time_since_epoch().count())}));
    // P-1 takes the reception of FAR, and CL-1 the clock, since no reception of OWN is known. P-2
    // is dated 15 days after its reception, which is within reach, and stays; just its unreadable
    // after_at is cleared. The refused setting, whose time was zzz, has no row any more.
    EXPECT_THAT(texts(c, "SELECT entity_id, part, written_at, after_at FROM newest_writes ORDER BY 1"),
                ElementsAreArray({"CL-1|row|" + clock + "|NULL", "P-1|row|" + received + "|NULL",
                                  std::string("P-2|row|2027-01-01T00:00:00+00:00|NULL")}));
    // A settled rank kept from a stamp beyond reach is ranked again from the journal.
    EXPECT_THAT(texts(c, "SELECT record_id FROM write_ranks"), ElementsAreArray(std::vector<std::string>{}));
    // The forgotten ranks have to be found again, so their commerce is marked to read the journal
    // once.
    EXPECT_THAT(texts(c, "SELECT commerce_id FROM write_verdicts_to_read"), ElementsAreArray({"COM-1"}));
    // Stock counts follow the same rule as the newest writes: P-1 came with FAR and takes its
    // reception, P-2 came with NEAR and was dated before it was received.
    EXPECT_THAT(texts(c, "SELECT product_id, counted_at FROM stock_counts ORDER BY 1"),
                ElementsAreArray({"P-1|" + received, std::string("P-2|2026-12-01T00:00:00+00:00")}));
    // M1 has no reception on record and a stamp past the limit, so it takes the clock. M2 loses
    // its unreadable stamp without being deleted, because its created_at can still date it. M3 was
    // in order and is unchanged.
    EXPECT_THAT(texts(c, "SELECT id, stamp FROM stock_movements ORDER BY 1"),
                ElementsAreArray({"M1|" + clock, std::string("M2|NULL"), std::string("M3|2026-12-17T00:00:00+00:00")}));
}

}  // namespace tarveno
