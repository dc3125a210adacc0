// The strict reading of a whole JSON text, and the stored form of texts that
// quote what a reader refused.
#include "core/base/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/base/text.hpp"

namespace tarveno {
namespace {

TEST(JsonValueReading, RefusesWhatALenientParserWouldRead) {
    struct Case {
        const char* name;
        // A std::string and not a char pointer, because two of the texts hold a NUL that would end
        // a C string early.
        std::string text;
        const char* refusal;  // empty when read
    };
    // Columns count from 1 and point at the byte where reading stopped. In {"a":1,"a":2} column 10
    // is the closing quote of the second key; in the cut sequence column 5 is the quote found
    // where a continuation byte was due. Nesting is read down to 127 levels, and the 128th bracket
    // is refused.
    const Case cases[] = {
        {"plain object", R"( {"a":[1,-2,2.5,"é"]} )", ""},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"NUL after the value", std::string("{}") + '\0', "trailing characters at line 1 column 3"},
        {"NUL inside a string", std::string("[\"a") + '\0' + "\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"repeated key", R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {"trailing bytes", "[1] x", "trailing characters at line 1 column 5"},
        {"cut UTF-8 sequence", "[\"1\xC3\"]", "invalid unicode code point at line 1 column 5"},
        {"number followed by a letter", R"({"amount":1é})", "expected `,` or `}` at line 1 column 12"},
        {"127 levels", std::string(127, '[') + std::string(127, ']'), ""},
        {"128 levels", std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_json_value(c.text);
        if (*c.refusal == '\0') {
            EXPECT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.refusal);
            // A refusal may end up in stored text, so it must be valid UTF-8 even when the input
            // was not.
            EXPECT_TRUE(is_valid_utf8(read.error()));
        }
    }
}

TEST(StoredText, ValidUtf8OfBoundedLength) {
    // The lone byte C3 is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(stored_text("last read: '1\xC3'"), "last read: '1\xEF\xBF\xBD'");
    EXPECT_EQ(stored_text("déjà vu"), "déjà vu");
    // Cut on a code point, with an ellipsis, never past the bound.
    std::string long_text(1998, 'a');
    // Each é takes two bytes, so the text has 2002 bytes and its end falls among two-byte
    // characters.
    long_text += "éé";
    std::string kept = stored_text(long_text);
    EXPECT_LE(kept.size(), kStoredTextLimit);
    EXPECT_TRUE(is_valid_utf8(kept));
    EXPECT_TRUE(kept.ends_with("…"));
    // The bound is in bytes and includes the ellipsis, which takes three: 6 leaves room for three
    // letters.
    EXPECT_EQ(stored_text(long_text, 6), "aaa…");
    // 5 bytes less 3 for the ellipsis leave 2, exactly one é.
    EXPECT_EQ(stored_text("ééé", 5), "é…");
}

}  // namespace
}  // namespace tarveno
