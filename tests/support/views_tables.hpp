// The tables that the read views query, with their columns in table order,
// for fixtures that run before (or without) the whole schema. Every statement
// is "IF NOT EXISTS", so on a migrated database it changes nothing.
#pragma once

#include <string_view>

namespace tarveno::testing {

// One script to run whole: each index follows its table, since SQLite can't index a missing one.
// An existing table is kept even if its columns differ, so it is never upgraded here. With foreign
// keys on, fixtures must insert parents first: a sale needs its commerce and seller account.
// stock_movements and sync_conflicts declare no references, so their rows can stand alone, but
// stock_movements.created_at has no default and must be given. Product codes are unique per
// commerce, so two commerces may both use "P1". Deleting a commerce cascades to its products but
// is refused while sales refer to it.
inline constexpr std::string_view kViewTablesSql = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    phone TEXT UNIQUE,
    email TEXT,
    name TEXT NOT NULL,
    password_hash TEXT,
    pin_hash TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    photo_path TEXT,
    pin_provisoire INTEGER NOT NULL DEFAULT 0,
    pin_scope_commerce TEXT
);
CREATE TABLE IF NOT EXISTS commerces (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    short_name TEXT,
    type TEXT,
    city TEXT,
    currency TEXT NOT NULL DEFAULT 'GNF',
    color TEXT NOT NULL DEFAULT '#d2592f',
    initials TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    phone TEXT,
    email TEXT,
    photo_path TEXT,
    join_code TEXT,
    deleted INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT,
    country_code TEXT NOT NULL DEFAULT 'GN'
);
CREATE TABLE IF NOT EXISTS memberships (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    mstatus TEXT NOT NULL DEFAULT 'Actif',
    invited_by TEXT REFERENCES accounts(id),
    joined_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    web_access INTEGER NOT NULL DEFAULT 0,
    UNIQUE(account_id, commerce_id)
);
CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    account_id TEXT,
    account_name TEXT NOT NULL,
    action TEXT NOT NULL,
    detail TEXT NOT NULL,
    entity_ref TEXT,
    amount REAL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    pushed_by TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_commerce ON audit_log(commerce_id, created_at);
CREATE INDEX IF NOT EXISTS idx_audit_action ON audit_log(commerce_id, action);
CREATE TABLE IF NOT EXISTS sync_conflicts (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    ref_id TEXT,
    op_id TEXT,
    payload TEXT,
    detail TEXT,
    status TEXT NOT NULL DEFAULT 'open',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    resolved_by TEXT,
    resolved_at TEXT,
    resolution_note TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_open ON sync_conflicts(commerce_id, status);
CREATE TABLE IF NOT EXISTS categories (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS suppliers (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    code TEXT,
    name TEXT NOT NULL,
    phone TEXT,
    email TEXT,
    city TEXT,
    category TEXT,
    status TEXT NOT NULL DEFAULT 'Actif',
    note TEXT,
    photo_path TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS products (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    category_id TEXT REFERENCES categories(id),
    supplier_id TEXT REFERENCES suppliers(id),
    base_unit TEXT NOT NULL DEFAULT 'pièce',
    stock REAL NOT NULL DEFAULT 0,
    stock_min REAL NOT NULL DEFAULT 0,
    stock_max REAL,
    cost REAL NOT NULL DEFAULT 0,
    price REAL NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    photo_path TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    price_matrix TEXT,
    barcode TEXT,
    suivi_stock INTEGER NOT NULL DEFAULT 1,
    UNIQUE(commerce_id, code)
);
CREATE INDEX IF NOT EXISTS idx_products_commerce ON products(commerce_id);
CREATE INDEX IF NOT EXISTS idx_products_active ON products(commerce_id, active);
CREATE INDEX IF NOT EXISTS idx_products_barcode ON products(commerce_id, barcode);
CREATE TABLE IF NOT EXISTS product_units (
    id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    factor REAL NOT NULL DEFAULT 1,
    price REAL NOT NULL DEFAULT 0,
    ref_unit_id TEXT REFERENCES product_units(id),
    sort_order INTEGER NOT NULL DEFAULT 0,
    barcode TEXT
);
CREATE INDEX IF NOT EXISTS idx_product_units_product ON product_units(product_id);
CREATE TABLE IF NOT EXISTS product_variants (
    id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE,
    value TEXT NOT NULL,
    stock REAL,
    price REAL,
    barcode TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_product_var_product ON product_variants(product_id);
CREATE TABLE IF NOT EXISTS product_cell_codes (
    id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE,
    unit_name TEXT NOT NULL DEFAULT '',
    variant_value TEXT NOT NULL DEFAULT '',
    barcode TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cell_codes_product ON product_cell_codes(product_id);
CREATE TABLE IF NOT EXISTS stock_movements (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL,
    product_id TEXT NOT NULL,
    variant TEXT,
    qty_delta REAL NOT NULL,
    kind TEXT NOT NULL,
    ref TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_stock_mvt_product ON stock_movements(commerce_id, product_id);
CREATE TABLE IF NOT EXISTS inventory_sessions (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    title TEXT NOT NULL,
    scope TEXT NOT NULL DEFAULT 'all',
    scope_value TEXT,
    blind_count INTEGER NOT NULL DEFAULT 0,
    responsible_id TEXT REFERENCES accounts(id),
    status TEXT NOT NULL DEFAULT 'open',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    closed_at TEXT
);
CREATE TABLE IF NOT EXISTS inventory_counts (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES inventory_sessions(id) ON DELETE CASCADE,
    product_id TEXT NOT NULL REFERENCES products(id),
    product_variant_id TEXT REFERENCES product_variants(id),
    location TEXT,
    system_qty REAL,
    counted_qty REAL,
    variance REAL,
    applied INTEGER NOT NULL DEFAULT 0,
    counted_at TEXT
);
CREATE TABLE IF NOT EXISTS clients (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    phone TEXT,
    email TEXT,
    city TEXT,
    group_name TEXT NOT NULL DEFAULT 'Régulier',
    credit_limit REAL NOT NULL DEFAULT 0,
    note TEXT,
    photo_path TEXT,
    status TEXT NOT NULL DEFAULT 'Actif',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_clients_commerce ON clients(commerce_id);
CREATE TABLE IF NOT EXISTS treasury_accounts (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    subtitle TEXT,
    type TEXT NOT NULL DEFAULT 'other',
    balance REAL NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    as_payment INTEGER NOT NULL DEFAULT 0,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    photo_path TEXT,
    deleted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_treasury_commerce ON treasury_accounts(commerce_id);
CREATE TABLE IF NOT EXISTS treasury_movements (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL,
    amount REAL NOT NULL,
    kind TEXT NOT NULL,
    label TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    created_by TEXT,
    created_by_name TEXT,
    root_type TEXT,
    root_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_treasury_mvt_account ON treasury_movements(account_id, created_at);
CREATE TABLE IF NOT EXISTS cash_sessions (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT NOT NULL,
    poste_id TEXT,
    seller_id TEXT NOT NULL REFERENCES accounts(id),
    status TEXT NOT NULL DEFAULT 'open',
    initial_fund REAL NOT NULL DEFAULT 0,
    expected_cash REAL,
    counted_cash REAL,
    gap REAL,
    opened_at TEXT NOT NULL DEFAULT (datetime('now')),
    closed_at TEXT,
    device_id TEXT,
    close_breakdown TEXT
);
CREATE INDEX IF NOT EXISTS idx_cash_sessions_commerce ON cash_sessions(commerce_id);
CREATE INDEX IF NOT EXISTS idx_cash_sessions_date ON cash_sessions(commerce_id, opened_at);
CREATE TABLE IF NOT EXISTS sales (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT NOT NULL,
    cash_session_id TEXT REFERENCES cash_sessions(id),
    client_id TEXT REFERENCES clients(id),
    seller_id TEXT NOT NULL REFERENCES accounts(id),
    poste_id TEXT,
    state TEXT NOT NULL DEFAULT 'Payée',
    subtotal REAL NOT NULL DEFAULT 0,
    discount REAL NOT NULL DEFAULT 0,
    total REAL NOT NULL DEFAULT 0,
    received REAL NOT NULL DEFAULT 0,
    remaining REAL NOT NULL DEFAULT 0,
    cancelled_reason TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    idempotency_key TEXT,
    request_hash TEXT
);
CREATE INDEX IF NOT EXISTS idx_sales_commerce ON sales(commerce_id);
CREATE INDEX IF NOT EXISTS idx_sales_date ON sales(commerce_id, created_at);
CREATE TABLE IF NOT EXISTS sale_items (
    id TEXT PRIMARY KEY,
    sale_id TEXT NOT NULL REFERENCES sales(id) ON DELETE CASCADE,
    product_id TEXT REFERENCES products(id),
    product_code TEXT NOT NULL,
    product_name TEXT NOT NULL,
    variant TEXT,
    unit_name TEXT,
    qty REAL NOT NULL,
    unit_price REAL NOT NULL,
    orig_price REAL,
    line_total REAL NOT NULL,
    unit_factor REAL NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_sale_items_sale ON sale_items(sale_id);
CREATE TABLE IF NOT EXISTS sale_payments (
    id TEXT PRIMARY KEY,
    sale_id TEXT NOT NULL REFERENCES sales(id) ON DELETE CASCADE,
    treasury_account_id TEXT REFERENCES treasury_accounts(id),
    mode_label TEXT NOT NULL,
    amount REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sale_payments_sale ON sale_payments(sale_id);
CREATE TABLE IF NOT EXISTS sale_returns (
    id TEXT PRIMARY KEY,
    sale_id TEXT NOT NULL REFERENCES sales(id),
    seller_id TEXT REFERENCES accounts(id),
    reason TEXT,
    refund_amount REAL NOT NULL DEFAULT 0,
    refund_mode TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sale_returns_sale ON sale_returns(sale_id);
CREATE TABLE IF NOT EXISTS sale_return_items (
    id TEXT PRIMARY KEY,
    return_id TEXT NOT NULL REFERENCES sale_returns(id) ON DELETE CASCADE,
    sale_item_id TEXT NOT NULL REFERENCES sale_items(id),
    qty REAL NOT NULL,
    refund REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_return_items_return ON sale_return_items(return_id);
CREATE INDEX IF NOT EXISTS idx_return_items_sale_item ON sale_return_items(sale_item_id);
CREATE TABLE IF NOT EXISTS customer_credits (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    client_id TEXT NOT NULL REFERENCES clients(id),
    sale_id TEXT REFERENCES sales(id),
    initial REAL NOT NULL DEFAULT 0,
    paid REAL NOT NULL DEFAULT 0,
    remaining REAL NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'Crédit',
    due_date TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_credits_commerce ON customer_credits(commerce_id);
CREATE INDEX IF NOT EXISTS idx_credits_date ON customer_credits(commerce_id, created_at);
CREATE TABLE IF NOT EXISTS customer_credit_payments (
    id TEXT PRIMARY KEY,
    credit_id TEXT NOT NULL REFERENCES customer_credits(id),
    amount REAL NOT NULL DEFAULT 0,
    mode_label TEXT NOT NULL,
    treasury_account_id TEXT REFERENCES treasury_accounts(id),
    paid_by TEXT REFERENCES accounts(id),
    ref TEXT,
    paid_at TEXT NOT NULL DEFAULT (datetime('now')),
    idempotency_key TEXT
);
CREATE INDEX IF NOT EXISTS idx_credit_pay_credit ON customer_credit_payments(credit_id);
CREATE TABLE IF NOT EXISTS customer_advances (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    client_id TEXT NOT NULL REFERENCES clients(id) ON DELETE CASCADE,
    amount REAL NOT NULL,
    kind TEXT NOT NULL,
    ref_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_customer_advances_client ON customer_advances(commerce_id, client_id);
CREATE TABLE IF NOT EXISTS purchases (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT NOT NULL,
    supplier_id TEXT NOT NULL REFERENCES suppliers(id),
    ordered_by TEXT REFERENCES accounts(id),
    state TEXT NOT NULL DEFAULT 'Commandé',
    mode_label TEXT,
    amount REAL NOT NULL DEFAULT 0,
    paid REAL NOT NULL DEFAULT 0,
    remaining REAL NOT NULL DEFAULT 0,
    ordered_at TEXT NOT NULL DEFAULT (datetime('now')),
    received_at TEXT,
    note TEXT,
    treasury_account_id TEXT,
    idempotency_key TEXT
);
CREATE INDEX IF NOT EXISTS idx_purchases_commerce ON purchases(commerce_id);
CREATE TABLE IF NOT EXISTS supplier_debts (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    supplier_id TEXT NOT NULL REFERENCES suppliers(id),
    purchase_id TEXT REFERENCES purchases(id),
    invoice_ref TEXT,
    invoice_date TEXT,
    due_date TEXT,
    initial REAL NOT NULL DEFAULT 0,
    paid REAL NOT NULL DEFAULT 0,
    remaining REAL NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'Ouverte',
    created_by TEXT REFERENCES accounts(id),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS supplier_debt_payments (
    id TEXT PRIMARY KEY,
    debt_id TEXT NOT NULL REFERENCES supplier_debts(id),
    amount REAL NOT NULL DEFAULT 0,
    mode_label TEXT NOT NULL,
    treasury_account_id TEXT REFERENCES treasury_accounts(id),
    paid_by TEXT REFERENCES accounts(id),
    ref TEXT,
    paid_at TEXT NOT NULL DEFAULT (datetime('now')),
    idempotency_key TEXT
);
CREATE INDEX IF NOT EXISTS idx_debt_pay_debt ON supplier_debt_payments(debt_id);
CREATE INDEX IF NOT EXISTS idx_suppliers_commerce ON suppliers(commerce_id);
CREATE INDEX IF NOT EXISTS idx_sales_client ON sales(commerce_id, client_id);
CREATE INDEX IF NOT EXISTS idx_credits_client ON customer_credits(commerce_id, client_id);
CREATE INDEX IF NOT EXISTS idx_credits_sale ON customer_credits(sale_id);
CREATE INDEX IF NOT EXISTS idx_debts_supplier ON supplier_debts(commerce_id, supplier_id);
CREATE INDEX IF NOT EXISTS idx_treasury_mvt_commerce ON treasury_movements(commerce_id, created_at);
CREATE INDEX IF NOT EXISTS idx_inventory_sessions_commerce ON inventory_sessions(commerce_id, created_at);
CREATE INDEX IF NOT EXISTS idx_inventory_counts_session ON inventory_counts(session_id);
)sql";

}  // namespace tarveno::testing
