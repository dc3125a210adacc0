/*
 * Runs two reference checks over one table of cases and compares the kind and text of each
 * rejection. The strict check and the lenient one differ in a single case, a row that is absent:
 * the first answers Pending, the second accepts. A row of another commerce is Invalid for both,
 * and a failed read is Failed for both.
 */
#include <gtest/gtest.h>

#include "tests/core/commerce_fixture.hpp"
#include "core/sync/refs.hpp"

namespace tarveno {
namespace {

class SyncRefs : public testing::CommerceTest {};

TEST_F(SyncRefs, Outcomes) {
    auto mine = make_commerce("A");
    auto other = make_commerce("B");
    // TRA-1 belongs to the first commerce and TRA-2 to the second; TRA-9 is never inserted, which
    // makes it the absent row.
    ASSERT_TRUE(db::execute(
        conn(), "INSERT INTO treasury_accounts (id, commerce_id, title) VALUES ('TRA-1', ?1, 'Caisse')",
        mine.commerce_id));
    ASSERT_TRUE(db::execute(
        conn(), "INSERT INTO treasury_accounts (id, commerce_id, title) VALUES ('TRA-2', ?1, 'Banque')",
        other.commerce_id));
    using K = CheckRejection::Kind;
    struct Case {
        const char* table;
        const char* id;
        std::string commerce;
        std::optional<std::pair<K, std::string>> strict;   // check_reference
        std::optional<std::pair<K, std::string>> lenient;  // check_reference_if_present
    };
    // Differs from the first commerce's id in letter case alone, so the case using it shows that
    // owners are compared exactly. The cast to unsigned char matters because toupper is undefined
    // for negative char values.
    const std::string upper = [&] {
        std::string s = mine.commerce_id;
        for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }();
    const Case cases[] = {
        {"treasury_accounts", "TRA-1", mine.commerce_id, std::nullopt, std::nullopt},
        {"treasury_accounts", "TRA-2", mine.commerce_id,
         std::pair{K::Invalid, "le compte TRA-2 appartient à un autre commerce"},
         std::pair{K::Invalid, "le compte TRA-2 appartient à un autre commerce"}},
        {"treasury_accounts", "TRA-9", mine.commerce_id,
         std::pair{K::Pending, "compte TRA-9 pas encore répliqué"}, std::nullopt},
        {"treasury_accounts", "TRA-1", upper,
         std::pair{K::Invalid, "le compte TRA-1 appartient à un autre commerce"},
         std::pair{K::Invalid, "le compte TRA-1 appartient à un autre commerce"}},
        // A read that fails is a database error, never a row still to come
        // nor a row that may be skipped.
        {"no_such_table", "TRA-1", mine.commerce_id,
         std::pair{K::Failed, "lecture de compte TRA-1 impossible : no such table: no_such_table"},
         std::pair{K::Failed, "lecture de compte TRA-1 impossible : no such table: no_such_table"}},
    };
    for (const auto& c : cases) {
        auto strict = check_reference(conn(), c.table, c.id, c.commerce, "compte");
        auto lenient = check_reference_if_present(conn(), c.table, c.id, c.commerce, "compte");
        // An accepted check becomes nullopt, so nullopt in a case means that no rejection is
        // expected.
        auto as_pair = [](const CheckOutcome& o) -> std::optional<std::pair<K, std::string>> {
            if (o) return std::nullopt;
            return std::pair{o.error().kind, o.error().text};
        };
        EXPECT_EQ(as_pair(strict), c.strict) << c.id;
        EXPECT_EQ(as_pair(lenient), c.lenient) << c.id;
    }
}

}  // namespace
}  // namespace tarveno
