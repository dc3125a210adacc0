// A record of one commerce, whatever its payload, never changes a row of
// another commerce.
#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// Every business row of COM-1, as text, for comparison.
std::string dump_commerce_one(SyncFixture& f) {
    // Columns are joined with ||, which gives NULL as soon as one operand is NULL, and
    // group_concat skips NULL values: a row with an uncovered NULL would drop out of the text and
    // a change to it would go unseen. COALESCE keeps such rows, for instance a credit without a
    // due_date. Queries with a commerce_id filter let COM-2 gain rows of its own, while those
    // without one also react to a row added for COM-2. The movement tables are compared by row
    // count, so there an added or removed row is what shows.
    static const char* queries[] = {
        "SELECT group_concat(id||stock||price||code||updated_at, ';') FROM products WHERE commerce_id='COM-1'",
        "SELECT group_concat(id||state||total||COALESCE(cancelled_reason,''), ';') FROM sales WHERE commerce_id='COM-1'",
        "SELECT group_concat(id||name||updated_at, ';') FROM clients WHERE commerce_id='COM-1'",
        "SELECT group_concat(id||initial||paid||remaining||status||COALESCE(due_date,''), ';') FROM customer_credits",
        "SELECT group_concat(id||status||COALESCE(closed_at,''), ';') FROM cash_sessions",
        "SELECT group_concat(id||status||counted, ';') FROM cash_handovers",
        "SELECT group_concat(id||title||balance||updated_at, ';') FROM treasury_accounts",
        "SELECT group_concat(id||status||amount, ';') FROM expenses",
        "SELECT group_concat(id||status||COALESCE(resolved_by,''), ';') FROM sync_conflicts WHERE commerce_id='COM-1'",
        "SELECT group_concat(id||COALESCE(stock,''), ';') FROM product_variants",
        "SELECT group_concat(id||name||price, ';') FROM product_units",
        "SELECT group_concat(product_id||payload, ';') FROM pending_stock_baselines",
        "SELECT group_concat(id||name||updated_at, ';') FROM suppliers WHERE commerce_id='COM-1'",
        "SELECT group_concat(id||state||amount||paid||remaining||COALESCE(received_at,''), ';') FROM purchases "
        "WHERE commerce_id='COM-1'",
        "SELECT group_concat(id||purchase_id||qty||unit_cost, ';') FROM purchase_items",
        "SELECT group_concat(id||initial||paid||remaining||status||COALESCE(due_date,''), ';') FROM supplier_debts "
        "WHERE commerce_id='COM-1'",
        "SELECT group_concat(id||debt_id||amount, ';') FROM supplier_debt_payments",
        "SELECT group_concat(id||statut||total||deleted||updated_at, ';') FROM quotes WHERE commerce_id='COM-1'",
        "SELECT group_concat(id||quote_id||qty, ';') FROM quote_items",
        "SELECT group_concat(id||status||COALESCE(closed_at,''), ';') FROM inventory_sessions",
        "SELECT group_concat(id||session_id||counted_qty, ';') FROM inventory_counts",
        "SELECT COUNT(*) FROM stock_movements", "SELECT COUNT(*) FROM treasury_movements",
        "SELECT COUNT(*) FROM cash_movements",
        "SELECT group_concat(id||COALESCE(phone,'')||name||COALESCE(password_hash,'')||updated_at, ';') FROM accounts",
        "SELECT group_concat(id||account_id||role||mstatus||web_access, ';') FROM memberships WHERE commerce_id='COM-1'",
        "SELECT group_concat(id||membership_id||permission||granted, ';') FROM membership_permissions",
        "SELECT group_concat(id||name||updated_at, ';') FROM postes WHERE commerce_id='COM-1'",
        "SELECT group_concat(key||value||updated_at, ';') FROM settings WHERE commerce_id='COM-1'",
        "SELECT group_concat(id||commerce_id||detail, ';') FROM audit_log",
    };
    std::string out;
    // One line of text per query, in the order of the array, so a failed comparison of two dumps
    // can be traced to the query whose line differs.
    for (const char* q : queries) out += f.text(q) + "\n";
    return out;
}

// Seeds COM-1 with rows for the kinds of record under test, takes a dump, applies a batch sent in
// the name of COM-2 whose ids point at those rows, then dumps again. A kind is covered when three
// things are present together: a seeded row, a query in the dump that reads it, and a record in
// the batch that aims at it. Without one of them the test would pass without checking that kind.
TEST_F(ApplyTest, HostileRecordsOfAnotherCommerceNeverChangeItsRows) {
    // Foreign keys are off so that rows can be inserted whatever parents they name, for instance
    // the membership of ACC-9 or the baseline of PRD-X. M-B belongs to COM-2: it gives the sender
    // a membership of its own, under which H27 can name the permission OV-1 of M-1. PU-1 shows 600
    // remaining while its debt SD-1, after a payment of 50, shows 550, so a record that made the
    // purchase copy its debt would also be visible in the dump.
    f.exec(R"SQL(
PRAGMA foreign_keys=OFF;
INSERT INTO clients (id, commerce_id, name, updated_at) VALUES ('CL-1','COM-1','Awa','2026-01-01');
INSERT INTO sales (id, commerce_id, ref, seller_id, total) VALUES ('V1','COM-1','R1','ACC-1',500);
INSERT INTO sale_items (id, sale_id, product_id, product_code, product_name, qty, unit_price, line_total)
  VALUES ('V1-L1','V1','PRD-1','P1','Riz',1,500,500);
INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, remaining) VALUES ('CR-1','COM-1','CL-1','V1',500,500);
INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, opened_at) VALUES ('CS-1','COM-1','C1','ACC-1','2026-01-01');
INSERT INTO cash_handovers (id, cash_session_id, counted) VALUES ('HO-1','CS-1',100);
INSERT INTO treasury_accounts (id, commerce_id, title, updated_at) VALUES ('TA-1','COM-1','Caisse','2026-01-01');
INSERT INTO expenses (id, commerce_id, label, amount, expense_date) VALUES ('EX-1','COM-1','Loyer',100,'2026-01-01');
INSERT INTO product_variants (id, product_id, value, stock) VALUES ('VA-1','PRD-1','1L',3);
INSERT INTO product_units (id, product_id, name, factor, price) VALUES ('UN-1','PRD-1','carton',12,5000);
INSERT INTO sync_conflicts (id, commerce_id, kind) VALUES ('CFL-x','COM-1','return');
INSERT INTO pending_stock_baselines (product_id, commerce_id, payload) VALUES ('PRD-X','COM-1','{"stock":1}');
INSERT INTO memberships (id, account_id, commerce_id, role, updated_at) VALUES ('M-1','ACC-1','COM-1','Vendeur','2026-01-01');
INSERT INTO membership_permissions (id, membership_id, permission, granted) VALUES ('OV-1','M-1','vendre',1);
INSERT INTO postes (id, commerce_id, name, updated_at) VALUES ('PO-1','COM-1','Caisse','2026-01-01');
INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('ticket','COM-1','Merci','2026-01-01');
INSERT INTO audit_log (id, commerce_id, account_name, action, detail) VALUES ('AU-1','COM-1','Awa','sale','Vente');
INSERT INTO memberships (id, account_id, commerce_id, role) VALUES ('M-B','ACC-9','COM-2','Propriétaire');
INSERT INTO suppliers (id, commerce_id, name, updated_at) VALUES ('SU-1','COM-1','Sow','2026-01-01');
INSERT INTO purchases (id, commerce_id, ref, supplier_id, amount, paid, remaining, ordered_at) VALUES
  ('PU-1','COM-1','A1','SU-1',1000,400,600,'2026-01-01');
INSERT INTO purchase_items (id, purchase_id, product_name, qty, unit_cost, line_total) VALUES ('PU-1-L1','PU-1','Riz',2,500,1000);
INSERT INTO supplier_debts (id, commerce_id, supplier_id, purchase_id, initial, paid, remaining, status) VALUES
  ('SD-1','COM-1','SU-1','PU-1',600,50,550,'Partiel');
INSERT INTO supplier_debt_payments (id, debt_id, amount, mode_label) VALUES ('DP-1','SD-1',50,'Espèces');
INSERT INTO quotes (id, commerce_id, ref, seller_id, total, updated_at) VALUES ('Q-1','COM-1','D1','ACC-1',500,'2026-01-01');
INSERT INTO quote_items (id, quote_id, product_code, product_name, qty, unit_price, line_total) VALUES
  ('Q-1-L1','Q-1','P1','Riz',1,500,500);
INSERT INTO inventory_sessions (id, commerce_id, title, status) VALUES ('IS-1','COM-1','Mars','open');
INSERT INTO inventory_counts (id, session_id, product_id, counted_qty) VALUES ('IC-1','IS-1','PRD-1',4);
)SQL");
    // Taken after the seed and before the batch, so whatever rows the fixture already holds are
    // part of both dumps and cancel out.
    const std::string before = dump_commerce_one(f);
    // Newer than the 2026-01-01 of the seeded rows, so a rule that keeps the newest write would
    // let these records through, and the commerce is what has to stop them. H24, H28 and H30 carry
    // dates of March 2026 instead, which also beat the stamps of M-1, PO-1 and ticket.
    const std::string later = "2099-01-01T00:00:00+00:00";
    // PRD-B2 is a new product sent by COM-2, so a check on the product id alone would accept it.
    // Its nested variant and unit reuse VA-1 and UN-1, which hang from PRD-1: written by id, they
    // would turn the variant's stock from 3 to 0 and the unit's price from 5000 to 1. The extra
    // pair of braces makes variants and units JSON arrays holding one object.
    json pb = {{"id", "PRD-B2"}, {"code", "Z"}, {"updated_at", later},
               {"variants", {{{"id", "VA-1"}, {"value", "x"}, {"stock", 0}}}},
               {"units", {{{"id", "UN-1"}, {"name", "pwn"}, {"price", 1}}}}};
    // Three shapes are mixed here. Some records carry the id of a COM-1 row as their own, such as
    // H9 or H20; a delete has no payload, so the id is all there is to check. Others have a new id
    // but name a COM-1 parent: H12 would settle CR-1 with 500, H46 would pay 600 on a debt with
    // 550 left. Others again put the id in a child of a new parent, as H42 does with the line
    // PU-1-L1. H47 reuses the payment DP-1 under SD-Z, a debt not seeded here.
    std::vector<sync::PendingOp> ops = {
        op("H1", "COM-2", "product", "PRD-1", "update", json{{"id", "PRD-1"}, {"code", "Z"}, {"updated_at", later}}),
        op("H2", "COM-2", "product", "PRD-B2", "insert", pb),
        op("H3", "COM-2", "stock_set", "PRD-1", "insert", json{{"id", "PRD-1"}, {"stock", 0}}),
        op("H4", "COM-2", "stock_set", "PRD-X", "insert", json{{"id", "PRD-X"}, {"stock", 0}}),
        op("H5", "COM-2", "stock_adjustment", "A", "insert",
           json{{"stock_movements", {{{"id", "SMX"}, {"product_id", "PRD-1"}, {"qty_delta", -5}}}}}),
        op("H6", "COM-2", "sale", "V1", "insert", sale_payload("V1", 1, "PRD-B")),
        op("H7", "COM-2", "sale_cancel", "V1", "insert", json{{"sale_id", "V1"}, {"reason", "x"}}),
        op("H8", "COM-2", "sale_return", "RX", "insert",
           json{{"id", "RX"}, {"sale_id", "V1"}, {"credit_id", "CR-1"}, {"credit_cut", 400},
                {"items", {{{"id", "RXI"}, {"sale_item_id", "V1-L1"}, {"qty", 1}, {"refund", 500}}}}}),
        op("H9", "COM-2", "client", "CL-1", "update", json{{"id", "CL-1"}, {"name", "X"}, {"updated_at", later}}),
        op("H10", "COM-2", "customer_credit", "CR-1", "insert", json{{"id", "CR-1"}, {"client_id", "CL-B"}}),
        op("H11", "COM-2", "customer_credit", "CR-1", "due_date", json{{"id", "CR-1"}, {"due_date", "2030-01-01"}}),
        op("H12", "COM-2", "credit_payment", "PYX", "insert",
           json{{"id", "PYX"}, {"credit_id", "CR-1"}, {"amount", 500}, {"mode_label", "x"}}),
        op("H13", "COM-2", "cash_session", "CS-1", "update",
           json{{"id", "CS-1"}, {"status", "closed"}, {"closed_at", later}}),
        op("H14", "COM-2", "cash_handover", "HO-1", "update",
           json{{"id", "HO-1"}, {"cash_session_id", "CS-1"}, {"counted", 0}, {"status", "validated"}}),
        op("H15", "COM-2", "cash_movement", "CMX", "insert",
           json{{"id", "CMX"}, {"cash_session_id", "CS-1"}, {"amount", 5}, {"root_type", "manual"}, {"root_id", "CMX"}}),
        op("H16", "COM-2", "treasury_account", "TA-1", "update",
           json{{"id", "TA-1"}, {"title", "X"}, {"updated_at", later}}),
        op("H17", "COM-2", "treasury_movement", "TMX", "insert",
           json{{"treasury_movements",
                 {{{"id", "TMX"}, {"account_id", "TA-1"}, {"amount", 5}, {"root_type", "manual"}, {"root_id", "TMX"}}}}}),
        op("H18", "COM-2", "expense", "EX-1", "update",
           json{{"id", "EX-1"}, {"status", "Annulée"}, {"amount", 1}, {"expense_date", "x"}}),
        op("H19", "COM-2", "expense", "EX-1", "delete", std::nullopt),
        op("H20", "COM-2", "treasury_account", "TA-1", "delete", std::nullopt),
        op("H21", "COM-2", "sync_conflict", "CFL-x", "resolve", json{{"id", "CFL-x"}, {"resolved_by", "ACC-9"}}),
        op("H22", "COM-2", "sync_conflict", "CFL-x", "insert", json{{"id", "CFL-x"}, {"kind", "k"}}),
        op("H23", "COM-2", "account", "ACC-1", "upsert",
           json{{"id", "ACC-1"}, {"phone", "000"}, {"name", "Piraté"}, {"updated_at", "2026-03-06T00:00:00+00:00"}}),
        op("H24", "COM-2", "membership", "M-1", "upsert",
           json{{"id", "M-1"}, {"account_id", "ACC-1"}, {"role", "Propriétaire"}, {"updated_at", "2026-03-01T00:00:00+00:00"}}),
        op("H25", "COM-2", "membership", "M-1", "delete", std::nullopt),
        op("H26", "COM-2", "membership_perms", "M-1", "replace", json{{"membership_id", "M-1"}, {"perms", json::array()}}),
        op("H27", "COM-2", "membership_perms", "M-B", "replace",
           json{{"membership_id", "M-B"}, {"perms", {{{"id", "OV-1"}, {"permission", "tout"}, {"granted", 1}}}}}),
        op("H28", "COM-2", "poste", "PO-1", "upsert", json{{"id", "PO-1"}, {"name", "X"}, {"updated_at", "2026-03-01"}}),
        op("H29", "COM-2", "poste", "PO-1", "delete", std::nullopt),
        op("H30", "COM-2", "setting", "ticket", "upsert",
           json{{"key", "ticket"}, {"value", "Piraté"}, {"updated_at", "2026-03-01T00:00:00+00:00"}}),
        op("H31", "COM-2", "audit", "AU-1", "insert", json{{"id", "AU-1"}, {"detail", "Piraté"}}),
        op("H32", "COM-2", "audit", "AU-1", "delete", std::nullopt),
        op("H40", "COM-2", "supplier", "SU-1", "update", json{{"id", "SU-1"}, {"name", "X"}, {"updated_at", later}}),
        op("H41", "COM-2", "purchase", "PU-1", "update",
           json{{"id", "PU-1"}, {"state", "Annulé"}, {"amount", 0}, {"received_at", later},
                {"items", {{{"id", "PU-1-L9"}, {"product_name", "x"}, {"qty", 1}, {"unit_cost", 0}}}}}),
        op("H42", "COM-2", "purchase", "PU-2", "insert",
           json{{"id", "PU-2"}, {"amount", 0}, {"ordered_at", later},
                {"items", {{{"id", "PU-1-L1"}, {"product_name", "x"}, {"qty", 9}, {"unit_cost", 0}}}}}),
        op("H43", "COM-2", "supplier_debt", "SD-1", "insert", json{{"id", "SD-1"}, {"initial", 1}}),
        op("H44", "COM-2", "supplier_debt", "SD-2", "insert", json{{"id", "SD-2"}, {"initial", 1}, {"purchase_id", "PU-1"}}),
        op("H45", "COM-2", "supplier_debt", "SD-1", "due_date", json{{"id", "SD-1"}, {"due_date", "2030-01-01"}}),
        op("H46", "COM-2", "debt_payment", "DP-2", "insert",
           json{{"id", "DP-2"}, {"debt_id", "SD-1"}, {"amount", 600}, {"mode_label", "x"}}),
        op("H47", "COM-2", "debt_payment", "DP-1", "insert",
           json{{"id", "DP-1"}, {"debt_id", "SD-Z"}, {"amount", 5}, {"mode_label", "x"}}),
        op("H48", "COM-2", "quote", "Q-1", "update",
           json{{"id", "Q-1"}, {"statut", "x"}, {"updated_at", later}, {"items", json::array()}}),
        op("H49", "COM-2", "inventory", "IS-1", "update",
           json{{"id", "IS-1"}, {"status", "closed"}, {"closed_at", later},
                {"counts", {{{"id", "IC-9"}, {"product_id", "PRD-1"}, {"counted_qty", 0}}}}}),
        op("H50", "COM-2", "purchase", "PU-1", "delete", std::nullopt),
        op("H51", "COM-2", "quote", "Q-1", "delete", std::nullopt),
    };
    // The records go through one call and the dump is compared once at the end; to find the record
    // behind a failure, cut the list down. Whether a record was refused, held or stored under
    // COM-2 is not checked here.
    apply(ops);
    // Equality covers edits, deletions and additions alike. A row of a filtered table whose
    // commerce_id had been switched to COM-2 would leave the text, so taking over a row fails the
    // test as well as changing it.
    EXPECT_EQ(dump_commerce_one(f), before);
}

}  // namespace
}  // namespace tarveno::testing
