// tests/server/views/views_fixture.hpp
// A database with two commerces side by side for the read-view tests:
// "C1" (the caller's) and "C2", whose rows must never show in C1's lists.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/json_writer.hpp"

#include "tests/support/test_db.hpp"

namespace tarveno::testing {

class ViewsTest : public ::testing::Test {
  protected:
    ViewsTest();
    ~ViewsTest() override;

    db::Connection& conn() { return *conn_; }
    // Runs SQL that must succeed (fixture rows).
    void sql(std::string_view text);
    // Runs one statement with text arguments bound in order.
    template <class... Args>
    void sql_bound(std::string_view text, const Args&... args) {
        auto r = db::execute(conn(), text, args...);
        ASSERT_TRUE(r) << r.error().text << "\n" << text;
    }

    TempDir dir_;
    std::unique_ptr<db::Connection> conn_;
};

// The compact JSON text of a value, as answers write it.
std::string text_of(const nlohmann::json& value);

// The value of a Result; a failure is reported and gives a default value.
template <class T>
T ok(Result<T> r) {
    EXPECT_TRUE(r) << (r ? std::string() : r.error().text);
    return r ? std::move(*r) : T{};
}

// What a view's writer writes, read back as a value: `writer(args..., w)`
// writes into a JsonWriter and gives a Status (a failure is the result) or
// nothing.
template <class Writer, class... Args>
Result<nlohmann::json> written(Writer writer, Args&&... args) {
    std::string text;
    JsonWriter w(text);
    if constexpr (std::is_void_v<std::invoke_result_t<Writer, Args..., JsonWriter&>>) {
        writer(std::forward<Args>(args)..., w);
    } else {
        Status status = writer(std::forward<Args>(args)..., w);
        if (!status) return std::unexpected(std::move(status).error());
    }
    return nlohmann::json::parse(text);
}

}  // namespace tarveno::testing
