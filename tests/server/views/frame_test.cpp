/*
 * Checks the layer that turns SQLite rows into JSON for the read views. A query and its parameters
 * become a bound statement, each step gives a row, and a typed reading takes one column and
 * returns a value or an error. The row collector passes such an error on, so one unreadable cell
 * fails the whole read. The last tests need no database: they cover JSON numbers and the limits,
 * offsets and filters of a page.
 */
#include <cmath>
#include <limits>

#include "server/views/frame.hpp"
#include "tests/server/views/views_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;
using read::Params;
using read::Row;

class ReadingsTest : public ViewsTest {
  protected:
    // Reads column 0 of "SELECT <expr>" with the given reading.
    template <class F>
    auto read_one(std::string_view expr, F reading) {
        std::string text = "SELECT " + std::string(expr);
        auto st = read::prepare_bound(conn(), text, {});
        EXPECT_TRUE(st);
        auto row = st->step();
        EXPECT_TRUE(row && *row);
        // The statement ends with this call, so a reading has to return a value of its own, not a
        // view into the row.
        return reading(Row(*st));
    }
};

// True in the table means the reading succeeds, whatever value it gives. Only the opt_ forms take
// NULL, number takes integers as well as reals, and integer and flag refuse 2.5 instead of
// rounding it. A blob is refused throughout, and so is text that is not valid UTF-8, such as the
// bytes c3 28.
TEST_F(ReadingsTest, EachReadingAcceptsOnlyItsStorageClasses) {
    struct Case {
        const char* expr;
        bool text, opt_text, number, opt_number, integer, opt_integer, flag, int32;
    };
    // expr                         text  otext number onum  int   oint  flag  i32
    const Case cases[] = {
        {"'abc'", true, true, false, false, false, false, false, false},
        {"NULL", false, true, false, true, false, true, false, false},
        {"250", false, false, true, true, true, true, true, true},
        {"2.5", false, false, true, true, false, false, false, false},
        {"x'00ff'", false, false, false, false, false, false, false, false},
        {"CAST(x'c328' AS TEXT)", false, false, false, false, false, false, false, false},
        {"4294967296", false, false, true, true, true, true, true, false},
        {"-2147483648", false, false, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(bool(read_one(c.expr, [](const Row& r) { return r.text(0); })), c.text);
        EXPECT_EQ(bool(read_one(c.expr, [](const Row& r) { return r.opt_text(0); })), c.opt_text);
        EXPECT_EQ(bool(read_one(c.expr, [](const Row& r) { return r.number(0); })), c.number);
        EXPECT_EQ(bool(read_one(c.expr, [](const Row& r) { return r.opt_number(0); })), c.opt_number);
        EXPECT_EQ(bool(read_one(c.expr, [](const Row& r) { return r.integer(0); })), c.integer);
        EXPECT_EQ(bool(read_one(c.expr, [](const Row& r) { return r.opt_integer(0); })), c.opt_integer);
        EXPECT_EQ(bool(read_one(c.expr, [](const Row& r) { return r.flag(0); })), c.flag);
        // 4294967296 is 2^32, past the 32-bit maximum of 2147483647, so int32 fails instead of
        // cutting it down to 0. -2147483648 is the lowest value that fits.
        EXPECT_EQ(bool(read_one(c.expr, [](const Row& r) { return r.int32(0); })), c.int32);
    }
}

// opt_text has two levels: the outer one says whether the reading worked, the inner one whether
// the cell was NULL. Hence one * for the NULL case and two to reach the text.
TEST_F(ReadingsTest, ValuesAndColumnBeyondTheLast) {
    EXPECT_EQ(*read_one("250", [](const Row& r) { return r.number(0); }), 250.0);
    EXPECT_EQ(*read_one("7", [](const Row& r) { return r.flag(0); }), true);
    EXPECT_EQ(*read_one("0", [](const Row& r) { return r.flag(0); }), false);
    EXPECT_EQ(*read_one("NULL", [](const Row& r) { return r.opt_text(0); }), std::nullopt);
    EXPECT_EQ(**read_one("'é'", [](const Row& r) { return r.opt_text(0); }), "é");
    // The query has a single column, so index 1 is past the end. SQLite leaves such a read
    // undefined, so the reading has to catch it.
    auto beyond = read_one("1", [](const Row& r) { return r.text(1); });
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind, ErrorKind::Database);
}

// SQLite takes a placeholder without a value as NULL, so a short list would silently give a wrong
// sum. Too few and too many parameters are both errors.
TEST_F(ViewsTest, ParameterCountMustMatch) {
    const auto one_column = [](const Row& r) -> Result<json> { return json(r.integer(0).value_or(0)); };
    EXPECT_TRUE(read::read_rows(conn(), "SELECT ?1 + ?2", Params{int64_t{1}, int64_t{2}}, one_column));
    for (const Params& params : {Params{int64_t{1}}, Params{int64_t{1}, int64_t{2}, int64_t{3}}}) {
        auto r = read::read_rows(conn(), "SELECT ?1 + ?2", params, one_column);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Database);
    }
    auto bad = read::read_rows(conn(), "SELECT FROM nowhere", {}, one_column);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Database);
}

// 'a' and 'b' read well before the NULL is met, yet the caller gets the error and no partial list.
TEST_F(ViewsTest, ABadRowDropsTheWholeList) {
    sql("CREATE TABLE t (v)");
    sql("INSERT INTO t VALUES ('a'), ('b'), (NULL), ('d')");
    auto r =
        read::read_rows(conn(), "SELECT v FROM t ORDER BY rowid", {}, [](const Row& row) -> Result<json> {
            TV_TRY_ASSIGN(std::string v, row.text(0));
            return json(v);
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_NE(r.error().text.find("Null"), std::string::npos);
}

// read_first_row does the stepping itself, so it is given a statement that has not been stepped.
TEST_F(ViewsTest, SingleRowReaderWithoutRowGivesNoRowsError) {
    auto st = read::prepare_bound(conn(), "SELECT 1 WHERE ?1 = 'x'", Params{std::string("y")});
    ASSERT_TRUE(st);
    auto r = read::read_first_row(*st, [](const Row&) -> Result<json> { return json(1); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Query returned no rows");
}

// The default nlohmann object sorts its keys, so the output is alphabetical whatever the order of
// insertion. 250 stays a float and is written 250.0; JSON has no infinity or NaN, so both become
// null.
TEST(ViewsJson, NumbersAndKeyOrder) {
    json o = json::object();
    o["titre"] = "t";
    o["sous"] = "s";
    o["n"] = read::json_float(250);
    o["inf"] = read::json_float(std::numeric_limits<double>::infinity());
    o["nan"] = read::json_opt_float(std::nan(""));
    o["none"] = read::json_opt_float(std::nullopt);
    o["count"] = int64_t{3};
    EXPECT_EQ(text_of(o),
              R"({"count":3,"inf":null,"n":250.0,"nan":null,"none":null,"sous":"s","titre":"t"})");
}

// The default applies only when no limit is given. A given one is forced into 1 to 1000, so 0
// becomes 1 and not 200.
TEST(ViewsPaging, LimitsAndOffsets) {
    EXPECT_EQ(read::clamp_limit(std::nullopt, 200), 200);
    EXPECT_EQ(read::clamp_limit(std::nullopt, 100), 100);
    EXPECT_EQ(read::clamp_limit(0, 200), 1);
    EXPECT_EQ(read::clamp_limit(-5, 200), 1);
    EXPECT_EQ(read::clamp_limit(5000, 200), 1000);
    EXPECT_EQ(read::clamp_limit(37, 200), 37);
    EXPECT_EQ(read::clamp_offset(std::nullopt), 0);
    EXPECT_EQ(read::clamp_offset(-3), 0);
    EXPECT_EQ(read::clamp_offset(12), 12);
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(read::filter_param(std::string())));
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(read::filter_param(std::nullopt)));
    EXPECT_EQ(std::get<std::string>(read::filter_param(std::string("2024-03-01"))), "2024-03-01");
}

}  // namespace
}  // namespace tarveno::testing
