// The lists written straight from their rows, checked on awkward values
// against a tree built from the same rows with nlohmann::json and written
// by dump_json: the bytes that the answers had when they were trees.
#include <cmath>
#include <functional>

#include "core/base/json.hpp"
#include "server/views/products.hpp"
#include "server/views/sales.hpp"
#include "tests/server/views/views_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// A number cell as the trees held it: a double, null when not finite or NULL.
json number_cell(const db::Stmt& st, int col) {
    // Must come first: SQLite reads a NULL as 0 when asked for a number, which would hide the
    // difference between no price and a price of 0.
    if (st.is_null(col)) return nullptr;
    // SQLite may hold a whole number as an integer. The cast makes it a double, so that 1000 is
    // written as 1000.0 like the other amounts.
    double v = st.type(col) == db::ColType::Integer ? static_cast<double>(st.i64(col)) : st.f64(col);
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// Keeps NULL apart from an empty text: Q2's barcode becomes null, while Q3's stays "".
json text_cell(const db::Stmt& st, int col) {
    if (st.is_null(col)) return nullptr;
    return st.text(col);
}

// Every row of a statement with one text argument, mapped to a tree.
template <class Map>
json rows_of(db::Connection& conn, std::string_view sql, const std::string& arg, Map map) {
    db::Stmt st = conn.prepare(sql);
    st.bind(1, arg);
    // Starts as an array so that no rows give [] and not null.
    json rows = json::array();
    while (true) {
        auto more = st.step();
        EXPECT_TRUE(more);
        // Stops on a failed step as well as at the end; the failure has been reported just above.
        if (!more || !*more) break;
        rows.push_back(map(st));
    }
    return rows;
}

class WrittenListsTest : public ViewsTest {
  protected:
    WrittenListsTest() {
        // Names with quotes, backslashes, control characters, accents and an
        // emoji; numbers from infinities to the smallest; NULLs; products
        // whose children interleave in the child tables and products with none.
        sql("INSERT INTO categories (id, commerce_id, name) VALUES ('K1', 'C1', 'Boissons \"fraîches\"')");
        // 9e999 is too large for a double and becomes infinity, which must be written as null.
        // 9999999999999998 lies above 2^53 but is even, so a double still holds it exactly. SQLite
        // has no escapes in quoted text, so the line feed and tab are built with char(). Q5 is
        // inactive and must not be listed.
        sql(R"(INSERT INTO products (id, commerce_id, code, name, category_id, base_unit, stock, stock_min, cost,
               price, active, price_matrix, barcode, suivi_stock) VALUES
             ('Q1', 'C1', 'A\1', 'Jus "Bissap" 🍹', 'K1', 'bouteille', 1e20, 0, 1.5e-7, 2500, 1,
              '[{"unit":"casier","price":27000.50,"note":"x\u0001"}]', 'é"1', 1),
             ('Q2', 'C1', 'A2', 'Eau' || char(10) || char(9) || 'plate', NULL, 'u', 9e999, -9e999, -0.0, 0.1, 1,
              NULL, NULL, 0),
             ('Q3', 'C1', 'A3', 'Ail', NULL, 'kg', -3, 2, 1e16, 9999999999999998, 1, '{"b":1,"a":[true,null]}',
              '', 1),
             ('Q4', 'C1', 'A4', 'Zèbre', NULL, 'u', 0, 0, 0, 0, 1, NULL, NULL, 1),
             ('Q5', 'C1', 'A5', 'ancien', NULL, 'u', 0, 0, 0, 0, 0, NULL, NULL, 1))");
        // Rows of Q1 and Q3 alternate, and sort_order differs from the insertion order: Q3's units
        // must come out as tresse, kg, sac. The raw string keeps both backslashes in U1's name. U6
        // hangs on the inactive Q5 and must not show up anywhere.
        sql(R"(INSERT INTO product_units (id, product_id, name, factor, price, sort_order, barcode) VALUES
             ('U1', 'Q3', 'sac \\ 50', 50, 1e-5, 3, NULL), ('U2', 'Q1', 'casier', 12, 27000.5, 1, 'c"1'),
             ('U3', 'Q3', 'tresse', 0.25, 1.5e-7, 1, '🧄'), ('U4', 'Q1', 'pack', 6, 14000, 2, NULL),
             ('U5', 'Q3', 'kg', 1, 9e999, 2, NULL), ('U6', 'Q5', 'vieux', 1, 1, 0, NULL))");
        // V3 sorts before V1 although it is inserted later, and char(31) gives V1 a control
        // character that has to be escaped.
        sql(R"(INSERT INTO product_variants (id, product_id, value, stock, price, barcode, sort_order) VALUES
             ('V1', 'Q4', 'Rayé' || char(31), NULL, NULL, NULL, 2), ('V2', 'Q1', 'Citron', 3, NULL, 'v"2', 0),
             ('V3', 'Q4', 'Uni', -0.0, 1e300, NULL, 1))");
        // CC3 names "Rayé" without the control character that ends V1's value. The tree lists it
        // all the same, since cell codes are not matched against variants.
        sql(R"(INSERT INTO product_cell_codes (id, product_id, unit_name, variant_value, barcode) VALUES
             ('CC1', 'Q4', '', 'Uni', '111'), ('CC2', 'Q1', 'casier', 'Citron', '222'),
             ('CC3', 'Q4', 'u', 'Rayé', '333'))");
        // S2 says "Crédit" but has no row in customer_credits. S1 has an infinite received amount
        // and a remaining amount far below the tolerance.
        sql(R"(INSERT INTO sales (id, commerce_id, ref, client_id, seller_id, state, subtotal, discount, total,
               received, remaining, created_at) VALUES
             ('S1', 'C1', 'VTE-"1"', NULL, 'A1', 'Payée', 1500, 0, 1500.25, 9e999, 1e-7,
              '2024-03-01T08:00:00+00:00'),
             ('S2', 'C1', 'VTE-2', NULL, 'GONE', 'Crédit', 0, 0, 0, 0, 0, '2024-03-02T08:00:00+00:00'))");
        sql(R"(INSERT INTO sale_payments (id, sale_id, mode_label, amount) VALUES
             ('P1', 'S1', 'Orange "Money"', 1000), ('P2', 'S1', 'Espèces', 500.25))");
    }

    // The catalogue as it was built: the product rows, then each product's
    // children in the child statements' order.
    json catalogue_tree() {
        auto children = [&](std::string_view sql, auto map) {
            // The returned function is called after children() has ended, so it holds its own
            // copies of sql and map. The copied string_view stays valid because it points at a
            // string literal.
            return [this, sql, map](const std::string& id) { return rows_of(conn(), sql, id, map); };
        };
        auto units = children(
            "SELECT name, factor, price, barcode FROM product_units WHERE product_id=?1 ORDER BY sort_order",
            [](const db::Stmt& st) {
                return json{{"name", st.text(0)},
                            {"factor", number_cell(st, 1)},
                            {"price", number_cell(st, 2)},
                            {"barcode", text_cell(st, 3)}};
            });
        auto variants = children(
            "SELECT value, stock, price, barcode FROM product_variants WHERE product_id=?1 ORDER BY "
            "sort_order",
            [](const db::Stmt& st) {
                return json{{"value", st.text(0)},
                            {"stock", number_cell(st, 1)},
                            {"price", number_cell(st, 2)},
                            {"barcode", text_cell(st, 3)}};
            });
        auto cells = children(
            "SELECT unit_name, variant_value, barcode FROM product_cell_codes WHERE product_id=?1 ORDER BY "
            "rowid",
            [](const db::Stmt& st) {
                return json{{"unit", st.text(0)}, {"variant", st.text(1)}, {"barcode", st.text(2)}};
            });
        // The left join keeps products without a category, with an empty name. The order by name
        // is by bytes: Ail, Eau, Jus, Zèbre.
        json products = rows_of(
            conn(),
            "SELECT p.id, p.code, p.name, p.base_unit, p.stock, p.price, p.cost, COALESCE(c.name,''), "
            "p.barcode,"
            " COALESCE(p.suivi_stock,1), p.price_matrix FROM products p LEFT JOIN categories c ON c.id ="
            " p.category_id WHERE p.commerce_id=?1 AND p.active=1 ORDER BY p.name",
            "C1", [&](const db::Stmt& st) {
                std::string id = st.text(0);
                // The order of the keys here does not matter, since a json object sorts them by
                // bytes. The writer has to put its keys in that same order for the texts to match.
                json o{{"id", id},
                       {"code", st.text(1)},
                       {"nom", st.text(2)},
                       {"base_unit", st.text(3)},
                       {"stock", number_cell(st, 4)},
                       {"prix", number_cell(st, 5)},
                       {"cout", number_cell(st, 6)},
                       {"categorie", st.text(7)},
                       {"barcode", text_cell(st, 8)},
                       {"suivi_stock", st.i64(9) != 0},
                       {"prices", read::parse_price_matrix(st.opt_text(10))}};
                // The child statements run while the product statement is between two steps, which
                // SQLite allows on one connection. One query per child list and product is slow
                // but easy to check.
                o["units"] = units(id);
                o["variants"] = variants(id);
                o["cell_codes"] = cells(id);
                return o;
            });
        return json{{"produits", products}};
    }
};

TEST_F(WrittenListsTest, CatalogueBytesAsTheTreeGave) {
    // Either way of reading the child lists gives the same bytes.
    for (auto how : {read::CatalogueRead::kThroughProducts, read::CatalogueRead::kWholeTables}) {
        std::string either;
        JsonWriter w(either);
        ASSERT_TRUE(read::write_catalogue(conn(), "C1", w, how));
        EXPECT_EQ(either, dump_json(catalogue_tree()));
    }
    // Without the last argument the way of reading is left to write_catalogue, and the bytes must
    // still be the same.
    std::string out;
    JsonWriter w(out);
    ASSERT_TRUE(read::write_catalogue(conn(), "C1", w));
    EXPECT_EQ(out, dump_json(catalogue_tree()));
    // The awkward values are there, escaped once.
    EXPECT_NE(out.find(R"("nom":"Eau\n\tplate")"), std::string::npos);
    // The tree takes its prices from read::parse_price_matrix, so this fixed text ties them to
    // exact bytes. The keys were stored as unit, price, note and come out sorted, and 27000.50
    // becomes 27000.5.
    EXPECT_NE(out.find(R"("prices":[{"note":"x\u0001","price":27000.5,"unit":"casier"}])"),
              std::string::npos);
    // This is Q2, whose stock is infinite and whose suivi_stock is 0.
    EXPECT_NE(out.find(R"("stock":null,"suivi_stock":false)"), std::string::npos);

    // The fixture has no commerce C3. That is no error, and the answer still has its outer object
    // with an empty array.
    std::string empty;
    JsonWriter e(empty);
    ASSERT_TRUE(read::write_catalogue(conn(), "C3", e));
    EXPECT_EQ(empty, R"({"produits":[]})");
}

// The lists whose keys were in byte order come out unchanged by a parse and
// a dump_json: the same keys, order and number forms.
TEST_F(WrittenListsTest, ListsKeepByteOrderAndNumberForms) {
    struct Case {
        const char* name;
        std::function<Status(JsonWriter&)> write;
    };
    const Case cases[] = {
        {"stock", [&](JsonWriter& w) { return read::write_stock_rows(conn(), "C1", w); }},
        {"catalogue", [&](JsonWriter& w) { return read::write_catalogue(conn(), "C1", w); }},
        {"sales", [&](JsonWriter& w) { return read::write_sale_rows(conn(), "C1", {}, 0.5, w); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        JsonWriter w(out);
        ASSERT_TRUE(c.write(w));
        // Guards against a check that passes on nothing: an empty catalogue, {"produits":[]}, is
        // 15 characters long and would survive the round trip too.
        EXPECT_GT(out.size(), 20u);
        EXPECT_EQ(dump_json(json::parse(out)), out);
    }
}

TEST_F(WrittenListsTest, SaleListBytesAsTheTreeGave) {
    std::string out;
    JsonWriter w(out);
    ASSERT_TRUE(read::write_sale_rows(conn(), "C1", {}, 0.5, w));
    // The expected text is spelled out here instead of being built from a tree. S2 is newer and
    // comes first; with no credit row it is labelled "Payée" despite its stored state. In S1 the
    // infinite received amount becomes null, the remaining 1e-7 is not rounded away, and "Espèces"
    // precedes "Orange" although it was inserted second.
    EXPECT_EQ(out,
              R"([{"client":"","date":"2024-03-02T08:00:00+00:00","encaisse":0.0,"etat":"Payée","id":"S2",)"
              R"("modes":"","ref":"VTE-2","reste":0.0,"total":0.0,"vendeur":""},)"
              R"({"client":"","date":"2024-03-01T08:00:00+00:00","encaisse":null,"etat":"Payée","id":"S1",)"
              R"("modes":"Espèces, Orange \"Money\"","ref":"VTE-\"1\"","reste":1e-7,"total":1500.25,)"
              R"("vendeur":"Alice"}])");
}

}  // namespace
}  // namespace tarveno::testing
