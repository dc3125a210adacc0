// Barcodes: the device code and check-digit vectors, the settings readings,
// generation with its counter, skipped codes and exhaustion, and the bulk
// fill with its count.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/catalogue/barcodes.hpp"
#include "tests/core/catalogue/catalogue_fixture.hpp"

namespace tarveno::catalogue {
namespace {

// Checks how barcodes are built, kept unique and handed out in bulk, on a database whose device id
// is fixed so that the codes are predictable. A code is a prefix, the device code, a counter and a
// check digit: 270900017 is 2, 709, 0001 and 7. The counter lives in a settings row named after
// the device code, so the tests read or rewrite that row to follow the generator or move it ahead.
// Failure cases also check that neither counter nor codes were saved.
class BarcodesTest : public testing::CatalogueTest {
  protected:
    // The base set-up runs first because the update needs its database and its sync_state row. The
    // device id must be set before any code is generated, since it decides both the codes and the
    // counter's key.
    void SetUp() override {
        CatalogueTest::SetUp();
        exec("UPDATE sync_state SET device_id='abc' WHERE id=1");  // device code 709
    }
    // Inserts a new COM-1 row. To change a setting that already exists, the tests use UPDATE
    // instead.
    void set(const std::string& key, const std::string& value) {
        exec("INSERT INTO settings (key, commerce_id, value) VALUES ('" + key + "', 'COM-1', '" + value + "')");
    }
    // Reports a failed generation with its error text, then returns an empty list. A given length
    // takes the place of the one from the settings.
    std::vector<std::string> codes(int64_t n, std::optional<uint64_t> length = std::nullopt) {
        auto r = generate_barcode(conn(), "COM-1", n, length);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        return r.value_or(std::vector<std::string>{});
    }
};

TEST_F(BarcodesTest, DeviceCodeCheckDigitAndLengthReading) {
    EXPECT_EQ(device_code("abc"), "709");
    EXPECT_EQ(device_code(""), "603");
    // Both vectors fit the usual modulo 10 scheme with weights 3 and 1 from the right: 1*3 + 9*3 +
    // 7*3 + 2*1 = 53, and 7 more reach 60.
    EXPECT_EQ(check_digit("27090001"), '7');
    EXPECT_EQ(check_digit("27090002"), '4');
    struct Case {
        std::optional<std::string> setting;
        int length;
    };
    // Numbers are clamped to 4 to 15, so "3" gives 4 and "99" gives 15. What does not read as a
    // non-negative number falls back to 9, including "-5" and a value too large to hold.
    const Case cases[] = {{std::nullopt, 9}, {"3", 4},   {"99", 15}, {" 12 ", 12}, {"+10", 10},
                          {"-5", 9},         {"abc", 9}, {"", 9},    {"99999999999999999999999", 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("<none>"));
        EXPECT_EQ(parse_barcode_length(c.setting), c.length);
    }
}

TEST_F(BarcodesTest, GenerationAdvancesTheCounter) {
    EXPECT_EQ(codes(2), (std::vector<std::string>{"270900017", "270900024"}));
    EXPECT_EQ(text("SELECT value FROM settings WHERE key='_barcode_seq2_709'"), "2");
    EXPECT_EQ(codes(1)[0].substr(0, 8), "27090003");
    exec("UPDATE settings SET value='41' WHERE key='_barcode_seq2_709'");
    // The setting holds the last number used, so 41 leads to 42.
    EXPECT_EQ(codes(1)[0].substr(0, 8), "27090042");
    // A count of 0 saves the counter unchanged.
    EXPECT_TRUE(codes(0).empty());
    EXPECT_EQ(text("SELECT value FROM settings WHERE key='_barcode_seq2_709'"), "42");
    // A code held by an active product (its code counts too, ASCII folded) is skipped.
    add_product("PRD-A", "270900437");
    // The product added above holds the full code that number 43 would give, check digit included,
    // so the generator moves on to 44.
    EXPECT_EQ(codes(1)[0].substr(0, 8), "27090044");
}

TEST_F(BarcodesTest, PrefixAndLengthSettings) {
    set("barcode_prefixe", "A-12 3");
    // Only the digits of the prefix setting are kept: "A-12 3" becomes 123.
    EXPECT_EQ(codes(1)[0].substr(0, 3), "123");
    exec("UPDATE settings SET value='12345678' WHERE key='barcode_prefixe'");
    // Length 9 leaves eight digits before the check digit: six of prefix, one of device code and
    // one of counter.
    EXPECT_EQ(codes(1)[0].substr(0, 7), "1234569");  // six digits, then one digit of the device code
    EXPECT_EQ(codes(1, 13)[0].size(), 13u);
    EXPECT_EQ(codes(1, 13)[0].substr(0, 6), "123456");  // the cut prefix stays cut
    exec("UPDATE settings SET value='ABC' WHERE key='barcode_prefixe'");
    // A prefix setting without digits means an empty prefix, not the default 2, so the code opens
    // with the device code.
    EXPECT_EQ(codes(1, 15)[0].substr(0, 3), "709");  // no prefix at all
}

TEST_F(BarcodesTest, ExhaustionSavesNothing) {
    set("barcode_longueur", "4");
    // Four digits leave room for 2, one digit of the device code, one counter digit and the check
    // digit, so numbers 1 to 9 are all there is.
    auto first = codes(9);
    ASSERT_EQ(first.size(), 9u);
    EXPECT_EQ(first[0].substr(0, 3), "291");
    EXPECT_EQ(first[8].substr(0, 3), "299");
    // With 5 already used only 6 to 9 remain, four numbers for the five asked. The call fails as a
    // whole, and the counter stays at 5.
    exec("UPDATE settings SET value='5' WHERE key='_barcode_seq2_709'");
    auto r = generate_barcode(conn(), "COM-1", 5, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, std::string(kBarcodeRangeExhausted));
    EXPECT_EQ(text("SELECT value FROM settings WHERE key='_barcode_seq2_709'"), "5");
}

TEST_F(BarcodesTest, ClashesWithinAndAcrossProducts) {
    add_product("PRD-A", "A");
    exec("UPDATE products SET barcode='X1' WHERE id='PRD-A'");
    // The codes differ from those they clash with in case or spacing ("x1" and X1, "ok" and OK),
    // so the checks must trim and fold case.
    std::vector<catalogue::VariantInput> variants{{"Rouge", {}, {}, std::string("ok")}};
    std::vector<catalogue::UnitInput> units{{"Carton", 1, 1, {}, std::string(" x1 ")}};
    auto r = check_barcode_clashes(conn(), "COM-1", std::nullopt, variants, units, {}, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Le code-barres « x1 » est déjà utilisé par « Produit A ». Deux produits actifs d'un "
                              "même commerce ne peuvent pas porter le même code.");
    // Naming the product itself as the one to leave out lets it keep its own code when it is saved
    // again.
    EXPECT_TRUE(check_barcode_clashes(conn(), "COM-1", std::nullopt, variants, units, {}, "PRD-A").has_value());
    EXPECT_TRUE(check_barcode_clashes(conn(), "COM-2", std::nullopt, variants, units, {}, "").has_value());
    std::vector<catalogue::CellCodeInput> cells{{"Carton", "Rouge", "OK"}};
    // No product of COM-2 is involved: the cell's OK clashes with the variant's ok inside the same
    // input.
    EXPECT_EQ(check_barcode_clashes(conn(), "COM-2", std::nullopt, variants, {}, cells, "").error().text,
              "Le code-barres « OK » est utilisé deux fois dans ce produit (produit/déclinaisons).");
}

TEST_F(BarcodesTest, BulkFillGivesCodesInOrderAndCounts) {
    add_product("PRD-A", "A");
    // A barcode made only of spaces counts as missing, just like the NULL one on the unit below.
    exec("UPDATE products SET barcode='  ' WHERE id='PRD-A'");
    // Inserted in the reverse of their sort order, so the numbers given below show that sort_order
    // decides and not insertion.
    add_variant("VAR-1", "PRD-A", "Rouge", 1, /*sort_order=*/1);
    add_variant("VAR-0", "PRD-A", "Bleu", 1, /*sort_order=*/0);
    exec("INSERT INTO product_units (id, product_id, name, factor, price, barcode) VALUES "
         "('UNT-1', 'PRD-A', 'Carton', 12, 10, NULL)");
    add_product("PRD-B", "B");
    exec("UPDATE products SET barcode='HAS' WHERE id='PRD-B'");
    add_product("PRD-I", "I", 0, "COM-1", /*active=*/false);
    auto before = query_missing_barcode_counts(conn(), "COM-1").value();
    // The product itself, its two variants and its unit make four codes for one product. PRD-B
    // already has a code and PRD-I is inactive, so neither counts.
    EXPECT_EQ(before.codes, 4);
    EXPECT_EQ(before.products, 1);

    EXPECT_EQ(generate_missing_barcodes(conn(), seller).error().kind, ErrorKind::Permission);
    auto fill = generate_missing_barcodes(conn(), owner).value();
    EXPECT_EQ(fill.codes, 4);
    EXPECT_EQ(fill.products, 1);
    // Numbers run through the product first, then its variants, then its unit.
    EXPECT_EQ(text("SELECT substr(barcode,1,8) FROM products WHERE id='PRD-A'"), "27090001");
    EXPECT_EQ(text("SELECT substr(barcode,1,8) FROM product_variants WHERE id='VAR-0'"), "27090002");
    EXPECT_EQ(text("SELECT substr(barcode,1,8) FROM product_variants WHERE id='VAR-1'"), "27090003");
    EXPECT_EQ(text("SELECT substr(barcode,1,8) FROM product_units WHERE id='UNT-1'"), "27090004");
    EXPECT_EQ(text("SELECT value FROM settings WHERE key='_barcode_seq2_709'"), "4");
    // One change record covers the product, although four codes were written under it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='product' AND entity_id='PRD-A'"), 1);
    auto after = query_missing_barcode_counts(conn(), "COM-1").value();
    EXPECT_EQ(after.codes, 0);
    EXPECT_EQ(after.products, 0);
    // Nothing missing: an empty run.
    fill = generate_missing_barcodes(conn(), owner).value();
    EXPECT_EQ(fill.codes, 0);
    EXPECT_EQ(fill.products, 0);
}

TEST_F(BarcodesTest, BulkFillRollsBackWhollyOnExhaustion) {
    set("barcode_longueur", "4");
    // Ten products for the nine codes that length 4 allows, so the run fails only at the last one.
    for (int i = 0; i < 10; ++i)
        add_product(std::string("PRD-") + std::to_string(i), std::string("C") + std::to_string(i));
    auto r = generate_missing_barcodes(conn(), owner);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, std::string(kBarcodeRangeExhausted));
    EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE barcode IS NOT NULL"), 0);
    // Even the counter row is undone, so a later run starts again from the first number.
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE '_barcode_seq2_%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
}

// Every statement of a holder look-up reaches its rows through an index: a
// product write or the bulk fill never walks the catalogue once per code.
TEST_F(BarcodesTest, HolderLookUpReadsIndexesOnly) {
    std::vector<std::string> texts;
    // Records the SQL of each statement started on this connection. The callback must be a plain
    // function pointer, so the lambda captures nothing and reaches the vector through the context
    // argument.
    sqlite3_trace_v2(
        conn().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
        },
        &texts);
    ASSERT_TRUE(find_barcode_holder(conn(), "COM-1", "X1", "").has_value());
    // Switched off before the plan query, which would otherwise be recorded too, and before the
    // vector goes out of scope.
    sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
    // The look-up is a single statement, so checking the plan of texts[0] covers all of it.
    ASSERT_EQ(texts.size(), 1u);
    db::Stmt plan = conn().prepare("EXPLAIN QUERY PLAN " + texts[0]);
    int rows = 0;
    while (plan.step().value()) {
        // Column 3 of EXPLAIN QUERY PLAN holds the readable step, where SCAN stands for a walk
        // through a whole table or index.
        const std::string detail = plan.text(3);
        EXPECT_EQ(detail.find("SCAN"), std::string::npos) << detail;
        // Products are reached by a code index or by their id, never by
        // walking the commerce's products.
        if (detail.starts_with("SEARCH p ")) {
            EXPECT_TRUE(detail.find("_nocase") != std::string::npos || detail.find("(id=?)") != std::string::npos)
                << detail;
        }
        ++rows;
    }
    // Without this, an empty plan would pass, since the checks inside the loop would not run.
    EXPECT_GT(rows, 0);
}

}  // namespace
}  // namespace tarveno::catalogue
