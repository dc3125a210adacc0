// Read kinds of the row and child-row reads of the column lists, on statements
// that select literal values so that no column affinity converts them first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"
#include "tests/core/sync/sync_fixture.hpp"

namespace tarveno {
namespace {

using testing::SyncFixture;

TEST(SnapshotReader, ReadKinds) {
    SyncFixture fx;
    db::Connection& c = fx.conn();
    // Two text parameters, as every two-parameter reader binds them.
    const std::string where = " WHERE ?1 = ?1 AND ?2 = ?2";

    {  // A number column takes an INTEGER as its double.
        db::Stmt st = c.prepare("SELECT 5 AS stock" + where);
        ASSERT_TRUE(sync::bind_text_params(st, {"PRD-1", "COM-1"}));
        auto r = sync::read_fields(st, sync::rows::stock_level());
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(dump_json(*r), R"({"stock":5.0})");
    }
    {  // An optional text column gives none for NULL.
        db::Stmt st = c.prepare("SELECT NULL AS value, 'u' AS updated_at" + where);
        ASSERT_TRUE(sync::bind_text_params(st, {"k", "COM-1"}));
        auto r = sync::read_fields(st, sync::rows::setting());
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(dump_json(*r), R"({"updated_at":"u","value":null})");
    }
    struct Bad {
        const char* select;
        const char* error_part;
    };
    const Bad bad[] = {
        {"SELECT 'n' AS name, 2.0 AS sort_order, 'u' AS updated_at",
         "index 1, colonne sort_order, valeur REAL"},
        {"SELECT 'n' AS name, 2 AS sort_order, NULL AS updated_at",
         "index 2, colonne updated_at, valeur NULL"},
        {"SELECT 7 AS name, 2 AS sort_order, 'u' AS updated_at", "index 0, colonne name, valeur INTEGER"},
        // With two bad columns, the first one is named.
        {"SELECT NULL AS name, 'x' AS sort_order, 'u' AS updated_at", "index 0, colonne name, valeur NULL"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.select);
        db::Stmt st = c.prepare(std::string(b.select) + where);
        ASSERT_TRUE(sync::bind_text_params(st, {"CAT-1", "COM-1"}));
        auto r = sync::read_fields(st, sync::rows::category());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Database);
        EXPECT_NE(r.error().text.find(b.error_part), std::string::npos) << r.error().text;
    }
    {  // No row.
        db::Stmt st = c.prepare("SELECT 'n', 1, 'u' WHERE ?1 = 'other' AND ?2 = ?2");
        ASSERT_TRUE(sync::bind_text_params(st, {"CAT-1", "COM-1"}));
        auto r = sync::read_fields(st, sync::rows::category());
        ASSERT_FALSE(r);
        EXPECT_TRUE(sync::is_no_row_error(r.error()));
    }
    {  // A statement whose parameters do not match the values given.
        db::Stmt st = c.prepare("SELECT name, sort_order, updated_at FROM categories WHERE id=?1");
        auto r = sync::bind_text_params(st, {"CAT-1", "COM-1"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().sqlite_code, 25);  // SQLITE_RANGE
    }
}

TEST(SnapshotReader, ChildRowKinds) {
    SyncFixture fx;
    db::Connection& c = fx.conn();
    {  // INTEGER in a number column is a floating number; an infinite REAL is null.
        db::Stmt st = c.prepare(
            "SELECT 'Rouge' AS value, 12 AS stock WHERE ?1 = ?1 UNION ALL SELECT 'Bleu', 1e999 WHERE ?1 = "
            "?1");
        ASSERT_TRUE(sync::bind_text_params(st, {"PRD-1"}));
        auto r = sync::read_children(st, sync::rows::variant_stock());
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(dump_json(*r), R"([{"stock":12.0,"value":"Rouge"},{"stock":null,"value":"Bleu"}])");
    }
    {  // No row gives an empty array.
        db::Stmt st = c.prepare("SELECT 'Rouge' AS value, 12 AS stock WHERE ?1 = 'other'");
        ASSERT_TRUE(sync::bind_text_params(st, {"PRD-1"}));
        auto r = sync::read_children(st, sync::rows::variant_stock());
        ASSERT_TRUE(r);
        EXPECT_EQ(dump_json(*r), "[]");
    }
    {  // An integer column refuses REAL 1.0, even on a later row.
        db::Stmt st = c.prepare(
            "SELECT 'P1' AS id, 'vendre' AS permission, 1 AS granted, NULL AS set_by, 't' AS set_at WHERE ?1 "
            "= ?1 "
            "UNION ALL SELECT 'P2', 'annuler', 1.0, NULL, 't'");
        ASSERT_TRUE(sync::bind_text_params(st, {"MEM-1"}));
        auto r = sync::read_children(st, sync::rows::permission_override());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text.find("index 2, colonne granted, valeur REAL"), std::string::npos)
            << r.error().text;
    }
}

}  // namespace
}  // namespace tarveno
