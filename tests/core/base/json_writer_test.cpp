#include "core/base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace tarveno {
namespace {

std::string written_string(std::string_view text) {
    std::string out;
    JsonWriter(out).string(text);
    return out;
}

std::string written_number(double value) {
    std::string out;
    JsonWriter(out).number(value);
    return out;
}

// Strings come out exactly as nlohmann's dump escapes them (and as our
// dump_json does): the named escapes, other control characters as \u00xx in
// lower case, every other byte (DEL, non-ASCII, emoji) as it is.
TEST(JsonWriter, StringsEscapedAsNlohmannDumps) {
    struct Case {
        const char* name;
        std::string text;
    };
    std::string all_controls;
    for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
    const Case cases[] = {
        {"empty", ""},
        {"plain", "Riz parfumé 25 kg"},
        {"quotes and backslashes", "il a dit \"non\" \\ C:\\temp\\\"x\""},
        {"named escapes", "a\bb\fc\nd\re\tf"},
        {"every control character", all_controls},
        {"NUL inside", std::string("a\0b", 3)},
        {"DEL and slash", "\x7f/</script>"},
        {"accents and other scripts", "Épicerie – façade – 日本語 – العربية"},
        {"emoji", "\xF0\x9F\x8D\x9A riz \xF0\x9F\x98\x80"},
        {"escape at both ends", "\n\"milieu\"\x1f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = nlohmann::json(c.text).dump();
        EXPECT_EQ(written_string(c.text), expected);
        EXPECT_EQ(dump_json(nlohmann::json(c.text)), expected);
    }
}

// Numbers go through the project's float writer: the same text as
// dump_json gives for the same double, null for what JSON cannot hold.
TEST(JsonWriter, NumbersAsDumpJson) {
    const double values[] = {0.0,
                             -0.0,
                             1500.0,
                             -3.0,
                             0.1,
                             0.30000000000000004,
                             1e16,
                             9999999999999998.0,
                             1.5e-7,
                             1e-5,
                             -2.5e20,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             123456789.125,
                             std::nan(""),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(written_number(v), dump_json(nlohmann::json(v)));
    }
    EXPECT_EQ(written_number(std::nan("")), "null");
    EXPECT_EQ(written_number(-0.0), "-0.0");
    EXPECT_EQ(written_number(1.5e-7), "1.5e-7");

    const int64_t integers[] = {0, -1, 42, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max()};
    for (int64_t i : integers) {
        SCOPED_TRACE(i);
        std::string out;
        JsonWriter(out).integer(i);
        EXPECT_EQ(out, nlohmann::json(i).dump());
    }
}

// A whole answer written key by key in byte order is the same text as the
// tree that dump_json writes; records keep their declared order like
// ordered_json. Commas and colons land right around nested and empty
// containers and nulls.
TEST(JsonWriter, DocumentsAsTheTreesDumped) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("empty_list").begin_array().end_array();
    w.key("empty_object").begin_object().end_object();
    w.key("lignes").begin_array();
    for (int i = 0; i < 3; ++i) {
        w.begin_object();
        w.key("absent").opt_string(std::optional<std::string>{});
        w.key("n").opt_number(i == 1 ? std::optional<double>{} : std::optional<double>(i * 2.5));
        w.key("nested").begin_array().integer(i).begin_array().end_array().null().boolean(i == 2).end_array();
        w.key("texte").opt_string(std::optional<std::string_view>("l\"" + std::to_string(i)));
        w.end_object();
    }
    w.end_array();
    w.key("prix").number(std::numeric_limits<double>::quiet_NaN());
    w.key("total").number(1500.0);
    w.key("é").raw("[1,{\"a\":null}]");
    w.end_object();

    nlohmann::json tree = nlohmann::json::object();
    tree["total"] = 1500.0;
    tree["prix"] = nullptr;
    tree["é"] = nlohmann::json::array({1, {{"a", nullptr}}});
    tree["empty_object"] = nlohmann::json::object();
    tree["empty_list"] = nlohmann::json::array();
    tree["lignes"] = nlohmann::json::array();
    for (int i = 0; i < 3; ++i) {
        nlohmann::json line;
        line["texte"] = "l\"" + std::to_string(i);
        line["nested"] = nlohmann::json::array({i, nlohmann::json::array(), nullptr, i == 2});
        line["n"] = i == 1 ? nlohmann::json(nullptr) : nlohmann::json(i * 2.5);
        line["absent"] = nullptr;
        tree["lignes"].push_back(line);
    }
    EXPECT_EQ(out, dump_json(tree));

    std::string record;
    JsonWriter r(record);
    r.begin_record()
        .key("z")
        .number(1.0)
        .key("a")
        .boolean(true)
        .key("m")
        .begin_array()
        .end_array()
        .end_object();
    nlohmann::ordered_json declared;
    declared["z"] = 1.0;
    declared["a"] = true;
    declared["m"] = nlohmann::ordered_json::array();
    EXPECT_EQ(record, dump_json(declared));
}

// Writing appends: text already in the buffer stays in front.
TEST(JsonWriter, AppendsToTheBuffer) {
    std::string out = "{\"liste\":";
    JsonWriter w(out);
    w.begin_array().string("a").number(2.0).end_array();
    out += "}";
    EXPECT_EQ(out, R"({"liste":["a",2.0]})");
}

// Blocks take their commas like any value and keep only what they wrote of
// their room.
TEST(JsonWriter, BlocksBetweenValues) {
    std::string out;
    JsonWriter w(out);
    w.begin_array().string("a");
    for (double v : {1.5, 2.0}) {
        w.block(200, [&](char* o) {
            o = put_json_number(put_bytes(o, "{\"v\":"), v);
            return put_bytes(put_json_string(put_bytes(o, ",\"t\":"), "x\"y"), "}");
        });
    }
    w.null().end_array();
    EXPECT_EQ(out, R"(["a",{"v":1.5,"t":"x\"y"},{"v":2.0,"t":"x\"y"},null])");
}

}  // namespace
}  // namespace tarveno
