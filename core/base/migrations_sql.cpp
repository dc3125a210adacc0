// Text of every schema step, in the order in which the runner applies them.
//
// Layout rule of every CREATE TABLE below: one column per line, indented, the
// line beginning with the column's name. The money-grid step finds the money
// columns by that layout (a line that begins with the column's name and holds
// the upper-case word REAL), so keep it when adding a table.

#include "core/base/migrations.hpp"

namespace tarveno {

namespace {

constexpr std::string_view k0001Identity = R"sql(
CREATE TABLE accounts (
    id TEXT PRIMARY KEY,
    phone TEXT UNIQUE,
    email TEXT,
    name TEXT NOT NULL,
    password_hash TEXT,
    pin_hash TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE commerces (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    short_name TEXT,
    type TEXT,
    city TEXT,
    currency TEXT NOT NULL DEFAULT 'GNF',
    color TEXT NOT NULL DEFAULT '#d2592f',
    initials TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE memberships (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    mstatus TEXT NOT NULL DEFAULT 'Actif',
    invited_by TEXT REFERENCES accounts(id),
    joined_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (account_id, commerce_id)
);

CREATE TABLE membership_permissions (
    id TEXT PRIMARY KEY,
    membership_id TEXT NOT NULL REFERENCES memberships(id) ON DELETE CASCADE,
    permission TEXT NOT NULL,
    granted INTEGER NOT NULL CHECK (granted IN (0, 1)),
    set_by TEXT REFERENCES accounts(id),
    set_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (membership_id, permission)
);

CREATE TABLE invitations (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    name TEXT,
    contact TEXT NOT NULL,
    role TEXT NOT NULL,
    sent_by TEXT REFERENCES accounts(id),
    via TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    sent_at TEXT NOT NULL DEFAULT (datetime('now')),
    expires_at TEXT
);

CREATE TABLE postes (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    type TEXT,
    os TEXT,
    scanner INTEGER NOT NULL DEFAULT 0,
    printer TEXT,
    drawer INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'offline',
    last_seen_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view k0002Catalog = R"sql(
CREATE TABLE categories (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE suppliers (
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

CREATE TABLE products (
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
    UNIQUE (commerce_id, code)
);
CREATE INDEX idx_products_commerce ON products(commerce_id);
CREATE INDEX idx_products_active ON products(commerce_id, active);

-- Unités de vente chaînées (1 carton = 12 paquets → factor calculé vers l'unité de base)
CREATE TABLE product_units (
    id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    factor REAL NOT NULL DEFAULT 1,
    price REAL NOT NULL DEFAULT 0,
    ref_unit_id TEXT REFERENCES product_units(id),
    sort_order INTEGER NOT NULL DEFAULT 0
);

-- Déclinaisons (couleur, motif…)
CREATE TABLE product_variants (
    id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE,
    value TEXT NOT NULL,
    stock REAL,
    price REAL,
    barcode TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view k0003ClientsSales = R"sql(
CREATE TABLE clients (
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
CREATE INDEX idx_clients_commerce ON clients(commerce_id);

CREATE TABLE sales (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT NOT NULL,
    cash_session_id TEXT REFERENCES cash_sessions(id),
    client_id TEXT REFERENCES clients(id),
    seller_id TEXT NOT NULL REFERENCES accounts(id),
    poste_id TEXT REFERENCES postes(id),
    state TEXT NOT NULL DEFAULT 'Payée',
    subtotal REAL NOT NULL DEFAULT 0,
    discount REAL NOT NULL DEFAULT 0,
    total REAL NOT NULL DEFAULT 0,
    received REAL NOT NULL DEFAULT 0,
    remaining REAL NOT NULL DEFAULT 0,
    cancelled_reason TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_sales_commerce ON sales(commerce_id);
CREATE INDEX idx_sales_date ON sales(commerce_id, created_at);

CREATE TABLE sale_items (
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
    line_total REAL NOT NULL
);

CREATE TABLE sale_payments (
    id TEXT PRIMARY KEY,
    sale_id TEXT NOT NULL REFERENCES sales(id) ON DELETE CASCADE,
    treasury_account_id TEXT REFERENCES treasury_accounts(id),
    mode_label TEXT NOT NULL,
    amount REAL NOT NULL
);

CREATE TABLE sale_returns (
    id TEXT PRIMARY KEY,
    sale_id TEXT NOT NULL REFERENCES sales(id),
    seller_id TEXT REFERENCES accounts(id),
    reason TEXT,
    refund_amount REAL NOT NULL DEFAULT 0,
    refund_mode TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE sale_return_items (
    id TEXT PRIMARY KEY,
    return_id TEXT NOT NULL REFERENCES sale_returns(id) ON DELETE CASCADE,
    sale_item_id TEXT NOT NULL REFERENCES sale_items(id),
    qty REAL NOT NULL,
    refund REAL NOT NULL
);
)sql";

constexpr std::string_view k0004CashTreasury = R"sql(
CREATE TABLE treasury_accounts (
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
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_treasury_commerce ON treasury_accounts(commerce_id);

CREATE TABLE cash_sessions (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT NOT NULL,
    poste_id TEXT REFERENCES postes(id),
    seller_id TEXT NOT NULL REFERENCES accounts(id),
    status TEXT NOT NULL DEFAULT 'open',
    initial_fund REAL NOT NULL DEFAULT 0,
    expected_cash REAL,
    counted_cash REAL,
    gap REAL,
    opened_at TEXT NOT NULL DEFAULT (datetime('now')),
    closed_at TEXT
);
CREATE INDEX idx_cash_sessions_commerce ON cash_sessions(commerce_id);
CREATE INDEX idx_cash_sessions_open ON cash_sessions(commerce_id, status);

CREATE TABLE cash_movements (
    id TEXT PRIMARY KEY,
    cash_session_id TEXT NOT NULL REFERENCES cash_sessions(id),
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT,
    type TEXT NOT NULL,
    detail TEXT,
    mode_label TEXT,
    treasury_account_id TEXT REFERENCES treasury_accounts(id),
    amount REAL NOT NULL,
    seller_id TEXT REFERENCES accounts(id),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE cash_handovers (
    id TEXT PRIMARY KEY,
    cash_session_id TEXT NOT NULL REFERENCES cash_sessions(id),
    seller_id TEXT REFERENCES accounts(id),
    counted REAL NOT NULL DEFAULT 0,
    expected REAL NOT NULL DEFAULT 0,
    gap REAL NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    validated_by TEXT REFERENCES accounts(id),
    validated_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE treasury_transfers (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT,
    title TEXT,
    from_account_id TEXT NOT NULL REFERENCES treasury_accounts(id),
    to_account_id TEXT NOT NULL REFERENCES treasury_accounts(id),
    amount REAL NOT NULL,
    created_by TEXT REFERENCES accounts(id),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view k0005PurchasesDebts = R"sql(
CREATE TABLE purchases (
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
    note TEXT
);
CREATE INDEX idx_purchases_commerce ON purchases(commerce_id);

CREATE TABLE purchase_items (
    id TEXT PRIMARY KEY,
    purchase_id TEXT NOT NULL REFERENCES purchases(id) ON DELETE CASCADE,
    product_id TEXT REFERENCES products(id),
    product_name TEXT NOT NULL,
    variant TEXT,
    qty REAL NOT NULL,
    unit_name TEXT,
    unit_cost REAL NOT NULL DEFAULT 0,
    line_total REAL NOT NULL DEFAULT 0
);

CREATE TABLE supplier_debts (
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

CREATE TABLE supplier_debt_payments (
    id TEXT PRIMARY KEY,
    debt_id TEXT NOT NULL REFERENCES supplier_debts(id),
    amount REAL NOT NULL DEFAULT 0,
    mode_label TEXT NOT NULL,
    treasury_account_id TEXT REFERENCES treasury_accounts(id),
    paid_by TEXT REFERENCES accounts(id),
    ref TEXT,
    paid_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view k0006ExpensesCredits = R"sql(
CREATE TABLE expenses (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT,
    label TEXT NOT NULL,
    beneficiary TEXT,
    category TEXT,
    amount REAL NOT NULL DEFAULT 0,
    mode_label TEXT,
    treasury_account_id TEXT REFERENCES treasury_accounts(id),
    status TEXT NOT NULL DEFAULT 'En attente',
    recurring INTEGER NOT NULL DEFAULT 0,
    note TEXT,
    created_by TEXT REFERENCES accounts(id),
    expense_date TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_expenses_commerce ON expenses(commerce_id);

CREATE TABLE expense_attachments (
    id TEXT PRIMARY KEY,
    expense_id TEXT NOT NULL REFERENCES expenses(id) ON DELETE CASCADE,
    file_path TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE customer_credits (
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
CREATE INDEX idx_credits_commerce ON customer_credits(commerce_id);

CREATE TABLE customer_credit_payments (
    id TEXT PRIMARY KEY,
    credit_id TEXT NOT NULL REFERENCES customer_credits(id),
    amount REAL NOT NULL DEFAULT 0,
    mode_label TEXT NOT NULL,
    treasury_account_id TEXT REFERENCES treasury_accounts(id),
    paid_by TEXT REFERENCES accounts(id),
    ref TEXT,
    paid_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view k0007InventoryAlerts = R"sql(
CREATE TABLE inventory_sessions (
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

CREATE TABLE inventory_counts (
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

CREATE TABLE alert_rules (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    type TEXT NOT NULL,
    trigger_config TEXT,
    severity TEXT NOT NULL DEFAULT 'Attention',
    channels TEXT NOT NULL DEFAULT '{"inapp":true}',
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE alerts (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    rule_id TEXT REFERENCES alert_rules(id),
    title TEXT NOT NULL,
    detail TEXT,
    recommendation TEXT,
    category TEXT,
    severity TEXT NOT NULL DEFAULT 'Info',
    status TEXT NOT NULL DEFAULT 'À traiter',
    entity_type TEXT,
    entity_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_alerts_commerce ON alerts(commerce_id, status);
)sql";

constexpr std::string_view k0008SettingsSync = R"sql(
CREATE TABLE settings (
    key TEXT NOT NULL,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    value TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (key, commerce_id)
);

CREATE TABLE sync_operations (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    payload TEXT,
    synced_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view k0012GenericAttachments = R"sql(
CREATE TABLE attachments (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    owner_type TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    data_url TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_attachments_owner ON attachments(commerce_id, owner_type, owner_id);

-- The receipts of the first attachment store move to the generic table; an
-- attachment whose expense is gone has no commerce and is left behind.
INSERT INTO attachments (id, commerce_id, owner_type, owner_id, data_url, created_at)
SELECT ea.id, e.commerce_id, 'expense', ea.expense_id, ea.file_path, ea.created_at
FROM expense_attachments ea
JOIN expenses e ON e.id = ea.expense_id;
)sql";

constexpr std::string_view k0013MoneyIntegrity = R"sql(
ALTER TABLE purchases ADD COLUMN treasury_account_id TEXT;
ALTER TABLE sales ADD COLUMN idempotency_key TEXT;
ALTER TABLE purchases ADD COLUMN idempotency_key TEXT;
CREATE UNIQUE INDEX idx_sales_idem ON sales(commerce_id, idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE UNIQUE INDEX idx_purchases_idem ON purchases(commerce_id, idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql";

constexpr std::string_view k0014TreasuryLedger = R"sql(
CREATE TABLE treasury_movements (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL,
    amount REAL NOT NULL,
    kind TEXT NOT NULL,
    label TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_treasury_mvt_account ON treasury_movements(account_id, created_at);
)sql";

constexpr std::string_view k0015HistoryIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_credits_date ON customer_credits(commerce_id, created_at);
CREATE INDEX IF NOT EXISTS idx_expenses_date ON expenses(commerce_id, expense_date);
CREATE INDEX IF NOT EXISTS idx_purchases_date ON purchases(commerce_id, ordered_at);
CREATE INDEX IF NOT EXISTS idx_debts_date ON supplier_debts(commerce_id, created_at);
CREATE INDEX IF NOT EXISTS idx_cash_sessions_date ON cash_sessions(commerce_id, opened_at);
)sql";

constexpr std::string_view k0016AuditLog = R"sql(
CREATE TABLE audit_log (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    account_id TEXT,
    account_name TEXT NOT NULL,
    action TEXT NOT NULL,
    detail TEXT NOT NULL,
    entity_ref TEXT,
    amount REAL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_audit_commerce ON audit_log(commerce_id, created_at);
CREATE INDEX idx_audit_action ON audit_log(commerce_id, action);
)sql";

constexpr std::string_view k0017CommerceContact = R"sql(
ALTER TABLE commerces ADD COLUMN phone TEXT;
ALTER TABLE commerces ADD COLUMN email TEXT;
)sql";

constexpr std::string_view k0018CommerceLogo = R"sql(
ALTER TABLE commerces ADD COLUMN photo_path TEXT;
)sql";

// The default alert rules, one statement per rule in their listed order; each
// inserts the rule for every commerce that has no rule of its type yet.
constexpr std::string_view k0019DefaultAlertRules = R"sql(
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Stock faible / rupture', 'stock', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'stock');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Crédit client en retard', 'customer_credit', 'Critique', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'customer_credit');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Crédit client à échéance proche', 'credit_due_soon', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'credit_due_soon');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Plafond de crédit client', 'credit_limit', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'credit_limit');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Dette fournisseur en retard', 'supplier_debt', 'Critique', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'supplier_debt');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Dette fournisseur à échéance proche', 'debt_due_soon', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'debt_due_soon');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Caisse ouverte trop longtemps', 'cash_session', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'cash_session');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Aucune caisse ouverte', 'cash_closed', 'Info', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'cash_closed');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Écart de caisse à la clôture', 'cash_gap', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'cash_gap');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Produit vendu à perte', 'loss_sale', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'loss_sale');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Stock dormant', 'dormant_stock', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'dormant_stock');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Compte de paiement à sec', 'low_balance', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'low_balance');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Écarts d''inventaire', 'inventory_variance', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'inventory_variance');
INSERT INTO alert_rules (id, commerce_id, label, type, severity, active)
SELECT lower(hex(randomblob(16))), c.id, 'Objectif mensuel en retard', 'month_goal', 'Attention', 1 FROM commerces c
WHERE NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.commerce_id = c.id AND r.type = 'month_goal');
)sql";

constexpr std::string_view k0020NormalizeCreditStates = R"sql(
UPDATE sales SET state = 'Crédit' WHERE state = 'Ouvert';
UPDATE sales SET state = 'Soldé' WHERE state = 'Remboursée';
UPDATE sales SET state = 'Partiel' WHERE state = 'Partiellement remboursée';
UPDATE sales SET state = 'Partiel'
WHERE state = 'Paiement partiel'
  AND EXISTS (SELECT 1 FROM customer_credits cc
              WHERE cc.sale_id = sales.id AND cc.commerce_id = sales.commerce_id);
UPDATE sales SET state = 'Soldé'
WHERE state = 'Payée'
  AND EXISTS (SELECT 1 FROM customer_credits cc
              WHERE cc.sale_id = sales.id AND cc.commerce_id = sales.commerce_id);
UPDATE customer_credits SET status = 'Crédit' WHERE status = 'Ouvert';
)sql";

constexpr std::string_view k0021HandoverReceived = R"sql(
ALTER TABLE cash_handovers ADD COLUMN received REAL;
ALTER TABLE cash_handovers ADD COLUMN validation_gap REAL;
)sql";

constexpr std::string_view k0022SyncMetadata = R"sql(
ALTER TABLE sync_operations ADD COLUMN origin_device TEXT;
CREATE TABLE sync_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    device_id TEXT NOT NULL
);
INSERT INTO sync_state (id, device_id) VALUES (1, lower(hex(randomblob(16))));
)sql";

constexpr std::string_view k0023StockMovements = R"sql(
CREATE TABLE stock_movements (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL,
    product_id TEXT NOT NULL,
    variant TEXT,
    qty_delta REAL NOT NULL,
    kind TEXT NOT NULL,
    ref TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX idx_stock_mvt_product ON stock_movements(commerce_id, product_id);
)sql";

constexpr std::string_view k0024CashSessionDevice = R"sql(
ALTER TABLE cash_sessions ADD COLUMN device_id TEXT;
)sql";

// A sale or purchase follows its credit or debt: the remaining amount is the
// credit's, the amount received (or paid) is what the total leaves, never
// below zero. Cancelled and returned sales keep their own amounts.
constexpr std::string_view k0025RepairCreditDebtDenorm = R"sql(
UPDATE sales SET
    remaining = (SELECT cc.remaining FROM customer_credits cc
                 WHERE cc.sale_id = sales.id AND cc.commerce_id = sales.commerce_id),
    received = MAX(0, total - (SELECT cc.remaining FROM customer_credits cc
                               WHERE cc.sale_id = sales.id AND cc.commerce_id = sales.commerce_id))
WHERE state NOT IN ('Annulée', 'Retournée', 'Retour partiel')
  AND EXISTS (SELECT 1 FROM customer_credits cc
              WHERE cc.sale_id = sales.id AND cc.commerce_id = sales.commerce_id);
UPDATE purchases SET
    remaining = (SELECT sd.remaining FROM supplier_debts sd
                 WHERE sd.purchase_id = purchases.id AND sd.commerce_id = purchases.commerce_id),
    paid = MAX(0, amount - (SELECT sd.remaining FROM supplier_debts sd
                            WHERE sd.purchase_id = purchases.id AND sd.commerce_id = purchases.commerce_id))
WHERE EXISTS (SELECT 1 FROM supplier_debts sd
              WHERE sd.purchase_id = purchases.id AND sd.commerce_id = purchases.commerce_id);
)sql";

constexpr std::string_view k0026CommerceJoinCode = R"sql(
ALTER TABLE commerces ADD COLUMN join_code TEXT;
)sql";

constexpr std::string_view k0028CommerceSoftDelete = R"sql(
ALTER TABLE commerces ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view k0034AlertStates = R"sql(
CREATE TABLE alert_states (
    commerce_id TEXT NOT NULL REFERENCES commerces(id) ON DELETE CASCADE,
    alert_key TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (commerce_id, alert_key)
);
)sql";

constexpr std::string_view k0035MembershipUpdatedAt = R"sql(
ALTER TABLE memberships ADD COLUMN updated_at TEXT;
UPDATE memberships SET updated_at = COALESCE(created_at, datetime('now')) WHERE updated_at IS NULL;
)sql";

constexpr std::string_view k0036CommerceUpdatedAt = R"sql(
ALTER TABLE commerces ADD COLUMN updated_at TEXT;
UPDATE commerces SET updated_at = COALESCE(created_at, datetime('now')) WHERE updated_at IS NULL;
)sql";

constexpr std::string_view k0037PaymentIdempotence = R"sql(
ALTER TABLE expenses ADD COLUMN idempotency_key TEXT;
ALTER TABLE customer_credit_payments ADD COLUMN idempotency_key TEXT;
ALTER TABLE supplier_debt_payments ADD COLUMN idempotency_key TEXT;
ALTER TABLE sales ADD COLUMN request_hash TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_expenses_idem ON expenses(idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_ccp_idem ON customer_credit_payments(idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_sdp_idem ON supplier_debt_payments(idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql";

constexpr std::string_view k0038PurgePlainCloudPasswords = R"sql(
DELETE FROM settings WHERE key = '_cloud_pending_password';
)sql";

constexpr std::string_view k0039DevicePresence = R"sql(
CREATE TABLE device_presence (
    commerce_id TEXT NOT NULL,
    client_key TEXT NOT NULL,
    account_id TEXT,
    account_name TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL DEFAULT 'web',
    device_label TEXT,
    opened_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (commerce_id, client_key)
);
)sql";

constexpr std::string_view k0040TreasuryAuthor = R"sql(
ALTER TABLE treasury_movements ADD COLUMN created_by TEXT;
ALTER TABLE treasury_movements ADD COLUMN created_by_name TEXT;
)sql";

constexpr std::string_view k0041CashCloseBreakdown = R"sql(
ALTER TABLE cash_sessions ADD COLUMN close_breakdown TEXT;
)sql";

constexpr std::string_view k0042MembershipWebAccess = R"sql(
ALTER TABLE memberships ADD COLUMN web_access INTEGER NOT NULL DEFAULT 0;
UPDATE memberships SET web_access = 1 WHERE role = 'Propriétaire';
)sql";

constexpr std::string_view k0043OpenCashSessionsWithoutDevice = R"sql(
UPDATE cash_sessions SET device_id=NULL WHERE status='open' AND device_id IS NOT NULL;
)sql";

constexpr std::string_view k0044SyncUnknownOps = R"sql(
CREATE TABLE IF NOT EXISTS sync_unknown_ops (
    id TEXT PRIMARY KEY,
    commerce_id TEXT,
    entity_type TEXT,
    operation TEXT,
    payload TEXT,
    created_at TEXT,
    seen_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view k0045ExpenseCashSession = R"sql(
ALTER TABLE expenses ADD COLUMN cash_session_id TEXT;
)sql";

constexpr std::string_view k0046ApprovedExpenses = R"sql(
UPDATE expenses SET status='Validée' WHERE status='En attente';
)sql";

constexpr std::string_view k0047IdempotencyKeys = R"sql(
CREATE TABLE IF NOT EXISTS idempotency_keys (
    commerce_id TEXT NOT NULL,
    scope TEXT NOT NULL,
    key TEXT NOT NULL,
    ref_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (commerce_id, scope, key)
);
)sql";

constexpr std::string_view k0048IdempotencyRequestHash = R"sql(
ALTER TABLE idempotency_keys ADD COLUMN request_hash TEXT;
)sql";

constexpr std::string_view k0049UnknownOpsReplayCols = R"sql(
ALTER TABLE sync_unknown_ops ADD COLUMN entity_id TEXT;
ALTER TABLE sync_unknown_ops ADD COLUMN origin_device TEXT;
)sql";

// The treasury-adjustment permission takes over the overrides of the
// transfer permission, granted or withdrawn alike, where none is set yet.
constexpr std::string_view k0050AdjustTreasuryBackfill = R"sql(
INSERT INTO membership_permissions (id, membership_id, permission, granted, set_by)
SELECT lower(hex(randomblob(16))), mp.membership_id, 'ajuster_tresorerie', mp.granted, mp.set_by
FROM membership_permissions mp
WHERE mp.permission = 'transferts_tresorerie'
  AND NOT EXISTS (SELECT 1 FROM membership_permissions x
                  WHERE x.membership_id = mp.membership_id AND x.permission = 'ajuster_tresorerie');
)sql";

constexpr std::string_view k0051SyncConflicts = R"sql(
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
    resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_open ON sync_conflicts(commerce_id, status);
)sql";

constexpr std::string_view k0052SyncConflictsNote = R"sql(
ALTER TABLE sync_conflicts ADD COLUMN resolution_note TEXT;
)sql";

constexpr std::string_view k0053CatWorkstationUpdatedAt = R"sql(
ALTER TABLE categories ADD COLUMN updated_at TEXT NOT NULL DEFAULT '';
ALTER TABLE postes ADD COLUMN updated_at TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view k0054ProductBarcode = R"sql(
ALTER TABLE products ADD COLUMN barcode TEXT;
CREATE INDEX IF NOT EXISTS idx_products_barcode ON products(commerce_id, barcode);
)sql";

constexpr std::string_view k0055UnitBarcode = R"sql(
ALTER TABLE product_units ADD COLUMN barcode TEXT;
)sql";

constexpr std::string_view k0056CellBarcodes = R"sql(
CREATE TABLE product_cell_codes (
    id TEXT PRIMARY KEY,
    product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE,
    unit_name TEXT NOT NULL DEFAULT '',
    variant_value TEXT NOT NULL DEFAULT '',
    barcode TEXT NOT NULL
);
CREATE INDEX idx_cell_codes_product ON product_cell_codes(product_id);
)sql";

constexpr std::string_view k0057PendingStockBaselines = R"sql(
CREATE TABLE IF NOT EXISTS pending_stock_baselines (
    product_id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL,
    payload TEXT NOT NULL
);
)sql";

constexpr std::string_view k0060DeviceRevoked = R"sql(
ALTER TABLE device_presence ADD COLUMN revoked_at TEXT;
)sql";

constexpr std::string_view k0073CountryCode = R"sql(
ALTER TABLE commerces ADD COLUMN country_code TEXT NOT NULL DEFAULT 'GN';
)sql";

constexpr std::string_view k0074Quotes = R"sql(
CREATE TABLE IF NOT EXISTS quotes (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL REFERENCES commerces(id),
    ref TEXT NOT NULL,
    client_id TEXT REFERENCES clients(id),
    client_name TEXT,
    client_phone TEXT,
    seller_id TEXT NOT NULL REFERENCES accounts(id),
    statut TEXT NOT NULL DEFAULT 'brouillon',
    currency TEXT NOT NULL DEFAULT 'GNF',
    subtotal REAL NOT NULL DEFAULT 0,
    discount REAL NOT NULL DEFAULT 0,
    total REAL NOT NULL DEFAULT 0,
    notes TEXT,
    valid_until TEXT,
    converted_sale_id TEXT REFERENCES sales(id),
    deleted INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS quote_items (
    id TEXT PRIMARY KEY,
    quote_id TEXT NOT NULL REFERENCES quotes(id) ON DELETE CASCADE,
    product_id TEXT REFERENCES products(id),
    product_code TEXT NOT NULL,
    product_name TEXT NOT NULL,
    variant TEXT,
    unit_name TEXT,
    qty REAL NOT NULL,
    unit_price REAL NOT NULL,
    line_total REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_quotes_commerce ON quotes(commerce_id, statut);
CREATE INDEX IF NOT EXISTS idx_quote_items_quote ON quote_items(quote_id);
)sql";

constexpr std::string_view k0075CustomerAdvances = R"sql(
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
)sql";

constexpr std::string_view k0076SyncHeartbeat = R"sql(
CREATE TABLE IF NOT EXISTS sync_heartbeat (
    commerce_id TEXT PRIMARY KEY,
    last_sync_at TEXT NOT NULL
);
)sql";

constexpr std::string_view k0078MoneyEffectsRoot = R"sql(
ALTER TABLE treasury_movements ADD COLUMN root_type TEXT;
ALTER TABLE treasury_movements ADD COLUMN root_id TEXT;
ALTER TABLE cash_movements ADD COLUMN root_type TEXT;
ALTER TABLE cash_movements ADD COLUMN root_id TEXT;
CREATE INDEX IF NOT EXISTS idx_treasury_mvt_racine ON treasury_movements(root_type, root_id);
CREATE INDEX IF NOT EXISTS idx_cash_mvt_racine ON cash_movements(root_type, root_id);
ALTER TABLE sync_unknown_ops ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_unknown_ops ADD COLUMN last_error TEXT;
)sql";

constexpr std::string_view k0083SaleOnDemand = R"sql(
ALTER TABLE products ADD COLUMN suivi_stock INTEGER NOT NULL DEFAULT 1;
)sql";

constexpr std::string_view k0084ProvisionalPin = R"sql(
ALTER TABLE accounts ADD COLUMN pin_provisoire INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN pin_scope_commerce TEXT;
)sql";

constexpr std::string_view k0085JoinIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_sale_items_sale ON sale_items(sale_id);
CREATE INDEX IF NOT EXISTS idx_sale_payments_sale ON sale_payments(sale_id);
CREATE INDEX IF NOT EXISTS idx_sale_returns_sale ON sale_returns(sale_id);
CREATE INDEX IF NOT EXISTS idx_return_items_return ON sale_return_items(return_id);
CREATE INDEX IF NOT EXISTS idx_return_items_sale_item ON sale_return_items(sale_item_id);
CREATE INDEX IF NOT EXISTS idx_purchase_items_purch ON purchase_items(purchase_id);
CREATE INDEX IF NOT EXISTS idx_credit_pay_credit ON customer_credit_payments(credit_id);
CREATE INDEX IF NOT EXISTS idx_debt_pay_debt ON supplier_debt_payments(debt_id);
CREATE INDEX IF NOT EXISTS idx_cash_mvt_session ON cash_movements(cash_session_id);
CREATE INDEX IF NOT EXISTS idx_product_units_product ON product_units(product_id);
CREATE INDEX IF NOT EXISTS idx_product_var_product ON product_variants(product_id);
)sql";

constexpr std::string_view k0086PendingRevocations = R"sql(
CREATE TABLE IF NOT EXISTS revocations_en_attente (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL,
    email TEXT NOT NULL,
    membre_nom TEXT,
    created_at TEXT NOT NULL,
    tentatives INTEGER NOT NULL DEFAULT 0,
    derniere_erreur TEXT,
    derniere_tentative TEXT
);
CREATE INDEX IF NOT EXISTS idx_revoc_commerce ON revocations_en_attente(commerce_id);
)sql";

constexpr std::string_view k0087LoginLocks = R"sql(
CREATE TABLE IF NOT EXISTS login_locks (
    cle TEXT PRIMARY KEY,
    strikes INTEGER NOT NULL DEFAULT 0,
    locked_until TEXT,
    maj TEXT NOT NULL
);
)sql";

constexpr std::string_view k0088ServerSecrets = R"sql(
CREATE TABLE IF NOT EXISTS server_secrets (
    nom TEXT PRIMARY KEY,
    valeur TEXT NOT NULL,
    cree_le TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view k0090AuditOrigin = R"sql(
ALTER TABLE audit_log ADD COLUMN pushed_by TEXT;
CREATE INDEX IF NOT EXISTS idx_audit_provenance ON audit_log(commerce_id, pushed_by);
)sql";

// Indexes of the list views, the barcode look-ups and the outbox's pending
// check, which runs on nearly every request. Indexes only: no table changes.
constexpr std::string_view k0091ViewIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_sync_ops_pending ON sync_operations(commerce_id, created_at, id) WHERE synced_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_product_units_barcode ON product_units(barcode) WHERE barcode IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_product_var_barcode ON product_variants(barcode) WHERE barcode IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_cell_codes_barcode ON product_cell_codes(barcode);
CREATE INDEX IF NOT EXISTS idx_categories_commerce ON categories(commerce_id, sort_order);
CREATE INDEX IF NOT EXISTS idx_suppliers_commerce ON suppliers(commerce_id);
CREATE INDEX IF NOT EXISTS idx_memberships_commerce ON memberships(commerce_id);
CREATE INDEX IF NOT EXISTS idx_sales_client ON sales(commerce_id, client_id);
CREATE INDEX IF NOT EXISTS idx_credits_client ON customer_credits(commerce_id, client_id);
CREATE INDEX IF NOT EXISTS idx_credits_sale ON customer_credits(sale_id);
CREATE INDEX IF NOT EXISTS idx_debts_supplier ON supplier_debts(commerce_id, supplier_id);
CREATE INDEX IF NOT EXISTS idx_debts_purchase ON supplier_debts(purchase_id);
CREATE INDEX IF NOT EXISTS idx_stock_mvt_date ON stock_movements(commerce_id, created_at);
CREATE INDEX IF NOT EXISTS idx_treasury_mvt_commerce ON treasury_movements(commerce_id, created_at);
CREATE INDEX IF NOT EXISTS idx_transfers_commerce ON treasury_transfers(commerce_id, created_at);
CREATE INDEX IF NOT EXISTS idx_inventory_sessions_commerce ON inventory_sessions(commerce_id, created_at);
CREATE INDEX IF NOT EXISTS idx_inventory_counts_session ON inventory_counts(session_id);
-- Name-ordered lists walk these instead of sorting the whole commerce; the
-- search inside names, codes and sale references reads the two covering
-- indexes (products by name, sales by time) without touching the tables.
CREATE INDEX IF NOT EXISTS idx_products_name ON products(commerce_id, active, name, code, stock);
CREATE INDEX IF NOT EXISTS idx_clients_name ON clients(commerce_id, name);
CREATE INDEX IF NOT EXISTS idx_suppliers_name ON suppliers(commerce_id, name);
CREATE INDEX IF NOT EXISTS idx_purchases_supplier ON purchases(commerce_id, supplier_id, ordered_at);
CREATE INDEX IF NOT EXISTS idx_sales_ref_search ON sales(commerce_id, created_at, ref, total);
)sql";

// The drawer's cash rule reads a session's movements from one covering index
// and looks each movement's reference up among the cancelled sales of its
// commerce (a small partial index). The session report and the session
// activity read a session's sales.
constexpr std::string_view k0092IndexCaisse = R"sql(
CREATE INDEX IF NOT EXISTS idx_sales_cancelled_ref ON sales(commerce_id, ref) WHERE state = 'Annulée';
CREATE INDEX IF NOT EXISTS idx_sales_cash_session ON sales(cash_session_id);
CREATE INDEX IF NOT EXISTS idx_cash_mvt_rule ON cash_movements(cash_session_id, type, mode_label, treasury_account_id, ref, commerce_id, amount);
)sql";

// Barcode look-ups compare with NOCASE: these indexes carry that collation,
// so the holder check of a product write or of the bulk fill reads a few
// index entries instead of the catalogue.
constexpr std::string_view k0093BarcodeLookupIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_products_barcode_nocase ON products(commerce_id, barcode COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_products_code_nocase ON products(commerce_id, code COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_product_var_barcode_nocase ON product_variants(barcode COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_product_units_barcode_nocase ON product_units(barcode COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_cell_codes_barcode_nocase ON product_cell_codes(barcode COLLATE NOCASE);
)sql";

// The customer list sums each customer's credits, recent sales and advances:
// these covering indexes answer every sub-query without reading the tables.
constexpr std::string_view k0094ClientIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_sales_client_time ON sales(commerce_id, client_id, created_at, total);
CREATE INDEX IF NOT EXISTS idx_credits_client_remaining ON customer_credits(commerce_id, client_id, remaining);
CREATE INDEX IF NOT EXISTS idx_advances_client_amount ON customer_advances(commerce_id, client_id, amount);
)sql";

// Indexes of the reports, the dashboard and the alerts (the cancelled-sale
// test of the expected cash uses idx_sales_cancelled_ref): the returns of a
// window are reached by their own time, the alert rules are read by commerce
// on every alert list, and the sums over a window of sales, of their lines
// and of their payments, and the stock figures, read covering indexes instead
// of the tables.
// Indexes only: no table changes.
constexpr std::string_view k0095ReportIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_sale_returns_date ON sale_returns(created_at);
CREATE INDEX IF NOT EXISTS idx_alert_rules_commerce ON alert_rules(commerce_id, created_at);
CREATE INDEX IF NOT EXISTS idx_sales_report ON sales(commerce_id, created_at, state, total, received, id);
CREATE INDEX IF NOT EXISTS idx_sale_items_report ON sale_items(sale_id, product_id, product_name, qty, unit_factor, line_total);
CREATE INDEX IF NOT EXISTS idx_sale_payments_report ON sale_payments(sale_id, mode_label, amount);
CREATE INDEX IF NOT EXISTS idx_products_stock ON products(commerce_id, active, stock_min, stock, cost, price, suivi_stock, created_at, name, id);
CREATE INDEX IF NOT EXISTS idx_products_cost ON products(id, cost, category_id);
)sql";

// The next reference number of a document is read from the top of these
// indexes instead of from every earlier reference: per commerce and
// installation series, the number after the series' start (with any further
// copy of that start removed, as the numbering reads it), and, for the few
// older references without installation code, their number. Each expression
// is written exactly as next_document_ref writes it, so that the planner
// matches them.
constexpr std::string_view k0098RefNumberIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_sales_ref_series ON sales(commerce_id, substr(ref,1,8), CAST(REPLACE(substr(ref,9), substr(ref,1,8), '') AS INTEGER));
CREATE INDEX IF NOT EXISTS idx_sales_ref_old ON sales(commerce_id, CAST(substr(ref,5) AS INTEGER)) WHERE substr(ref,1,4)='VTE-' AND instr(substr(ref,5),'-')=0;
CREATE INDEX IF NOT EXISTS idx_quotes_ref_series ON quotes(commerce_id, substr(ref,1,8), CAST(REPLACE(substr(ref,9), substr(ref,1,8), '') AS INTEGER));
CREATE INDEX IF NOT EXISTS idx_quotes_ref_old ON quotes(commerce_id, CAST(substr(ref,5) AS INTEGER)) WHERE substr(ref,1,4)='DEV-' AND instr(substr(ref,5),'-')=0;
CREATE INDEX IF NOT EXISTS idx_cash_sessions_ref_series ON cash_sessions(commerce_id, substr(ref,1,11), CAST(REPLACE(substr(ref,12), substr(ref,1,11), '') AS INTEGER));
CREATE INDEX IF NOT EXISTS idx_cash_sessions_ref_old ON cash_sessions(commerce_id, CAST(substr(ref,8) AS INTEGER)) WHERE substr(ref,1,7)='CAISSE-' AND instr(substr(ref,8),'-')=0;
CREATE INDEX IF NOT EXISTS idx_expenses_ref_series ON expenses(commerce_id, substr(ref,1,8), CAST(REPLACE(substr(ref,9), substr(ref,1,8), '') AS INTEGER));
CREATE INDEX IF NOT EXISTS idx_expenses_ref_old ON expenses(commerce_id, CAST(substr(ref,5) AS INTEGER)) WHERE substr(ref,1,4)='DEP-' AND instr(substr(ref,5),'-')=0;
CREATE INDEX IF NOT EXISTS idx_purchases_ref_series ON purchases(commerce_id, substr(ref,1,8), CAST(REPLACE(substr(ref,9), substr(ref,1,8), '') AS INTEGER));
CREATE INDEX IF NOT EXISTS idx_purchases_ref_old ON purchases(commerce_id, CAST(substr(ref,5) AS INTEGER)) WHERE substr(ref,1,4)='ACH-' AND instr(substr(ref,5),'-')=0;
)sql";

// Two look-ups of the write paths that walked a commerce's history: a
// seller's open cash session, read at each sale, return, expense, cash
// movement and credit payment (the commerce's sessions were read newest first
// until the seller's open one: every session opened after it, all of a year's
// when a drawer stays open that long), and a customer's open credits, summed
// against its credit limit at each credit sale (every credit of the server
// was read). Both now reach their rows directly; the open sessions and the
// credits not yet paid off are the only rows these indexes hold.
constexpr std::string_view k0099WritePathIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_cash_sessions_seller_open ON cash_sessions(commerce_id, seller_id, opened_at) WHERE status='open';
CREATE INDEX IF NOT EXISTS idx_credits_client_open ON customer_credits(client_id, remaining) WHERE status!='Soldé';
)sql";

// The global search looks sale references up by a fragment of text typed
// anywhere in them. A plain index cannot serve a match in the middle of a
// reference, so every reference is also held in a full-text table of its
// three-character pieces (FTS5's trigram tokenizer), beside its sale's id.
// The search takes the sales whose reference holds every long enough piece
// of the text, then matches them again by the reference itself; the table
// may therefore hold more than the current references (a row that a delete
// could not find), never less. The triggers keep it in step with every write
// to the sales, whatever writes them (the routes, a pulled sale, a restored
// file's later writes); the existing sales are copied once here. Each write
// adds a small segment to the table's index; merging them eight at a time
// rather than FTS5's four halves what a sale pays for them, for the same
// look-up cost.
// The dashboard's total of open customer credits reads its commerce's credits
// not yet paid off from their own small index, instead of every credit (the
// status is in the index so that the credits themselves are not read).
constexpr std::string_view k0100SaleRefSearch = R"sql(
CREATE VIRTUAL TABLE sales_ref_search USING fts5(ref, sale_id UNINDEXED, tokenize='trigram');
INSERT INTO sales_ref_search (sales_ref_search, rank) VALUES ('automerge', 8);
INSERT INTO sales_ref_search (ref, sale_id) SELECT ref, id FROM sales;
CREATE TRIGGER sales_ref_search_insert AFTER INSERT ON sales BEGIN
    INSERT INTO sales_ref_search (ref, sale_id) VALUES (new.ref, new.id);
END;
CREATE TRIGGER sales_ref_search_delete AFTER DELETE ON sales BEGIN
    DELETE FROM sales_ref_search WHERE ref LIKE old.ref AND sale_id = old.id;
END;
CREATE TRIGGER sales_ref_search_update AFTER UPDATE OF id, ref ON sales
WHEN new.id IS NOT old.id OR new.ref IS NOT old.ref BEGIN
    DELETE FROM sales_ref_search WHERE ref LIKE old.ref AND sale_id = old.id;
    INSERT INTO sales_ref_search (ref, sale_id) VALUES (new.ref, new.id);
END;
CREATE INDEX IF NOT EXISTS idx_credits_commerce_open ON customer_credits(commerce_id, remaining, status) WHERE status!='Soldé';
)sql";

// Ids of the pulled change records already applied here, so that a record
// arriving again (a replay, a page pulled again) is never applied twice.
constexpr std::string_view k0096SyncAppliedOps = R"sql(
CREATE TABLE IF NOT EXISTS sync_applied_ops (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL,
    applied_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_applied_ops_at ON sync_applied_ops(applied_at);
)sql";

// An expense's idempotency key is unique within its commerce only: two shops
// of one server may use the same key.
constexpr std::string_view k0097ExpenseKeyPerCommerce = R"sql(
DROP INDEX IF EXISTS idx_expenses_idem;
CREATE UNIQUE INDEX idx_expenses_idem ON expenses(commerce_id, idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql";

// The server's own bookkeeping tables: failed audit writes, change records
// that the relay refused, the web pull cursor, and the platform
// administration's configuration, journal and trash marks. Servers of an
// earlier time created them on first use, so each may already stand (an
// older admin_audit without cloud_at gets the column in code, see
// add_admin_audit_cloud_at).
constexpr std::string_view k0101ServerTables = R"sql(
CREATE TABLE IF NOT EXISTS audit_failures (
    id TEXT PRIMARY KEY,
    at TEXT NOT NULL,
    commerce_id TEXT,
    action TEXT,
    detail TEXT,
    error TEXT
);
CREATE TABLE IF NOT EXISTS sync_rejected_ops (
    op_id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL,
    entity_type TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT '',
    first_seen TEXT NOT NULL DEFAULT '',
    last_seen TEXT NOT NULL DEFAULT '',
    attempts INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS web_cursor (
    commerce_id TEXT PRIMARY KEY,
    cursor TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS editor_config (
    id INTEGER PRIMARY KEY,
    data TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS admin_audit (
    id TEXT PRIMARY KEY,
    at TEXT NOT NULL,
    admin_email TEXT,
    commerce_id TEXT,
    action TEXT,
    detail TEXT,
    cloud_at TEXT
);
CREATE TABLE IF NOT EXISTS admin_trash (
    commerce_id TEXT PRIMARY KEY,
    at TEXT NOT NULL
);
)sql";

// Returns pulled without a seller were stored with an empty seller, which no
// account holds (a broken link at every foreign-key check): they have none.
constexpr std::string_view k0102ReturnWithoutSeller = R"sql(
UPDATE sale_returns SET seller_id = NULL WHERE seller_id = '';
)sql";

// A record that the quarantine refused for good is marked so, and no replay
// takes it again (a start-up used to give every row a new chance, the refused
// ones included). Records refused before the mark keep their refusal: those
// whose refusal's conflict was recorded here (a conflict pulled from another
// installation arrives without the record's payload).
constexpr std::string_view k0103QuarantineRefused = R"sql(
ALTER TABLE sync_unknown_ops ADD COLUMN refused INTEGER NOT NULL DEFAULT 0;
UPDATE sync_unknown_ops SET refused = 1
WHERE EXISTS (SELECT 1 FROM sync_conflicts c
              WHERE c.kind = 'effet_argent_non_justifie' AND c.op_id = sync_unknown_ops.id
                AND c.payload IS sync_unknown_ops.payload);
)sql";

// The outbox keeps, for a record that the receiving side refused, the time
// at which it may go again (its refusal plus a wait that grows with its
// refusals), so that a push sends the records never refused first and the
// refused ones once due, and the on-demand pending check counts only records
// never refused; each list is an index seek. Records refused under an earlier
// version are due at their last refusal, so at once after the upgrade.
constexpr std::string_view k0104RefusedMark = R"sql(
ALTER TABLE sync_operations ADD COLUMN retry_at TEXT;
UPDATE sync_operations SET retry_at = (
    SELECT r.last_seen FROM sync_rejected_ops r
    WHERE r.op_id = sync_operations.id AND r.commerce_id = sync_operations.commerce_id)
WHERE synced_at IS NULL AND EXISTS (
    SELECT 1 FROM sync_rejected_ops r
    WHERE r.op_id = sync_operations.id AND r.commerce_id = sync_operations.commerce_id);
CREATE INDEX IF NOT EXISTS idx_sync_ops_unrefused ON sync_operations(commerce_id, created_at, id)
    WHERE synced_at IS NULL AND retry_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_sync_ops_refused ON sync_operations(commerce_id, retry_at, created_at, id)
    WHERE synced_at IS NULL AND retry_at IS NOT NULL;
)sql";

// Every installation remembers the memberships removed from each commerce,
// so that no later record (a stale edit from a device that was offline, a
// replay) brings one back. Filled from what the file already shows: the
// removals that this installation made (its outbox), and those that the audit
// journal records, made here or pulled, of memberships no longer held (a
// journal line never makes a member held here count as removed).
constexpr std::string_view k0105RemovedMemberships = R"sql(
CREATE TABLE IF NOT EXISTS removed_memberships (
    commerce_id TEXT NOT NULL,
    membership_id TEXT NOT NULL,
    removed_at TEXT NOT NULL,
    PRIMARY KEY (commerce_id, membership_id)
);
INSERT OR IGNORE INTO removed_memberships (commerce_id, membership_id, removed_at)
SELECT commerce_id, entity_id, created_at FROM sync_operations
WHERE entity_type = 'membership' AND operation = 'delete' AND COALESCE(entity_id, '') <> '';
INSERT OR IGNORE INTO removed_memberships (commerce_id, membership_id, removed_at)
SELECT a.commerce_id, a.entity_ref, a.created_at FROM audit_log a
WHERE a.action = 'member_delete' AND a.commerce_id IS NOT NULL AND COALESCE(a.entity_ref, '') <> ''
  AND NOT EXISTS (SELECT 1 FROM memberships m WHERE m.id = a.entity_ref);
)sql";

// Records refused for good leave the quarantine for a table of their own,
// which no replay reads (a server of an earlier version replays every row of
// the quarantine, whatever its mark). Each keeps what its conflict, the
// diagnostics and a later look at it need: the record whole and its reason.
// They also count as applied, so that an earlier version that pulls them
// again passes them over.
constexpr std::string_view k0106RefusedRecordsSetAside = R"sql(
CREATE TABLE IF NOT EXISTS sync_refused_ops (
    id TEXT PRIMARY KEY,
    commerce_id TEXT,
    entity_type TEXT,
    entity_id TEXT,
    operation TEXT,
    payload TEXT,
    origin_device TEXT,
    created_at TEXT,
    seen_at TEXT NOT NULL,
    reason TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_refused_ops_commerce ON sync_refused_ops(commerce_id, created_at);
INSERT OR IGNORE INTO sync_refused_ops
    (id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at, seen_at, reason)
SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at, seen_at, last_error
FROM sync_unknown_ops WHERE refused = 1;
INSERT OR IGNORE INTO sync_applied_ops (id, commerce_id, applied_at)
SELECT id, COALESCE(commerce_id, ''), strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now')
FROM sync_unknown_ops WHERE refused = 1;
DELETE FROM sync_unknown_ops WHERE refused = 1;
)sql";

// A value that change records write outright keeps the newest write, by the
// time each record was written (its created_at, then its id), whatever order
// the records reach an installation in. stock_counts holds, per product and
// per tracked variant (the product itself under the empty text), the newest
// count that its stock stands on: the stock is that count plus the movements
// written after it. newest_writes holds the time of the newest write of the
// other such values: a balance's due date, a membership's permission
// overrides, an alert rule (by its type), a conflict's resolution and the
// deletion of a row. Both are filled from what this installation wrote itself
// (its outbox), so that its own records, pulled back, never move it back. A
// removed membership also keeps the device that removed it: that device's own
// records of the membership written before the removal are only superseded
// by it.
constexpr std::string_view k0107NewestWrites = R"sql(
ALTER TABLE removed_memberships ADD COLUMN removed_by TEXT;
UPDATE removed_memberships SET removed_by = (SELECT device_id FROM sync_state WHERE id = 1)
WHERE EXISTS (SELECT 1 FROM sync_operations o WHERE o.entity_type = 'membership' AND o.operation = 'delete'
              AND o.entity_id = removed_memberships.membership_id
              AND o.commerce_id = removed_memberships.commerce_id);
CREATE TABLE IF NOT EXISTS stock_counts (
    commerce_id TEXT NOT NULL,
    product_id TEXT NOT NULL,
    variant TEXT NOT NULL,
    counted_at TEXT NOT NULL,
    record_id TEXT NOT NULL,
    stock REAL NOT NULL,
    PRIMARY KEY (product_id, variant)
);
CREATE TABLE IF NOT EXISTS newest_writes (
    commerce_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    part TEXT NOT NULL,
    written_at TEXT NOT NULL,
    record_id TEXT NOT NULL,
    PRIMARY KEY (commerce_id, entity_type, entity_id, part)
);
WITH own AS MATERIALIZED (
    SELECT id, commerce_id, entity_id, payload, created_at FROM sync_operations
    WHERE entity_type = 'stock_set' AND COALESCE(entity_id, '') <> '' AND json_valid(payload)
)
INSERT OR REPLACE INTO stock_counts (commerce_id, product_id, variant, counted_at, record_id, stock)
SELECT commerce_id, entity_id, '', created_at, id,
       CASE WHEN json_type(payload, '$.stock') IN ('integer', 'real') THEN json_extract(payload, '$.stock')
            ELSE 0 END
FROM own ORDER BY created_at, id;
WITH own AS MATERIALIZED (
    SELECT id, commerce_id, entity_id, payload, created_at FROM sync_operations
    WHERE entity_type = 'stock_set' AND COALESCE(entity_id, '') <> '' AND json_valid(payload)
      AND json_type(payload, '$.variants') = 'array'
)
INSERT OR REPLACE INTO stock_counts (commerce_id, product_id, variant, counted_at, record_id, stock)
SELECT own.commerce_id, own.entity_id, json_extract(v.value, '$.value'), own.created_at, own.id,
       CASE WHEN json_type(v.value, '$.stock') IN ('integer', 'real') THEN json_extract(v.value, '$.stock')
            ELSE 0 END
FROM own, json_each(own.payload, '$.variants') v
WHERE json_type(v.value, '$.value') = 'text' AND json_extract(v.value, '$.value') <> ''
ORDER BY own.created_at, own.id;
INSERT OR REPLACE INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id)
SELECT commerce_id, entity_type, entity_id,
       CASE operation WHEN 'due_date' THEN 'due_date' WHEN 'delete' THEN 'deleted' ELSE '' END, created_at, id
FROM sync_operations
WHERE COALESCE(entity_id, '') <> ''
  AND ((entity_type IN ('customer_credit', 'supplier_debt') AND operation = 'due_date')
       OR (entity_type = 'membership_perms' AND operation <> 'delete')
       OR (entity_type = 'sync_conflict' AND operation = 'resolve')
       OR (operation = 'delete' AND entity_type IN ('poste', 'expense', 'category', 'attachment',
                                                    'treasury_account')))
ORDER BY created_at, id;
WITH own AS MATERIALIZED (
    SELECT id, commerce_id, payload, created_at FROM sync_operations
    WHERE entity_type = 'alert_rule' AND operation <> 'delete' AND json_valid(payload)
)
INSERT OR REPLACE INTO newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id)
SELECT commerce_id, 'alert_rule', json_extract(payload, '$.type'), '', created_at, id
FROM own WHERE json_type(payload, '$.type') = 'text'
ORDER BY created_at, id;
)sql";

// Writes are stamped (their change records' created_at) by a clock that
// never goes behind the newest stamp the installation has made or applied:
// write_clock keeps that newest stamp in nanoseconds since 1970, first just
// after the newest time of what this file holds (read to the millisecond). A stock movement keeps the stamp of the write that made it
// (`stamp`) beside the date its list shows (`created_at`, the writer's
// clock); a movement stored before this step was stamped with its date.
// A stock level that a pull left to judge and whose judgement failed waits
// in stock_levels_to_judge for the next one.
constexpr std::string_view k0108WriteClock = R"sql(
CREATE TABLE IF NOT EXISTS write_clock (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    newest INTEGER NOT NULL
);
INSERT OR IGNORE INTO write_clock (id, newest)
SELECT 1, COALESCE(MAX((CAST((julianday(t) - 2440587.5) * 86400000.0 AS INTEGER) + 1) * 1000000), 0) FROM (
    SELECT MAX(created_at) AS t FROM sync_operations
    UNION ALL SELECT MAX(counted_at) FROM stock_counts
    UNION ALL SELECT MAX(written_at) FROM newest_writes
    UNION ALL SELECT MAX(created_at) FROM stock_movements
) WHERE julianday(t) IS NOT NULL;
ALTER TABLE stock_movements ADD COLUMN stamp TEXT;
CREATE TABLE IF NOT EXISTS stock_levels_to_judge (
    commerce_id TEXT NOT NULL,
    product_id TEXT NOT NULL,
    variant TEXT NOT NULL,
    PRIMARY KEY (commerce_id, product_id, variant)
);
)sql";

// An installation that applied other installations' records before it kept
// their stamps remembers none of them: it reads once, per commerce, the
// journal's records that write a value outright (counts, due dates,
// permission overrides, alert rules, resolutions, deletions) and keeps the
// newest stamps of those it had applied. A file without applied records
// has nothing to read.
constexpr std::string_view k0109AppliedWritesToRead = R"sql(
CREATE TABLE IF NOT EXISTS applied_writes_to_read (
    commerce_id TEXT PRIMARY KEY
);
INSERT OR IGNORE INTO applied_writes_to_read (commerce_id) SELECT DISTINCT commerce_id FROM sync_applied_ops;
)sql";

// Every compared time is a write's stamp. A removal made here was dated by
// the clock's reading: it takes its record's stamp and id, so that of two
// removals of one membership every installation keeps the same one (the
// first by stamp, then record id). A row's newest write made here was dated
// by its updated_at: it takes its record's stamp (a row pulled from another
// installation keeps its updated_at, the writer's clock, no later than the
// stamp). The write clock's newest stamp is then held within its lead of the
// clock (done in code: bound_write_clock).
constexpr std::string_view k0110StampsOfRecords = R"sql(
ALTER TABLE removed_memberships ADD COLUMN record_id TEXT;
WITH own AS MATERIALIZED (
    SELECT commerce_id, entity_id, id, created_at,
           row_number() OVER (PARTITION BY commerce_id, entity_id ORDER BY created_at, id) AS n
    FROM sync_operations WHERE entity_type = 'membership' AND operation = 'delete'
)
UPDATE removed_memberships SET removed_at = own.created_at, record_id = own.id
FROM own WHERE own.n = 1 AND own.commerce_id = removed_memberships.commerce_id
  AND own.entity_id = removed_memberships.membership_id;
UPDATE newest_writes SET written_at = (SELECT o.created_at FROM sync_operations o WHERE o.id = newest_writes.record_id)
WHERE part = 'row' AND EXISTS (SELECT 1 FROM sync_operations o WHERE o.id = newest_writes.record_id);
)sql";

// A row that records write whole is dated, while no remembered record wrote
// it, by its own date: each such row remembers that date as its newest write
// (done in code: remember_rows_by_their_dates, which reads the dates as
// times).
constexpr std::string_view k0111RowsByTheirDates = R"sql(
-- The rows' dates are read and remembered in code.
)sql";

// Whether a write of an account, a setting or a membership lay too far
// ahead is judged from the write itself, alike everywhere: its own date
// against the time the cloud received its record. newest_writes keeps that
// verdict (`far`, set once the record's reception time is known here) and
// the newest write that the remembered one replaced (`base_at`,
// `base_record_id`), which stands for it in every comparison once it is
// judged far. A held record keeps its reception time for its replay.
// Rows remembered by earlier versions are judged not far.
constexpr std::string_view k0112FarWritesByReception = R"sql(
ALTER TABLE newest_writes ADD COLUMN far INTEGER NOT NULL DEFAULT 0;
ALTER TABLE newest_writes ADD COLUMN base_at TEXT;
ALTER TABLE newest_writes ADD COLUMN base_record_id TEXT;
ALTER TABLE sync_unknown_ops ADD COLUMN received_at TEXT;
)sql";

// A write's rank is read in its record alone: a remembered write keeps the
// time the cloud received its record (`received_at`) and what its record
// ranks after (`after_at`), and a write made here waits for its verdict
// (`awaiting`) with its record, which is judged again, with the records that
// it outranked meanwhile (set_aside_writes), should the write turn out far.
// A write remembered from another installation counts by its stamp until
// its verdict is read. What earlier versions remembered of accounts, settings and
// memberships waits for the verdict that the journal holds: each commerce
// reads its records of those types once (write_verdicts_to_read).
constexpr std::string_view k0113RanksFromRecords = R"sql(
ALTER TABLE newest_writes ADD COLUMN received_at TEXT;
ALTER TABLE newest_writes ADD COLUMN awaiting INTEGER NOT NULL DEFAULT 0;
ALTER TABLE newest_writes ADD COLUMN operation TEXT;
ALTER TABLE newest_writes ADD COLUMN payload TEXT;
ALTER TABLE newest_writes ADD COLUMN origin_device TEXT;
ALTER TABLE newest_writes ADD COLUMN record_entity_id TEXT;
ALTER TABLE newest_writes ADD COLUMN after_at TEXT;
UPDATE newest_writes SET far = 0, awaiting = 1,
    after_at = CASE WHEN EXISTS (SELECT 1 FROM sync_operations o WHERE o.id = newest_writes.record_id)
               THEN NULL ELSE written_at END,
    operation = (SELECT o.operation FROM sync_operations o WHERE o.id = newest_writes.record_id),
    payload = (SELECT o.payload FROM sync_operations o WHERE o.id = newest_writes.record_id),
    origin_device = (SELECT o.origin_device FROM sync_operations o WHERE o.id = newest_writes.record_id),
    record_entity_id = (SELECT o.entity_id FROM sync_operations o WHERE o.id = newest_writes.record_id)
WHERE part = 'row' AND record_id <> '' AND entity_type IN ('account', 'setting', 'membership');
CREATE TABLE IF NOT EXISTS set_aside_writes (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    row_id TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    payload TEXT,
    origin_device TEXT,
    created_at TEXT NOT NULL,
    received_at TEXT
);
CREATE INDEX IF NOT EXISTS set_aside_writes_row ON set_aside_writes (commerce_id, entity_type, row_id);
CREATE TABLE IF NOT EXISTS write_verdicts_to_read (
    commerce_id TEXT PRIMARY KEY
);
INSERT OR IGNORE INTO write_verdicts_to_read (commerce_id)
SELECT DISTINCT commerce_id FROM newest_writes WHERE awaiting = 1;
)sql";

// An applied record is forgotten by the time the cloud received it, against
// the pull cursor, instead of by this installation's clock (applied_at stays
// as information). Rows kept before have no reception: the cursor of their
// first pruning stands for it (core/sync/apply/engine).
constexpr std::string_view k0114AppliedIdsByReception = R"sql(
ALTER TABLE sync_applied_ops ADD COLUMN received_at TEXT;
DROP INDEX IF EXISTS idx_sync_applied_ops_at;
CREATE INDEX IF NOT EXISTS idx_sync_applied_ops_received ON sync_applied_ops(commerce_id, received_at);
)sql";

// The rank of each record of an account, a setting or a membership known
// here, kept once known so that a later write that names it ranks after it:
// a write made here whose verdict is still to come holds the highest rank it
// can turn out to have (its stamp, for those an earlier version made). The
// journal's records of those types are read again once per commerce
// (write_verdicts_to_read), each kept by its rank.
constexpr std::string_view k0115WriteRanks = R"sql(
CREATE TABLE IF NOT EXISTS write_ranks (
    commerce_id TEXT NOT NULL,
    record_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    row_id TEXT NOT NULL,
    rank_at TEXT NOT NULL,
    stamp TEXT NOT NULL,
    awaiting INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (commerce_id, record_id)
);
CREATE INDEX IF NOT EXISTS write_ranks_row ON write_ranks (commerce_id, entity_type, row_id, awaiting);
INSERT OR IGNORE INTO write_ranks (commerce_id, record_id, entity_type, row_id, rank_at, stamp, awaiting)
SELECT commerce_id, record_id, entity_type, entity_id, written_at, written_at, 1 FROM newest_writes
WHERE part = 'row' AND awaiting = 1 AND record_id <> '';
INSERT OR IGNORE INTO write_verdicts_to_read (commerce_id)
SELECT DISTINCT commerce_id FROM newest_writes WHERE entity_type IN ('account', 'setting', 'membership');
)sql";

// The newest kept rank of a row's writes, settled or still waiting, and the
// last record of a row that waits for its verdict, are each read at the end
// of an index of the row's ranks: a write costs the same however often its
// row was written. Every time kept as text and compared so (remembered
// writes, kept ranks, records set aside or held, removals) is written in the
// one form of the stamps (done in code: stamps_in_one_form, which reads them
// as times): an earlier version kept a pulled record's times as its writer
// or the cloud wrote them.
constexpr std::string_view k0116StampsInOneForm = R"sql(
DROP INDEX IF EXISTS write_ranks_row;
CREATE INDEX IF NOT EXISTS write_ranks_row_rank ON write_ranks (commerce_id, entity_type, row_id, awaiting, rank_at);
CREATE INDEX IF NOT EXISTS write_ranks_row_record ON write_ranks (commerce_id, entity_type, row_id, awaiting,
                                                                  record_id);
)sql";

// Each kept rank's depth (core/sync/newest_writes): a write cut by the bound
// to the instant of a write it names ranks above it by its depth. Ranks that
// an earlier version kept without it are kept again from the journal, read
// once more (write_verdicts_to_read), each record ranked after those it names.
constexpr std::string_view k0117NamedDepth = R"sql(
ALTER TABLE write_ranks ADD COLUMN named_depth INTEGER NOT NULL DEFAULT 0;
INSERT OR IGNORE INTO write_verdicts_to_read (commerce_id)
SELECT DISTINCT commerce_id FROM write_ranks WHERE awaiting = 0;
)sql";

// An earlier rule may have left a row of an account, a setting or a
// membership on another write than the one of highest rank among those that
// this installation made or took, and a cancelled sale's credit reopened (a
// record of it applied again after the cancel). Every commerce that made or
// took records reads the journal's records of those types once more
// (write_verdicts_to_read), keeping those it made or took
// (writes_to_judge_again) until every verdict is known, then judges each
// row again. Every customer credit is marked to be recomputed from all that
// stands, its payments and its sale's cancellation, by the credits' own
// recompute once the file is open (credits_to_recompute, in
// core/sync/apply/balances).
constexpr std::string_view k0118RowsAndCreditsJudgedAgain = R"sql(
CREATE TABLE IF NOT EXISTS writes_to_judge_again (
    id TEXT PRIMARY KEY,
    commerce_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    payload TEXT,
    origin_device TEXT,
    created_at TEXT NOT NULL,
    received_at TEXT
);
CREATE TABLE IF NOT EXISTS credits_to_recompute (
    credit_id TEXT PRIMARY KEY
);
INSERT OR IGNORE INTO credits_to_recompute (credit_id) SELECT id FROM customer_credits;
INSERT OR IGNORE INTO write_verdicts_to_read (commerce_id)
SELECT commerce_id FROM sync_operations WHERE commerce_id IS NOT NULL
UNION SELECT commerce_id FROM sync_applied_ops WHERE commerce_id IS NOT NULL;
)sql";

// A record of an account, a setting or a membership stamped or dated past
// what a time point holds (after the year 2261, before 1678: a clock or a
// firmware gone wrong, or a forger) was ranked by an earlier version by its
// text, unbounded, and lifted every later write of its row past it, or
// refused them; only a record that the guard refused could be so ranked.
// Such a kept rank, and such a refused rank that lifts the next write made
// here, are forgotten at once, so that the next write is taken before any
// pull; every commerce that held such a time reads the journal once more
// (write_verdicts_to_read): each record's rank is kept again from its
// record, now bounded as any far record's, and each row is judged again.
// The times are then written in the stamps' one form over every date RFC
// 3339 can write (done in code: times_over_every_date).
constexpr std::string_view k0119TimesOverEveryDate = R"sql(
INSERT OR IGNORE INTO write_verdicts_to_read (commerce_id)
SELECT commerce_id FROM write_ranks
WHERE substr(rank_at, 1, 4) NOT BETWEEN '1678' AND '2261' OR substr(stamp, 1, 4) NOT BETWEEN '1678' AND '2261'
UNION SELECT commerce_id FROM newest_writes
WHERE substr(written_at, 1, 4) NOT BETWEEN '1678' AND '2261' OR substr(after_at, 1, 4) NOT BETWEEN '1678' AND '2261'
UNION SELECT commerce_id FROM set_aside_writes
WHERE substr(created_at, 1, 4) NOT BETWEEN '1678' AND '2261';
DELETE FROM write_ranks WHERE awaiting = 0 AND substr(rank_at, 1, 4) NOT BETWEEN '1678' AND '2261';
DELETE FROM newest_writes WHERE part = 'refused' AND substr(written_at, 1, 4) NOT BETWEEN '1678' AND '2261';
)sql";

// A push lists the outbox's records never refused in the order in which the
// till made them (their rowid), no longer by their stamps: the index on the
// commerce of those records walks them so, SQLite ordering the entries of
// one key by rowid, and the index by stamp that it replaces goes. The refused
// records of one row, by the same order, for a push whose records name more
// of them than a page holds (core/sync/outbox).
constexpr std::string_view k0120PushInOrderMade = R"sql(
DROP INDEX IF EXISTS idx_sync_ops_unrefused;
CREATE INDEX IF NOT EXISTS idx_sync_ops_unrefused_made ON sync_operations(commerce_id)
    WHERE synced_at IS NULL AND retry_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_sync_ops_refused_row ON sync_operations(commerce_id, entity_type, entity_id)
    WHERE synced_at IS NULL AND retry_at IS NOT NULL;
)sql";

// The write clock keeps the newest reception by the cloud among the records
// applied here, in nanoseconds since 1970: a clock reading a century or
// more past it is no reading that a write may take. The kept times are
// brought under that rule in code (stamps_within_reach).
constexpr std::string_view k0121StampsWithinReach = R"sql(
ALTER TABLE write_clock ADD COLUMN received INTEGER;
)sql";

// A write can reach the journal before a record it names, which the
// receiving side refused and takes later: each installation keeps, for such
// a record, the latest time at which it may rank (cap_at), or the write just
// below whose rank it ranks (below_record, a write of the same pulled page),
// so that it ranks below the write that names it (core/sync/newest_writes).
// A push no longer brings a row's refused records with the writes that name
// them: the index that found them goes.
constexpr std::string_view k0122RanksBelowTheirNamers = R"sql(
DROP INDEX IF EXISTS idx_sync_ops_refused_row;
CREATE TABLE IF NOT EXISTS rank_caps (
    commerce_id TEXT NOT NULL,
    record_id TEXT NOT NULL,
    cap_at TEXT,
    below_record TEXT,
    PRIMARY KEY (commerce_id, record_id)
) WITHOUT ROWID;
)sql";

// The kept stamps of unknown reception brought within reach of the newest
// reception known here: done in code (kept_stamps_within_reach).
constexpr std::string_view k0123KeptStampsWithinReach = R"sql(
-- kept_stamps_within_reach
)sql";

// A till's write of an account, a setting or a membership carries the whole
// row and replaces the till's earlier writes of the row that have not left:
// those leave no more (core/sync/outbox). A push marks what it carries as
// waiting for its answer (push_unanswered 1), and a record whose push ended
// with no answer about it keeps a mark that says it may be in the journal
// (2). The outbox finds a row's records waiting to leave by an index of
// the records of those types alone (marking any other record synced costs
// nothing more). The records that an earlier version left waiting behind a
// later write of their row are dropped in code (own_writes_replaced).
constexpr std::string_view k0124LastWriteOfARow = R"sql(
ALTER TABLE sync_operations ADD COLUMN push_unanswered INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_sync_ops_pending_row ON sync_operations(commerce_id, entity_type, entity_id)
    WHERE synced_at IS NULL AND entity_type IN ('setting', 'account', 'membership');
)sql";

// The far-ahead guard measures a write's date from the later of the clock
// and the cloud's reception of its record: an earlier version measured it
// from the clock alone, and a till whose clock ran behind refused its peers'
// honest writes of accounts, settings and memberships for good. Each
// commerce that holds such a refusal reads the journal's records of those
// types once more (write_verdicts_to_read), and the refused writes are
// judged again by today's guard with the rows' other writes
// (core/sync/apply/engine: judge_rows_again).
constexpr std::string_view k0125GuardRefusalsJudgedAgain = R"sql(
INSERT OR IGNORE INTO write_verdicts_to_read (commerce_id)
SELECT DISTINCT commerce_id FROM sync_refused_ops
WHERE entity_type IN ('setting', 'account', 'membership') AND reason LIKE '%trop en avance%';
)sql";

}  // namespace

const std::vector<MigrationStep>& core_migrations() {
    static const std::vector<MigrationStep> steps = {
        {"0001_identity", k0001Identity},
        {"0002_catalog", k0002Catalog},
        {"0003_clients_sales", k0003ClientsSales},
        {"0004_cash_treasury", k0004CashTreasury},
        {"0005_purchases_debts", k0005PurchasesDebts},
        {"0006_expenses_credits", k0006ExpensesCredits},
        {"0007_inventory_alerts", k0007InventoryAlerts},
        {"0008_settings_sync", k0008SettingsSync},
        {"0009_account_photo", "ALTER TABLE accounts ADD COLUMN photo_path TEXT;"},
        {"0010_price_matrix",
         "ALTER TABLE products ADD COLUMN price_matrix TEXT;\n"
         "ALTER TABLE sale_items ADD COLUMN unit_factor REAL NOT NULL DEFAULT 1;"},
        {"0011_treasury_photo_delete",
         "ALTER TABLE treasury_accounts ADD COLUMN photo_path TEXT;\n"
         "ALTER TABLE treasury_accounts ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;"},
        {"0012_generic_attachments", k0012GenericAttachments},
        {"0013_money_integrity", k0013MoneyIntegrity},
        {"0014_treasury_ledger", k0014TreasuryLedger},
        {"0015_history_indexes", k0015HistoryIndexes},
        {"0016_audit_log", k0016AuditLog},
        {"0017_commerce_contact", k0017CommerceContact},
        {"0018_commerce_logo", k0018CommerceLogo},
        {"0019_default_alert_rules", k0019DefaultAlertRules},
        {"0020_normalize_credit_states", k0020NormalizeCreditStates},
        {"0021_handover_received", k0021HandoverReceived},
        {"0022_sync_metadata", k0022SyncMetadata},
        {"0023_stock_movements", k0023StockMovements},
        {"0024_cash_session_device", k0024CashSessionDevice},
        {"0025_repair_credit_debt_denorm", k0025RepairCreditDebtDenorm},
        {"0026_commerce_join_code", k0026CommerceJoinCode},
        {"0028_commerce_soft_delete", k0028CommerceSoftDelete},
        {"0034_alert_states", k0034AlertStates},
        {"0035_membership_updated_at", k0035MembershipUpdatedAt},
        {"0036_commerce_updated_at", k0036CommerceUpdatedAt},
        {"0037_idempotence_paiements", k0037PaymentIdempotence},
        {"0038_purge_mdp_cloud_clair", k0038PurgePlainCloudPasswords},
        {"0039_device_presence", k0039DevicePresence},
        {"0040_treasury_author", k0040TreasuryAuthor},
        {"0041_cash_close_breakdown", k0041CashCloseBreakdown},
        {"0042_membership_web_access", k0042MembershipWebAccess},
        {"0043_caisses_ouvertes_sans_device", k0043OpenCashSessionsWithoutDevice},
        {"0044_sync_unknown_ops", k0044SyncUnknownOps},
        {"0045_expense_cash_session", k0045ExpenseCashSession},
        {"0046_depenses_validees", k0046ApprovedExpenses},
        {"0047_idempotency_keys", k0047IdempotencyKeys},
        {"0048_idempotency_request_hash", k0048IdempotencyRequestHash},
        {"0049_unknown_ops_replay_cols", k0049UnknownOpsReplayCols},
        {"0050_ajuster_tresorerie_backfill", k0050AdjustTreasuryBackfill},
        {"0051_sync_conflicts", k0051SyncConflicts},
        {"0052_sync_conflicts_note", k0052SyncConflictsNote},
        {"0053_cat_poste_updated_at", k0053CatWorkstationUpdatedAt},
        {"0054_product_barcode", k0054ProductBarcode},
        {"0055_unit_barcode", k0055UnitBarcode},
        {"0056_cell_barcodes", k0056CellBarcodes},
        {"0057_pending_stock_baselines", k0057PendingStockBaselines},
        {"0060_device_revoked", k0060DeviceRevoked},
        {"0073_country_code", k0073CountryCode},
        {"0074_quotes", k0074Quotes},
        {"0075_customer_advances", k0075CustomerAdvances},
        {"0076_sync_heartbeat", k0076SyncHeartbeat},
        {"0078_effets_argent_racine", k0078MoneyEffectsRoot},
        {"0083_vente_a_la_demande", k0083SaleOnDemand},
        {"0084_pin_provisoire", k0084ProvisionalPin},
        {"0085_index_jointures", k0085JoinIndexes},
        {"0086_revocations_en_attente", k0086PendingRevocations},
        {"0087_verrous_connexion", k0087LoginLocks},
        {"0088_secrets_serveur", k0088ServerSecrets},
        {"0090_audit_provenance", k0090AuditOrigin},
        {"0091_index_vues", k0091ViewIndexes},
        {"0092_index_caisse", k0092IndexCaisse},
        {"0093_barcode_lookup_indexes", k0093BarcodeLookupIndexes},
        {"0094_index_clients", k0094ClientIndexes},
        {"0095_report_indexes", k0095ReportIndexes},
        {"0096_sync_applied_ops", k0096SyncAppliedOps},
        {"0097_depenses_cle_par_commerce", k0097ExpenseKeyPerCommerce},
        {"0098_index_references", k0098RefNumberIndexes},
        {"0099_index_chemins_ecriture", k0099WritePathIndexes},
        {"0100_recherche_references", k0100SaleRefSearch},
        {"0101_server_tables", k0101ServerTables, &add_admin_audit_cloud_at},
        {"0102_return_without_seller", k0102ReturnWithoutSeller},
        {"0103_quarantine_refused", k0103QuarantineRefused},
        {"0104_refus_en_attente", k0104RefusedMark},
        {"0105_removed_memberships", k0105RemovedMemberships},
        {"0106_refused_records_set_aside", k0106RefusedRecordsSetAside},
        {"0107_newest_writes", k0107NewestWrites},
        {"0108_write_clock", k0108WriteClock},
        {"0109_applied_writes_to_read", k0109AppliedWritesToRead},
        {"0110_stamps_of_records", k0110StampsOfRecords, &bound_write_clock},
        {"0111_rows_by_their_dates", k0111RowsByTheirDates, &remember_rows_by_their_dates},
        {"0112_far_writes_by_reception", k0112FarWritesByReception},
        {"0113_ranks_from_records", k0113RanksFromRecords},
        {"0114_applied_ids_by_reception", k0114AppliedIdsByReception},
        {"0115_write_ranks", k0115WriteRanks},
        {"0116_stamps_in_one_form", k0116StampsInOneForm, &stamps_in_one_form},
        {"0117_named_depth", k0117NamedDepth},
        {"0118_rows_and_credits_judged_again", k0118RowsAndCreditsJudgedAgain},
        {"0119_times_over_every_date", k0119TimesOverEveryDate, &times_over_every_date},
        {"0120_push_in_order_made", k0120PushInOrderMade},
        {"0121_stamps_within_reach", k0121StampsWithinReach, &stamps_within_reach},
        {"0122_ranks_below_their_namers", k0122RanksBelowTheirNamers},
        {"0123_kept_stamps_within_reach", k0123KeptStampsWithinReach, &kept_stamps_within_reach},
        {"0124_last_write_of_a_row", k0124LastWriteOfARow, &own_writes_replaced},
        {"0125_guard_refusals_judged_again", k0125GuardRefusalsJudgedAgain},
    };
    return steps;
}

}  // namespace tarveno
