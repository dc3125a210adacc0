// Stock adjustment and resync: type and quantity refusals, product and
// variant adjustments with their movement and change record, sold-on-demand
// and foreign products, the batch resync.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/catalogue/stock.hpp"
#include "tests/core/catalogue/catalogue_fixture.hpp"

namespace tarveno::catalogue {
namespace {

// Tests share the fixture's connection and its keeper, seller and owner members. Each test adds
// its own products first, so expected figures can be worked out from the test body alone.
class StockTest : public testing::CatalogueTest {
  protected:
    // Shortens calls to adjust_stock: PRD-A, no variant and keeper are the defaults. who is a
    // pointer so that null can mean keeper; the permission check is the one that passes another
    // member.
    Result<double> adjust(const std::string& type, double qty, std::optional<std::string> variant = {},
                          const std::string& product = "PRD-A", const MemberContext* who = nullptr) {
        // The order is product, type, variant, reference, quantity. Variant and reference both
        // take an optional string, so swapping them would go unnoticed by the compiler.
        AdjustStockInput in{product, type, std::move(variant), std::nullopt, qty};
        return adjust_stock(conn(), who ? *who : keeper, in);
    }
};

// Every refusal runs on the same data and the tables are counted once at the end, so one case that
// left a movement or a sync record behind is enough to fail the test.
TEST_F(StockTest, RefusalsWriteNothing) {
    add_product("PRD-A", "A", 5);
    // PRD-D holds 5 but is not tracked, so its refusal comes from the flag and not from a lack of
    // stock.
    add_product("PRD-D", "D", 5, "COM-1", true, /*tracked=*/false);
    add_product("PRD-F", "F", 5, "COM-2");
    add_product("PRD-I", "I", 5, "COM-1", /*active=*/false);
    // Comparisons with NaN are false, so a plain qty < 0 test would let it through. The NaN case
    // makes sure it is refused like a negative value.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::string type;
        double qty;
        std::optional<std::string> variant;
        std::string product;
        ErrorKind kind;
        std::string text;
    };
    // A correction names the new stock, while an entry or exit names an amount that must be finite
    // and above 0. An empty variant is a value that matches nothing, unlike an absent one, which
    // targets the product itself. The last case takes 6 from 5, which would leave -1.
    const Case cases[] = {
        {"negative correction", "Correction", -1, {}, "PRD-A", ErrorKind::Validation,
         "Le stock corrigé ne peut pas être négatif."},
        {"NaN correction", "Correction", nan, {}, "PRD-A", ErrorKind::Validation,
         "Le stock corrigé ne peut pas être négatif."},
        {"infinite entry", "Entrée", inf, {}, "PRD-A", ErrorKind::Validation,
         "La quantité doit être supérieure à zéro pour une entrée ou une sortie."},
        {"zero exit", "Sortie", 0, {}, "PRD-A", ErrorKind::Validation,
         "La quantité doit être supérieure à zéro pour une entrée ou une sortie."},
        {"lower case type", "entrée", 1, {}, "PRD-A", ErrorKind::Validation, "Type d'ajustement invalide."},
        {"no accent", "Entree", 1, {}, "PRD-A", ErrorKind::Validation, "Type d'ajustement invalide."},
        {"spaces", " Sortie", 1, {}, "PRD-A", ErrorKind::Validation, "Type d'ajustement invalide."},
        {"sold on demand", "Entrée", 1, {}, "PRD-D", ErrorKind::Validation,
         "Ce produit est vendu à la demande : il n'a pas de stock à ajuster. Décochez « vendu à la demande » "
         "sur sa fiche pour lui en donner un."},
        {"another commerce", "Entrée", 1, {}, "PRD-F", ErrorKind::NotFound, ""},
        {"inactive", "Entrée", 1, {}, "PRD-I", ErrorKind::NotFound, ""},
        {"missing", "Entrée", 1, {}, "PRD-Z", ErrorKind::NotFound, ""},
        {"empty variant", "Entrée", 1, std::string(), "PRD-A", ErrorKind::Validation, "Déclinaison introuvable."},
        {"exit below zero", "Sortie", 6, {}, "PRD-A", ErrorKind::Validation,
         "Le stock ne peut pas descendre en dessous de zéro."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = adjust(c.type, c.qty, c.variant, c.product);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-A'"), 5);

    // seller is a known member of the same shop, so only the missing permission can explain this
    // refusal.
    auto r = adjust("Entrée", 1, {}, "PRD-A", &seller);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Permission « ajuster_stock » refusée pour le rôle « Vendeur »");
    // Deleting the commerce comes last because it blocks every later adjustment in it. The next
    // call goes back to keeper, who holds the permission, so the error can only come from the
    // deletion.
    exec("UPDATE commerces SET deleted=1 WHERE id='COM-1'");
    r = adjust("Entrée", 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::CommerceBlocked);
    EXPECT_EQ(r.error().text, "Commerce supprimé.");
}

// Follows one product through 5, 7.5, 0, 3, 3 and 0. A correction stores its difference as the
// movement: going from 0 to 3 writes 3.0, and from 3 to 0 writes -3.0.
TEST_F(StockTest, ProductAdjustmentsWriteStockMovementAndRecord) {
    add_product("PRD-A", "A", 5);
    EXPECT_EQ(adjust("Entrée", 2.5).value(), 7.5);
    // Taking out the whole 7.5 is allowed: the limit is below zero, not zero itself.
    EXPECT_EQ(adjust("Sortie", 7.5).value(), 0);
    EXPECT_EQ(adjust("Correction", 3).value(), 3);
    EXPECT_EQ(adjust("Correction", 3).value(), 3);  // a movement of 0
    AdjustStockInput noted{"PRD-A", "Correction", std::nullopt, std::string("casse"), 0};
    EXPECT_EQ(adjust_stock(conn(), keeper, noted).value(), 0);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-A'"), 0);
    // ROWID keeps the insertion order. COALESCE is needed because joining a null ref with || would
    // make the whole entry null, and group_concat would then skip it.
    EXPECT_EQ(text("SELECT group_concat(qty_delta || ':' || kind || ':' || COALESCE(ref,'-'), ' ') FROM "
                   "(SELECT * FROM stock_movements ORDER BY ROWID)"),
              "2.5:adjustment:- -7.5:adjustment:- 3.0:adjustment:- 0.0:adjustment:- -3.0:adjustment:casse");
    // Five records for five adjustments, including the correction that changed nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='stock_adjustment' "
                    "AND operation='update' AND entity_id='PRD-A'"),
              5);
}

TEST_F(StockTest, VariantAdjustmentMovesTheProductByTheSameAmount) {
    add_product("PRD-A", "A", 2);
    add_variant("VAR-R", "PRD-A", "Rouge", 2);
    add_variant("VAR-B", "PRD-A", "Bleu", std::nullopt);
    // An untracked variant starts from 0 and becomes tracked.
    EXPECT_EQ(adjust("Entrée", 4, std::string("Bleu")).value(), 4);
    // The entry of 4 goes to both levels: Bleu moves from null to 4 and the product from 2 to 6.
    EXPECT_EQ(number("SELECT stock FROM product_variants WHERE id='VAR-B'"), 4);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-A'"), 6);
    // The product never goes below 0, even when the variant's own check passed.
    exec("UPDATE products SET stock=1 WHERE id='PRD-A'");
    // Bleu goes from 4 to 1, which is the value returned. The product would go from 1 to -2 and is
    // held at 0.
    EXPECT_EQ(adjust("Sortie", 3, std::string("Bleu")).value(), 1);
    EXPECT_EQ(number("SELECT stock FROM products WHERE id='PRD-A'"), 0);
    // The movement keeps the full -3.0 asked of the variant, although the product itself dropped
    // by only 1.
    EXPECT_EQ(text("SELECT variant || ':' || qty_delta FROM stock_movements ORDER BY ROWID DESC LIMIT 1"),
              "Bleu:-3.0");
    // Values are compared exactly.
    EXPECT_EQ(adjust("Entrée", 1, std::string("rouge")).error().text, "Déclinaison introuvable.");
}

// The answer is false only for an untracked product found in the given commerce. Unknown, blank
// and foreign ids all read as tracked.
TEST_F(StockTest, ReadSuiviStock) {
    add_product("PRD-A", "A");
    add_product("PRD-D", "D", 0, "COM-1", true, false);
    // PRD-F is untracked in COM-2, so a lookup that ignored the commerce would return false for it
    // below.
    add_product("PRD-F", "F", 0, "COM-2", true, false);
    EXPECT_TRUE(read_suivi_stock(conn(), "COM-1", "PRD-A").value());
    EXPECT_FALSE(read_suivi_stock(conn(), "COM-1", "PRD-D").value());
    EXPECT_TRUE(read_suivi_stock(conn(), "COM-1", "PRD-F").value());  // another commerce's row is not read
    EXPECT_TRUE(read_suivi_stock(conn(), "COM-1", "PRD-Z").value());
    EXPECT_TRUE(read_suivi_stock(conn(), "COM-1", "  ").value());
}

TEST_F(StockTest, ResyncCapturesOneOrEveryActiveProduct) {
    add_product("PRD-A", "A", 4);
    add_product("PRD-B", "B", 1);
    add_product("PRD-I", "I", 2, "COM-1", false);
    add_product("PRD-F", "F", 2, "COM-2");
    add_variant("VAR-R", "PRD-A", "Rouge", 4);
    add_variant("VAR-U", "PRD-A", "Sans", std::nullopt);
    // A blank id counts as no id and selects all active products of the commerce: PRD-A and PRD-B,
    // without the inactive PRD-I or the foreign PRD-F.
    EXPECT_EQ(resync_stock(conn(), owner, std::string("  ")).value(), 2);
    // A named product is trimmed first and captured even when inactive.
    EXPECT_EQ(resync_stock(conn(), owner, std::string(" PRD-I ")).value(), 1);
    EXPECT_EQ(resync_stock(conn(), owner, std::string("PRD-F")).error().text, "Produit introuvable.");
    EXPECT_EQ(resync_stock(conn(), keeper, std::nullopt).error().kind, ErrorKind::Permission);
    // Two from the batch and one for PRD-I; the two refused calls add nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='stock_set'"), 3);
    // The payload carries absolute stocks, and the variant Sans is left out because its stock is
    // null.
    EXPECT_EQ(text("SELECT payload FROM sync_operations WHERE entity_id='PRD-A'"),
              R"({"id":"PRD-A","stock":4.0,"variants":[{"stock":4.0,"value":"Rouge"}]})");
    // A failing capture leaves no record of the batch.
    exec("CREATE TEMP TRIGGER fail_b BEFORE INSERT ON sync_operations WHEN NEW.entity_id='PRD-B' "
         "BEGIN SELECT RAISE(ABORT, 'refus'); END");
    // The trigger refuses PRD-B alone, and ABORT undoes just that one statement. The count staying
    // at 3 shows that the batch also takes back PRD-A's capture, whichever came first.
    EXPECT_EQ(resync_stock(conn(), owner, std::nullopt).error().kind, ErrorKind::Database);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='stock_set'"), 3);
}

}  // namespace
}  // namespace tarveno::catalogue
