/*
 * Checks that ids are well-formed random UUIDs in each form offered (bare digits, dashed text,
 * prefixed and raw bytes) and that threads drawing at once get no repeats. The text forms are
 * reduced to their 32 digits and pass through one shared helper.
 */
#include "core/base/ids.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarveno {
namespace {

bool lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Checks the 32 digits of a version-4 UUID: version nibble 4, variant 10xx.
void expect_v4_digits(const std::string& hex) {
    // Stops the helper on a wrong length, before positions 12 and 16 are read.
    ASSERT_EQ(hex.size(), 32u) << hex;
    for (char c : hex) EXPECT_TRUE(lower_hex(c)) << hex;
    EXPECT_EQ(hex[12], '4') << hex;
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << hex;
}

TEST(Ids, EveryFormIsAVersion4Uuid) {
    // Many rounds are needed: purely random digits would have the right version and variant once
    // in 64 draws.
    for (int i = 0; i < 200; ++i) {
        expect_v4_digits(new_uuid_hex());

        std::string text = new_uuid_text();
        ASSERT_EQ(text.size(), 36u);
        for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[at], '-') << text;
        std::string digits;
        for (char c : text)
            if (c != '-') digits.push_back(c);
        expect_v4_digits(digits);

        std::string id = new_prefixed_id("VTE-");
        ASSERT_EQ(id.rfind("VTE-", 0), 0u);
        expect_v4_digits(id.substr(4));

        auto bytes = new_uuid_v4_bytes();
        // The same two marks as in the text: the high half of byte 6 is digit 12, and the top two
        // bits of byte 8 belong to digit 16.
        EXPECT_EQ(bytes[6] >> 4, 4);
        EXPECT_EQ(bytes[8] >> 6, 2);
    }
}

TEST(Ids, ConcurrentDrawsNeverRepeat) {
    std::mutex lock;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            // Row ids come from a per-thread buffer refilled every 256 ids.
            for (int i = 0; i < 2000; ++i) {
                mine.push_back(new_uuid_hex());
                // Without its prefix the id falls into the same set as the bare ones, so a repeat
                // between the two forms shows too.
                mine.push_back(new_prefixed_id("X-").substr(2));
            }
            // Locked once per thread, after its draws, so the lock does not put the draws in
            // sequence.
            std::lock_guard guard(lock);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    // The set merges repeats, so a single one would leave fewer than 32000 entries.
    EXPECT_EQ(seen.size(), 8u * 2000u * 2u);
}

}  // namespace
}  // namespace tarveno
