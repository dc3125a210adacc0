#include "sync_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarveno::testing {

namespace {
// The tables that the captures read, with the columns of the final schema.
// Used only while the migrations do not create them yet: every statement is
// "IF NOT EXISTS", so with the whole schema in place this changes nothing.
constexpr const char* kFallbackSchema = R"SQL(
CREATE TABLE IF NOT EXISTS accounts (id TEXT PRIMARY KEY, phone TEXT UNIQUE, email TEXT, name TEXT NOT NULL,
  password_hash TEXT, pin_hash TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')), photo_path TEXT, pin_provisoire INTEGER NOT NULL DEFAULT 0,
  pin_scope_commerce TEXT);
CREATE TABLE IF NOT EXISTS commerces (id TEXT PRIMARY KEY, name TEXT NOT NULL, short_name TEXT, type TEXT, city TEXT,
  currency TEXT NOT NULL DEFAULT 'GNF', color TEXT NOT NULL DEFAULT '#d2592f', initials TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), phone TEXT, email TEXT, photo_path TEXT, join_code TEXT,
  deleted INTEGER NOT NULL DEFAULT 0, updated_at TEXT, country_code TEXT NOT NULL DEFAULT 'GN');
CREATE TABLE IF NOT EXISTS memberships (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, commerce_id TEXT NOT NULL,
  role TEXT NOT NULL, mstatus TEXT NOT NULL DEFAULT 'Actif', invited_by TEXT, joined_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT, web_access INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS membership_permissions (id TEXT PRIMARY KEY, membership_id TEXT NOT NULL,
  permission TEXT NOT NULL, granted INTEGER NOT NULL CHECK (granted IN (0, 1)), set_by TEXT,
  set_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS postes (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, name TEXT NOT NULL, type TEXT,
  os TEXT, scanner INTEGER NOT NULL DEFAULT 0, printer TEXT, drawer INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'offline', last_seen_at TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS settings (key TEXT NOT NULL, commerce_id TEXT NOT NULL, value TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (key, commerce_id));
CREATE TABLE IF NOT EXISTS audit_log (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, account_id TEXT,
  account_name TEXT NOT NULL, action TEXT NOT NULL, detail TEXT NOT NULL, entity_ref TEXT, amount REAL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), pushed_by TEXT);
CREATE TABLE IF NOT EXISTS sync_operations (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL,
  entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL, payload TEXT, synced_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), origin_device TEXT);
CREATE INDEX IF NOT EXISTS idx_sync_operations_pending ON sync_operations(commerce_id, created_at, id)
  WHERE synced_at IS NULL;
CREATE TABLE IF NOT EXISTS sync_state (id INTEGER PRIMARY KEY CHECK (id = 1), device_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sync_heartbeat (commerce_id TEXT PRIMARY KEY, last_sync_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS alert_rules (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, label TEXT NOT NULL,
  type TEXT NOT NULL, trigger_config TEXT, severity TEXT NOT NULL DEFAULT 'Attention',
  channels TEXT NOT NULL DEFAULT '{"inapp":true}', active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS categories (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS products (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, code TEXT NOT NULL,
  name TEXT NOT NULL, category_id TEXT, supplier_id TEXT, base_unit TEXT NOT NULL DEFAULT 'pièce',
  stock REAL NOT NULL DEFAULT 0, stock_min REAL NOT NULL DEFAULT 0, stock_max REAL, cost REAL NOT NULL DEFAULT 0,
  price REAL NOT NULL DEFAULT 0, active INTEGER NOT NULL DEFAULT 1, photo_path TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  price_matrix TEXT, barcode TEXT, suivi_stock INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS product_units (id TEXT PRIMARY KEY, product_id TEXT NOT NULL, name TEXT NOT NULL,
  factor REAL NOT NULL DEFAULT 1, price REAL NOT NULL DEFAULT 0, ref_unit_id TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0, barcode TEXT);
CREATE TABLE IF NOT EXISTS product_variants (id TEXT PRIMARY KEY, product_id TEXT NOT NULL, value TEXT NOT NULL,
  stock REAL, price REAL, barcode TEXT, sort_order INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS product_cell_codes (id TEXT PRIMARY KEY, product_id TEXT NOT NULL,
  unit_name TEXT NOT NULL DEFAULT '', variant_value TEXT NOT NULL DEFAULT '', barcode TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS stock_movements (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL,
  product_id TEXT NOT NULL, variant TEXT, qty_delta REAL NOT NULL, kind TEXT NOT NULL, ref TEXT,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS inventory_sessions (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, title TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT 'all', scope_value TEXT, blind_count INTEGER NOT NULL DEFAULT 0,
  responsible_id TEXT, status TEXT NOT NULL DEFAULT 'open', created_at TEXT NOT NULL DEFAULT (datetime('now')),
  closed_at TEXT);
CREATE TABLE IF NOT EXISTS inventory_counts (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,
  product_id TEXT NOT NULL, product_variant_id TEXT, location TEXT, system_qty REAL, counted_qty REAL,
  variance REAL, applied INTEGER NOT NULL DEFAULT 0, counted_at TEXT);
CREATE TABLE IF NOT EXISTS attachments (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, owner_type TEXT NOT NULL,
  owner_id TEXT NOT NULL, data_url TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS quotes (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, ref TEXT NOT NULL,
  client_id TEXT, client_name TEXT, client_phone TEXT, seller_id TEXT NOT NULL,
  statut TEXT NOT NULL DEFAULT 'brouillon', currency TEXT NOT NULL DEFAULT 'GNF',
  subtotal REAL NOT NULL DEFAULT 0, discount REAL NOT NULL DEFAULT 0, total REAL NOT NULL DEFAULT 0, notes TEXT,
  valid_until TEXT, converted_sale_id TEXT, deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS quote_items (id TEXT PRIMARY KEY, quote_id TEXT NOT NULL, product_id TEXT,
  product_code TEXT NOT NULL, product_name TEXT NOT NULL, variant TEXT, unit_name TEXT, qty REAL NOT NULL,
  unit_price REAL NOT NULL, line_total REAL NOT NULL);
CREATE TABLE IF NOT EXISTS cash_sessions (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, ref TEXT NOT NULL,
  poste_id TEXT, seller_id TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open',
  initial_fund REAL NOT NULL DEFAULT 0, expected_cash REAL, counted_cash REAL, gap REAL,
  opened_at TEXT NOT NULL DEFAULT (datetime('now')), closed_at TEXT, device_id TEXT, close_breakdown TEXT);
CREATE TABLE IF NOT EXISTS cash_movements (id TEXT PRIMARY KEY, cash_session_id TEXT NOT NULL,
  commerce_id TEXT NOT NULL, ref TEXT, type TEXT NOT NULL, detail TEXT, mode_label TEXT, treasury_account_id TEXT,
  amount REAL NOT NULL, seller_id TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')), root_type TEXT,
  root_id TEXT);
CREATE TABLE IF NOT EXISTS cash_handovers (id TEXT PRIMARY KEY, cash_session_id TEXT NOT NULL, seller_id TEXT,
  counted REAL NOT NULL DEFAULT 0, expected REAL NOT NULL DEFAULT 0, gap REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending', validated_by TEXT, validated_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), received REAL, validation_gap REAL);
CREATE TABLE IF NOT EXISTS treasury_accounts (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, title TEXT NOT NULL,
  subtitle TEXT, type TEXT NOT NULL DEFAULT 'other', balance REAL NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1, as_payment INTEGER NOT NULL DEFAULT 0, note TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  photo_path TEXT, deleted INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS treasury_movements (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL,
  account_id TEXT NOT NULL, amount REAL NOT NULL, kind TEXT NOT NULL, label TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), created_by TEXT, created_by_name TEXT, root_type TEXT,
  root_id TEXT);
CREATE TABLE IF NOT EXISTS treasury_transfers (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, ref TEXT, title TEXT,
  from_account_id TEXT NOT NULL, to_account_id TEXT NOT NULL, amount REAL NOT NULL, created_by TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS expenses (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, ref TEXT, label TEXT NOT NULL,
  beneficiary TEXT, category TEXT, amount REAL NOT NULL DEFAULT 0, mode_label TEXT, treasury_account_id TEXT,
  status TEXT NOT NULL DEFAULT 'En attente', recurring INTEGER NOT NULL DEFAULT 0, note TEXT, created_by TEXT,
  expense_date TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')), idempotency_key TEXT,
  cash_session_id TEXT);
CREATE TABLE IF NOT EXISTS clients (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, name TEXT NOT NULL, phone TEXT,
  email TEXT, city TEXT, group_name TEXT NOT NULL DEFAULT 'Régulier', credit_limit REAL NOT NULL DEFAULT 0,
  note TEXT, photo_path TEXT, status TEXT NOT NULL DEFAULT 'Actif',
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS customer_advances (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL,
  client_id TEXT NOT NULL, amount REAL NOT NULL, kind TEXT NOT NULL, ref_id TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS suppliers (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, code TEXT, name TEXT NOT NULL,
  phone TEXT, email TEXT, city TEXT, category TEXT, status TEXT NOT NULL DEFAULT 'Actif', note TEXT,
  photo_path TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS purchases (id TEXT PRIMARY KEY, commerce_id TEXT NOT NULL, ref TEXT NOT NULL,
  supplier_id TEXT NOT NULL, ordered_by TEXT, state TEXT NOT NULL DEFAULT 'Commandé', mode_label TEXT,
  amount REAL NOT NULL DEFAULT 0, paid REAL NOT NULL DEFAULT 0, remaining REAL NOT NULL DEFAULT 0,
  ordered_at TEXT NOT NULL DEFAULT (datetime('now')), received_at TEXT, note TEXT, treasury_account_id TEXT,
  idempotency_key TEXT);
CREATE TABLE IF NOT EXISTS purchase_items (id TEXT PRIMARY KEY, purchase_id TEXT NOT NULL, product_id TEXT,
  product_name TEXT NOT NULL, variant TEXT, qty REAL NOT NULL, unit_name TEXT,
  unit_cost REAL NOT NULL DEFAULT 0, line_total REAL NOT NULL DEFAULT 0);
INSERT OR IGNORE INTO sync_state (id, device_id) VALUES (1, lower(hex(randomblob(16))));
)SQL";

// Two commerces, one account (with password and PIN data that no capture may
// read) and a known device id.
constexpr const char* kBaseRows = R"SQL(
UPDATE sync_state SET device_id = '0123456789abcdef0123456789abcdef' WHERE id = 1;
INSERT INTO commerces (id, name, currency, color, initials, created_at, join_code, updated_at, country_code)
  VALUES ('COM-1', 'Boutique Awa', 'GNF', '#d2592f', 'BA', '2026-01-01T08:00:00+00:00', 'K7P2QX',
          '2026-01-01T08:00:00+00:00', 'GN');
INSERT INTO commerces (id, name, currency, created_at) VALUES ('COM-2', 'Quincaillerie Sow', 'XOF',
  '2026-01-02T08:00:00+00:00');
INSERT INTO accounts (id, phone, email, name, password_hash, pin_hash, created_at, updated_at)
  VALUES ('ACC-1', '620000001', NULL, 'Awa Diallo', '$argon2id$secret', '$argon2id$pin',
          '2026-01-01T08:00:00+00:00', '2026-01-01T08:00:00+00:00');
)SQL";
}  // namespace

SyncFixture::SyncFixture() {
    exec(kFallbackSchema);
    exec(kBaseRows);
}

void SyncFixture::exec(const std::string& sql) {
    auto r = conn().exec(sql);
    if (!r) throw std::runtime_error("SQL: " + r.error().text);
}

std::vector<sync::PendingOp> SyncFixture::all_ops() {
    std::vector<sync::PendingOp> ops;
    db::Stmt st = conn().prepare(
        "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at FROM "
        "sync_operations ORDER BY created_at, id");
    while (true) {
        auto row = st.step();
        if (!row) throw std::runtime_error("SQL: " + row.error().text);
        if (!*row) break;
        ops.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.opt_text(5), st.opt_text(6),
                       st.text(7)});
    }
    return ops;
}

int64_t SyncFixture::count(const std::string& sql) {
    auto r = db::query_i64(conn(), sql);
    if (!r) throw std::runtime_error("SQL: " + r.error().text);
    return r->value_or(-1);
}

std::string SyncFixture::text(const std::string& sql) {
    auto r = db::query_text(conn(), sql);
    if (!r) throw std::runtime_error("SQL: " + r.error().text);
    return r->value_or("<null>");
}

}  // namespace tarveno::testing
