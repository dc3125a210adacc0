// The cloud client's pure parts: configuration, text helpers, the strict
// readers of cloud answers and the journal record forms.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/cloud/client.hpp"

namespace tarveno {
namespace {

// Gives literal texts to the client's helpers and readers and compares the results exactly,
// without contacting a cloud. Configuration is read from the process environment, which the first
// test changes and clears again. Most readers refuse the whole input at the first fault; the
// journal page reader instead sets a bad record aside and keeps its neighbours. The record tests
// cover the opposite direction, operations written out for a push and the answer to it, and the
// last test shows what copies of a client share.
TEST(CloudConfigTest, ReadsVariablesWithEmptyOptionalsAbsent) {
    const char* vars[] = {"SUPABASE_URL", "SUPABASE_ANON_KEY", "TARVENO_SYNC_EMAIL", "TARVENO_SYNC_PASSWORD",
                          "SUPABASE_SERVICE_ROLE_KEY"};
    // Clears whatever the machine running the tests has set, so that the first read really sees
    // absent variables.
    for (auto v : vars) unsetenv(v);
    CloudConfig none = cloud_config_from_env();
    EXPECT_EQ(none.url, "");
    EXPECT_EQ(none.anon_key, "");
    EXPECT_FALSE(none.sync_email);
    EXPECT_FALSE(none.service_role_key);

    setenv("SUPABASE_URL", "https://abc.supabase.co/", 1);
    setenv("SUPABASE_ANON_KEY", "  ", 1);
    setenv("TARVENO_SYNC_EMAIL", "", 1);
    setenv("TARVENO_SYNC_PASSWORD", " pw ", 1);
    setenv("SUPABASE_SERVICE_ROLE_KEY", "", 1);
    CloudConfig c = cloud_config_from_env();
    // Cleared before the checks, so no later test reads these values even if a check fails.
    for (auto v : vars) unsetenv(v);
    EXPECT_EQ(c.url, "https://abc.supabase.co/");  // unchanged, trailing slash kept
    EXPECT_EQ(c.anon_key, "  ");                   // blanks count as set
    EXPECT_FALSE(c.sync_email);                    // empty = absent
    EXPECT_EQ(c.sync_password, " pw ");
    EXPECT_FALSE(c.service_role_key);
}

TEST(CloudTextTest, ProjectRef) {
    // The reference is the host up to its first dot, after outer blanks and even a doubled scheme
    // are dropped. Without a dot the host stays whole, port included: "localhost:54321".
    std::vector<std::pair<std::string, std::string>> cases = {
        {"  http://abcd.supabase.co  ", "abcd"},
        {"https://https://xyz.example.org", "xyz"},
        {"https://localhost:54321", "localhost:54321"},
        {"", ""},
        {"https://", ""},
    };
    for (const auto& [url, ref] : cases) EXPECT_EQ(cloud_project_ref(url), ref) << url;
}

TEST(CloudTextTest, PercentEncode) {
    // A blank becomes %20 and not +, and the slash is encoded too, so the value cannot be taken
    // for part of a path.
    EXPECT_EQ(percent_encode_value("a b/c"), "a%20b%2Fc");
    // Encoding goes byte by byte over the UTF-8 text: é is the two bytes C3 A9.
    EXPECT_EQ(percent_encode_value("é"), "%C3%A9");
    EXPECT_EQ(percent_encode_value("Az09-._~"), "Az09-._~");
    EXPECT_EQ(percent_encode_value("&=+,"), "%26%3D%2B%2C");
    EXPECT_EQ(percent_encode_value(""), "");
}

TEST(CloudTextTest, StatusText) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(403), "403 Forbidden");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    // A status with no standard phrase still gives a complete text, with a placeholder in place of
    // the phrase.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(CloudTextTest, CursorFilterForms) {
    // A cursor is "time|id". The filter asks for rows received later, or at the same time with a
    // greater id, so rows that share one reception time are neither skipped nor read twice. The +
    // of the offset is encoded because a bare + in a query can be read as a blank.
    EXPECT_EQ(cursor_filter("2025-01-02T03:04:05.123456+00:00|SYN-1"),
              "or=(server_received_at.gt.2025-01-02T03%3A04%3A05.123456%2B00%3A00,and(server_received_at.eq."
              "2025-01-02T03%3A04%3A05.123456%2B00%3A00,id.gt.SYN-1))");
    // Without an id after the bar, or without a bar, only the time is compared. An empty time with
    // an id still gives the two-part form.
    EXPECT_EQ(cursor_filter("1970-01-01T00:00:00Z"), "server_received_at=gt.1970-01-01T00%3A00%3A00Z");
    EXPECT_EQ(cursor_filter("T1|"), "server_received_at=gt.T1");
    EXPECT_EQ(cursor_filter("|SYN-2"), "or=(server_received_at.gt.,and(server_received_at.eq.,id.gt.SYN-2))");
}

TEST(CloudTextTest, SplitBrainText) {
    // The arguments are this machine's project, the relay's address, then the project the relay
    // writes to; swapping the first and last would name the wrong side in the message.
    EXPECT_EQ(
        split_brain_error("aaa", "https://relais", "bbb"),
        "SPLIT-BRAIN : ce poste est configuré sur le projet cloud « aaa », mais le relais https://relais "
        "écrit dans « bbb ». Synchronisation SUSPENDUE — les données partiraient dans une base que ce "
        "commerce ne lit pas. Vérifiez SUPABASE_URL du serveur et de l'installeur.");
}

TEST(CloudReadTest, AuthSessionAndLifetime) {
    // token_type and the nested user object are not part of what is checked here: unknown fields
    // are passed over whatever their shape.
    auto s =
        read_auth_session(R"({"access_token":"a","token_type":"bearer","refresh_token":"r","expires_in":61,
                                  "user":{"id":"u","nested":[[[]]]}})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->access_token, "a");
    EXPECT_EQ(s->refresh_token, "r");
    EXPECT_EQ(session_lifetime(*s), 61);

    struct Case {
        std::string expires;
        std::optional<int64_t> lifetime;  // none: the read fails
    };
    // A lifetime under 60 seconds is raised to 60, so 30, 0 and -5 all give 60, and null gives
    // 3600. A fraction, an exponent, a quoted number or one too large for 64 bits makes the whole
    // session unreadable; 1e3 is refused although it equals 1000.
    std::vector<Case> cases = {{"3600", 3600},
                               {"60", 60},
                               {"30", 60},
                               {"0", 60},
                               {"-5", 60},
                               {"null", 3600},
                               {"3600.5", std::nullopt},
                               {"1e3", std::nullopt},
                               {"\"60\"", std::nullopt},
                               {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        auto r =
            read_auth_session(R"({"access_token":"a","refresh_token":"r","expires_in":)" + c.expires + "}");
        if (!c.lifetime) {
            EXPECT_FALSE(r) << c.expires;
            continue;
        }
        ASSERT_TRUE(r) << c.expires << ": " << r.error();
        EXPECT_EQ(session_lifetime(*r), *c.lifetime) << c.expires;
    }
    // An absent lifetime counts as null does: 3600 seconds.
    EXPECT_EQ(session_lifetime(*read_auth_session(R"({"access_token":"a","refresh_token":"r"})")), 3600);

    // Refused: a missing refresh token, a repeated key, trailing text, null text.
    for (const char* bad :
         {R"({"access_token":"a"})", R"({"access_token":"a","refresh_token":"r","refresh_token":"s"})",
          R"({"access_token":"a","refresh_token":"r"} x)", R"({"access_token":null,"refresh_token":"r"})",
          "[]", ""}) {
        EXPECT_FALSE(read_auth_session(bad)) << bad;
    }
}

TEST(CloudReadTest, DeeplyNestedUnknownValueIsSkipped) {
    // 100000 levels of nesting under an unknown key. Skipping them with one function call per
    // level could exhaust the stack, so the reader has to pass over them without such recursion.
    std::string deep = R"({"access_token":"a","refresh_token":"r","x":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}";
    auto r = read_auth_session(deep);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->refresh_token, "r");
    // Skipping is not blind: brackets that are never closed still fail the read.
    EXPECT_FALSE(read_auth_session(R"({"access_token":"a","refresh_token":"r","x":)" +
                                   std::string(100000, '[') + "}"));
}

TEST(CloudReadTest, UserFactorsGiveTwoFactorState) {
    struct Case {
        std::string json;
        bool readable;
        std::optional<bool> mfa;
    };
    // The state is true only for a factor that is exactly "totp" and "verified"; "TOTP" does not
    // match. An empty list gives false, while absent or null factors give unknown. A missing
    // status merely fails to count, but a null one makes the whole user unreadable, as does a
    // missing id.
    std::vector<Case> cases = {
        {R"({"id":"u","email":"a@b.c","factors":[]})", true, false},
        {R"({"id":"u"})", true, std::nullopt},
        {R"({"id":"u","factors":null})", true, std::nullopt},
        {R"({"id":"u","factors":[{"id":"f","factor_type":"totp","status":"verified"}]})", true, true},
        {R"({"id":"u","factors":[{"factor_type":"totp","status":"unverified"}]})", true, false},
        {R"({"id":"u","factors":[{"factor_type":"TOTP","status":"verified"}]})", true, false},
        {R"({"id":"u","factors":[{"factor_type":"totp"}]})", true, false},
        {R"({"id":"u","factors":[{"factor_type":"totp","status":null}]})", false, std::nullopt},
        {R"({"email":"a@b.c"})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto u = read_cloud_user(c.json);
        ASSERT_EQ(u.has_value(), c.readable) << c.json;
        if (u) {
            EXPECT_EQ(mfa_state(*u), c.mfa) << c.json;
        }
    }
    // A null email is accepted and read as absent; only the id is required.
    auto no_email = read_cloud_user(R"({"id":"u","email":null})");
    ASSERT_TRUE(no_email);
    EXPECT_FALSE(no_email->email);
}

TEST(CloudReadTest, RawOpForms) {
    // payload, origin_device and server_received_at may be left out, and the unknown "extra" is
    // passed over. created_at may not be missing, as the first refused text below shows.
    auto minimal = deserialize_raw_op(
        R"({"id":"SYN-1","commerce_id":"C","entity_type":"sale","entity_id":"V1","operation":"insert","created_at":"t","extra":5})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_FALSE(minimal->payload);
    EXPECT_FALSE(minimal->origin_device);
    EXPECT_FALSE(minimal->server_received_at);

    // A record may also come as an array of nine values in field order: id, commerce, entity type,
    // entity id, operation, payload, device, creation, reception. The payload is a text holding
    // JSON, not an object.
    auto positional = deserialize_raw_op(R"(["SYN-1","C","sale","V1","insert","{\"a\":1}",null,"t","r"])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->payload, "{\"a\":1}");
    EXPECT_EQ(positional->server_received_at, "r");

    // In turn: no created_at, a payload given as an object, eight values, and ten values. The
    // array form must have its nine places even when the last ones are null.
    for (
        const char* bad : {
            R"({"id":"SYN-1","commerce_id":"C","entity_type":"sale","entity_id":"V1","operation":"insert"})",
            R"({"id":"SYN-1","commerce_id":"C","entity_type":"sale","entity_id":"V1","operation":"insert","created_at":"t","payload":{"a":1}})",
            R"(["SYN-1","C","sale","V1","insert",null,null,"t"])",
            R"(["SYN-1","C","sale","V1","insert",null,null,"t",null,null])",
        }) {
        EXPECT_FALSE(deserialize_raw_op(bad)) << bad;
    }

    // Blanks around the array are accepted, whereas any other text after it fails the page.
    auto empty = read_journal_page(" [] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(read_journal_page("[]x"));
    EXPECT_FALSE(read_journal_page("{}"));
}

// A journal page between two sound records holds one that no reader takes:
// the page is read, the sound records as they are and the other set aside.
TEST(CloudReadTest, AJournalPageSetsAsideEachRecordItCannotRead) {
    // The model for the cases below, each of which spoils one thing; its id SYN-x tells the
    // spoiled record from its neighbours SYN-a and SYN-b.
    const nlohmann::json sound = {{"id", "SYN-x"},
                                  {"commerce_id", "C"},
                                  {"entity_type", "product"},
                                  {"entity_id", "P1"},
                                  {"operation", "update"},
                                  {"payload", R"({"id":"P1"})"},
                                  {"origin_device", "d"},
                                  {"created_at", "2026-12-17T10:00:00Z"},
                                  {"server_received_at", "2026-12-17T10:00:00.000002+00:00"}};
    // std::nullopt removes the key, while nullptr becomes a JSON null and is written as a value.
    // The two must stay distinct, since the reasons say "absent" for one and "null" for the other.
    auto changed = [&](const char* key, std::optional<nlohmann::json> value) {
        nlohmann::json r = sound;
        if (value) {
            r[key] = *value;
        } else {
            r.erase(key);
        }
        return r.dump();
    };
    nlohmann::json first = sound;
    first["id"] = "SYN-a";
    nlohmann::json last = sound;
    last["id"] = "SYN-b";
    struct Case {
        const char* name;
        std::string record;
        std::string reason;  // after "enregistrement illisible : "
        // False when no id could be read as text; the record is then keyed by an id made from its
        // own text.
        bool id_read = true;
    };
    // Each reason names the field, the kind of value found, the value itself and what was
    // expected. For the array of three values the count comes first, then each required field that
    // is missing; payload, device and reception are optional and so are not listed.
    const std::vector<Case> cases = {
        {"id null", changed("id", nullptr), "« id » null (texte attendu)", false},
        {"id absent", changed("id", std::nullopt), "« id » absent (texte attendu)", false},
        {"id number", changed("id", 7), "« id » nombre 7 (texte attendu)", false},
        {"type object", changed("entity_type", nlohmann::json::object({{"a", 1}})),
         R"(« entity_type » objet {"a":1} (texte attendu))"},
        {"entity array", changed("entity_id", nlohmann::json::array({"P1"})),
         R"(« entity_id » tableau ["P1"] (texte attendu))"},
        {"operation absent", changed("operation", std::nullopt), "« operation » absent (texte attendu)"},
        {"operation boolean", changed("operation", true), "« operation » booléen true (texte attendu)"},
        {"payload object", changed("payload", nlohmann::json::object({{"id", "P1"}})),
         R"(« payload » objet {"id":"P1"} (texte attendu))"},
        {"payload array", changed("payload", nlohmann::json::array({1})),
         "« payload » tableau [1] (texte attendu)"},
        {"device number", changed("origin_device", 3), "« origin_device » nombre 3 (texte attendu)"},
        {"reception number", changed("server_received_at", 5),
         "« server_received_at » nombre 5 (texte attendu)"},
        {"positional, type null", R"(["SYN-x","C",null,"P1","update",null,null,"t","r"])",
         "« entity_type » null (texte attendu)"},
        {"positional, too short", R"(["SYN-x","C","product"])",
         "tableau de 3 valeurs (9 attendues) ; « entity_id » absent (texte attendu) ; "
         "« operation » absent (texte attendu) ; « created_at » absent (texte attendu)"},
        {"positional, too long", R"(["SYN-x","C","product","P1","update",null,null,"t","r",1])",
         "tableau de 10 valeurs (9 attendues)"},
        {"a number", "42", "enregistrement nombre 42 (objet attendu)", false},
        {"a text", R"("SYN-x")", R"(enregistrement texte "SYN-x" (objet attendu))", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The spoiled record stands in the middle, so the checks show that reading resumes after
        // it and that the order is kept.
        const std::string text = "[" + first.dump() + "," + c.record + "," + last.dump() + "]";
        auto page = read_journal_page(text);
        ASSERT_TRUE(page) << page.error();
        ASSERT_EQ(page->size(), 3u);
        for (size_t k : {0u, 2u}) {
            // The streamed text is evaluated only when the check fails, that is when unreadable
            // holds a value, so the dereference is sound.
            EXPECT_FALSE((*page)[k].op.unreadable) << *(*page)[k].op.unreadable;
            EXPECT_TRUE((*page)[k].id_read);
        }
        EXPECT_EQ((*page)[0].op.id, "SYN-a");
        EXPECT_EQ((*page)[2].op.id, "SYN-b");
        EXPECT_EQ((*page)[2].op.received_at, "2026-12-17T10:00:00.000002+00:00");
        const JournalRecord& aside = (*page)[1];
        EXPECT_EQ(aside.op.unreadable, "enregistrement illisible : " + c.reason);
        EXPECT_EQ(aside.id_read, c.id_read);
        if (c.id_read) {
            EXPECT_EQ(aside.op.id, "SYN-x");
        } else {
            // Keyed by its text: the same key each time it is read.
            EXPECT_TRUE(aside.op.id.starts_with("illisible-")) << aside.op.id;
            EXPECT_EQ(aside.op.id, (*read_journal_page(text))[1].op.id);
        }
        // A payload that is the JSON text the relay writes is kept; any other
        // value is named in the reason only.
        const bool payload_kept =
            c.record.starts_with("{") && !std::string_view(c.name).starts_with("payload");
        // Of these cases, only those in object form carry the model's payload. The array forms
        // hold null or stop before it, and the cases named "payload" have replaced it.
        EXPECT_EQ(aside.op.payload,
                  payload_kept ? std::optional<std::string>(R"({"id":"P1"})") : std::nullopt);
    }
    // Records that cannot be held as a value (deeper than a value nests, a
    // key given twice, a text that is not UTF-8) are set aside too, with the
    // reader's reason and what can be read of them field by field.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Unheld {
        const char* name;
        std::string record;
        std::string reason;
    };
    // Each record is an opening piece joined to the model's text without its first brace, which is
    // how a key can appear twice. For the non-UTF-8 case the model's own device is removed first,
    // so the lone byte C3, the start of a two-byte character, is the only fault. The expected
    // reasons stop before the column number, which would change with the text.
    const std::vector<Unheld> unheld = {
        {"payload deep", R"({"id":"SYN-x","payload":)" + deep + "," + sound.dump().substr(1),
         "payload: invalid type: sequence, expected a string at line 1 column "},
        {"id given twice", R"({"id":"SYN-x",)" + sound.dump().substr(1),
         "duplicate field `id` at line 1 column "},
        {"device not UTF-8",
         "{\"origin_device\":\"\xC3\"," + changed("origin_device", std::nullopt).substr(1),
         "origin_device: invalid unicode code point at line 1 column "},
    };
    for (const Unheld& c : unheld) {
        SCOPED_TRACE(c.name);
        auto page = read_journal_page("[" + first.dump() + "," + c.record + "," + last.dump() + "]");
        ASSERT_TRUE(page) << page.error();
        ASSERT_EQ(page->size(), 3u);
        EXPECT_EQ((*page)[2].op.id, "SYN-b");
        const PendingOp& aside = (*page)[1].op;
        ASSERT_TRUE(aside.unreadable);
        EXPECT_TRUE(aside.unreadable->starts_with("enregistrement illisible : " + c.reason))
            << *aside.unreadable;
        EXPECT_EQ(aside.commerce_id, "C");
        EXPECT_EQ(aside.entity_id, "P1");
        // The model's keys are written in alphabetical order, so this one comes last, after the
        // fault in each record. Finding it shows that the reading field by field goes on past the
        // point where the strict reader stopped.
        EXPECT_EQ(aside.received_at, "2026-12-17T10:00:00.000002+00:00");
    }

    // Two records that differ in one byte are kept apart.
    auto twins = read_journal_page("[" + changed("id", nullptr) + "," + changed("id", 8) + "]");
    ASSERT_TRUE(twins) << twins.error();
    // Neither id is a text, so both keys are made from the record texts, and null against 8 must
    // give two different keys.
    EXPECT_NE((*twins)[0].op.id, (*twins)[1].op.id);
    // Anything else than an array of records still fails the page.
    for (const char* bad : {"{}", "[1]x", R"([{"id":"a",}])", "[{"})
        EXPECT_FALSE(read_journal_page(bad)) << bad;
}

TEST(CloudReadTest, MemberRows) {
    auto ids = read_member_rows(
        R"([{"commerce_id":"a","role":"Caissier"},{"commerce_id":"b"},["c"],{"commerce_id":"a"}])");
    ASSERT_TRUE(ids) << ids.error();
    // Rows keep their order and repeats are not removed: "a" comes out twice. The role may be
    // missing, and a row may be an array holding just the id.
    EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "c", "a"}));
    for (const char* bad :
         {R"([{"role":"x"}])", R"([[]])", R"([{"commerce_id":null}])", R"([{"commerce_id":1}])",
          R"({"commerce_id":"a"})", R"([{"commerce_id":"a","commerce_id":"b"}])"}) {
        // Unlike a journal page, one bad row fails the whole list, so a caller never gets a
        // partial set of memberships.
        EXPECT_FALSE(read_member_rows(bad)) << bad;
    }
}

TEST(CloudRecordTest, PendingOpForms) {
    PendingOp op{"SYN-1", "C", "sale", "V1", "insert", std::nullopt, "dev", "2026-01-01T00:00:00+00:00"};
    // The single form writes the fields in declaration order and an absent payload as null. The
    // reception time is not written.
    EXPECT_EQ(serialize_pending_op(op),
              R"({"id":"SYN-1","commerce_id":"C","entity_type":"sale","entity_id":"V1","operation":"insert",)"
              R"("payload":null,"origin_device":"dev","created_at":"2026-01-01T00:00:00+00:00"})");
    op.payload = R"({"total":1500.0})";
    op.origin_device.reset();
    // The push form sorts its keys and keeps null for an absent device. The payload goes out as an
    // escaped text, not as a nested object, so 1500.0 keeps its exact digits.
    EXPECT_EQ(
        serialize_push_ops({op}),
        R"([{"commerce_id":"C","created_at":"2026-01-01T00:00:00+00:00","entity_id":"V1","entity_type":"sale",)"
        R"("id":"SYN-1","operation":"insert","origin_device":null,"payload":"{\"total\":1500.0}"}])");
}

TEST(CloudRecordTest, PushResponse) {
    // Accepted entries that are not texts are dropped, so 1 and null vanish. Of the four rejected
    // entries, the one without an id and the bare "z" are dropped, and a missing reason is
    // replaced by a fixed text.
    auto r = parse_push_response(
        R"({"accepted":["a",1,null],"rejected":[{"id":"b"},{"reason":"x"},{"id":"c","reason":"stock"},"z"],"other":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->accepted, std::vector<std::string>{"a"});
    ASSERT_EQ(r->rejected.size(), 2u);
    EXPECT_EQ(r->rejected[0].id, "b");
    EXPECT_EQ(r->rejected[0].reason, "(non précisé)");
    EXPECT_EQ(r->rejected[1].reason, "stock");

    // At least one of the two lists must be there as an array. The rejected list alone is enough,
    // and the accepted one is then empty.
    EXPECT_FALSE(parse_push_response("{}"));
    EXPECT_FALSE(parse_push_response(R"({"accepted":"a"})"));
    EXPECT_FALSE(parse_push_response("not json"));
    auto only_rejected = parse_push_response(R"({"rejected":[]})");
    ASSERT_TRUE(only_rejected);
    EXPECT_TRUE(only_rejected->accepted.empty());
    EXPECT_TRUE(only_rejected->rejected.empty());
}

TEST(CloudClientTest, ClonesShareTheRelaySlot) {
    CloudClient a = new_cloud_client(CloudConfig{});
    CloudClient b = a;
    EXPECT_EQ(b.read_relay_check().kind, RelayCheck::Kind::Unchecked);
    // Stored through a after b was copied, yet read back through b: copies share one slot, so a
    // refusal found by one holds for the others.
    a.store_relay_check({RelayCheck::Kind::Refused, "non"});
    EXPECT_EQ(b.read_relay_check().kind, RelayCheck::Kind::Refused);
    EXPECT_EQ(b.read_relay_check().refusal, "non");
}

}  // namespace
}  // namespace tarveno
