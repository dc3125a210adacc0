/*
 * Checks the stock list, the sales catalogue, the detail lists of one product and its stock
 * movements, all read straight from the test database. The fixture stores products that each carry
 * one special case, such as a lost category, an untracked stock or an unreadable price matrix,
 * plus an inactive product and one of another commerce that must not appear. The catalogue can
 * read its child lists in two ways, and the tests hold both to the same text and the same
 * failures. Some tests add or alter rows on top of the fixture, so expected positions differ
 * between them.
 */
#include "server/views/products.hpp"
#include "tests/server/views/views_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

class ProductViewsTest : public ViewsTest {
  protected:
    ProductViewsTest() {
        sql("INSERT INTO categories (id, commerce_id, name) VALUES ('CAT1', 'C1', 'Épicerie'),"
            " ('CAT9', 'C2', 'Ailleurs')");
        // P2 names a category that does not exist and P5 one owned by C2, and both must end with
        // an empty category. P9 reuses the code P001 in C2, so a code alone does not identify a
        // product.
        sql("INSERT INTO products (id, commerce_id, code, name, category_id, base_unit, stock, stock_min, "
            "cost,"
            " price, active, price_matrix, barcode, suivi_stock) VALUES"
            " ('P1', 'C1', 'P001', 'riz', 'CAT1', 'sac', 3, 5, 100, 150, 1,"
            " '[{\"unit\":\"sac\",\"price\":150}]', '123', 1),"
            " ('P2', 'C1', 'P002', 'Huile', 'GONE', 'litre', 5, 5, 10, 20, 1, 'abc', NULL, 1),"
            " ('P3', 'C1', 'P003', 'Service', NULL, 'u', 3, 5, 0, 1000, 1, NULL, NULL, 0),"
            " ('P4', 'C1', 'P004', 'Ancien', NULL, 'u', 0, 0, 0, 0, 0, NULL, NULL, 1),"
            " ('P5', 'C1', 'P005', 'Sucre', 'CAT9', 'kg', 8, 0, 1, 2, 1, 'null', NULL, 1),"
            " ('P9', 'C2', 'P001', 'Autre riz', NULL, 'u', 1, 0, 0, 0, 1, NULL, NULL, 1)");
        // The units of P1 are stored with the larger sort_order first, so the expected order of
        // paquet before carton cannot come from insertion order.
        sql("INSERT INTO product_units (id, product_id, name, factor, price, sort_order, barcode) VALUES"
            " ('U1', 'P1', 'carton', 12, 1700, 2, NULL), ('U2', 'P1', 'paquet', 6, 900, 1, '555'),"
            " ('U4', 'P4', 'vieux', 1, 1, 0, NULL), ('U9', 'P9', 'autre', 1, 1, 0, NULL)");
        sql("INSERT INTO product_variants (id, product_id, value, stock, price, barcode, sort_order) VALUES"
            " ('V1', 'P2', 'Bleu', NULL, NULL, NULL, 0), ('V2', 'P2', 'Rouge', 4, 25, 'v2', 1),"
            " ('V4', 'P4', 'Vert', 1, 1, NULL, 0)");
        // Child rows are stored without a commerce of their own. The product they point at is what
        // ties them to C1 or C2.
        sql("INSERT INTO product_cell_codes (id, product_id, unit_name, variant_value, barcode) VALUES"
            " ('CC1', 'P1', '', '', '999'), ('CC4', 'P4', 'x', 'y', '444'), ('CC9', 'P9', '', '', '909')");
    }
};

TEST_F(ProductViewsTest, StockListKeysFlagsAndOrder) {
    // P4 is inactive and is left out, which is why four of the five C1 products come back.
    json rows = ok(written(read::write_stock_rows, conn(), "C1"));
    std::vector<std::string> codes;
    for (const json& r : rows) codes.push_back(r["code"]);
    EXPECT_EQ(codes, (std::vector<std::string>{"P002", "P003", "P005", "P001"}));  // byte order of names
    EXPECT_EQ(text_of(rows[3]),
              R"({"base_unit":"sac","categorie":"Épicerie","code":"P001","cout":100.0,"id":"P1","nom":"riz",)"
              R"("prix":150.0,"sous_seuil":true,"stock":3.0,"stock_min":5.0,"suivi_stock":true})");
    // P2 has 5 in stock for a minimum of 5, so the comparison includes equality.
    EXPECT_EQ(rows[0]["sous_seuil"], true);   // stock equal to the threshold
    EXPECT_EQ(rows[0]["categorie"], "");      // category row gone
    // P3 has 3 in stock for a minimum of 5 and would be flagged if its stock were tracked.
    EXPECT_EQ(rows[1]["sous_seuil"], false);  // not tracked
    EXPECT_EQ(rows[1]["suivi_stock"], false);
    EXPECT_EQ(rows[2]["sous_seuil"], false);  // threshold 0
    EXPECT_EQ(rows[2]["categorie"], "");      // category of another commerce
    EXPECT_TRUE(ok(written(read::write_stock_rows, conn(), "C3")).empty());
}

TEST_F(ProductViewsTest, CatalogueWithChildListsInFourStatements) {
    json answer = ok(read::read_catalogue(conn(), "C1"));
    const json& products = answer["produits"];
    ASSERT_EQ(products.size(), 4u);
    // The stored price matrix passes through as JSON, so its 150 stays an integer, while the
    // amounts read from number columns are written as 150.0.
    EXPECT_EQ(
        text_of(products[3]),
        R"({"barcode":"123","base_unit":"sac","categorie":"Épicerie","cell_codes":[{"barcode":"999",)"
        R"("unit":"","variant":""}],"code":"P001","cout":100.0,"id":"P1","nom":"riz","prices":)"
        R"([{"price":150,"unit":"sac"}],"prix":150.0,"stock":3.0,"suivi_stock":true,"units":)"
        R"([{"barcode":"555","factor":6.0,"name":"paquet","price":900.0},{"barcode":null,"factor":12.0,)"
        R"("name":"carton","price":1700.0}],"variants":[]})");
    const json& oil = products[0];
    EXPECT_EQ(oil["prices"], json::array());  // not JSON
    EXPECT_TRUE(oil["barcode"].is_null());
    // A variant without its own price or stock gives null, not 0, so a reader can tell an unset
    // value from a real zero.
    EXPECT_EQ(text_of(oil["variants"]), R"([{"barcode":null,"price":null,"stock":null,"value":"Bleu"},)"
                                        R"({"barcode":"v2","price":25.0,"stock":4.0,"value":"Rouge"}])");
    EXPECT_EQ(oil["units"], json::array());
    EXPECT_EQ(oil["cell_codes"], json::array());
    EXPECT_EQ(products[1]["prices"], json::array());  // NULL matrix
    // The text 'null' is valid JSON and is kept as null, unlike a NULL cell or unreadable text,
    // which both become an empty array.
    EXPECT_TRUE(products[2]["prices"].is_null());     // a stored JSON null
    // Nothing of the inactive product or of the other commerce.
    EXPECT_EQ(text_of(answer).find("P004"), std::string::npos);
    // These two strings exist only in child rows, 'vieux' as a unit of P4 and '909' as a cell code
    // of P9. Finding one would mean that children were read without filtering on their product.
    EXPECT_EQ(text_of(answer).find("vieux"), std::string::npos);
    EXPECT_EQ(text_of(answer).find("909"), std::string::npos);
    EXPECT_EQ(text_of(ok(read::read_catalogue(conn(), "C3"))), R"({"produits":[]})");
}

// The catalogue's text, its child lists read one way or the other.
std::string catalogue_text(db::Connection& conn, std::string_view commerce, read::CatalogueRead how) {
    std::string out;
    JsonWriter w(out);
    Status written = read::write_catalogue(conn, commerce, w, how);
    // On failure the text written so far is dropped for one starting with "error", so callers can
    // tell the two outcomes apart by the prefix.
    return written ? out : "error: " + written.error().text;
}

// Only the two explicit ways are listed. The third value, kChosen, is compared with them
// separately in the ordering test.
constexpr read::CatalogueRead kChildReads[] = {read::CatalogueRead::kThroughProducts,
                                                    read::CatalogueRead::kWholeTables};

TEST_F(ProductViewsTest, CatalogueFailsWholeOnABadChildCell) {
    // Both passes share one database, so each must put U1 and P1 back in order before it ends. The
    // bad cells of U4, U9 and U0 may stay, since they must not matter to the answer.
    for (auto how : kChildReads) {
        SCOPED_TRACE(static_cast<int>(how));
        sql("UPDATE product_units SET factor = 'douze' WHERE id = 'U1'");
        std::string out;
        JsonWriter w(out);
        auto r = read::write_catalogue(conn(), "C1", w, how);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Database);
        // The bad cells of an inactive product and of another commerce's are
        // never read, nor is a child whose product is gone.
        sql("UPDATE product_units SET factor = 12 WHERE id = 'U1'");
        sql("UPDATE product_units SET factor = 'un' WHERE id IN ('U4', 'U9')");
        // The second pass inserts U0 again, which a plain INSERT would refuse if the id is unique.
        sql("INSERT OR REPLACE INTO product_units (id, product_id, name, factor, price, sort_order) VALUES"
            " ('U0', 'GONE', x'ff', 'x', 1, 0)");
        // Searching backwards from position 0 can only match at the very start, so npos means that
        // the answer does not begin with "error".
        EXPECT_EQ(catalogue_text(conn(), "C1", how).rfind("error", 0), std::string::npos);
        // 1.5 has a fraction, so SQLite cannot store it as an integer, and both the catalogue and
        // the stock list must refuse the cell instead of rounding it to a flag.
        sql("UPDATE products SET suivi_stock = 1.5 WHERE id = 'P1'");
        EXPECT_FALSE(read::read_catalogue(conn(), "C1"));
        EXPECT_FALSE(written(read::write_stock_rows, conn(), "C1"));
        sql("UPDATE products SET suivi_stock = 1 WHERE id = 'P1'");
    }
}

// Products of one name by code; children of one sort key in table order,
// whatever the order of the rows in their tables; a category unreadable only
// fails the answer when a product uses it; both ways of reading the child
// lists agree, for the commerce holding most products and for a small one.
TEST_F(ProductViewsTest, CatalogueOrderTiesAndBothChildReads) {
    // P010 is inserted before P006 under the same name, so only a sort on the code puts them in
    // the expected order.
    sql("INSERT INTO products (id, commerce_id, code, name, base_unit, stock, price, cost, active) VALUES"
        " ('P7', 'C1', 'P010', 'Huile', 'u', 1, 1, 1, 1), ('P6', 'C1', 'P006', 'Huile', 'u', 1, 1, 1, 1)");
    // A row far from the others in the table (rowids no longer dense).
    sql("INSERT INTO products (rowid, id, commerce_id, code, name, base_unit, stock, price, cost, active) VALUES"
        " (5000000, 'P8', 'C1', 'P008', 'Zinc', 'u', 1, 1, 1, 1)");
    sql("INSERT INTO product_units (id, product_id, name, factor, price, sort_order) VALUES"
        " ('U8', 'P8', 'z', 1, 1, 0)");
    // Units c and b share sort_order 1 and c is stored first. With n at -1 and a at 0 the names
    // read "nacb"; a tie broken by name or id would give "nabc".
    sql("INSERT INTO product_units (id, product_id, name, factor, price, sort_order) VALUES"
        " ('U7c', 'P7', 'c', 1, 1, 1), ('U7a', 'P7', 'a', 1, 1, 0), ('U7b', 'P7', 'b', 1, 1, 1),"
        " ('U7n', 'P7', 'n', 1, 1, -1)");
    sql("INSERT INTO product_cell_codes (id, product_id, unit_name, variant_value, barcode) VALUES"
        " ('CC7b', 'P7', '', '', 'b'), ('CC7a', 'P7', '', '', 'a')");
    // The category name is a blob, which is no valid text, but no product points at CATX until the
    // end of the test.
    sql("INSERT INTO categories (id, commerce_id, name) VALUES ('CATX', 'C1', x'ff')");
    for (std::string_view commerce : {"C1", "C2"}) {
        SCOPED_TRACE(std::string(commerce));
        const std::string through = catalogue_text(conn(), commerce, kChildReads[0]);
        EXPECT_EQ(through, catalogue_text(conn(), commerce, kChildReads[1]));
        // Whichever way kChosen settles on, its text must be the same as that of the explicit
        // reads.
        EXPECT_EQ(through, catalogue_text(conn(), commerce, read::CatalogueRead::kChosen));
    }
    json products = json::parse(catalogue_text(conn(), "C1", kChildReads[1]))["produits"];
    std::vector<std::string> codes;
    for (const json& p : products) codes.push_back(p["code"]);
    EXPECT_EQ(codes, (std::vector<std::string>{"P002", "P006", "P010", "P003", "P005", "P008", "P001"}));
    EXPECT_EQ(products[5]["units"][0]["name"], "z");
    std::string units;
    for (const json& u : products[2]["units"]) units += u["name"].get<std::string>();
    EXPECT_EQ(units, "nacb");
    EXPECT_EQ(products[2]["cell_codes"][0]["barcode"], "b");
    sql("UPDATE products SET category_id = 'CATX' WHERE id = 'P7'");
    // A result of 0 means the text begins with "error", so both ways must fail once P7 uses the
    // unreadable category.
    for (auto how : kChildReads) EXPECT_EQ(catalogue_text(conn(), "C1", how).rfind("error", 0), 0u);
}

TEST_F(ProductViewsTest, PriceMatrixParsing) {
    EXPECT_EQ(read::parse_price_matrix(std::nullopt), json::array());
    EXPECT_EQ(read::parse_price_matrix("abc"), json::array());
    // A leading byte order mark counts as unreadable here, although nlohmann's parser skips one by
    // default.
    EXPECT_EQ(read::parse_price_matrix("\xEF\xBB\xBF[1]"), json::array());
    EXPECT_EQ(read::parse_price_matrix("[\"\xC3\"]"), json::array());  // invalid UTF-8 in a string
    EXPECT_EQ(read::parse_price_matrix(" [1] x"), json::array());
    EXPECT_EQ(read::parse_price_matrix(" {\"a\":1} \n"), json({{"a", 1}}));
    // Nesting is accepted up to 127 levels and refused from 128 on. The size of 1 shows that the
    // outer array really holds its nested one and is not the empty fallback.
    EXPECT_EQ(read::parse_price_matrix(std::string(127, '[') + std::string(127, ']')).is_array(), true);
    EXPECT_EQ(read::parse_price_matrix(std::string(127, '[') + std::string(127, ']')).size(), 1u);
    EXPECT_EQ(read::parse_price_matrix(std::string(128, '[') + std::string(128, ']')), json::array());
    // Very deep, unclosed input must also end in the fallback and not exhaust the stack.
    EXPECT_EQ(read::parse_price_matrix(std::string(100000, '[')), json::array());
}

TEST_F(ProductViewsTest, DetailListsOfOneProductOfTheCommerce) {
    json units = ok(read::read_product_unit_rows(conn(), "P1", "C1"));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0]["name"], "paquet");
    EXPECT_EQ(text_of(ok(read::read_product_variant_rows(conn(), "P2", "C1"))[0]),
              R"({"barcode":null,"price":null,"stock":null,"value":"Bleu"})");
    EXPECT_EQ(text_of(ok(read::read_product_cell_code_rows(conn(), "P1", "C1"))),
              R"([{"barcode":"999","unit":"","variant":""}])");
    // P9 does have a unit and a cell code, so the empty lists come from asking under the wrong
    // commerce.
    EXPECT_TRUE(ok(read::read_product_unit_rows(conn(), "P9", "C1")).empty());
    EXPECT_TRUE(ok(read::read_product_cell_code_rows(conn(), "P9", "C1")).empty());
}

TEST_F(ProductViewsTest, StockMovementsNewestThreeHundred) {
    // Row i gets i seconds after midnight as its time and i as its quantity, so a quantity tells
    // which row was listed. M301 falls on 00:05:01.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 301)"
        " INSERT INTO stock_movements (id, commerce_id, product_id, variant, qty_delta, kind, ref, "
        "created_at)"
        " SELECT 'M' || i, 'C1', 'P1', NULL, i, 'sale', NULL, printf('2024-01-01T00:%02d:%02d+00:00', i / 60,"
        " i % 60) FROM n");
    // The C2 row names the same product and has the latest date, so it would take the first place
    // if the commerce were ignored.
    sql("INSERT INTO stock_movements (id, commerce_id, product_id, variant, qty_delta, kind, ref, created_at)"
        " VALUES ('MX', 'C1', 'P1', 'Bleu', -2, 'adjustment', 'ADJ-1', '2024-01-01T00:05:01+00:00'),"
        " ('OTHER', 'C2', 'P1', NULL, 1, 'sale', NULL, '2030-01-01T00:00:00+00:00')");
    json rows = ok(written(read::write_stock_movement_rows, conn(), "P1", "C1"));
    ASSERT_EQ(rows.size(), 300u);
    EXPECT_EQ(text_of(rows[0]),
              R"({"date":"2024-01-01T00:05:01+00:00","declinaison":"Bleu","kind":"adjustment",)"
              R"("qte":-2.0,"ref":"ADJ-1"})");
    // Same time as M301: inserted later, so listed first.
    EXPECT_EQ(rows[1]["qte"], 301.0);
    EXPECT_EQ(rows[1]["declinaison"], "");
    EXPECT_EQ(rows[1]["ref"], "");
    // C1 has 302 movements. MX comes first, M301 second, and position k holds M(302 - k), so
    // position 299 is M3, while M2 and M1 fall beyond the limit.
    EXPECT_EQ(rows[299]["qte"], 3.0);
}

}  // namespace
}  // namespace tarveno::testing
