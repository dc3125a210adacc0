#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tarveno {
namespace {

TEST(JsonNumber, ShortestFormWithFractionOrExponent) {
    struct Case {
        double value;
        const char* json;
        const char* plain;
    };
    const Case cases[] = {
        {1500.0, "1500.0", "1500"},
        {0.0, "0.0", "0"},
        {2.5, "2.5", "2.5"},
        {-3.0, "-3.0", "-3"},
        {0.1, "0.1", "0.1"},
        {12.346, "12.346", "12.346"},
        {1e16, "1e+16", "10000000000000000"},
        {1.5e-7, "1.5e-7", "0.00000015"},
        {1e-5, "0.00001", "0.00001"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
        {123456789.125, "123456789.125", "123456789.125"},
        {-2.5e20, "-2.5e+20", "-250000000000000000000"},
        {1e100, "1e+100", nullptr},
        {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
        // Whole numbers on both sides of the direct path's bound (1e15).
        {999999999999999.0, "999999999999999.0", "999999999999999"},
        {-120.0, "-120.0", "-120"},
        {1e15, "1000000000000000.0", "1000000000000000"},
        {4503599627370497.0, "4503599627370497.0", "4503599627370497"},
        {5e-324, "5e-324", nullptr},
        {-1.7976931348623157e308, "-1.7976931348623157e+308", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_number(c.value), c.json) << c.json;
        if (c.plain) {
            EXPECT_EQ(plain_number(c.value), c.plain) << c.plain;
        }
    }
    EXPECT_EQ(json_number(std::nan("")), "null");
    EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "null");
}

// Every ASCII byte at every place of a string longer than two blocks of
// eight: escaped as nlohmann's dump escapes it, the other bytes untouched.
TEST(JsonString, EscapesEveryByteWherever) {
    for (int c = 0; c < 0x80; ++c) {
        for (size_t at = 0; at < 19; ++at) {
            std::string text(19, 'a');
            text[at] = static_cast<char>(c);
            text += "é";
            std::string out;
            append_json_string(out, text);
            ASSERT_EQ(out, nlohmann::json(text).dump()) << "byte " << c << " at " << at;
        }
    }
    std::string out;
    append_json_string(out, "");
    EXPECT_EQ(out, "\"\"");
    // A long text is escaped piece by piece: specials on the pieces' edges.
    std::string text(9000, 'x');
    text[4095] = '"';
    text[4096] = '\\';
    text[8191] = '\x01';
    append_json_string(out, text);
    EXPECT_EQ(out, "\"\"" + nlohmann::json(text).dump());
    // Plain forms far from one have all their digits.
    EXPECT_EQ(plain_number(5e-324), "0." + std::string(323, '0') + "5");
    EXPECT_EQ(plain_number(1e300).size(), 301u);
}

TEST(JsonDump, ByteOrderKeysAndOurNumbers) {
    nlohmann::json j;
    j["b"] = 1500.0;
    j["a"] = 3;
    j["Z"] = nullptr;
    j["é"] = "x\"\n\x01";
    j["list"] = nlohmann::json::array({1.5, 2});
    EXPECT_EQ(dump_json(j), "{\"Z\":null,\"a\":3,\"b\":1500.0,\"list\":[1.5,2],\"é\":\"x\\\"\\n\\u0001\"}");
    nlohmann::ordered_json o;
    o["z"] = 1.0;
    o["a"] = true;
    EXPECT_EQ(dump_json(o), "{\"z\":1.0,\"a\":true}");
}

}  // namespace
}  // namespace tarveno
