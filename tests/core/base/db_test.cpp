// The foreign-key guard: keys off for its life and back on after it, only
// outside a transaction, and a restore that cannot happen is reported.
#include "core/base/db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {
namespace {

class ForeignKeysOffTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_log_sink([this](std::string_view l) { lines.emplace_back(l); });
    }
    void TearDown() override { set_log_sink({}); }

    int64_t keys() { return db::query_i64(t.conn(), "PRAGMA foreign_keys").value().value_or(-1); }
    bool logged(std::string_view part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    TestDb t;
    std::vector<std::string> lines;
};

TEST_F(ForeignKeysOffTest, KeysAreOffForTheGuardsLifeAndBackOnAfter) {
    ASSERT_EQ(keys(), 1);
    {
        auto guard = db::ForeignKeysOff::begin(t.conn());
        ASSERT_TRUE(guard);
        EXPECT_EQ(keys(), 0);
        // A child without its parent goes in while the keys are off.
        ASSERT_TRUE(t.conn().exec("INSERT INTO product_variants (id, product_id, value) VALUES ('VAR-1','PRD-none','x')"));
    }
    EXPECT_EQ(keys(), 1);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ForeignKeysOffTest, KeysAlreadyOffStayOff) {
    ASSERT_TRUE(t.conn().exec("PRAGMA foreign_keys=OFF"));
    {
        auto guard = db::ForeignKeysOff::begin(t.conn());
        ASSERT_TRUE(guard);
        EXPECT_TRUE(guard->restore());
    }
    EXPECT_EQ(keys(), 0);
}

TEST_F(ForeignKeysOffTest, RefusedInsideATransactionWhereTheSwitchWouldDoNothing) {
    ASSERT_TRUE(t.conn().exec("BEGIN"));
    auto guard = db::ForeignKeysOff::begin(t.conn());
    EXPECT_FALSE(guard);
    EXPECT_EQ(keys(), 1);
    ASSERT_TRUE(t.conn().exec("ROLLBACK"));
}

TEST_F(ForeignKeysOffTest, ARestoreThatCannotHappenIsReported) {
    struct Case {
        const char* name;
        bool explicit_restore;  // restore() called, else left to the destructor
    };
    const Case cases[] = {{"restore()", true}, {"destructor", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        {
            auto guard = db::ForeignKeysOff::begin(t.conn());
            ASSERT_TRUE(guard);
            // A transaction left open: switching the keys on would be a no-op.
            ASSERT_TRUE(t.conn().exec("BEGIN"));
            if (c.explicit_restore) {
                auto restored = guard->restore();
                ASSERT_FALSE(restored);
                EXPECT_NE(restored.error().text.find("clés étrangères non rétablies"), std::string::npos);
            }
        }
        if (!c.explicit_restore) {
            EXPECT_TRUE(logged("[db] rétablissement des clés étrangères impossible"));
        }
        ASSERT_TRUE(t.conn().exec("ROLLBACK"));
        EXPECT_EQ(keys(), 0);
        ASSERT_TRUE(t.conn().exec("PRAGMA foreign_keys=ON"));
    }
}

}  // namespace
}  // namespace tarveno::testing
