// Stock-taking sessions: lines by scope, counts, the close against the stock
// of the moment, skipped and removed-variant lines, the cancel and its change
// record.
#include <gtest/gtest.h>

#include "core/catalogue/inventory.hpp"
#include "tests/core/catalogue/catalogue_fixture.hpp"

namespace tarveno::catalogue {
namespace {

// The helpers open sessions and save counts as the stock keeper, and find line ids with SQL. A
// failed call is reported but does not stop the test, which goes on with a default value.
class InventoryTest : public testing::CatalogueTest {
  protected:
    // The title carries a leading and a trailing space on purpose, so that the tests can see it
    // trimmed. The scope is passed on as given, including values that are not known scopes.
    catalogue::InventorySessionOutput create(const std::string& scope = "all",
                                           std::optional<std::string> value = std::nullopt) {
        auto r = create_inventory_session(conn(), keeper, {" Fin d'année ", scope, std::move(value), true});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        return r.value_or(catalogue::InventorySessionOutput{});
    }
    std::string line_of(const std::string& session, const std::string& product,
                        const std::string& variant = "") {
        std::string sql = "SELECT id FROM inventory_counts WHERE session_id='" + session + "' AND product_id='" +
                          product + "'";
        // A line for the product itself has no variant, and SQL needs IS NULL for that, since a
        // comparison with = never matches NULL.
        sql += variant.empty() ? " AND product_variant_id IS NULL" : " AND product_variant_id='" + variant + "'";
        return text(sql);
    }
    // Finds the session from the line, so that save() needs only the line id. Tests that pair a
    // line with the wrong session call save_inventory_count directly.
    std::string session_of(const std::string& line) {
        return text("SELECT session_id FROM inventory_counts WHERE id='" + line + "'");
    }
    // Gives back the variance, which is the counted quantity minus the stock noted on the line: a
    // count of 6.5 against 4 gives 2.5.
    double save(const std::string& line, double qty) {
        auto r = save_inventory_count(conn(), keeper, session_of(line), {line, qty});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        return r.value_or(-1);
    }
};

TEST_F(InventoryTest, LinesFollowTheScope) {
    add_product("PRD-A", "A", 4);
    add_product("PRD-V", "V", 5);
    add_variant("VAR-1", "PRD-V", "Rouge", 2, 1);
    add_variant("VAR-0", "PRD-V", "Bleu", 3, 0);
    // A variant without a stock gets no line, while its two siblings with a stock do.
    add_variant("VAR-U", "PRD-V", "Sans", std::nullopt, 2);
    add_product("PRD-U", "U", 1);
    // The only variant of this product has no stock, so the count falls back to one line for the
    // product itself.
    add_variant("VAR-N", "PRD-U", "Nul", std::nullopt);
    add_product("PRD-D", "D", 1, "COM-1", true, /*tracked=*/false);
    add_product("PRD-I", "I", 1, "COM-1", /*active=*/false);
    add_product("PRD-F", "F", 1, "COM-2");
    auto all = create("nimporte");
    EXPECT_EQ(all.title, "Fin d'année");
    EXPECT_EQ(all.scope, "all");
    EXPECT_EQ(all.responsible_name, "Kadi");
    EXPECT_EQ(all.status, "open");
    EXPECT_TRUE(all.blind_count);
    EXPECT_EQ(all.total_lines, 4);  // A, the two tracked variants of V, U as a product
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_counts WHERE product_id='PRD-V' AND product_variant_id IS NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);

    // With a minimum of 5 and a stock of 4, A is the only product in alert. The scope is matched
    // exactly, so "Alert" with a capital falls back to "all".
    exec("UPDATE products SET stock_min=5 WHERE id='PRD-A'");
    EXPECT_EQ(create("alert").total_lines, 1);
    EXPECT_EQ(create("Alert").scope, "all");
    // A category scope without a category opens an empty session and does not fall back to all
    // products.
    EXPECT_EQ(create("category").total_lines, 0);
    exec("INSERT INTO categories (id, commerce_id, name) VALUES ('CAT-1', 'COM-1', 'Savons')");
    // F gets the same category although it belongs to COM-2, so the single line below shows that
    // the commerce is still checked.
    exec("UPDATE products SET category_id='CAT-1' WHERE id IN ('PRD-A', 'PRD-F')");
    EXPECT_EQ(create("category", "Savons").total_lines, 1);

    auto blank = create_inventory_session(conn(), seller, {"  ", "all", std::nullopt, false});
    EXPECT_EQ(blank.error().text, "L'intitulé est requis.");  // before the permission
    EXPECT_EQ(create_inventory_session(conn(), seller, {"T", "all", std::nullopt, false}).error().kind,
              ErrorKind::Permission);
}

TEST_F(InventoryTest, CountsAndListing) {
    add_product("PRD-A", "A", 4);
    add_product("PRD-F", "F", 4, "COM-2");
    auto s = create();
    std::string line = line_of(s.id, "PRD-A");
    // Zero is a valid count: 0 - 4 gives -4. The second save replaces the first and is again
    // compared with 4, giving 2.5.
    EXPECT_EQ(save(line, 0), -4);
    EXPECT_EQ(save(line, 6.5), 2.5);
    EXPECT_EQ(save_inventory_count(conn(), keeper, s.id, {line, -0.5}).error().text,
              "La quantité comptée ne peut pas être négative.");
    EXPECT_EQ(save_inventory_count(conn(), other, s.id, {line, 1}).error().kind, ErrorKind::NotFound);
    auto second = create();
    // The line exists and its session is open, but it belongs to the first session, so it is not
    // found through the second.
    EXPECT_EQ(save_inventory_count(conn(), keeper, second.id, {line, 1}).error().kind, ErrorKind::NotFound);
    auto lines = list_inventory_counts(conn(), keeper, s.id).value();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].product_code, "A");
    EXPECT_EQ(lines[0].counted_qty, 6.5);
    EXPECT_EQ(lines[0].variance, 2.5);
    EXPECT_FALSE(lines[0].applied);
    EXPECT_EQ(list_inventory_counts(conn(), other, s.id).error().kind, ErrorKind::NotFound);
    ASSERT_TRUE(cancel_inventory_session(conn(), keeper, s.id).has_value());
    // Once its session is canceled, a line can no longer be counted, and the error is the same as
    // for a line that does not exist.
    EXPECT_EQ(save_inventory_count(conn(), keeper, s.id, {line, 1}).error().kind, ErrorKind::NotFound);
}

TEST_F(InventoryTest, CloseAppliesAgainstTheCurrentStock) {
    add_product("PRD-A", "A", 4);
    add_product("PRD-B", "B", 2);
    add_product("PRD-C", "C", 7);
    add_product("PRD-V", "V", 5);
    add_variant("VAR-R", "PRD-V", "Rouge", 2);
    add_variant("VAR-B", "PRD-V", "Bleu", 3);
    auto s = create();
    // When saved, this count is 6 above the stock of 4. The close must not add that 6, because the
    // stock changes before it.
    save(line_of(s.id, "PRD-A"), 10);
    save(line_of(s.id, "PRD-B"), 2.0000000001);  // within 1e-9: applied, no movement
    save(line_of(s.id, "PRD-V", "VAR-R"), 6);
    // C is never counted; the stock of A moves after the session opened.
    exec("UPDATE products SET stock=8 WHERE id='PRD-A'");
    // The result is the number of lines applied: A, B and the variant Rouge. B counts although its
    // stock does not move; C and the variant Bleu were never counted and are left alone.
    EXPECT_EQ(close_inventory_session(conn(), keeper, s.id).value(), 3);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-A'"), 10);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-C'"), 7);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-V'"), 9);  // 6 + 3
    // Each movement is the count minus the stock at the time of the close: 10 - 8 = 2 for A and 6
    // - 2 = 4 for Rouge. Adding the variance of 6 to A would have given 14 instead of 10. B
    // differs by less than 1e-9 and has no movement.
    EXPECT_EQ(text("SELECT group_concat(product_id || ':' || COALESCE(variant,'-') || ':' || qty_delta || ':' || "
                   "kind || ':' || ref, ' ') FROM (SELECT * FROM stock_movements ORDER BY product_id)"),
              "PRD-A:-:2.0:inventory:" + s.id + " PRD-V:Rouge:4.0:inventory:" + s.id);
    // The record of the close carries all five lines of the session, including the two that were
    // never counted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='inventory' AND "
                    "json_array_length(payload, '$.counts')=5 AND json_extract(payload,'$.status')='closed'"),
              1);
    EXPECT_EQ(close_inventory_session(conn(), keeper, s.id).error().text, "Cette session est déjà clôturée.");
    EXPECT_EQ(cancel_inventory_session(conn(), keeper, s.id).error().text,
              "Seule une session ouverte peut être annulée.");
    EXPECT_EQ(close_inventory_session(conn(), other, s.id).error().kind, ErrorKind::NotFound);
}

TEST_F(InventoryTest, ACountMovesTheStockWithoutDatingTheProduct) {
    // A product's updated_at dates its catalogue edits, which the other
    // installations compare with theirs: a count must not make an edit made
    // elsewhere before it look older than this product.
    add_product("PRD-A", "A", 4);
    add_product("PRD-V", "V", 5);
    add_variant("VAR-R", "PRD-V", "Rouge", 2);
    exec("UPDATE products SET updated_at='2026-01-01T00:00:00+00:00'");
    auto s = create();
    save(line_of(s.id, "PRD-A"), 10);
    save(line_of(s.id, "PRD-V", "VAR-R"), 6);
    ASSERT_EQ(close_inventory_session(conn(), keeper, s.id).value(), 2);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-A'"), 10);
    // DISTINCT folds equal stamps into one, so a single date means that neither product was dated
    // by the close; one changed stamp would give two dates separated by a comma.
    EXPECT_EQ(text("SELECT group_concat(DISTINCT updated_at) FROM products WHERE id IN ('PRD-A','PRD-V')"),
              "2026-01-01T00:00:00+00:00");
}

TEST_F(InventoryTest, CloseSkipsOnDemandAndRemovedVariantLines) {
    add_product("PRD-D", "D", 4);
    add_product("PRD-V", "V", 2);
    add_variant("VAR-R", "PRD-V", "Rouge", 2);
    auto s = create();
    save(line_of(s.id, "PRD-D"), 9);
    save(line_of(s.id, "PRD-V", "VAR-R"), 7);
    // Tracking is switched off after the count was saved, so the close has to look at the product
    // as it is now. The stock stays 4 and does not become 9.
    exec("UPDATE products SET suivi_stock=0 WHERE id='PRD-D'");
    // The variant is removed as a product update would remove it.
    exec("UPDATE inventory_counts SET product_variant_id=NULL, location='" + std::string(kRemovedVariantLocation) +
         "' WHERE product_variant_id='VAR-R'");
    // The line was detached and marked before the variant goes. With no variant id it looks like a
    // line for the whole product, and only the marker in location tells the close not to set the
    // stock of V to 7.
    exec("DELETE FROM product_variants WHERE id='VAR-R'");
    // A session in which no line can be applied still closes without error, with 0 as its result.
    EXPECT_EQ(close_inventory_session(conn(), keeper, s.id).value(), 0);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-D'"), 4);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-V'"), 2);  // not the removed variant's count
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_counts WHERE applied=1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 0);
}

TEST_F(InventoryTest, CancelAndCloseKeepNothingWhenTheCaptureFails) {
    add_product("PRD-A", "A", 4);
    auto s = create();
    save(line_of(s.id, "PRD-A"), 1);
    // The WHEN clause limits the refusal to inventory records, so the failure comes from recording
    // the session itself.
    exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON sync_operations WHEN NEW.entity_type='inventory' "
         "BEGIN SELECT RAISE(ABORT, 'refus'); END");
    // The cancel fails first and has to leave the session open, or the close after it would be
    // refused as already closed and not with a database error.
    EXPECT_EQ(cancel_inventory_session(conn(), keeper, s.id).error().kind, ErrorKind::Database);
    EXPECT_EQ(close_inventory_session(conn(), keeper, s.id).error().kind, ErrorKind::Database);
    EXPECT_EQ(text("SELECT status FROM inventory_sessions"), "open");
    // The count of 1 was saved but the stock is still 4: the stock, its movement and the status
    // are undone together.
    EXPECT_EQ(number("SELECT stock FROM products"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 0);
    exec("DROP TRIGGER refuse");
    ASSERT_TRUE(cancel_inventory_session(conn(), keeper, s.id).has_value());
    EXPECT_EQ(text("SELECT status FROM inventory_sessions"), "canceled");
    // A canceled session gives the same text as a closed one when someone tries to close it.
    EXPECT_EQ(close_inventory_session(conn(), keeper, s.id).error().text, "Cette session est déjà clôturée.");
    exec("UPDATE commerces SET deleted=1 WHERE id='COM-1'");
    EXPECT_EQ(create_inventory_session(conn(), keeper, {"T", "all", std::nullopt, false}).error().kind,
              ErrorKind::CommerceBlocked);
    EXPECT_TRUE(list_inventory_counts(conn(), keeper, s.id).has_value());  // the listing does not refuse
}

}  // namespace
}  // namespace tarveno::catalogue
