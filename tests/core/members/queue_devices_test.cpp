// The queue of pending cloud-access revocations and the connected devices.
#include <gtest/gtest.h>

#include <vector>

#include "core/base/log.hpp"
#include "core/members/devices.hpp"
#include "core/members/revocations.hpp"
#include "tests/core/members/members_fixture.hpp"

namespace tarveno {
namespace {

// Exercises two independent parts of the member code: the queue of cloud-access revocations still
// to be carried out, and the list of connected devices. Queue entries are found by commerce and
// normalised email, so repeated failures gather in one row with a counter. Devices are found by
// commerce and client key, and a revoked one keeps its row. The queue tests also collect the log
// lines, because queueing a revocation has to announce that the access is still open.
class RevocationQueue : public testing::MembersTest {
  protected:
    void SetUp() override {
        // The sink is installed after the base set-up, so lines logged during that step are not
        // collected and the counts in the tests start from zero.
        MembersTest::SetUp();
        set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    // The sink holds a pointer to this fixture. If it stayed installed, a later log line would be
    // written into a destroyed vector.
    void TearDown() override { set_log_sink({}); }
    std::vector<std::string> lines;
};

TEST_F(RevocationQueue, OneEntryPerCommerceAndEmail) {
    members::queue_pending_revocation(conn(), "C1", "  Ali@Example.COM ", std::nullopt, "première");
    // The same entry as the first call, since the email is trimmed and lowercased for the key. The
    // attempts go from 1 to 2 and the error is replaced, but the first spelling of the email and
    // the missing name stay: the read below still shows "-" and not "Ali".
    members::queue_pending_revocation(conn(), "C1", "ali@example.com", std::string("Ali"), "seconde");
    members::queue_pending_revocation(conn(), "C2", "ali@example.com", std::nullopt, "autre");
    EXPECT_EQ(members::pending_revocation_key("C1", "  Ali@Example.COM "), "REV-C1-ali@example.com");
    // Three calls give two rows, one for C1 and one for C2; the same email in another commerce is
    // a separate entry.
    EXPECT_EQ(count("SELECT COUNT(*) FROM revocations_en_attente"), 2);
    EXPECT_EQ(
        text("SELECT id || '|' || email || '|' || COALESCE(membre_nom,'-') || '|' || tentatives || '|' || "
             "derniere_erreur FROM revocations_en_attente WHERE commerce_id='C1'"),
        "REV-C1-ali@example.com|Ali@Example.COM|-|2|seconde");
    EXPECT_EQ(members::count_pending_revocations(conn(), "C1").value(), 1);
    EXPECT_EQ(members::count_pending_revocations(conn(), "C3").value(), 0);
    // Each call logs its line, including the one that only updated an existing entry.
    ASSERT_EQ(lines.size(), 3u);
    // The log repeats the email as it was passed, spaces included, whereas the stored one is
    // trimmed.
    EXPECT_EQ(lines[0],
              "[révocation] EN ATTENTE pour   Ali@Example.COM  (C1) : première — sera retentée. Tant qu'elle "
              "n'aboutit pas, cet accès cloud reste ouvert.");

    auto list = members::list_pending_revocations(conn(), "C1").value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].email, "Ali@Example.COM");
    // A name that is NULL in the table reaches the caller as an empty text.
    EXPECT_EQ(list[0].nom, "");
    EXPECT_EQ(list[0].tentatives, 2);
    EXPECT_EQ(list[0].erreur, "seconde");
    EXPECT_FALSE(list[0].depuis.empty());

    // Removed whatever the case and spacing; deleting nothing prints nothing.
    lines.clear();
    members::delete_pending_revocation(conn(), "C1", " ALI@example.com");
    members::delete_pending_revocation(conn(), "C1", "ali@example.com");
    EXPECT_EQ(members::count_pending_revocations(conn(), "C1").value(), 0);
    // The deletion is limited to its commerce, so the entry of C2 with the same email remains.
    EXPECT_EQ(members::count_pending_revocations(conn(), "C2").value(), 1);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(members::list_pending_revocations(conn(), "C1").value().empty());
}

TEST_F(RevocationQueue, RetryListHoldsFiftyAndFailuresBumpTheEntry) {
    for (int i = 0; i < 60; ++i) {
        members::queue_pending_revocation(conn(), "C1", std::string("m") + std::to_string(i) + "@example.com",
                                          std::nullopt, "hors ligne");
    }
    // With 60 entries waiting, one retry pass is handed 50 at most; the other ten stay in the
    // queue.
    EXPECT_EQ(members::collect_pending_revocations(conn(), "C1").value().size(), 50u);
    EXPECT_TRUE(members::collect_pending_revocations(conn(), "C2").value().empty());
    // The email differs from the queued one only in case and still finds the entry. Queueing
    // counted as attempt 1, so this failure makes it 2.
    members::record_revocation_retry_failure(conn(), "C1", "M7@EXAMPLE.com", "révocation : 500");
    EXPECT_EQ(text("SELECT tentatives || '|' || derniere_erreur FROM revocations_en_attente WHERE "
                   "email='m7@example.com'"),
              "2|révocation : 500");
}

class Devices : public testing::MembersTest {
  protected:
    // Inserts a presence row directly, which lets a test choose the exact time a device was last
    // seen. A null revoked or label is stored as NULL.
    void device(const std::string& commerce, const std::string& key, const std::string& seen,
                const char* revoked = nullptr, const char* label = "Chrome · Linux") {
        // A fatal assertion leaves only this helper, not the test that called it. The placeholders
        // are numbered, so ?5 takes the label although it appears before ?3 and ?4.
        ASSERT_TRUE(
            db::execute(conn(),
                        "INSERT INTO device_presence (commerce_id, client_key, account_id, account_name, "
                        "kind, device_label, opened_at, last_seen_at, revoked_at) "
                        "VALUES (?1, ?2, 'USR-V', 'Nom V', 'web', ?5, '2026-01-01T00:00:00Z', ?3, ?4)",
                        commerce, key, seen, revoked ? std::optional<std::string>(revoked) : std::nullopt,
                        label ? std::optional<std::string>(label) : std::nullopt));
    }
};

TEST_F(Devices, ListOrderAndOnlineWindow) {
    // The current time is passed in, so the edge of the online window can be tested to the second
    // without depending on the clock.
    TimePoint now = parse_time("2026-05-01T12:00:00Z").value();
    device("C1", "web:a", "2026-05-01T11:57:01Z");                          // 179 seconds ago
    device("C1", "web:b", "2026-05-01T11:56:59Z", nullptr, nullptr);        // 181 seconds ago
    device("C1", "web:c", "2026-05-01T11:59:59Z", "2026-05-01T11:00:00Z");  // revoked, seen last
    device("C1", "web:d", "2026-05-01T11:57:00Z");                          // exactly 180 seconds ago
    device("C2", "web:e", "2026-05-01T11:59:59Z");
    auto list = members::list_connected_devices(conn(), "C1", now);
    ASSERT_TRUE(list) << list.error().text;
    std::vector<std::string> keys;
    // Packs each device into one text: "+" or "-" for online, then "R" if revoked. "web:c+R" is
    // online and revoked.
    for (const auto& d : *list)
        keys.push_back(d.client_key + (d.en_ligne ? "+" : "-") + (d.revoque ? "R" : ""));
    // Revoked devices come last, even web:c, which was seen most recently; the others run from the
    // latest seen to the oldest. Exactly 180 seconds still counts as online and 181 does not. The
    // device of C2 is absent.
    EXPECT_EQ(keys, (std::vector<std::string>{"web:a+", "web:d+", "web:b-", "web:c+R"}));
    EXPECT_EQ((*list)[2].appareil, "");
    EXPECT_EQ((*list)[0].appareil, "Chrome · Linux");
    EXPECT_EQ((*list)[0].nom, "Nom V");
    EXPECT_EQ((*list)[0].depuis, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(members::list_connected_devices(conn(), "C3", now)->empty());
}

// The reads of the queue give their error, never an empty queue or a count of 0.
TEST_F(RevocationQueue, UnreadableQueueIsAnError) {
    // With an entry in the queue, an empty list or a count of 0 would be a wrong answer and not
    // merely an unhelpful one.
    members::queue_pending_revocation(conn(), "C1", "ali@example.com", std::nullopt, "hors ligne");
    // Renaming the table makes the queries on its old name fail, which stands for a queue that
    // cannot be read.
    ASSERT_TRUE(conn().exec("ALTER TABLE revocations_en_attente RENAME TO revocations_gone"));
    EXPECT_EQ(members::count_pending_revocations(conn(), "C1").error().kind, ErrorKind::Database);
    EXPECT_EQ(members::list_pending_revocations(conn(), "C1").error().kind, ErrorKind::Database);
    EXPECT_EQ(members::collect_pending_revocations(conn(), "C1").error().kind, ErrorKind::Database);
}

TEST_F(Devices, RevokeLiftAndLeave) {
    device("C1", "web:a", "2026-05-01T11:57:01Z");
    device("C2", "web:z", "2026-05-01T11:57:01Z");
    // The last argument is false to revoke and true to lift. The returned value tells whether a
    // row of that commerce matched.
    EXPECT_EQ(members::revoke_device(conn(), "C1", "web:a", false), true);
    // In LIKE each underscore stands for exactly one character, so this checks the shape of the
    // timestamp without knowing its value.
    EXPECT_EQ(
        count("SELECT revoked_at LIKE '____-__-__T__:__:__Z' FROM device_presence WHERE client_key='web:a'"),
        1);
    EXPECT_EQ(members::revoke_device(conn(), "C1", "web:z", false), false);  // another commerce's
    EXPECT_EQ(count("SELECT revoked_at IS NULL FROM device_presence WHERE client_key='web:z'"), 1);

    // A revoked device cannot leave the list (and come back unrevoked).
    ASSERT_TRUE(members::leave_device(conn(), "C1", "web:a"));
    // Leaving reports success but keeps the row, because the row is what holds the revocation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_presence WHERE client_key='web:a'"), 1);

    EXPECT_EQ(members::revoke_device(conn(), "C1", "web:a", true), true);
    EXPECT_EQ(members::revoke_device(conn(), "C1", "web:a", true), true);  // lifting twice still matches
    EXPECT_EQ(count("SELECT revoked_at IS NULL FROM device_presence WHERE client_key='web:a'"), 1);
    ASSERT_TRUE(members::leave_device(conn(), "C2", "web:a"));  // another commerce's row of that key: none
    ASSERT_TRUE(members::leave_device(conn(), "C1", "web:a"));
    // Once the revocation was lifted, leaving did delete web:a. The remaining row is web:z of C2.
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_presence"), 1);
    ASSERT_TRUE(members::leave_device(conn(), "C1", "web:none"));  // nothing to delete
}

}  // namespace
}  // namespace tarveno
