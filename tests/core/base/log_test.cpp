/*
 * Catches what the log writes and compares it, line for line, with the text expected. The fixture
 * installs a sink before a test and clears it afterwards, and each call of log_line or log_raw
 * arrives there as one string. The rule checked is that control characters inside a text come out
 * as printable escapes, so one call gives one line.
 */
#include "core/base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarveno {
namespace {

// The lines the log writes, caught for the length of one test.
class LogLines : public ::testing::Test {
  protected:
    void SetUp() override {
        set_log_sink([this](std::string_view l) { lines.emplace_back(l); });
    }
    // The sink holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed.
    void TearDown() override { set_log_sink({}); }
    std::vector<std::string> lines;
};

TEST_F(LogLines, ControlCharactersAreEscaped) {
    struct Case {
        const char* name;
        std::string text;
        std::string written;
    };
    // The literal is split after \x01 because a hex escape would take the b as another digit; the
    // explicit length 3 keeps the NUL and what follows it.
    const Case cases[] = {
        {"plain French text", "Produit créé : Savon — 3 €", "[t] Produit créé : Savon — 3 €"},
        {"line feed", "a\n[erreur interne] réf=deadbeef : x", "[t] a\\n[erreur interne] réf=deadbeef : x"},
        {"carriage return and tab", "a\rb\tc", "[t] a\\rb\\tc"},
        {"other controls", std::string("a\x01" "b\x1b[2Jc\x7f", 9), "[t] a\\x01b\\x1b[2Jc\\x7f"},
        {"NUL", std::string("a\0b", 3), "[t] a\\x00b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        log_line("t", c.text);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.written);
    }
}

TEST_F(LogLines, RawLinesKeepTheirLeadingBlankLinesOnly) {
    log_raw("\n\n[synchro] 2 opération(s)\nrefusée(s)");
    log_line("tag\n", "\ntexte");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "\n\n[synchro] 2 opération(s)\\nrefusée(s)");
    EXPECT_EQ(lines[1], "[tag\\n] \\ntexte");
}

}  // namespace
}  // namespace tarveno
