// Products: validation order and texts, creation with its children and
// change records, code renaming of inactive holders, the variant merge of an
// update, the optimistic check, deactivation and its change record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/catalogue/inventory.hpp"
#include "core/catalogue/products.hpp"
#include "tests/core/catalogue/catalogue_fixture.hpp"

namespace tarveno::catalogue {
namespace {


// The helpers build a product that passes validation, so that a test changes only the fields it is
// about. create() works as the owner of COM-1.
class ProductsTest : public testing::CatalogueTest {
  protected:
    static CreateProductInput input(const std::string& code, const std::string& name = "Savon") {
        CreateProductInput in;
        in.code = code;
        in.name = name;
        in.price = 1500;
        in.cost = 1000;
        return in;
    }
    // Turns a creation request into an update that repeats it. Initial stock, category and
    // supplier are not carried over, and original_updated_at is left unset, so the check for a
    // stale copy is skipped unless the test fills it in.
    static UpdateProductInput edit_of(const std::string& id, const CreateProductInput& c) {
        UpdateProductInput u;
        u.id = id;
        u.code = c.code;
        u.name = c.name;
        u.price = c.price;
        u.cost = c.cost;
        u.suivi_stock = c.suivi_stock;
        u.barcode = c.barcode;
        u.base_unit = c.base_unit;
        u.stock_min = c.stock_min;
        u.stock_max = c.stock_max;
        u.units = c.units;
        u.variants = c.variants;
        u.prices = c.prices;
        u.cell_codes = c.cell_codes;
        return u;
    }
    std::string create(const CreateProductInput& in) {
        auto r = create_product(conn(), owner, in);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        // A failure is reported and gives an empty id; the test goes on, so later checks may fail
        // as a consequence.
        return r ? r->id : "";
    }
};

TEST_F(ProductsTest, ValidationOrderAndTexts) {
    // NaN compares false with everything, so a plain "price < 0" would let it through; the row
    // using it makes sure it is refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        CreateProductInput in;
        std::string text;
    };
    // Starts each case from a valid product and applies one change to it, so the expected text can
    // only come from that change.
    auto with = [&](auto f) {
        CreateProductInput in = input("P-1");
        f(in);
        return in;
    };
    // Rows with two mistakes fix the order of the checks. A stock of -1 together with a factor of
    // -2 must report the stock. In "factors before prices" the first unit has a bad price and the
    // second a bad factor, and the factor is reported, so all factors are checked before any
    // price. An absent minimum counts as 0, which makes a maximum of -1 too low. Names are
    // compared trimmed and without case, accents included: "carton " equals "Carton" and "é"
    // equals "É".
    const Case cases[] = {
        {"blank name before empty code", with([](auto& in) { in.name = "  "; in.code = ""; }),
         "Le nom du produit est requis."},
        {"empty code", with([](auto& in) { in.code = " "; }), "La référence (code) est requise."},
        {"negative cost", with([](auto& in) { in.cost = -1; }), "Les prix ne peuvent pas être négatifs."},
        {"NaN price", with([&](auto& in) { in.price = nan; }), "Les prix ne peuvent pas être négatifs."},
        {"unit without name", with([](auto& in) { in.units = {{" ", 1, 1, {}, {}}}; }),
         "Toutes les unités doivent avoir un nom."},
        {"variant without value", with([](auto& in) { in.variants = {{"", {}, {}, {}}}; }),
         "Toutes les déclinaisons doivent avoir une valeur."},
        {"negative stock before unit factor",
         with([](auto& in) { in.stock = -1; in.units = {{"Carton", -2, 1, {}, {}}}; }),
         "Le stock initial ne peut pas être négatif."},
        {"infinite stock", with([&](auto& in) { in.stock = inf; }), "Le stock initial ne peut pas être négatif."},
        {"negative minimum", with([](auto& in) { in.stock_min = -0.5; }),
         "Le seuil de stock (minimum) ne peut pas être négatif."},
        {"maximum below absent minimum", with([](auto& in) { in.stock_max = -1; }),
         "Le stock maximum doit être supérieur ou égal au seuil minimum."},
        {"maximum below minimum", with([](auto& in) { in.stock_min = 5; in.stock_max = 4; }),
         "Le stock maximum doit être supérieur ou égal au seuil minimum."},
        {"zero factor", with([](auto& in) { in.units = {{"Carton", 0, 1, {}, {}}}; }),
         "Chaque unité doit avoir un facteur supérieur à 0."},
        {"factors before prices",
         with([](auto& in) { in.units = {{"A", 1, -1, {}, {}}, {"B", 0, 1, {}, {}}}; }),
         "Chaque unité doit avoir un facteur supérieur à 0."},
        {"negative unit price", with([](auto& in) { in.units = {{"Carton", 12, -1, {}, {}}}; }),
         "Le prix d'une unité de vente ne peut pas être négatif."},
        {"negative variant stock", with([](auto& in) { in.variants = {{"Rouge", -1, {}, {}}}; }),
         "Le stock d'une déclinaison ne peut pas être négatif."},
        {"negative variant price", with([](auto& in) { in.variants = {{"Rouge", {}, -1, {}}}; }),
         "Le prix d'une déclinaison ne peut pas être négatif."},
        {"negative cell price", with([](auto& in) { in.prices = {{"Carton", "Rouge", -3}}; }),
         "Un prix de la matrice tarifaire ne peut pas être négatif."},
        {"same unit names", with([](auto& in) { in.units = {{"Carton", 1, 1, {}, {}}, {"carton ", 2, 1, {}, {}}}; }),
         "Deux unités de vente portent le même nom."},
        {"same variant values", with([](auto& in) { in.variants = {{"É", {}, {}, {}}, {"é", {}, {}, {}}}; }),
         "Deux déclinaisons portent la même valeur."},
        {"unknown category id", with([](auto& in) { in.category_id = "CAT-ailleurs"; }),
         "Catégorie introuvable pour ce commerce."},
        {"barcode twice", with([](auto& in) { in.barcode = " 123 "; in.variants = {{"Rouge", {}, {}, "123"}}; }),
         "Le code-barres « 123 » est utilisé deux fois dans ce produit (produit/déclinaisons)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = create_product(conn(), owner, c.in);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::Validation);
        EXPECT_EQ(r.error().text, c.text);
    }
    // Categories are counted too, because a creation can add one along the way; a refused creation
    // must leave none behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM products"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
    // A unit price of 0 and a maximum equal to the minimum pass.
    auto ok = input("P-1");
    ok.units = {{"Carton", 12, 0, {}, {}}};
    ok.stock_min = 2;
    ok.stock_max = 2;
    EXPECT_TRUE(create_product(conn(), owner, ok).has_value());
    // Permission, then the deleted commerce.
    EXPECT_EQ(create_product(conn(), seller, input("P-2")).error().text,
              "Permission « gerer_produits » refusée pour le rôle « Vendeur »");
    // The same request is sent by the owner, who has the permission, so only the deleted commerce
    // can explain the refusal.
    exec("UPDATE commerces SET deleted=1 WHERE id='COM-1'");
    EXPECT_EQ(create_product(conn(), owner, input("P-2")).error().kind, ErrorKind::CommerceBlocked);
}

TEST_F(ProductsTest, CreationWritesEverythingAndItsRecordsInOrder) {
    auto in = input(" ABC ", " Savon ");
    in.base_unit = "  ";
    in.barcode = " ";
    in.category_name = "Boissons";
    in.supplier_name = "Grossiste";
    // This initial stock gives way to the variants: 2 for Rouge plus 3 for Bleu makes 5, and Vert,
    // which has no stock, adds nothing.
    in.stock = 10;
    in.units = {{"Carton", 12, 15000, {}, std::string(" 77 ")}};
    in.variants = {{"Rouge", 2, {}, {}}, {"Vert", {}, {}, {}}, {"Bleu", 3, 2000, {}}};
    // The last cell names the unit "pièce", which is the base unit the product receives because
    // the one sent is blank.
    in.prices = {{"Carton", "Rouge", 16000}, {"Carton", "Vert", 15500.5}, {"pièce", "Bleu", 2000}};
    // The first code is stored with its three parts trimmed; the second has a blank barcode and is
    // dropped.
    in.cell_codes = {{" Carton ", "Rouge", " 555 "}, {"Carton", "Vert", "  "}};
    auto out = create_product(conn(), owner, in).value();
    EXPECT_EQ(out.code, "ABC");
    EXPECT_EQ(out.name, "Savon");
    // A blank base unit becomes "pièce" and a blank barcode becomes NULL. The final 1 says that
    // both dates of a new product are equal.
    EXPECT_EQ(text("SELECT base_unit || '|' || COALESCE(barcode,'NULL') || '|' || stock || '|' || "
                   "(created_at = updated_at) FROM products"),
              "pièce|NULL|5.0|1");
    // The cells keep the order of the request, and whole prices are written with a decimal, as
    // 16000.0. The comparison is on the exact text, so a change of key order or number format
    // fails here.
    EXPECT_EQ(text("SELECT price_matrix FROM products"),
              R"([{"unit":"Carton","variant":"Rouge","price":16000.0},{"unit":"Carton","variant":"Vert","price":15500.5},{"unit":"pièce","variant":"Bleu","price":2000.0}])");
    EXPECT_EQ(text("SELECT barcode FROM product_units"), " 77 ");  // stored untrimmed
    EXPECT_EQ(text("SELECT group_concat(unit_name || '/' || variant_value || '/' || barcode) FROM product_cell_codes"),
              "Carton/Rouge/555");
    // The records of the category and the supplier come before that of the product, which refers
    // to both. The stock has a record of its own after the product, and the audit entry closes the
    // list.
    EXPECT_EQ(text("SELECT group_concat(entity_type || ':' || operation, ' ') FROM "
                   "(SELECT * FROM sync_operations ORDER BY ROWID)"),
              "category:upsert supplier:insert product:insert stock_set:set audit:insert");
    // A second product finds the category by name, ASCII letters folded; an
    // accented capital does not fold.
    auto second = input("B");
    second.category_name = "boissons";
    create(second);
    auto third = input("C");
    third.category_name = "ÉPICES";
    create(third);
    auto fourth = input("D");
    fourth.category_name = "épices";
    create(fourth);
    // Boissons is reused for "boissons", while "ÉPICES" and "épices" become two categories, which
    // makes 3. This folding is narrower than the one that finds duplicate variant values.
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories"), 3);
    // Stocks: variants without stocks keep the initial stock; not tracked keeps it too.
    auto untracked = input("E");
    untracked.suivi_stock = false;
    untracked.stock = 4;
    // The only variant has no stock, so there is no sum to take and the product keeps the 4 it was
    // given.
    untracked.variants = {{"X", {}, {}, {}}};
    std::string id = create(untracked);
    EXPECT_EQ(text("SELECT suivi_stock || '|' || stock FROM products WHERE id='" + id + "'"), "0|4.0");
}

TEST_F(ProductsTest, CodesOfActiveAndInactiveProducts) {
    // An inactive product still holds its code. Creating P-1 later has to free it by renaming this
    // row.
    add_product("PRD-x", "P-1", 0, "COM-1", /*active=*/false);
    add_product("PRD-a", "ABC");
    add_product("PRD-o", "ZZ", 0, "COM-2");
    // The code is trimmed before it is compared, and the message shows the trimmed form.
    EXPECT_EQ(create_product(conn(), owner, input(" ABC ")).error().text, "Un produit avec le code « ABC » existe déjà.");
    create(input("abc"));  // the comparison is exact
    create(input("ZZ"));   // another commerce's code does not count
    std::string id = create(input("P-1"));
    // The old holder gets its own id appended after a tilde, which keeps its code distinct from
    // that of the new product.
    EXPECT_EQ(text("SELECT code FROM products WHERE id='PRD-x'"), "P-1~PRD-x");
    EXPECT_EQ(text("SELECT code FROM products WHERE id='" + id + "'"), "P-1");
    // A barcode equal to another active product's code clashes, ASCII folded.
    auto clash = input("Q");
    // Codes are compared exactly with each other, so "abc" could be created beside "ABC", but a
    // barcode is compared with codes without regard to ASCII case.
    clash.barcode = "Abc";
    EXPECT_EQ(create_product(conn(), owner, clash).error().text,
              "Le code-barres « Abc » est déjà utilisé par « Produit ABC ». Deux produits actifs d'un même "
              "commerce ne peuvent pas porter le même code.");
    // A barcode of a deactivated product does not block.
    add_variant("VAR-old", "PRD-x", "Rouge", 1);
    // The barcode is put on a variant of the inactive product PRD-x, so the creation below covers
    // variants as well as products.
    exec("UPDATE product_variants SET barcode='999' WHERE id='VAR-old'");
    auto free_code = input("R");
    free_code.barcode = "999";
    create(free_code);
}

TEST_F(ProductsTest, UpdateMergesVariantsAndChecksTheCopy) {
    auto in = input("P-1");
    in.variants = {{"Rouge", 2, {}, {}}, {"Bleu", 3, {}, {}}};
    std::string id = create(in);
    std::string rouge = text("SELECT id FROM product_variants WHERE value='Rouge'");
    std::string stamp = text("SELECT updated_at FROM products");

    // Another order keeps ids and stocks and rewrites prices and positions.
    auto edit = edit_of(id, in);
    // Variants are matched by their value and not by their position. For one that already exists,
    // the stock in the request is ignored: the 99 sent for both must not replace 3 and 2.
    edit.variants = {{"Bleu", 99, 10, std::string("B1")}, {"Rouge", 99, {}, {}}};
    edit.original_updated_at = stamp;
    ASSERT_TRUE(update_product(conn(), owner, edit).has_value());
    EXPECT_EQ(text("SELECT group_concat(value || ':' || stock || ':' || sort_order, ' ') FROM "
                   "(SELECT * FROM product_variants ORDER BY sort_order)"),
              "Bleu:3.0:0 Rouge:2.0:1");
    // The id has to survive, since other rows, such as the lines of an inventory, refer to a
    // variant by id.
    EXPECT_EQ(text("SELECT id FROM product_variants WHERE value='Rouge'"), rouge);

    // A stale copy is refused; no copy, or an empty one, skips the check.
    EXPECT_EQ(update_product(conn(), owner, edit).error().text,
              "Ce produit a été modifié sur un autre appareil. Rechargez-le avant d'enregistrer vos changements.");
    edit.original_updated_at = "";
    ASSERT_TRUE(update_product(conn(), owner, edit).has_value());
    // The newest product record keeps the stamp the request was based on, here the empty text it
    // sent.
    EXPECT_EQ(text("SELECT json_extract(payload,'$.base_updated_at') FROM sync_operations "
                   "WHERE entity_type='product' ORDER BY ROWID DESC LIMIT 1"),
              "");

    // Renaming in case inserts a new variant with the request's stock and
    // drops the old row with its stock.
    edit.original_updated_at.reset();
    // Values are compared exactly when merging, so "rouge" is not the existing "Rouge".
    edit.variants = {{"Bleu", {}, {}, {}}, {"rouge", 7, {}, {}}};
    ASSERT_TRUE(update_product(conn(), owner, edit).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM product_variants WHERE id='" + rouge + "'"), 0);
    // Bleu keeps its 3 although no stock was sent, and the new rouge brings 7, so the product now
    // holds 10.
    EXPECT_EQ(number("SELECT stock FROM products"), 10);

    // Variants all untracked: the product keeps its own stock.
    exec("UPDATE product_variants SET stock=NULL");
    // The value 6 differs from the previous 10, so the checks below can tell a kept stock from a
    // recalculated one.
    exec("UPDATE products SET stock=6");
    edit.variants = {{"Bleu", {}, {}, {}}, {"rouge", {}, {}, {}}};
    ASSERT_TRUE(update_product(conn(), owner, edit).has_value());
    EXPECT_EQ(number("SELECT stock FROM products"), 6);
    // No variants at all: every variant goes, the stock stays.
    edit.variants.clear();
    ASSERT_TRUE(update_product(conn(), owner, edit).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM product_variants"), 0);
    EXPECT_EQ(number("SELECT stock FROM products"), 6);

    // Not found for another commerce's product; a blank code is stored.
    add_product("PRD-F", "F", 0, "COM-2");
    EXPECT_EQ(update_product(conn(), owner, edit_of("PRD-F", in)).error().kind, ErrorKind::NotFound);
    auto blank = edit_of(id, in);
    // Creation refuses a blank code, whereas an update accepts it and stores it trimmed to an
    // empty text.
    blank.code = "  ";
    // The copied request still lists Rouge and Bleu, which would otherwise be created again by
    // this update.
    blank.variants.clear();
    EXPECT_EQ(update_product(conn(), owner, blank).value().code, "");
    // Another active product's code is refused, also for an inactive product.
    add_product("PRD-b", "B");
    blank.code = "B";
    EXPECT_EQ(update_product(conn(), owner, blank).error().text, "Un autre produit utilise déjà le code « B ».");
}

TEST_F(ProductsTest, RemovedVariantMarksOpenCountLines) {
    auto in = input("P-1");
    in.variants = {{"Rouge", 2, {}, {}}};
    std::string id = create(in);
    std::string rouge = text("SELECT id FROM product_variants");
    // The session and its line are written with SQL, without a status, so the test relies on the
    // default of that column.
    exec("INSERT INTO inventory_sessions (id, commerce_id, title) VALUES ('INV-1', 'COM-1', 'T')");
    exec("INSERT INTO inventory_counts (id, session_id, product_id, product_variant_id, system_qty) "
         "VALUES ('ICN-1', 'INV-1', '" + id + "', '" + rouge + "', 2)");
    auto edit = edit_of(id, in);
    // Rouge is missing from the new list, so the update removes it while a count line still points
    // at it.
    edit.variants = {{"Bleu", 1, {}, {}}};
    ASSERT_TRUE(update_product(conn(), owner, edit).has_value());
    // The line itself is kept, with no variant and with the marker in location. Closing the
    // session relies on that marker to skip the line, so both sides must use the same constant.
    EXPECT_EQ(text("SELECT COALESCE(product_variant_id,'NULL') || '|' || location FROM inventory_counts"),
              "NULL|" + std::string(kRemovedVariantLocation));
}

TEST_F(ProductsTest, DeactivationAndItsRecordGoTogether) {
    std::string id = create(input("P-1"));
    // Drops the records left by the creation, so that the counts below concern deactivation only.
    exec("DELETE FROM sync_operations");
    ASSERT_TRUE(deactivate_product(conn(), owner, id).has_value());
    ASSERT_TRUE(deactivate_product(conn(), owner, id).has_value());  // again: another record
    // Repeating the call succeeds and does not change the product further, but it is recorded each
    // time, hence 2.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='product' AND operation='update' "
                    "AND json_extract(payload,'$.active')=0"),
              2);
    add_product("PRD-F", "F", 0, "COM-2");
    EXPECT_EQ(deactivate_product(conn(), owner, "PRD-F").error().kind, ErrorKind::NotFound);
    EXPECT_EQ(deactivate_product(conn(), seller, id).error().kind, ErrorKind::Permission);
    // A failed capture leaves the product active.
    std::string other = add_product("PRD-b", "B");
    exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON sync_operations BEGIN SELECT RAISE(ABORT, 'refus'); END");
    EXPECT_EQ(deactivate_product(conn(), owner, other).error().kind, ErrorKind::Database);
    // The flag is read directly: 1 means that the product is still active, so the change was
    // undone when its record could not be written.
    EXPECT_EQ(count("SELECT active FROM products WHERE id='PRD-b'"), 1);
    // Still the two records of the successful calls; the unknown product, the refused seller and
    // the failed capture added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 2);
}

}  // namespace
}  // namespace tarveno::catalogue
