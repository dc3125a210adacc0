// Every column list of a synchronised row, walked against the migrated
// schema: each listed column exists with a type its kind can read, and each
// column of a synchronised table is either listed or named below as kept out
// of the change records on purpose. (The payload side, where a captured
// payload's keys are exactly its list's keys, is checked with every captured
// payload in capture/capture_payload_test.cpp.)
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/sync/entity_types.hpp"
#include "core/sync/rows.hpp"
#include "tests/core/sync/sync_fixture.hpp"

namespace tarveno {
namespace {

using sync::Column;
using sync::Kind;
using sync::RowShape;
using testing::SyncFixture;

struct TableColumn {
    std::string type;
    bool not_null = false;
};

std::map<std::string, TableColumn> table_columns(db::Connection& conn, const std::string& table) {
    std::map<std::string, TableColumn> out;
    db::Stmt st = conn.prepare("SELECT name, type, \"notnull\" FROM pragma_table_info(?1)");
    st.bind(1, table);
    while (true) {
        auto row = st.step();
        EXPECT_TRUE(row) << row.error().text;
        if (!row || !*row) break;
        out[st.text(0)] = {st.text(1), st.i64(2) != 0};
    }
    return out;
}

// Whether a column of this declared type holds what the kind reads.
bool compatible(Kind kind, const std::string& type) {
    switch (kind) {
        case Kind::Text:
        case Kind::OptText:
            return type == "TEXT";
        case Kind::Number:
        case Kind::OptNumber:
            return type == "REAL" || type == "NUMERIC" || type == "INTEGER";
        case Kind::Integer:
            return type == "INTEGER";
        case Kind::Rows:
            return false;
    }
    return false;
}

// Columns of the synchronised tables that no change record carries: the keys
// that the appliers bind themselves (the row's commerce, a child's parent)
// and what each installation keeps for itself.
const std::set<std::pair<std::string, std::string>> kNotSynchronised = {
    // Bound by the appliers from the record, never from its payload.
    // The stamp of the write that made a movement: its record's created_at.
    {"stock_movements", "stamp"},
    {"products", "commerce_id"},
    {"categories", "commerce_id"},
    {"inventory_sessions", "commerce_id"},
    {"attachments", "commerce_id"},
    {"cash_sessions", "commerce_id"},
    {"cash_movements", "commerce_id"},
    {"treasury_accounts", "commerce_id"},
    {"treasury_transfers", "commerce_id"},
    {"expenses", "commerce_id"},
    {"clients", "commerce_id"},
    {"customer_advances", "commerce_id"},
    {"suppliers", "commerce_id"},
    {"purchases", "commerce_id"},
    {"settings", "commerce_id"},
    {"alert_rules", "commerce_id"},
    {"audit_log", "commerce_id"},
    {"memberships", "commerce_id"},
    {"postes", "commerce_id"},
    {"quotes", "commerce_id"},
    {"product_units", "product_id"},
    {"product_variants", "product_id"},
    {"product_cell_codes", "product_id"},
    {"inventory_counts", "session_id"},
    {"purchase_items", "purchase_id"},
    {"membership_permissions", "membership_id"},
    {"quote_items", "quote_id"},
    {"sale_items", "sale_id"},
    {"sale_payments", "sale_id"},
    {"sale_return_items", "return_id"},
    {"sales", "commerce_id"},
    {"stock_movements", "commerce_id"},
    // A stock movement takes its document's time from the record (its
    // reference too, but an adjustment's record carries it).
    {"stock_movements", "created_at"},
    // A sale's later life travels as records of its own (its cancellation
    // carries the reason, its returns their rows); the request that made it
    // stays on the device that took it.
    {"sales", "updated_at"},
    {"sales", "idempotency_key"},
    {"sales", "request_hash"},
    {"sales", "poste_id"},
    // The row's key is the record's entity id.
    {"settings", "key"},
    // Each installation's own: recomputed here from the movements, or the
    // bookkeeping of its own writes.
    {"treasury_accounts", "balance"},
    {"products", "created_at"},
    {"clients", "created_at"},
    {"suppliers", "created_at"},
    {"expenses", "idempotency_key"},
    {"commerces", "updated_at"},
    {"quotes", "updated_at"},
    {"postes", "created_at"},
    {"alert_rules", "created_at"},
    {"audit_log", "pushed_by"},     // the relay's mark of who pushed the line
    {"cash_sessions", "poste_id"},  // the workstation of this installation
    {"postes", "last_seen_at"},
    {"postes", "status"},
    // Secrets and sign-in state of an account never leave the machine.
    {"accounts", "password_hash"},
    {"accounts", "pin_hash"},
    {"accounts", "pin_provisoire"},
    {"accounts", "pin_scope_commerce"},
    // Treasury movements and conflicts: the commerce is the record's; a
    // movement's time is its record's; a conflict's status follows from its
    // record's operation, and the refused record and the time it was recorded
    // stay with the installation that recorded it.
    {"treasury_movements", "commerce_id"},
    {"treasury_movements", "created_at"},
    {"sync_conflicts", "commerce_id"},
    {"sync_conflicts", "status"},
    {"sync_conflicts", "payload"},
    {"sync_conflicts", "created_at"},
    // Customer credits and supplier debts with their payments: the commerce is
    // the record's, a balance's updated_at is bound from its created_at, a
    // payment's idempotency key is the bookkeeping of the device that took
    // it, and who opened a debt, its invoice date (its opening time there)
    // and its invoice reference stay on the device that opened it.
    {"customer_credits", "commerce_id"},
    {"customer_credits", "updated_at"},
    {"customer_credit_payments", "idempotency_key"},
    {"supplier_debts", "commerce_id"},
    {"supplier_debts", "updated_at"},
    {"supplier_debts", "created_by"},
    {"supplier_debts", "invoice_date"},
    {"supplier_debts", "invoice_ref"},
    {"supplier_debt_payments", "idempotency_key"},
};

TEST(ColumnLists, MatchTheMigratedSchema) {
    SyncFixture fx;
    // Every column that some list of the table names.
    std::map<std::string, std::set<std::string>> listed;
    for (const RowShape* shape : sync::rows::all()) {
        SCOPED_TRACE(shape->table());
        const auto columns = table_columns(fx.conn(), shape->table());
        ASSERT_FALSE(columns.empty()) << "table absente du schéma";
        std::set<std::string> keys;
        for (const Column& c : shape->columns()) {
            SCOPED_TRACE(c.key);
            EXPECT_TRUE(keys.insert(c.key).second) << "clé en double";
            if (c.kind == Kind::Rows) {
                EXPECT_NE(c.rows, nullptr);
                continue;
            }
            if (c.column == nullptr) continue;
            auto it = columns.find(c.column);
            ASSERT_NE(it, columns.end()) << "colonne absente : " << c.column;
            EXPECT_TRUE(compatible(c.kind, it->second.type)) << c.column << " est " << it->second.type;
            listed[shape->table()].insert(c.column);
        }
    }
    // The row's own id is every list's.
    for (auto& [table, names] : listed) {
        SCOPED_TRACE(table);
        const auto columns = table_columns(fx.conn(), table);
        for (const auto& [name, column] : columns) {
            if (name == "id" || names.count(name) || kNotSynchronised.count({table, name})) continue;
            ADD_FAILURE() << "colonne ni listée ni déclarée hors synchronisation : " << name;
        }
    }
    // The list of columns kept out names real columns only, none that a list
    // carries.
    for (const auto& [table, name] : kNotSynchronised) {
        SCOPED_TRACE(table + "." + name);
        EXPECT_TRUE(table_columns(fx.conn(), table).count(name));
        EXPECT_FALSE(listed[table].count(name)) << "colonne listée et déclarée hors synchronisation";
    }
}

// Each list hangs from the row of its entity type, and every list is reachable
// from one: the table of types tells which list a record's payload follows.
TEST(ColumnLists, EveryListBelongsToAnEntityType) {
    std::set<const RowShape*> reached;
    auto walk = [&](const RowShape& shape, auto& self) -> void {
        reached.insert(&shape);
        for (const Column& c : shape.columns()) {
            if (c.kind == Kind::Rows) self(*c.rows, self);
        }
    };
    for (const sync::EntityType& type : sync::entity_types()) {
        if (type.row) walk(type.row(), walk);
    }
    for (const RowShape* shape : sync::rows::all()) {
        SCOPED_TRACE(shape->table());
        EXPECT_TRUE(reached.count(shape));
    }
}

// The types whose records write their row whole date it, while no writer of
// it is remembered, by columns of its table, read by its list's condition.
TEST(ColumnLists, RowsWrittenWholeAreDatedByTheirOwnColumns) {
    SyncFixture fx;
    std::set<std::string> whole;
    for (const sync::EntityType& type : sync::entity_types()) {
        if (type.row_date == nullptr) continue;
        SCOPED_TRACE(std::string(type.name));
        whole.insert(std::string(type.name));
        ASSERT_NE(type.row, nullptr);
        EXPECT_TRUE(sync::writes_whole_row(type.name));
        const RowShape& shape = type.row();
        const std::string sql =
            std::string("SELECT ") + type.row_date + " FROM " + shape.table() + " WHERE " + shape.where();
        db::Stmt st = fx.conn().prepare(sql);
        st.bind(1, "X");
        if (shape.where().find("?2") != std::string::npos) st.bind(2, "COM-1");
        auto row = st.step();
        EXPECT_TRUE(row) << (row ? "" : row.error().text);
    }
    EXPECT_EQ(whole, (std::set<std::string>{"account", "cash_session", "category", "client", "commerce",
                                            "membership", "poste", "product", "purchase", "quote", "setting",
                                            "supplier", "treasury_account"}));
}

}  // namespace
}  // namespace tarveno
