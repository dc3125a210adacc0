// Journal pull and push, and the membership calls, against the fake cloud.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/cloud_fixture.hpp"
#include "server/cloud/client.hpp"

namespace tarveno {
namespace {

using testing::FakeCloud;
using testing::Fault;

// Builds a record whose fields are fixed apart from the id and the commerce, so two calls with the
// same arguments give equal records and the same serialized text. The values follow the field
// order of PendingOp, where the payload and the origin device come before the creation time.
PendingOp op(std::string id, std::string commerce = "C1") {
    return PendingOp{std::move(id),
                     std::move(commerce),
                     "product",
                     "P1",
                     "upsert",
                     std::string(R"({"name":"Savon"})"),
                     std::string("dev1"),
                     "2026-12-12T08:00:00+00:00"};
}

// Keeps the order of the records, so a comparison with an expected list checks the sorting as well
// as the content.
std::vector<std::string> ids_of(const std::vector<PendingOp>& ops) {
    std::vector<std::string> out;
    for (const auto& o : ops) out.push_back(o.id);
    return out;
}

// GoogleTest builds a new fixture for each test, so records, calls and faults do not carry over
// from one test to the next. The order of the members matters: both clients are made from the
// cloud, and the token is issued for the user id set just above it.
class CloudJournalTest : public ::testing::Test {
  protected:
    FakeCloud cloud;
    CloudClient client = testing::client_for(cloud);
    // Talks to the same fake cloud as the other client but also holds the service key. Comparing
    // the two shows which calls switch to that key and which stay with the user's token.
    CloudClient service = testing::client_for(cloud, /*with_service_key=*/true);
    std::string user_id = cloud.add_user("marie@example.com", "secret-1");
    std::string token = cloud.issue_access_token(user_id);
    // Membership of C1 is what lets this user's token push and pull there. Other commerces such as
    // "OTHER" are left out on purpose, so that a push to them is refused.
    void SetUp() override { cloud.add_member("C1", user_id, "Propriétaire"); }
};

// Pushes overlapping batches in both key modes and reads back the recorded requests. The result
// lists the ids that the cloud now holds, in the order they were given, rather than those that
// were newly inserted.
TEST_F(CloudJournalTest, PushSkipsDuplicatesAndUsesTheKeyMode) {
    auto first = upsert_sync_operations(client, {op("SYN-a"), op("SYN-b")}, token);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (std::vector<std::string>{"SYN-a", "SYN-b"}));
    auto call = cloud.calls_to("/rest/v1/sync_operations").back();
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.header("apikey"), std::string(FakeCloud::kAnonKey));
    // User mode: the anonymous key goes in apikey and the user's own token in authorization. In
    // service mode, further down, the service key fills both headers and the token passed in is
    // not sent there.
    EXPECT_EQ(call.header("authorization"), "Bearer " + token);
    EXPECT_EQ(call.header("prefer"), "return=minimal, resolution=ignore-duplicates");
    // The body is compared byte for byte: a JSON array of serialized records, joined by a bare
    // comma with no spaces.
    EXPECT_EQ(call.body, std::string("[") + serialize_pending_op(op("SYN-a")) + "," +
                             serialize_pending_op(op("SYN-b")) + "]");

    // A record the cloud already holds counts as written; the cloud keeps one copy.
    auto second = upsert_sync_operations(service, {op("SYN-b"), op("SYN-c")}, token);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, (std::vector<std::string>{"SYN-b", "SYN-c"}));
    call = cloud.calls_to("/rest/v1/sync_operations").back();
    EXPECT_EQ(call.header("apikey"), std::string(FakeCloud::kServiceKey));
    EXPECT_EQ(call.header("authorization"), "Bearer " + std::string(FakeCloud::kServiceKey));
    // Two batches of two records share SYN-b, so 2 + 2 - 1 = 3 rows remain.
    EXPECT_EQ(cloud.rows("sync_operations").size(), 3u);

    // Forgets the two pushes above, so that the count of zero below speaks for the empty push
    // alone: it succeeds with an empty list and sends no request.
    cloud.clear_calls();
    auto none = upsert_sync_operations(client, {}, token);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(cloud.calls().size(), 0u);
}

// An HTTP refusal gives "push : " with the status, its reason and the body, while a connection
// that yields no answer gives "push du journal : ". Callers can thus tell a cloud that said no
// from one that said nothing.
TEST_F(CloudJournalTest, PushFailures) {
    auto foreign = upsert_sync_operations(client, {op("SYN-x", "OTHER")}, token);
    ASSERT_FALSE(foreign);
    // Just the start is compared, because the JSON text after the brace is composed by the fake
    // cloud and not by the client.
    EXPECT_TRUE(foreign.error().starts_with("push : 403 Forbidden {")) << foreign.error();

    cloud.set_fault("/rest/v1/sync_operations", Fault::answer(409, "dup"));
    EXPECT_EQ(upsert_sync_operations(client, {op("SYN-a")}, token).error(), "push : 409 Conflict dup");
    cloud.set_fault("/rest/v1/sync_operations", Fault::dropped());
    auto dropped = upsert_sync_operations(client, {op("SYN-a")}, token);
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().starts_with("push du journal : ")) << dropped.error();
}

// Walks a journal two records at a time, feeding each page's next cursor to the following pull. A
// cursor has the form "time|id" and names the last record of its page; what follows is strictly
// after that pair.
TEST_F(CloudJournalTest, PullPagesFollowTheCursorThroughEqualTimes) {
    // One batch: the three records share one server time, so only the id
    // part of the cursor separates them.
    ASSERT_TRUE(
        upsert_sync_operations(service, {op("SYN-3"), op("SYN-1"), op("SYN-2"), op("SYN-9", "C2")}, ""));

    std::string cursor = "1970-01-01T00:00:00Z";
    auto page1 = pull_operations(client, token, "C1", cursor, 2);
    ASSERT_TRUE(page1) << page1.error();
    EXPECT_EQ(ids_of(page1->ops), (std::vector<std::string>{"SYN-1", "SYN-2"}));
    auto call = cloud.calls_to("/rest/v1/sync_operations").back();
    EXPECT_EQ(call.method, "GET");
    // The starting cursor has no id part, so the filter is a plain "greater than" on the receive
    // time, with its colons percent-encoded. Sorting by time and then by id is what makes a
    // "time|id" cursor a definite place in the journal.
    EXPECT_EQ(call.query,
              "commerce_id=eq.C1&server_received_at=gt.1970-01-01T00%3A00%3A00Z&order=server_received_at.asc,"
              "id.asc&"
              "limit=2");
    EXPECT_EQ(call.header("apikey"), std::string(FakeCloud::kAnonKey));
    EXPECT_EQ(call.header("authorization"), "Bearer " + token);
    ASSERT_TRUE(page1->next_cursor);
    EXPECT_TRUE(page1->next_cursor->ends_with("|SYN-2")) << *page1->next_cursor;
    EXPECT_EQ(page1->ops[0].payload, R"({"name":"Savon"})");
    EXPECT_EQ(page1->ops[0].origin_device, "dev1");

    auto page2 = pull_operations(client, token, "C1", *page1->next_cursor, 2);
    ASSERT_TRUE(page2) << page2.error();
    // SYN-3 has the same receive time as SYN-2, so a filter on a later time alone would skip it.
    // It is found because its id comes after the one in the cursor. SYN-9 does not appear, as it
    // belongs to C2.
    EXPECT_EQ(ids_of(page2->ops), std::vector<std::string>{"SYN-3"});

    auto page3 = pull_operations(client, token, "C1", *page2->next_cursor, 2);
    ASSERT_TRUE(page3) << page3.error();
    EXPECT_TRUE(page3->ops.empty());
    // An empty page brings no cursor, so the caller has to keep the one it had. The next pull
    // below does this by starting again from page 2's cursor.
    EXPECT_FALSE(page3->next_cursor);

    // Records stored later come after the last cursor.
    ASSERT_TRUE(upsert_sync_operations(client, {op("SYN-0")}, token));
    auto page4 = pull_operations(client, token, "C1", *page2->next_cursor, 2);
    ASSERT_TRUE(page4);
    // SYN-0 sorts before SYN-3 by id but was received later. Getting it here shows that the time
    // is compared first and that the id only settles equal times.
    EXPECT_EQ(ids_of(page4->ops), std::vector<std::string>{"SYN-0"});

    // A service key configured does not change the pull's key mode.
    ASSERT_TRUE(pull_operations(service, token, "C1", cursor, 1));
    call = cloud.calls_to("/rest/v1/sync_operations").back();
    EXPECT_EQ(call.header("apikey"), std::string(FakeCloud::kAnonKey));
    EXPECT_EQ(call.header("authorization"), "Bearer " + token);
}

TEST_F(CloudJournalTest, PullCursorWithoutReceiveTimeAndEncodedCommerce) {
    // The canned page mixes the two record forms, an object with named fields and an array read by
    // position. In the array the order is id, commerce, entity type, entity id, operation,
    // payload, origin device, creation time and receive time.
    cloud.set_fault("/rest/v1/sync_operations",
                    Fault::answer(200, R"([{"id":"A","commerce_id":"C 1","entity_type":"t","entity_id":"e",)"
                                       R"("operation":"o","created_at":"c","server_received_at":"T"},)"
                                       R"(["X","C 1","t","e","o",null,null,"c",null]])"));
    auto page = pull_operations(client, token, "C 1", "1970-01-01T00:00:00Z", 1000);
    ASSERT_TRUE(page) << page.error();
    // The cursor comes from the last record, whose receive time is null: the time part stays empty
    // and the id follows the bar. The "T" of the first record is not carried over.
    EXPECT_EQ(page->next_cursor, "|X");
    EXPECT_TRUE(cloud.calls_to("/rest/v1/sync_operations").back().query.starts_with("commerce_id=eq.C%201&"));
}

// Checks which failures lose the whole page and which do not. A refused, dropped or unparsable
// answer is an error, whereas one bad record inside a well-formed array is handed back set aside
// and leaves the pull successful.
TEST_F(CloudJournalTest, PullFailures) {
    struct Case {
        Fault fault;
        std::string expected;
        // True where the message goes on with details from the parser or the transport, which the
        // test does not fix; the text is then compared by its start alone.
        bool prefix;
    };
    // The first case has an empty body, which leaves the space after "Unauthorized" at the end of
    // the message. "{}" is valid JSON but not an array, and the third text has a comma before its
    // closing brace, so both count as an unreadable journal.
    std::vector<Case> cases = {
        {Fault::answer(401, ""), "pull : 401 Unauthorized ", false},
        {Fault::answer(200, "{}"), "journal illisible : ", true},
        {Fault::answer(200, R"([{"id":"A","commerce_id":"C1","entity_type":"t","entity_id":"e",)"
                            R"("operation":"o","created_at":"c",}])"),
         "journal illisible : ", true},
        {Fault::broken(), "journal illisible : ", true},
        {Fault::dropped(), "pull du journal : ", true},
    };
    for (const auto& c : cases) {
        cloud.set_fault("/rest/v1/sync_operations", c.fault);
        auto r = pull_operations(client, token, "C1", "1970-01-01T00:00:00Z", 10);
        ASSERT_FALSE(r) << c.expected;
        if (c.prefix) {
            EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.expected);
        }
    }
    // A record without an id fails no page: it comes set aside, with its
    // reason, keyed by a digest of its text.
    cloud.set_fault(
        "/rest/v1/sync_operations",
        Fault::answer(
            200,
            R"([{"commerce_id":"C1","entity_type":"t","entity_id":"e","operation":"o","created_at":"c"}])"));
    auto page = pull_operations(client, token, "C1", "1970-01-01T00:00:00Z", 10);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->ops.size(), 1u);
    EXPECT_EQ(page->ops[0].unreadable, "enregistrement illisible : « id » absent (texte attendu)");
    EXPECT_TRUE(page->ops[0].id.starts_with("illisible-")) << page->ops[0].id;
    EXPECT_EQ(page->ops[0].commerce_id, "C1");
    // The page holds a record and still gives no cursor, because that record has no id of its own
    // to place after the bar. An absent cursor therefore does not prove that the page was empty.
    EXPECT_FALSE(page->next_cursor);
    cloud.clear_faults();
}

// The look-back's page of ids and times reads every row: an id that is no
// text is read as none (the record cannot be asked for by id), a time that
// is no text as none; a page that is not an array still fails.
TEST_F(CloudJournalTest, ALookBackPageReadsEveryRow) {
    // Each row tries one shape: both texts, a null id, a numeric id, no id, a time that is an
    // object, and the positional form.
    cloud.set_fault(
        "/rest/v1/sync_operations",
        Fault::answer(200, R"([{"id":"A","server_received_at":"T1"},{"id":null,"server_received_at":"T2"},)"
                           R"({"id":7,"server_received_at":"T3"},{"server_received_at":"T4"},)"
                           R"({"id":"B","server_received_at":{"t":1}},["C","T5"]])"));
    auto stamps = pull_stamps(client, token, "C1", "T0", "T9", 10);
    ASSERT_TRUE(stamps) << stamps.error();
    std::vector<std::string> read;
    // Writes each stamp as "id@time" with a dash for a part that was not read, so one list
    // comparison covers the number of rows, their order and both fields. The id counts only when
    // id_read is set.
    for (const JournalStamp& s : *stamps)
        read.push_back((s.id_read ? s.id : "-") + "@" + s.server_received_at.value_or("-"));
    EXPECT_EQ(read, (std::vector<std::string>{"A@T1", "-@T2", "-@T3", "-@T4", "B@-", "C@T5"}));
    cloud.set_fault("/rest/v1/sync_operations", Fault::answer(200, R"({"id":"A"})"));
    auto object = pull_stamps(client, token, "C1", "T0", "T9", 10);
    ASSERT_FALSE(object);
    EXPECT_TRUE(object.error().starts_with("journal illisible : ")) << object.error();
    cloud.clear_faults();
}

// A server error is a page that the cloud failed to give, which a smaller
// page may cure: nothing of it is kept, and its text is given for the case
// where nothing smaller can be asked for.
TEST_F(CloudJournalTest, APageThatTheCloudFailsComesBackAsSuch) {
    // Unlike the 401 of the failure test, a 500 does not make the result an error: the call
    // succeeds with cloud_failed set and no records. Callers must look at that flag before taking
    // an empty page for the end of the journal.
    cloud.set_fault("/rest/v1/sync_operations", Fault::answer(500, "boom"));
    auto page = pull_operations(client, token, "C1", "1970-01-01T00:00:00Z", 10);
    ASSERT_TRUE(page) << page.error();
    EXPECT_TRUE(page->cloud_failed);
    EXPECT_TRUE(page->ops.empty());
    EXPECT_EQ(page->failure, "pull : 500 Internal Server Error boom");
    // Asking for records by id reports a server error in the same way, down to the "pull : "
    // prefix of the text.
    auto fetched = fetch_operations(client, token, "C1", {"SYN-1", "SYN-2"});
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_TRUE(fetched->cloud_failed);
    EXPECT_EQ(fetched->failure, "pull : 500 Internal Server Error boom");
    cloud.clear_faults();
}

// An answer cut at the read limit gives the records that it holds whole,
// whatever their texts hold (brackets, quotes and escapes inside strings),
// in either form; none when the first passes the limit alone.
TEST_F(CloudJournalTest, ACutPageGivesTheRecordsItHoldsWhole) {
    // Once decoded, the payload is itself JSON text with brackets inside a string. Its run of five
    // backslashes before a quote is two escaped backslashes and one escaped quote, so the string
    // goes on; a search that just looked for brackets or quotes would end the record too early.
    const std::string first =
        R"({"id":"A","commerce_id":"C1","entity_type":"t","entity_id":"e","operation":"o",)"
        R"("payload":"{\"x\":\"}]\\\\\"[{\"}","created_at":"c","server_received_at":"T1"})";
    // The positional form, with a payload that begins with closing brackets and ends with an
    // escaped quote.
    const std::string second = R"(["B","C1","t","e","o","]}\"",null,"c","T2"])";
    const std::string third =
        R"({"id":"C","commerce_id":"C1","entity_type":"t","entity_id":"e","operation":"o","created_at":"c"})";
    const std::string body = "[" + first + "," + second + "," + third + "]";
    cloud.set_fault("/rest/v1/sync_operations", Fault::answer(200, body));
    struct Case {
        const char* name;
        size_t limit;
        std::vector<std::string> ids;
    };
    // The number of bytes up to the end of the second record: one for the opening bracket, the
    // first record, one for the comma, then the second record.
    const size_t two = 1 + first.size() + 1 + second.size();
    // The first limit stops six bytes short of the first record's end, since the opening bracket
    // takes one byte too. The second stops exactly on the last byte of the second record, which
    // counts as whole though no comma has been read. The third takes in that comma and nine bytes
    // of the third record.
    const Case cases[] = {
        {"within the first", first.size() - 5, {}},
        {"just after the second", two, {"A", "B"}},
        {"within the third", two + 10, {"A", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = pull_operations(client, token, "C1", "1970-01-01T00:00:00Z", 10, c.limit);
        ASSERT_TRUE(page) << page.error();
        // Reaching the limit is not an error: the pull succeeds, and this flag tells the caller
        // that the page is shorter than the answer was.
        EXPECT_TRUE(page->over_limit);
        EXPECT_EQ(ids_of(page->ops), c.ids);
        // Counts the bytes up to the end of the last whole record and not the bytes read, so the
        // case with the limit at two + 10 still gives two.
        EXPECT_EQ(page->bytes, c.ids.empty() ? 0 : two);
        if (!c.ids.empty()) {
            EXPECT_EQ(page->ops[0].payload, R"({"x":"}]\\"[{"})");
            // The cursor names the last whole record, so the next pull asks again for the one that
            // was cut and nothing is skipped.
            EXPECT_EQ(page->next_cursor, "T2|B");
        }
    }
    cloud.clear_faults();
}

// Covers the list of the user's commerces, which can fail with a message, and the role in one
// commerce, which is a text or nothing.
TEST_F(CloudJournalTest, MemberCommercesAndRole) {
    cloud.add_member("C2", user_id, "Caissier");
    auto ids = fetch_member_commerce_ids(client, token);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (std::vector<std::string>{"C1", "C2"}));
    auto call = cloud.calls_to("/rest/v1/commerce_members").back();
    // The query names no user: the Bearer token alone tells the cloud whose memberships to return.
    EXPECT_EQ(call.query, "select=commerce_id");
    EXPECT_EQ(call.header("authorization"), "Bearer " + token);

    EXPECT_EQ(fetch_commerce_role(client, token, "C2"), "Caissier");
    // The "&" and the space are percent-encoded in the query checked below. Left as it is, the "&"
    // would end the filter value and start another parameter.
    EXPECT_FALSE(fetch_commerce_role(client, token, "a&b c"));
    EXPECT_EQ(cloud.calls_to("/rest/v1/commerce_members").back().query,
              "select=role&commerce_id=eq.a%26b%20c");

    struct Case {
        std::string body;
        std::optional<std::string> role;
    };
    // No row and a null role both give no role. With several rows the first one decides, and an
    // empty text is returned as a role and not taken for a missing one.
    for (const auto& c : std::vector<Case>{{"[]", std::nullopt},
                                           {R"([{"role":null}])", std::nullopt},
                                           {R"([{"role":"Caissier"},{"role":"Propriétaire"}])", "Caissier"},
                                           {R"([{"role":""}])", ""}}) {
        cloud.set_fault("/rest/v1/commerce_members", Fault::answer(200, c.body));
        EXPECT_EQ(fetch_commerce_role(client, token, "C1"), c.role) << c.body;
    }
    // A row without commerce_id makes the whole list fail instead of being left out, so the caller
    // does not mistake a partial list for a full one.
    cloud.set_fault("/rest/v1/commerce_members", Fault::answer(200, R"([{"role":"x"}])"));
    auto bad = fetch_member_commerce_ids(client, token);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("commerces illisibles : ")) << bad.error();
    cloud.set_fault("/rest/v1/commerce_members", Fault::dropped());
    EXPECT_TRUE(fetch_member_commerce_ids(client, token).error().starts_with("lecture des commerces : "));
}

// Both calls run with the user's own token. An invitation is a row inserted into a table, whereas
// a revocation goes through a remote function that takes the commerce and the e-mail.
TEST_F(CloudJournalTest, InvitationAndRevocation) {
    ASSERT_TRUE(invite_member_cloud(client, token, "C1", "Paul@Example.com"));
    ASSERT_TRUE(invite_member_cloud(client, token, "C1", "Paul@Example.com"));  // already invited
    EXPECT_EQ(cloud.rows("invitations").size(), 1u);
    auto call = cloud.calls_to("/rest/v1/invitations").back();
    // The address is sent exactly as given, capitals included.
    EXPECT_EQ(call.body, R"({"commerce_id":"C1","email":"Paul@Example.com"})");
    EXPECT_EQ(call.header("prefer"), "return=minimal, resolution=ignore-duplicates");
    EXPECT_EQ(call.header("authorization"), "Bearer " + token);

    // Repeating an invitation succeeds because the request asks the cloud to ignore duplicates.
    // Should the cloud answer 409 all the same, the client reports it as an error with the body
    // quoted.
    cloud.set_fault("/rest/v1/invitations", Fault::answer(409, R"({"code":"23505"})"));
    EXPECT_EQ(invite_member_cloud(client, token, "C1", "x@y.z").error(),
              R"(invitation : 409 Conflict {"code":"23505"})");

    ASSERT_TRUE(revoke_member_access_cloud(client, token, "C1", "paul@example.com"));
    call = cloud.calls_to("/rest/v1/rpc/revoke_member_access").back();
    EXPECT_EQ(call.body, R"({"p_commerce_id":"C1","p_email":"paul@example.com"})");
    EXPECT_EQ(call.header("apikey"), std::string(FakeCloud::kAnonKey));
    cloud.set_fault("/rest/v1/rpc/revoke_member_access", Fault::answer(500, "x"));
    EXPECT_EQ(revoke_member_access_cloud(client, token, "C1", "p").error(),
              "révocation : 500 Internal Server Error x");
}

// With a service key, registering goes through a remote function that attaches the first member of
// a commerce. A member already registered is recognised before that call, and a commerce that has
// someone else is refused.
TEST_F(CloudJournalTest, RegistrationWithTheServiceKeyBootstraps) {
    std::string paul = cloud.add_user("paul@example.com", "secret-2");
    std::string paul_token = cloud.issue_access_token(paul);
    ASSERT_TRUE(push_commerce_member(service, paul_token, "C9"));
    auto call = cloud.calls_to("/rest/v1/rpc/bootstrap_premier_membre").back();
    // The test hands over a token and no user id, so the p_user sent here was worked out from the
    // token.
    EXPECT_EQ(call.body, R"({"p_commerce":"C9","p_user":")" + paul + R"("})");
    EXPECT_EQ(call.header("apikey"), std::string(FakeCloud::kServiceKey));
    EXPECT_EQ(call.header("authorization"), "Bearer " + std::string(FakeCloud::kServiceKey));
    // The members table is read and not written by the client: the new row comes from the remote
    // function.
    for (const auto& c : cloud.calls_to("/rest/v1/commerce_members")) EXPECT_EQ(c.method, "GET");

    // Already a member: no remote function call.
    cloud.clear_calls();
    ASSERT_TRUE(push_commerce_member(service, paul_token, "C9"));
    EXPECT_EQ(cloud.count("/rest/v1/rpc/bootstrap_premier_membre"), 0u);

    // The commerce has another member: refused.
    auto refused = bootstrap_first_member(service, token, "C9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "rattachement refusé : le commerce C9 a déjà un membre.                  Rejoindre un commerce "
              "existant se fait par invitation, pas par rattachement.");

    EXPECT_EQ(bootstrap_first_member(client, token, "C9").error(),
              "rattachement privilégié : service_role absent");
    // A token that the cloud did not issue leads to no user, so there is nobody to attach and the
    // message blames the token.
    EXPECT_EQ(bootstrap_first_member(service, "unknown-token", "C9").error(),
              "rattachement : jeton invalide ou expiré");
}

// Lists how the answer of the remote function is read. Status 200 is not enough: the body must say
// true, and other bodies mean that the commerce already has a member.
TEST_F(CloudJournalTest, BootstrapAnswers) {
    const std::string missing =
        "rattachement : la fonction bootstrap_premier_membre est absente du projet                      "
        "Supabase. "
        "Exécutez `supabase_bootstrap_atomique.sql` (séquence n° 22) AVANT                      de déployer "
        "cette "
        "version. Détail : ";
    struct Case {
        Fault fault;
        // The word "refusé" stands for the long refusal message, checked by its start; other texts
        // are compared in full.
        std::optional<std::string> error;  // none: success
    };
    // White space around "true" is ignored but capitals are not, so "TRUE" and an empty body are
    // refusals. A 404 with whatever body, or a 400 whose body holds PGRST202, is reported as a
    // missing function, and the 500 keeps a plain message.
    std::vector<Case> cases = {
        {Fault::answer(200, " true\n"), std::nullopt},
        {Fault::answer(200, "false"), "refusé"},
        {Fault::answer(200, "TRUE"), "refusé"},
        {Fault::answer(200, ""), "refusé"},
        {Fault::answer(404, "any"), missing + "404 Not Found any"},
        {Fault::answer(400, "PGRST202 nope"), missing + "400 Bad Request PGRST202 nope"},
        {Fault::answer(500, "x"), "rattachement : 500 Internal Server Error x"},
    };
    for (const auto& c : cases) {
        cloud.set_fault("/rest/v1/rpc/bootstrap_premier_membre", c.fault);
        auto r = bootstrap_first_member(service, token, "C-new");
        if (!c.error) {
            EXPECT_TRUE(r) << r.error();
        } else if (*c.error == "refusé") {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with("rattachement refusé : le commerce C-new a déjà un membre."))
                << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        }
    }
}

TEST_F(CloudJournalTest, RegistrationDirectAndThroughRelay) {
    unsetenv("TARVENO_SYNC_RELAY_URL");
    // An empty value must count as no relay, so the registrations that follow go straight to the
    // cloud.
    setenv("TARVENO_SYNC_RELAY_URL", "", 1);
    // Already a member: nothing is written.
    ASSERT_TRUE(push_commerce_member(client, token, "C1"));
    for (const auto& c : cloud.calls_to("/rest/v1/commerce_members")) EXPECT_EQ(c.method, "GET");
    // Not a member yet: direct insert in user mode.
    ASSERT_TRUE(push_commerce_member(client, token, "C5"));
    auto post = cloud.calls_to("/rest/v1/commerce_members").back();
    EXPECT_EQ(post.method, "POST");
    // The inserted row names the commerce alone; the user is known from the token, as the
    // membership list read just below confirms.
    EXPECT_EQ(post.body, R"({"commerce_id":"C5"})");
    EXPECT_EQ(post.header("prefer"), "return=minimal, resolution=ignore-duplicates");
    EXPECT_EQ(fetch_member_commerce_ids(client, token).value(), (std::vector<std::string>{"C1", "C5"}));

    // Through a relay: trailing slashes removed, Bearer alone.
    setenv("TARVENO_SYNC_RELAY_URL", (cloud.url() + "//").c_str(), 1);
    cloud.set_fault("/api/commerce/rattacher", Fault::answer(200, R"({"ok":true})"));
    ASSERT_TRUE(push_commerce_member(client, token, "C6"));
    auto relay = cloud.calls_to("/api/commerce/rattacher").back();
    EXPECT_EQ(relay.target, "/api/commerce/rattacher");
    EXPECT_EQ(relay.body, R"({"commerce_id":"C6"})");
    EXPECT_EQ(relay.header("authorization"), "Bearer " + token);
    // The relay receives the user's token but no cloud key at all.
    EXPECT_FALSE(relay.header("apikey"));
    // The canned success above recorded no membership, so registering C6 again still reaches the
    // relay and meets this refusal.
    cloud.set_fault("/api/commerce/rattacher", Fault::answer(403, "non"));
    EXPECT_EQ(push_commerce_member(client, token, "C6").error(),
              "rattachement via relais : 403 Forbidden non");
    // The environment belongs to the whole process, so the relay address is taken away before
    // other tests run.
    unsetenv("TARVENO_SYNC_RELAY_URL");
}

}  // namespace
}  // namespace tarveno
