/*
 * Checks how the server's settings are read from environment variables, and how many workers it
 * starts. Each configuration test passes a map of variables to config_with, which puts exactly
 * those in the process environment, reads the configuration and clears them again. The
 * expectations then separate three outcomes: a value taken as given, a bad value replaced by the
 * default, and a value treated as though it were not set. The worker count is a plain function of
 * its argument and needs no environment.
 */
#include "server/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

namespace tarveno {
namespace {

// A variable that a case sets but this list lacks would stay set for the cases after it.
const char* kVars[] = {"TARVENO_PORT",
                       "PORT",
                       "TARVENO_LOCAL",
                       "TARVENO_DB",
                       "TARVENO_BIND",
                       "TARVENO_WEB_DIR",
                       "TARVENO_COMMERCE_ID",
                       "TARVENO_POLL_SECS",
                       "TARVENO_DEV_OPEN",
                       "TARVENO_CORS_ORIGINS",
                       "TARVENO_ALLOW_PERMISSIVE_CORS"};

// Clearing first keeps the values of the developer's shell out of the result; clearing last keeps
// this case's values out of the next. The environment belongs to the whole process, so calls must
// not overlap.
ServerConfig config_with(const std::map<std::string, std::string>& env) {
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    ServerConfig c = server_config_from_env();
    for (const char* v : kVars) unsetenv(v);
    return c;
}

TEST(ServerConfig, Defaults) {
    ServerConfig c = config_with({});
    EXPECT_EQ(c.port, 8787);
    EXPECT_FALSE(c.local);
    EXPECT_EQ(c.db_path, "tarveno-web.db");
    EXPECT_EQ(c.bind, "0.0.0.0");
    EXPECT_EQ(c.web_dir, "");
    EXPECT_EQ(c.commerce_id, "");
    EXPECT_EQ(c.poll_secs, 10u);
    EXPECT_FALSE(c.dev_open);
    EXPECT_TRUE(c.cors_origins.empty());
    EXPECT_FALSE(c.allow_permissive_cors);
}

TEST(ServerConfig, PortFallbacks) {
    struct Case {
        std::map<std::string, std::string> env;
        uint16_t port;
    };
    // 65535 is the largest value a uint16_t holds, so 70000 yields the default instead of wrapping
    // to 4464. A leading plus is accepted, a leading space is not, and 0 is kept as a real port.
    const std::vector<Case> cases = {
        {{{"PORT", "9000"}}, 9000},
        {{{"TARVENO_PORT", "abc"}, {"PORT", "9000"}}, 8787},  // a bad TARVENO_PORT never falls back to PORT
        {{{"TARVENO_PORT", "+8080"}}, 8080},
        {{{"TARVENO_PORT", "70000"}}, 8787},
        {{{"TARVENO_PORT", "-1"}}, 8787},
        {{{"TARVENO_PORT", " 8080"}}, 8787},
        {{{"TARVENO_PORT", "0"}}, 0},
        {{{"TARVENO_PORT", "65535"}}, 65535},
        {{{"TARVENO_PORT", "+"}}, 8787},
    };
    for (const auto& c : cases) EXPECT_EQ(config_with(c.env).port, c.port);
}

TEST(ServerConfig, FlagsAndTexts) {
    EXPECT_TRUE(config_with({{"TARVENO_LOCAL", "1"}}).local);
    EXPECT_EQ(config_with({{"TARVENO_LOCAL", "1"}}).bind, "127.0.0.1");
    // Only the exact text "1" turns a flag on; with local off, bind stays on all interfaces.
    for (const char* not_one : {"true", "yes", "01", " 1", "1 "}) {
        ServerConfig c = config_with({{"TARVENO_LOCAL", not_one}, {"TARVENO_DEV_OPEN", not_one}});
        EXPECT_FALSE(c.local) << not_one;
        EXPECT_FALSE(c.dev_open) << not_one;
        EXPECT_EQ(c.bind, "0.0.0.0");
    }
    EXPECT_EQ(config_with({{"TARVENO_DB", ""}}).db_path, "tarveno-web.db");
    EXPECT_EQ(config_with({{"TARVENO_POLL_SECS", "5s"}}).poll_secs, 10u);
    EXPECT_EQ(config_with({{"TARVENO_POLL_SECS", "0"}}).poll_secs, 0u);
    // Twenty nines exceed even 64 bits, and the default of 10 comes back rather than a clamped or
    // wrapped number.
    EXPECT_EQ(config_with({{"TARVENO_POLL_SECS", "99999999999999999999"}}).poll_secs, 10u);
    EXPECT_EQ(config_with({{"TARVENO_COMMERCE_ID", ""}}).commerce_id, "");
}

TEST(ServerConfig, CorsOriginsAndAcknowledgement) {
    // Splitting at the commas gives four pieces; trimming removes the tab and the no-break space
    // (C2 A0), and the two empty pieces are dropped.
    ServerConfig c =
        config_with({{"TARVENO_CORS_ORIGINS", "  https://a.example ,, \thttps://b.example\xC2\xA0,"}});
    EXPECT_EQ(c.cors_origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_TRUE(config_with({{"TARVENO_ALLOW_PERMISSIVE_CORS", "YES_ACCEPT_RISK_OF_OPEN_DEV"}})
                    .allow_permissive_cors);
    // Unlike the origins, this text is not trimmed, and its case matters.
    for (const char* bad : {"YES_ACCEPT_RISK_OF_OPEN_DEV ", "yes_accept_risk_of_open_dev", "1"})
        EXPECT_FALSE(config_with({{"TARVENO_ALLOW_PERMISSIVE_CORS", bad}}).allow_permissive_cors) << bad;
}

// The byte FF never occurs in UTF-8. An unreadable TARVENO_PORT lets PORT decide (9000), whereas a
// readable but bad one such as "abc" yields 8787.
TEST(ServerConfig, InvalidUtf8CountsAsAbsent) {
    EXPECT_EQ(config_with({{"TARVENO_DB", "a\xFF.db"}}).db_path, "tarveno-web.db");
    EXPECT_EQ(config_with({{"TARVENO_PORT", "\xFF"}, {"PORT", "9000"}}).port, 9000);
}

// Four is the floor, which also covers a reported count of 0; above it the count is used
// unchanged.
TEST(ServerConfig, WorkerCount) {
    for (auto [reported, expected] :
         std::vector<std::pair<unsigned, unsigned>>{{0, 4}, {2, 4}, {4, 4}, {5, 5}, {8, 8}})
        EXPECT_EQ(worker_count(reported), expected);
}

}  // namespace
}  // namespace tarveno
