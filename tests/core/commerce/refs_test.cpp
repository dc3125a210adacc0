/*
 * Checks how document references are numbered: a prefix, a code derived from the device id and a
 * number one above the highest found. The candidates are the old references without a code, the
 * installation's own series and a floor given by the caller. One test compares the drawn numbers
 * with those of a plain full scan, another counts SQLite instructions to show that the cost does
 * not grow with the history. A draw must happen in a write transaction that also inserts the
 * document, or two callers could get the same number; the last test tries this with threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>
#include <thread>

#include "tests/core/commerce_fixture.hpp"
#include "core/commerce/refs.hpp"
#include "core/base/ids.hpp"

namespace tarveno {
namespace {

TEST(InstallationCode, FollowsTheDeviceId) {
    // The code is part of each new reference, so these fixed values matter: a different mapping
    // would start another series on a device already in use. XR9 is the code in most of the
    // references expected below.
    EXPECT_EQ(installation_code_of("abc"), "XR9");
    EXPECT_EQ(installation_code_of(""), "5W2");
    EXPECT_EQ(installation_code_of("00000000000000000000000000000000"), "5AK");
}

class DocumentRefs : public testing::CommerceTest {
  protected:
    void SetUp() override {
        CommerceTest::SetUp();
        c_ = make_commerce();
        // Gives the tests a known device id, so that references can be written out in full with
        // XR9.
        ASSERT_TRUE(conn().exec("UPDATE sync_state SET device_id = 'abc' WHERE id = 1"));
    }
    // The table name is joined into the SQL because SQLite cannot bind identifiers. It fits only
    // tables that have a seller column; purchases and expenses need the helper in a later test.
    void insert(const char* table, const std::string& commerce, const std::string& account, const char* ref) {
        std::string sql = std::string("INSERT INTO ") + table +
                          " (id, commerce_id, ref, seller_id) VALUES (?1, ?2, ?3, ?4)";
        ASSERT_TRUE(db::execute(conn(), sql, new_uuid_hex(), commerce, ref, account)) << ref;
    }
    // Drawing is refused outside a transaction, so one is opened here. It is never committed and
    // nothing is inserted, so calling this twice on the same rows gives the same number. EXPECT is
    // used because ASSERT cannot return from a function that gives back a string.
    std::string next(const char* table, const char* prefix, int64_t floor) {
        auto txn = db::Txn::begin(conn());
        auto r = next_document_ref(conn(), table, prefix, c_.commerce_id, floor);
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? *r : "";
    }
    MemberContext c_;
};

TEST_F(DocumentRefs, Numbering) {
    struct Case {
        std::vector<const char*> existing;  // sales of the commerce
        std::string expected;
    };
    // The old VTE-1523 is above the own 1001, so the next number is 1524. A reference with another
    // installation's code does not count. "12a" reads as 12, which is below the floor of 1000.
    // Four digits are a minimum width, not a limit: 99999 is followed by 100000.
    const Case cases[] = {
        {{}, "VTE-XR9-1001"},
        {{"VTE-1523", "VTE-XR9-1001"}, "VTE-XR9-1524"},
        {{"VTE-ABC-2000", "VTE-XR9-1001"}, "VTE-XR9-1002"},
        {{"vte-xr9-1200"}, "VTE-XR9-1001"},  // matched by LIKE, but the prefix is not stripped: counts 0
        {{"VTE-XR9-12a"}, "VTE-XR9-1001"},
        {{"VTE-XR9-99999"}, "VTE-XR9-100000"},
        {{"VTE-XR9-abc", "VTE-900"}, "VTE-XR9-1001"},
    };
    auto other = make_commerce("Autre");
    // This higher number carries the same code but belongs to another commerce, so it must not
    // affect the draws below.
    insert("sales", other.commerce_id, other.account_id, "VTE-XR9-5000");
    for (const auto& c : cases) {
        ASSERT_TRUE(db::execute(conn(), "DELETE FROM sales WHERE commerce_id=?1", c_.commerce_id));
        for (const char* ref : c.existing) insert("sales", c_.commerce_id, c_.account_id, ref);
        EXPECT_EQ(next("sales", "VTE", 1000), c.expected);
    }
    // The floor is the last number taken as used, so a floor of 1 gives 0002 first and a floor of
    // 0 gives 0001.
    EXPECT_EQ(next("quotes", "DEV", 1), "DEV-XR9-0002");
    EXPECT_EQ(next("cash_sessions", "CAISSE", 0), "CAISSE-XR9-0001");
    insert("cash_sessions", c_.commerce_id, c_.account_id, "CAISSE-XR9-9999");
    EXPECT_EQ(next("cash_sessions", "CAISSE", 0), "CAISSE-XR9-10000");
}

// The numbering as a full scan of the commerce's references: the statements
// whose numbers the indexed reading must give, reference for reference.
std::string scanned_next(db::Connection& conn, const std::string& table, const std::string& prefix,
                         const std::string& commerce_id, int64_t floor) {
    const std::string a = prefix + "-";
    const std::string b = a + installation_code_of("abc") + "-";
    // REPLACE removes each copy of the start, and CAST then reads the leading integer, or 0 if
    // there is none: "VTE-XR9-12VTE-XR9-34" becomes "1234". COALESCE turns the NULL maximum of an
    // empty table into 0.
    auto max_of = [&](const std::string& where, const std::string& strip, const std::string& like,
                      const std::string& not_like) {
        db::Stmt st = conn.prepare("SELECT COALESCE(MAX(CAST(REPLACE(ref, ?1, '') AS INTEGER)), 0)\n             FROM " +
                                   table + " WHERE commerce_id=?2 AND " + where);
        st.bind(1, strip).bind(2, commerce_id).bind(3, like);
        // The own-series statement has no fourth parameter, and binding one that does not exist is
        // an error in SQLite.
        if (!not_like.empty()) st.bind(4, not_like);
        auto row = st.step();
        EXPECT_TRUE(row && *row);
        return st.i64(0);
    };
    // The second pattern leaves out references with another dash after the prefix, so those with
    // an installation code are not read as old ones.
    const int64_t old_max = max_of("ref LIKE ?3 AND ref NOT LIKE ?4", a, a + "%", a + "%-%");
    const int64_t own_max = max_of("ref LIKE ?3", b, b + "%", "");
    const int64_t highest = std::max({old_max, own_max, floor});
    // SQLite clamps a longer number to the 64-bit maximum, and adding 1 to that would overflow.
    // The marker is the same text the test uses for a refused draw, so both sides can be compared.
    if (highest == INT64_MAX) return "(épuisée)";
    return b + fmt::format("{:04}", highest + 1);
}

TEST_F(DocumentRefs, IndexedReadingGivesTheScannedNumbers) {
    struct Case {
        const char* name;
        const char* table;
        const char* prefix;
        int64_t floor;
        std::vector<const char*> existing;  // references of the commerce in that table
        const char* expected;
    };
    // Many rows target the gap between text order and number order. As text "10000" sorts before
    // "9999", and "0002000" before "1999", so taking the last index entry alone would give a
    // number already used. LIKE ignores ASCII letter case but REPLACE does not, which is why
    // "vte-xr9-1200" is found and still counts as 0.
    const Case cases[] = {
        {"fresh shop", "sales", "VTE", 1000, {}, "VTE-XR9-1001"},
        {"own series", "sales", "VTE", 1000, {"VTE-XR9-1001", "VTE-XR9-1002"}, "VTE-XR9-1003"},
        {"gaps", "sales", "VTE", 1000, {"VTE-XR9-1001", "VTE-XR9-1500", "VTE-XR9-1003"}, "VTE-XR9-1501"},
        {"old references raise the series", "sales", "VTE", 1000, {"VTE-1523", "VTE-XR9-1001"}, "VTE-XR9-1524"},
        {"old references below the series", "sales", "VTE", 1000, {"VTE-1100", "VTE-XR9-1300"}, "VTE-XR9-1301"},
        {"old reference below the floor", "sales", "VTE", 1000, {"VTE-0999"}, "VTE-XR9-1001"},
        {"other installations", "sales", "VTE", 1000, {"VTE-ABC-2000", "VTE-5AK-3000", "VTE-XR9-1001"},
         "VTE-XR9-1002"},
        {"9999 then 10000", "sales", "VTE", 1000, {"VTE-XR9-9999"}, "VTE-XR9-10000"},
        {"10000 sorts before 9999 as text", "sales", "VTE", 1000, {"VTE-XR9-10000", "VTE-XR9-9999"},
         "VTE-XR9-10001"},
        {"old 10000 above own 9999", "sales", "VTE", 1000, {"VTE-10000", "VTE-XR9-9999"}, "VTE-XR9-10001"},
        {"longer zero padding", "sales", "VTE", 1000, {"VTE-XR9-0002000", "VTE-XR9-1999"}, "VTE-XR9-2001"},
        {"letter case of the start", "sales", "VTE", 1000, {"vte-xr9-1200", "Vte-1600"}, "VTE-XR9-1001"},
        {"text after the number", "sales", "VTE", 1000, {"VTE-XR9-1300a", "VTE-XR9-12a"}, "VTE-XR9-1301"},
        {"no number", "sales", "VTE", 1000, {"VTE-XR9-abc", "VTE-900", "VTE-XR9-"}, "VTE-XR9-1001"},
        {"a copy of the start inside", "sales", "VTE", 1000, {"VTE-XR9-12VTE-XR9-34"}, "VTE-XR9-1235"},
        {"signs and blanks", "sales", "VTE", 1000, {"VTE-XR9--5000", "VTE-XR9- 1400", "VTE-+1450"},
         "VTE-XR9-1451"},
        {"old reference with a dash", "sales", "VTE", 1000, {"VTE-7000-1"}, "VTE-XR9-1001"},
        {"past 64 bits", "sales", "VTE", 1000, {"VTE-XR9-99999999999999999999"}, "(épuisée)"},
        {"quotes start at 2", "quotes", "DEV", 1, {}, "DEV-XR9-0002"},
        {"quotes after old ones", "quotes", "DEV", 1, {"DEV-41", "DEV-XR9-0007"}, "DEV-XR9-0042"},
        {"cash sessions past 9999", "cash_sessions", "CAISSE", 0, {"CAISSE-XR9-9999"}, "CAISSE-XR9-10000"},
        {"cash sessions after old ones", "cash_sessions", "CAISSE", 0, {"CAISSE-12", "CAISSE-ABC-0500"},
         "CAISSE-XR9-0013"},
        {"expenses", "expenses", "DEP", 0, {"DEP-XR9-0003", "DEP-0002"}, "DEP-XR9-0004"},
        {"purchases", "purchases", "ACH", 0, {"ACH-XR9-12345", "ACH-XR9-9999"}, "ACH-XR9-12346"},
    };
    auto other = make_commerce("Autre");
    const std::string supplier = new_uuid_hex();
    const std::string other_supplier = new_uuid_hex();
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO suppliers (id, commerce_id, name) VALUES (?1, ?2, 'F'), (?3, ?4, 'G')",
                            supplier, c_.commerce_id, other_supplier, other.commerce_id));
    // Each table has its own required columns: purchases need a supplier of the commerce, expenses
    // a label and a date, and the others a seller. The result is returned so that the caller can
    // assert on it with the reference in the message.
    auto add = [&](const std::string& table, const MemberContext& owner, const std::string& supplier_id,
                   const char* ref) {
        std::string sql;
        if (table == "purchases") {
            sql = "INSERT INTO purchases (id, commerce_id, ref, supplier_id) VALUES (?1, ?2, ?3, ?4)";
            return db::execute(conn(), sql, new_uuid_hex(), owner.commerce_id, ref, supplier_id);
        }
        if (table == "expenses") {
            sql = "INSERT INTO expenses (id, commerce_id, ref, label, expense_date) VALUES (?1, ?2, ?3, 'x', '2026-01-01')";
            return db::execute(conn(), sql, new_uuid_hex(), owner.commerce_id, ref);
        }
        sql = "INSERT INTO " + table + " (id, commerce_id, ref, seller_id) VALUES (?1, ?2, ?3, ?4)";
        return db::execute(conn(), sql, new_uuid_hex(), owner.commerce_id, ref, owner.account_id);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string table = c.table;
        // Tables are emptied for both commerces, since the other commerce's rows are added again
        // for each case.
        for (const char* t : {"sales", "quotes", "cash_sessions", "expenses", "purchases"}) {
            ASSERT_TRUE(db::execute(conn(), std::string("DELETE FROM ") + t));
        }
        for (const char* ref : c.existing) ASSERT_TRUE(add(table, c_, supplier, ref)) << ref;
        // Another commerce's references, higher in every series, never count.
        const std::string p = c.prefix;
        for (const std::string& ref : {p + "-XR9-50000", p + "-60000", p + "-ABC-70000"}) {
            ASSERT_TRUE(add(table, other, other_supplier, ref.c_str())) << ref;
        }
        // It stays open through the draw and the scan, so both read the same rows, and it ends
        // uncommitted before the next case deletes them.
        auto txn = db::Txn::begin(conn());
        ASSERT_TRUE(txn);
        auto drawn = next_document_ref(conn(), table, c.prefix, c_.commerce_id, c.floor);
        const std::string got = drawn ? *drawn : "(épuisée)";
        if (!drawn) {
            EXPECT_EQ(drawn.error().kind, ErrorKind::Internal);
        }
        // The scan is checked as well as the literal, so an error in the expected text cannot hide
        // a difference between the two readings.
        EXPECT_EQ(got, scanned_next(conn(), table, c.prefix, c_.commerce_id, c.floor));
        EXPECT_EQ(got, c.expected);
    }
}

// Drawing a number reads the top of two indexes: the statements run as many
// virtual-machine instructions over a long history as over a short one.
TEST_F(DocumentRefs, DrawingDoesNotWalkTheHistory) {
    // The handler is set after the transaction has begun, so opening it is not counted.
    auto instructions_of_one_draw = [&] {
        int64_t count = 0;
        auto txn = db::Txn::begin(conn());
        sqlite3_progress_handler(
            conn().raw(), 1,
            [](void* counter) {
                ++*static_cast<int64_t*>(counter);
                // Returning 0 lets the statement go on; any other value would interrupt it.
                return 0;
            },
            &count);
        auto ref = next_document_ref(conn(), "sales", "VTE", c_.commerce_id, 1000);
        // The handler holds the address of a local counter, so it must be removed before this
        // function returns.
        sqlite3_progress_handler(conn().raw(), 0, nullptr, nullptr);
        EXPECT_TRUE(ref);
        return count;
    };
    auto add_sales = [&](int first, int count) {
        // One transaction around the batch avoids a separate commit for each of the 5000 rows.
        auto txn = db::Txn::begin(conn());
        for (int i = first; i < first + count; ++i) {
            ASSERT_TRUE(db::execute(conn(), "INSERT INTO sales (id, commerce_id, ref, seller_id) VALUES (?1, ?2, ?3, ?4)",
                                    new_uuid_hex(), c_.commerce_id, fmt::format("VTE-XR9-{:04}", i), c_.account_id));
        }
        ASSERT_TRUE(txn->commit());
    };
    add_sales(1001, 50);
    const int64_t short_history = instructions_of_one_draw();
    add_sales(1051, 5000);
    // The counts must be equal, not just close, with 50 rows and then 5050. Even a small cost per
    // row would show.
    EXPECT_EQ(instructions_of_one_draw(), short_history);
    // If the handler were never called, both counts would be 0 and the comparison would pass
    // without proving anything.
    EXPECT_GT(short_history, 0);
}

TEST_F(DocumentRefs, RefusesOutsideAWriteTransactionAndReportsDeviceFailures) {
    // No transaction is open here. Another connection could draw the same number before the
    // insert, so the call is refused with an internal error.
    auto r = next_document_ref(conn(), "sales", "VTE", c_.commerce_id, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);

    // This replaces the id "abc", and the code in the next reference changes from XR9 to 5AK.
    testing::use_fixed_device_id(conn());
    {
        auto txn = db::Txn::begin(conn());
        auto code = next_document_ref(conn(), "sales", "VTE", c_.commerce_id, 1000);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, "VTE-5AK-1001");
    }
    // Without this row there is no device id to derive a code from. The draw must fail as a
    // database error and not give a reference that another installation could also produce.
    ASSERT_TRUE(db::execute(conn(), "DELETE FROM sync_state"));
    auto txn = db::Txn::begin(conn());
    auto missing = next_document_ref(conn(), "sales", "VTE", c_.commerce_id, 1000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Database);
}

TEST_F(DocumentRefs, ConcurrentCallersNeverShareANumber) {
    constexpr int kThreads = 2;
    constexpr int kEach = 25;
    std::vector<std::unique_ptr<db::Connection>> conns;
    // Each thread gets its own connection, so the threads meet at the database's write lock and
    // not inside a shared handle. They are opened before any thread starts, because a growing
    // vector could not be read at the same time.
    for (int i = 0; i < kThreads; ++i) conns.push_back(db_.open_another());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, since the loop variable changes while the thread is
        // starting.
        threads.emplace_back([&, i] {
            db::Connection& cn = *conns[i];
            for (int k = 0; k < kEach; ++k) {
                // The draw, the insert and the commit share this transaction. That is what keeps
                // the other thread from reading the same highest number in between.
                auto txn = db::Txn::begin(cn);
                if (!txn) {
                    ++failures;
                    continue;
                }
                auto ref = next_document_ref(cn, "sales", "VTE", c_.commerce_id, 1000);
                if (!ref) {
                    ++failures;
                    continue;
                }
                // Gives the other thread a chance to run between the draw and the insert, where a
                // missing lock would show up as a duplicate.
                std::this_thread::yield();
                if (!db::execute(
                        cn, "INSERT INTO sales (id, commerce_id, ref, seller_id) VALUES (?1, ?2, ?3, ?4)",
                        new_uuid_hex(), c_.commerce_id, *ref, c_.account_id) ||
                    !txn->commit()) {
                    ++failures;
                }
            }
        });
    }
    // The threads use local connections and counters by reference, so they must end before the
    // results are read or those objects go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), kThreads * kEach);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT ref) FROM sales"), kThreads * kEach);
    // The floor of 1000 plus 2 times 25 draws gives 1050, so no number was skipped. MAX compares
    // text here, which works because all these numbers have four digits.
    EXPECT_EQ(count("SELECT MAX(ref) = 'VTE-XR9-1050' FROM sales"), 1);
}

}  // namespace
}  // namespace tarveno
