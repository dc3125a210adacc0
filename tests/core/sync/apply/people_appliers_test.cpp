// Appliers of pulled accounts, memberships, permission overrides,
// workstations, settings and audit rows.
#include <algorithm>

#include "core/base/dates.hpp"
#include "core/sync/apply/appliers.hpp"
#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// COM-1 has ACC-1 as member M-1; COM-2 has ACC-B as member M-B with one
// override. The clock stands at 2026-03-05 12:00 UTC.
class PeopleApplyTest : public ApplyTest {
  public:
    // Inserts M-1 for ACC-1 without inserting ACC-1, so the base fixture must already hold that
    // account; the tests below also rely on its name, phone and hashes.
    PeopleApplyTest() {
        // The clock is set through a free function and so outlives this object. Expectations about
        // how far ahead a stamp lies depend on this instant: 2026-03-07T12:00 is 48 hours ahead,
        // 2026-03-07T14:00 is 50.
        set_clock_for_tests([] { return *parse_time("2026-03-05T12:00:00+00:00"); });
        // M-1 and M-B are stamped 2026-01-01T08:00, before kOld, so a record stamped kOld or later
        // is newer than they are. A test that expects such a record to fail is therefore testing a
        // rule other than age.
        f.exec(R"SQL(
INSERT INTO accounts (id, phone, name, created_at, updated_at)
  VALUES ('ACC-B', '620000099', 'Sow', '2026-01-01T08:00:00+00:00', '2026-01-01T08:00:00+00:00');
INSERT INTO memberships (id, account_id, commerce_id, role, created_at, updated_at)
  VALUES ('M-1', 'ACC-1', 'COM-1', 'Propriétaire', '2026-01-01', '2026-01-01T08:00:00+00:00'),
         ('M-B', 'ACC-B', 'COM-2', 'Propriétaire', '2026-01-01', '2026-01-01T08:00:00+00:00');
INSERT INTO membership_permissions (id, membership_id, permission, granted, set_at)
  VALUES ('OV-B', 'M-B', 'vendre', 1, '2026-01-01');
INSERT INTO postes (id, commerce_id, name, updated_at) VALUES ('PO-B', 'COM-2', 'Comptoir', '2026-01-01');
)SQL");
    }
    // Gives the clock back, otherwise the next test in the process would run at this fixture's
    // frozen time.
    ~PeopleApplyTest() override { set_clock_for_tests({}); }

    // One batch and one check: the records are applied together, then the query's single text
    // value is compared. Records that must arrive in separate batches need separate steps.
    struct Step {
        const char* name;
        std::vector<sync::PendingOp> records;
        std::string query;
        std::string expected;
    };
    // Steps share one database and run in order, so a step may depend on rows and held records
    // left by earlier ones; moving or removing a step can change later expectations. A mismatch is
    // an EXPECT, so the remaining steps still run, under their own trace names.
    void run(const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.name);
            apply(s.records);
            EXPECT_EQ(text(s.query), s.expected);
        }
    }
    // The query of a quarantined record's attempts and last error, or of a
    // refused record's reason.
    static std::string held(const std::string& id) {
        // Looks in the quarantine first, then among the refused records, and gives 'absent' when
        // neither has the id. In SQL a NULL operand makes the whole concatenation NULL, so a held
        // row without a last_error would fall through to the next choice. The id is pasted into
        // the SQL, so it must contain no quote.
        return "SELECT COALESCE((SELECT attempts || ' ' || last_error FROM sync_unknown_ops WHERE id='" + id +
               "'), (SELECT 'refusée : ' || reason FROM sync_refused_ops WHERE id='" + id + "'), 'absent')";
    }
};

// A refused record leaves the quarantine with its reason; a held one waits
// for its replay.
const std::string kRefused = "refusée : Opération de synchronisation incohérente : ";
// Starts the last_error of a held record. Through held() the attempts count comes before it, as in
// "1 Erreur interne : ...", while a query that reads last_error alone begins with this text.
const std::string kHeld = "Erreur interne : ";
// The three stamps share one format and offset, so their text order is their time order. All lie
// before the fixture's clock, hence none can be refused as being in the future.
const std::string kOld = "2026-02-01T08:00:00+00:00";
const std::string kNew = "2026-03-01T08:00:00+00:00";
const std::string kNewer = "2026-03-02T08:00:00+00:00";

// The steps work mostly on the single row ACC-1, so each expected text builds on the changes taken
// before it: A2 sets the name that A3 to A7 must leave alone, and A8 finally replaces it.
TEST_F(PeopleApplyTest, AccountsKeepTheirSecretsAndChangeOnlyThroughTheirOwnCommerces) {
    // ACC-2 does not exist yet, and its email is taken on creation. The next payload also carries
    // an email, but for an existing account, where it must be ignored.
    json acc2 = {{"id", "ACC-2"},   {"phone", "620000002"}, {"email", "binta@example.com"},
                 {"name", "Binta"}, {"created_at", kOld},   {"updated_at", kNew}};
    // The phone and name here are expected to change while the email stays NULL, which the query
    // shows as '-'. The payload has no hashes, and the stored ones must survive the update.
    json acc1 = {{"id", "ACC-1"},
                 {"phone", "620000009"},
                 {"email", "pirate@example.com"},
                 {"name", "Awa D."},
                 {"updated_at", kNew}};
    // Stamped kOld, so it loses once A2 has stored kNew on the row.
    json stale = acc1;
    stale["name"] = "Ancien";
    stale["updated_at"] = kOld;
    // Stamped later than anything stored at that point, so age cannot be what stops it; what holds
    // it is that ACC-1 has no membership in COM-2, the commerce of the record.
    json from_b = acc1;
    from_b["name"] = "Par COM-2";
    from_b["updated_at"] = kNewer;
    // 620000099 is the phone of ACC-B from the constructor, under a different account id.
    json taken = {{"id", "ACC-3"}, {"phone", "620000099"}, {"name", "Doublon"}, {"updated_at", kNew}};
    json ahead50 = acc1;
    // From 2026-03-05T12:00 to 2026-03-07T14:00 is 50 hours, the figure quoted in the expected
    // reason.
    ahead50["updated_at"] = "2026-03-07T14:00:00+00:00";
    // Exactly 48 hours ahead is the last offset shown to be accepted here, so the limit must not
    // be tightened to exclude it.
    json ahead48 = acc1;
    ahead48["name"] = "Awa 48";
    ahead48["updated_at"] = "2026-03-07T12:00:00+00:00";
    json unreadable = acc1;
    // The record must be refused with a reason, not treated as a record without a time.
    unreadable["updated_at"] = "demain";
    // Email goes through COALESCE because it stays NULL for ACC-1; without it the whole text would
    // be NULL. The hashes have no COALESCE, so losing one would also break the comparison.
    const std::string acc1_row =
        "SELECT name || '/' || phone || '/' || COALESCE(email,'-') || '/' || password_hash || '/' || "
        "pin_hash "
        "FROM accounts WHERE id='ACC-1'";
    // The fourth step sends the change twice in one batch, once under its old record id A2 and
    // once as A2b. The first covers a repeated record, the second an equal stamp under a new id;
    // the row count and the stamp kNew must both stay put.
    run({
        {"a new account arrives without password or PIN",
         {op("A1", "COM-1", "account", "ACC-2", "upsert", acc2)},
         "SELECT name || '/' || email || '/' || COALESCE(password_hash,'-') || COALESCE(pin_hash,'-') FROM "
         "accounts "
         "WHERE id='ACC-2'",
         "Binta/binta@example.com/--"},
        {"an update of a member keeps the email and the hashes",
         {op("A2", "COM-1", "account", "ACC-1", "upsert", acc1)},
         acc1_row,
         "Awa D./620000009/-/$argon2id$secret/$argon2id$pin"},
        {"an older update changes nothing",
         {op("A3", "COM-1", "account", "ACC-1", "upsert", stale)},
         acc1_row,
         "Awa D./620000009/-/$argon2id$secret/$argon2id$pin"},
        {"the same change again changes nothing",
         {op("A2", "COM-1", "account", "ACC-1", "upsert", acc1),
          op("A2b", "COM-1", "account", "ACC-1", "upsert", acc1)},
         "SELECT COUNT(*) || updated_at FROM accounts WHERE id='ACC-1'",
         "1" + kNew},
        {"a record of a commerce the account is not a member of waits",
         {op("A4", "COM-2", "account", "ACC-1", "upsert", from_b)},
         "SELECT name FROM accounts WHERE id='ACC-1'",
         "Awa D."},
        {"a phone already used by another account is held, not dropped",
         {op("A5", "COM-1", "account", "ACC-3", "upsert", taken)},
         "SELECT COUNT(*) FROM accounts WHERE id='ACC-3'",
         "0"},
        {"50 hours ahead is refused",
         {op("A6", "COM-1", "account", "ACC-1", "upsert", ahead50)},
         held("A6"),
         kRefused + "compte ACC-1 refusé : horodatage « 2026-03-07T14:00:00+00:00 » trop en avance (50 h) : "
                    "il figerait "
                    "cette donnée en dernier-arrivé-gagne"},
        {"an unreadable time is refused",
         {op("A7", "COM-1", "account", "ACC-1", "upsert", unreadable)},
         held("A7"),
         kRefused + "compte ACC-1 refusé : horodatage « demain » illisible (RFC 3339 attendu)"},
        {"48 hours ahead is applied",
         {op("A8", "COM-1", "account", "ACC-1", "upsert", ahead48)},
         "SELECT name FROM accounts WHERE id='ACC-1'",
         "Awa 48"},
    });
    // Checked after the later batches: ACC-1 never joins COM-2 in this test, so no replay in
    // between may have released the record.
    EXPECT_TRUE(quarantined("A4"));
    EXPECT_EQ(last_error("A4"),
              kHeld + "compte ACC-1 en attente : ce compte n'est pas (encore) membre de ce commerce");
    EXPECT_TRUE(quarantined("A5"));
    // The two conflicts belong to the refused records A6 and A7. Records that merely wait, A4 and
    // A5, must raise none, since they may still be applied.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE kind='effet_argent_non_justifie'"), 2);
}

// Covers the release of a held account record by a membership that arrives in a later batch.
TEST_F(PeopleApplyTest, AnAccountChangeWaitsForTheMembershipThatFollowsIt) {
    // The journal of COM-2: the account of a new member, then the membership.
    json account = {{"id", "ACC-1"}, {"phone", "620000001"}, {"name", "Awa (COM-2)"}, {"updated_at", kNew}};
    // Makes ACC-1 a member of COM-2, which is the condition the account record lacks. Its existing
    // membership M-1 is in COM-1 and does not count for a record of COM-2.
    json membership = {{"id", "M-2"}, {"account_id", "ACC-1"}, {"role", "Vendeur"}, {"updated_at", kNew}};
    // Sent alone, so that the account record is really held before the membership is known.
    apply({op("J1", "COM-2", "account", "ACC-1", "upsert", account)});
    EXPECT_TRUE(quarantined("J1"));
    apply({op("J2", "COM-2", "membership", "M-2", "upsert", membership)});
    // Nobody sends J1 again: applying J2 is enough, because held records are replayed with the
    // batch and J1 now passes its membership test.
    EXPECT_FALSE(quarantined("J1"));
    // A replayed change obeys the same rule as a direct one: the name is taken and the stored
    // password hash is kept.
    EXPECT_EQ(text("SELECT name || '/' || password_hash FROM accounts WHERE id='ACC-1'"),
              "Awa (COM-2)/$argon2id$secret");
}

// Deletes are ordered against writes by the time the record was written, even when the write is
// still held and no membership row exists to delete.
TEST_F(PeopleApplyTest, AHeldMembershipNeverComesBackAfterItsDelete) {
    // ACC-4 is unknown at first, so both memberships are held. Their updated_at is the same, so it
    // cannot explain why the two records end differently.
    json m4 = {{"id", "M-4"}, {"account_id", "ACC-4"}, {"role", "Vendeur"}, {"updated_at", kNew}};
    json m6 = {{"id", "M-6"}, {"account_id", "ACC-4"}, {"role", "Vendeur"}, {"updated_at", kNew}};
    json acc4 = {{"id", "ACC-4"}, {"name", "Fanta"}, {"updated_at", kNew}};
    // Works on a copy and sets created_at, the record's own writing time. That is separate from
    // updated_at inside the payload, and it is the one that places a write before or after a
    // delete.
    auto at = [](sync::PendingOp o, const char* created_at) {
        o.created_at = created_at;
        return o;
    };
    // A delete carries no payload; the typed empty optional is handed to op() in its place.
    const std::optional<std::string> none;
    // Both memberships wait for their account; M-4 is deleted after it was
    // written, M-6 is written again after a delete: a removal is final, and
    // that later write is refused for good.
    apply({at(op("W1", "COM-1", "membership", "M-4", "upsert", m4), "2026-03-05T10:00:00+00:00"),
           at(op("W2", "COM-1", "membership", "M-6", "upsert", m6), "2026-03-05T12:00:00+00:00")});
    // If either record were not held, the deletes would have nothing waiting to act on and the
    // checks below would pass for the wrong reason, so the test stops here.
    ASSERT_TRUE(quarantined("W1"));
    ASSERT_TRUE(quarantined("W2"));
    // Both deletes were written at 11:00. W1, from 10:00, is older and simply superseded; W2, from
    // 12:00, comes after a removal and is refused.
    apply({at(op("D1", "COM-1", "membership", "M-4", "delete", none), "2026-03-05T11:00:00+00:00"),
           at(op("D2", "COM-1", "membership", "M-6", "delete", none), "2026-03-05T11:00:00+00:00")});
    // The two outcomes differ on purpose: a superseded write leaves the quarantine quietly, while
    // a write made after the removal is kept among the refused records.
    EXPECT_FALSE(quarantined("W1"));
    EXPECT_TRUE(refused("W2"));
    // The account arrives: no replay brings M-4 or M-6 back.
    apply({op("A1", "COM-1", "account", "ACC-4", "upsert", acc4)});
    // With ACC-4 present, the reason for which both records were waiting is gone, so only the
    // remembered deletes can keep the rows out.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE id='M-4'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE id='M-6'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
    // A later pull asks again for the same minutes of the journal: the write
    // that its delete superseded is not applied now either.
    apply({at(op("W1", "COM-1", "membership", "M-4", "upsert", m4), "2026-03-05T10:00:00+00:00")});
    // At this point the account exists and no row M-4 stands in the way, so an applier that forgot
    // the delete would insert the membership.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE id='M-4'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
}

// Steps build on each other: M-2 must be created before its overrides are replaced, and the
// waiting records M7 and P5 are released by the steps right after them. D2 needs both the M-5 row
// and its override OV-5.
TEST_F(PeopleApplyTest, MembershipsAndTheirOverridesStayInTheirCommerce) {
    // The payload names COM-2 but travels in a record of COM-1, and the record must win. The
    // web_access of 2 is expected to be stored as 1.
    json m2 = {{"id", "M-2"},     {"account_id", "ACC-B"}, {"commerce_id", "COM-2"}, {"role", "Vendeur"},
               {"web_access", 2}, {"invited_by", "ACC-1"}, {"created_at", kOld},     {"updated_at", kNew}};
    // A JSON true for web_access is expected to be stored as 0, unlike the number 2 above. The
    // payload has no invited_by, and the stored ACC-1 must remain.
    json m2_later = {{"id", "M-2"},           {"account_id", "ACC-B"}, {"role", "Caissier"},
                     {"mstatus", "Suspendu"}, {"web_access", true},    {"updated_at", kNewer}};
    // Carries kOld against the stored kNewer, so Gérant must not replace Caissier.
    json m2_old = {{"id", "M-2"}, {"role", "Gérant"}, {"updated_at", kOld}};
    // Later than anything stored on M-1, so the refusal can only come from ownership: M-1 is in
    // COM-1 and the record is sent for COM-2.
    json hostile = {{"id", "M-1"},
                    {"account_id", "ACC-B"},
                    {"role", "Vendeur"},
                    {"updated_at", "2026-03-05T11:00:00+00:00"}};
    json waiting = {{"id", "M-4"}, {"account_id", "ACC-4"}, {"role", "Vendeur"}, {"updated_at", kNew}};
    json acc4 = {{"id", "ACC-4"}, {"name", "Fanta"}, {"updated_at", kNew}};
    // Three full days after the clock, beyond the 48 hours that are accepted. It aims at M-2,
    // which exists by then, with an otherwise valid payload.
    json ahead = m2_later;
    ahead["updated_at"] = "2026-03-08T12:00:00+00:00";
    // Two of the four elements are unusable, an object without an id and a plain string. They must
    // be skipped without losing OV-2, which comes after them, or failing the record.
    json perms = {
        {"membership_id", "M-2"},
        {"perms",
         {{{"id", "OV-1"}, {"permission", "vendre"}, {"granted", 1}, {"set_by", "ACC-1"}, {"set_at", kNew}},
          {{"permission", "sans id"}, {"granted", 1}},
          "pas un objet",
          {{"id", "OV-2"}, {"permission", "remises"}, {"granted", 0}}}}};
    // Sent before M-5 exists; the step with P6 and P7 brings the account and the membership that
    // let it through.
    json perms_m5 = {{"membership_id", "M-5"},
                     {"perms", {{{"id", "OV-5"}, {"permission", "vendre"}, {"granted", 1}}}}};
    json m5 = {{"id", "M-5"}, {"account_id", "ACC-5"}, {"role", "Vendeur"}, {"updated_at", kNew}};
    // The membership M-1 rightly belongs to COM-1, but OV-B is a row of COM-2. Checking the
    // membership alone would let this record move another commerce's override, so each override id
    // needs its own check.
    json takeover = {{"membership_id", "M-1"},
                     {"perms", {{{"id", "OV-B"}, {"permission", "x"}, {"granted", 1}}}}};
    // The commerce is part of the condition, so a row written under the payload's COM-2 would not
    // be found at all. Invited_by has no COALESCE: were it cleared by an update, the whole text
    // would become NULL.
    const std::string m2_row =
        "SELECT account_id || '/' || role || '/' || mstatus || '/' || web_access || '/' || invited_by || '/' "
        "|| "
        "updated_at FROM memberships WHERE id='M-2' AND commerce_id='COM-1'";
    // A NULL stamp must lose to any dated record. M5 is stamped only kOld and is still expected to
    // set the role.
    f.exec("UPDATE memberships SET updated_at=NULL WHERE id='M-1'");
    // P3 and P4 are refused for two different reasons, a foreign membership and a foreign
    // override. D3 names a membership that never existed and must end neither held nor refused.
    run({
        {"a membership is created under the record's commerce",
         {op("M1", "COM-1", "membership", "M-2", "upsert", m2)},
         m2_row,
         "ACC-B/Vendeur/Actif/1/ACC-1/" + kNew},
        {"a second membership of the same account in the commerce is refused for good",
         {op("M1b", "COM-1", "membership", "M-3", "upsert",
             json{{"id", "M-3"}, {"account_id", "ACC-B"}, {"role", "Vendeur"}})},
         "SELECT (SELECT COUNT(*) FROM memberships WHERE id='M-3') || '/' || "
         "(SELECT COUNT(*) FROM sync_refused_ops WHERE id='M1b')",
         "0/1"},
        {"a later record changes role, status and web access only",
         {op("M2", "COM-1", "membership", "M-2", "upsert", m2_later)},
         m2_row,
         "ACC-B/Caissier/Suspendu/0/ACC-1/" + kNewer},
        {"an older record changes nothing",
         {op("M3", "COM-1", "membership", "M-2", "upsert", m2_old)},
         m2_row,
         "ACC-B/Caissier/Suspendu/0/ACC-1/" + kNewer},
        {"a record of another commerce is refused",
         {op("M4", "COM-2", "membership", "M-1", "upsert", hostile)},
         held("M4"),
         kRefused + "adhésion M-1 appartient à un autre commerce"},
        {"a stored NULL time is overwritten by a dated record",
         {op("M5", "COM-1", "membership", "M-1", "upsert",
             json{{"id", "M-1"}, {"role", "Gérant"}, {"updated_at", kOld}})},
         "SELECT role FROM memberships WHERE id='M-1'",
         "Gérant"},
        {"a time 72 hours ahead is refused",
         {op("M6", "COM-1", "membership", "M-2", "upsert", ahead)},
         "SELECT COUNT(*) FROM sync_refused_ops WHERE id='M6'",
         "1"},
        {"a membership waits for its account",
         {op("M7", "COM-1", "membership", "M-4", "upsert", waiting)},
         "SELECT COUNT(*) FROM memberships WHERE id='M-4'",
         "0"},
        {"and is written once the account arrives",
         {op("M8", "COM-1", "account", "ACC-4", "upsert", acc4)},
         "SELECT account_id FROM memberships WHERE id='M-4'",
         "ACC-4"},
        {"overrides replace the set, skipping elements without an id",
         {op("P1", "COM-1", "membership_perms", "M-2", "replace", perms)},
         "SELECT group_concat(id || ':' || permission || granted || COALESCE(set_by,'-'), ',') FROM "
         "(SELECT * FROM membership_permissions WHERE membership_id='M-2' ORDER BY id)",
         "OV-1:vendre1ACC-1,OV-2:remises0-"},
        {"an empty list removes every override",
         {op("P2", "COM-1", "membership_perms", "M-2", "replace",
             json{{"membership_id", "M-2"}, {"perms", json::array()}})},
         "SELECT COUNT(*) FROM membership_permissions WHERE membership_id='M-2'",
         "0"},
        {"overrides of another commerce's membership are refused",
         {op("P3", "COM-1", "membership_perms", "M-B", "replace",
             json{{"membership_id", "M-B"}, {"perms", json::array()}})},
         held("P3"),
         kRefused + "adhésion M-B appartient à un autre commerce"},
        {"an override id of another commerce is never taken over",
         {op("P4", "COM-1", "membership_perms", "M-1", "replace", takeover)},
         held("P4"),
         kRefused + "override OV-B appartient à un autre commerce"},
        {"overrides wait for their membership",
         {op("P5", "COM-1", "membership_perms", "M-5", "replace", perms_m5)},
         "SELECT last_error FROM sync_unknown_ops WHERE id='P5'",
         kHeld + "overrides M-5 en attente : adhésion M-5 pas encore répliquée"},
        {"and are written once it arrives",
         {op("P6", "COM-1", "account", "ACC-5", "upsert", json{{"id", "ACC-5"}, {"name", "Kadi"}}),
          op("P7", "COM-1", "membership", "M-5", "upsert", m5)},
         "SELECT membership_id FROM membership_permissions WHERE id='OV-5'",
         "M-5"},
        {"a delete of another commerce's membership is refused",
         {op("D1", "COM-1", "membership", "M-B", "delete", std::nullopt)},
         "SELECT COUNT(*) FROM memberships m JOIN membership_permissions p ON p.membership_id = m.id WHERE "
         "m.id='M-B'",
         "1"},
        {"a delete removes the overrides, then the membership",
         {op("D2", "COM-1", "membership", "M-5", "delete", std::nullopt)},
         "SELECT (SELECT COUNT(*) FROM memberships WHERE id='M-5') + (SELECT COUNT(*) FROM "
         "membership_permissions "
         "WHERE membership_id='M-5')",
         "0"},
        {"a delete of a missing membership is a success",
         {op("D3", "COM-1", "membership", "M-9", "delete", std::nullopt)},
         held("D3"),
         "absent"},
    });
    // The step for D1 checked that the rows survived; this checks that the delete was refused for
    // its commerce, not merely ignored.
    EXPECT_EQ(text(held("D1")), kRefused + "adhésion M-B appartient à un autre commerce");
    // Three records could have touched OV-B: the empty list of P3, the takeover of P4 and the
    // delete D1. It must still hang on M-B after all of them.
    EXPECT_EQ(text("SELECT membership_id FROM membership_permissions WHERE id='OV-B'"), "M-B");
}

// Two kinds of record share the rule that the newer stamp wins but treat a missing value
// differently: a workstation column left out is reset, while a setting without a time is judged by
// when its record was written.
TEST_F(PeopleApplyTest, WorkstationsAndSettingsFollowTheLastWriter) {
    // Scanner and drawer are both set, one as true and one as 1. Only the number counts: the row
    // is expected to show scanner 0 and drawer 1.
    json po = {{"id", "PO-1"},    {"name", "Caisse 1"}, {"type", "caisse"}, {"os", "Linux"},
               {"scanner", true}, {"printer", "EPSON"}, {"drawer", 1},      {"updated_at", kNew}};
    // Leaves out type, os, printer and drawer. A newer record replaces the full row, so these
    // become NULL, NULL, NULL and 0 and do not keep their former values.
    json po_later = {{"id", "PO-1"}, {"name", "Caisse A"}, {"scanner", 1}, {"updated_at", kNewer}};
    json po_old = {{"id", "PO-1"}, {"name", "Vieux"}, {"updated_at", kOld}};
    // Newer than the stored 2026-01-01, so the workstation's name would change if the applier
    // compared stamps without checking the commerce.
    json po_hostile = {{"id", "PO-B"}, {"name", "Piraté"}, {"updated_at", kNewer}};
    // Builds the same key each time, so that all records made with it compete for one row per
    // commerce.
    auto setting = [](const std::string& value, const std::string& at) {
        json s = {{"key", "ticket_pied"}, {"value", value}};
        // An empty time leaves the field out of the payload entirely, which is how a record
        // without a time is produced.
        if (!at.empty()) s["updated_at"] = at;
        return s;
    };
    // Type, os and printer may be NULL and need COALESCE. Scanner and drawer have none, so an
    // update that left one of them NULL would fail the comparison.
    const std::string po_row =
        "SELECT name || '/' || COALESCE(type,'-') || '/' || COALESCE(os,'-') || '/' || scanner || '/' || "
        "COALESCE(printer,'-') || '/' || drawer FROM postes WHERE id='PO-1' AND commerce_id='COM-1'";
    // Shows the difference between an empty stamp and a missing one: an empty text gives "Merci@",
    // whereas a NULL would make the whole result NULL.
    const std::string setting_row =
        "SELECT value || '@' || updated_at FROM settings WHERE key='ticket_pied' AND commerce_id='COM-1'";
    // A record of a setting without a time, written at `at`.
    auto written_at = [](sync::PendingOp record, const std::string& at) {
        // Without a time in the payload, created_at is what places the setting among other writes.
        // S3 is dated kOld this way and so loses to S2, stamped kNew.
        record.created_at = at;
        return record;
    };
    // S4 and S5 arrive in one batch with the newer one first, so arrival order must not decide.
    // S6, dated 2099, is refused and must leave no trace that could outrank S7, which then creates
    // the row of COM-2.
    run({
        {"a workstation is inserted, true read as 0",
         {op("W1", "COM-1", "poste", "PO-1", "upsert", po)},
         po_row,
         "Caisse 1/caisse/Linux/0/EPSON/1"},
        {"a later record rewrites every column",
         {op("W2", "COM-1", "poste", "PO-1", "upsert", po_later)},
         po_row,
         "Caisse A/-/-/1/-/0"},
        {"an older record changes nothing",
         {op("W3", "COM-1", "poste", "PO-1", "upsert", po_old)},
         po_row,
         "Caisse A/-/-/1/-/0"},
        {"another commerce's workstation is refused",
         {op("W4", "COM-1", "poste", "PO-B", "upsert", po_hostile)},
         "SELECT name || '/' || commerce_id FROM postes WHERE id='PO-B'",
         "Comptoir/COM-2"},
        {"a setting without a time is inserted with the empty text",
         {written_at(op("S1", "COM-1", "setting", "ticket_pied", "upsert", setting("Merci", "")), kOld)},
         setting_row,
         "Merci@"},
        {"a setting written later wins",
         {op("S2", "COM-1", "setting", "ticket_pied", "upsert", setting("Merci !", kNew))},
         setting_row,
         "Merci !@" + kNew},
        {"a setting written before the newest never overwrites, with or without a time",
         {written_at(op("S3", "COM-1", "setting", "ticket_pied", "upsert", setting("Vide", "")), kOld)},
         setting_row,
         "Merci !@" + kNew},
        {"the greater time wins in either order",
         {op("S4", "COM-1", "setting", "ticket_pied", "upsert", setting("B", kNewer)),
          op("S5", "COM-1", "setting", "ticket_pied", "upsert", setting("A", kOld))},
         setting_row,
         "B@" + kNewer},
        {"the same key of another commerce is its own row",
         {op("S6", "COM-2", "setting", "ticket_pied", "upsert", setting("Sow", "2099-01-01T00:00:00+00:00")),
          op("S7", "COM-2", "setting", "ticket_pied", "upsert", setting("Sow", kNew))},
         "SELECT group_concat(commerce_id || '=' || value, ',') FROM settings WHERE key='ticket_pied'",
         "COM-1=B,COM-2=Sow"},
        {"an internal key is refused",
         {op("S8", "COM-1", "setting", "_cloud_state", "upsert",
             json{{"key", "_cloud_state"}, {"value", "x"}})},
         held("S8"),
         kRefused + "paramètre interne « _cloud_state » : non synchronisable (clé réservée)"},
    });
    // The step for W4 read only the untouched row; the reason proves that the commerce check
    // stopped it.
    EXPECT_EQ(text(held("W4")), kRefused + "poste PO-B appartient à un autre commerce");
    // Matches the reason up to "trop en avance" and leaves out the hour count, which for 2099 is a
    // large figure tied to the clock.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM sync_refused_ops WHERE id='S6' AND reason LIKE "
              "'%paramètre ticket_pied refusé : horodatage « 2099-01-01T00:00:00+00:00 » trop en avance%'"),
        1);
    // The conflict's id is made of its kind and the refused record's id, so one refused record can
    // be looked up directly.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE id LIKE 'CFL-effet_argent_non_justifie-S8'"),
              1);
}

// The author decides the outcome: a member is accepted, an account this database does not know is
// accepted too, and a known account without a membership in the commerce has to wait.
TEST_F(PeopleApplyTest, AuditRowsAreWrittenOnceForMembersOrUnknownAuthorsAndWaitForOthers) {
    // The _provenance field is expected in the pushed_by column. The amount is sent as the integer
    // 1500 and read back as 1500.0, which is how SQLite turns a real number into text.
    auto audit = [](const std::string& id, const std::string& author) {
        return json{{"id", id},           {"account_id", author},  {"account_name", "Awa"},
                    {"action", "sale"},   {"detail", "Vente"},     {"amount", 1500},
                    {"created_at", kNew}, {"_provenance", "ACC-1"}};
    };
    // Takes the id AU-B for COM-2, so that U5 meets an existing row of another commerce.
    f.exec(
        "INSERT INTO audit_log (id, commerce_id, account_name, action, detail) VALUES "
        "('AU-B','COM-2','Sow','x','y')");
    // U3 repeats the row of U2 under a new record id, so the row's own id is what prevents a
    // second copy. U6 passes raw text instead of JSON, and only the fixed start of its error is
    // checked, leaving the parser's own wording free to vary.
    run({
        {"a member's row keeps its pushing account",
         {op("U1", "COM-1", "audit", "AU-1", "insert", audit("AU-1", "ACC-1"))},
         "SELECT account_id || '/' || amount || '/' || pushed_by FROM audit_log WHERE id='AU-1'",
         "ACC-1/1500.0/ACC-1"},
        {"a row of an unknown author is inserted",
         {op("U2", "COM-1", "audit", "AU-2", "insert", audit("AU-2", "ACC-ZZ"))},
         "SELECT COUNT(*) FROM audit_log WHERE id='AU-2'",
         "1"},
        {"the same row twice is written once",
         {op("U3", "COM-1", "audit", "AU-2", "insert", audit("AU-2", "ACC-ZZ"))},
         "SELECT COUNT(*) FROM audit_log WHERE id='AU-2'",
         "1"},
        {"a known non-member's row waits for a membership",
         {op("U4", "COM-1", "audit", "AU-3", "insert", audit("AU-3", "ACC-B"))},
         held("U4"),
         "1 " + kHeld + "trace d'audit AU-3 attribuée à ACC-B, qui n'est pas membre de ce commerce"},
        {"another commerce's row id is refused",
         {op("U5", "COM-1", "audit", "AU-B", "insert", audit("AU-B", "ACC-1"))},
         held("U5"),
         kRefused + "trace d'audit AU-B appartient à un autre commerce"},
        {"a payload that is not JSON waits",
         {op("U6", "COM-1", "audit", "AU-6", "insert", std::optional<std::string>("[1,"))},
         "SELECT attempts || '/' || (instr(last_error, 'payload audit illisible : ') > 0) FROM "
         "sync_unknown_ops "
         "WHERE id='U6'",
         "1/1"},
    });
}

// A new member's records (the account, the membership, an audit line, a sale
// and its cash movement) come in one batch in every order, or with the
// membership in the next batch: whatever the order, each is taken once what
// it names is here, none is refused and none stays held (a known account
// that is no member yet makes its sale and its audit line wait, and the
// sale's movement waits for the sale).
TEST_F(PeopleApplyTest, ANewMembersRecordsAreAllTakenWhateverOrderTheyComeIn) {
    // The cash movement names this open session. It is created up front so that its absence cannot
    // be what makes a movement wait.
    f.exec(
        "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at) VALUES "
        "('CS-1', 'COM-1', 'C-1', 'ACC-1', 'open', 0, '2026-03-05T08:00:00+00:00')");
    // Must start in ascending order: next_permutation stops when it wraps round, so a later start
    // would skip orders. Five records give 120 orders, each run with the membership in the same
    // batch and in the next, 240 rounds in all.
    std::vector<size_t> order = {0, 1, 2, 3, 4};
    // Never reset, because the database is kept between rounds. Each round gets its own suffix, so
    // ids cannot meet those of an earlier one and its counts see only its own rows.
    int n = 0;
    do {
        for (const bool membership_later : {false, true}) {
            const std::string k = std::to_string(++n);
            const std::string account = "ACC-N" + k;
            json sale = sale_payload("V-N" + k, 1);
            // Ties the sale to the new member in place of the payload's default seller; this is
            // what makes the sale depend on the account and membership.
            sale["seller_id"] = account;
            // The order holds positions in this list: 0 account, 1 membership, 2 audit line, 3
            // sale, 4 cash movement. Position 1 is tested by number below, so the membership must
            // stay second.
            const std::vector<sync::PendingOp> records = {
                op("A" + k, "COM-1", "account", account, "upsert",
                   json{{"id", account}, {"name", "Fanta"}, {"created_at", kNew}, {"updated_at", kNew}}),
                op("M" + k, "COM-1", "membership", "M-N" + k, "upsert",
                   json{{"id", "M-N" + k},
                        {"account_id", account},
                        {"role", "Vendeur"},
                        {"mstatus", "Actif"},
                        {"updated_at", kNew}}),
                op("U" + k, "COM-1", "audit", "AU-N" + k, "insert",
                   json{{"id", "AU-N" + k},
                        {"account_id", account},
                        {"account_name", "Fanta"},
                        {"action", "sale"},
                        {"detail", "Vente"},
                        {"created_at", kNew}}),
                op("V" + k, "COM-1", "sale", "V-N" + k, "insert", sale),
                op("C" + k, "COM-1", "cash_movement", "MV-N" + k, "insert",
                   json{{"id", "MV-N" + k},
                        {"cash_session_id", "CS-1"},
                        {"type", "vente"},
                        {"amount", 500},
                        {"created_at", kNew},
                        {"root_type", "sale"},
                        {"root_id", "V-N" + k}}),
            };
            std::vector<sync::PendingOp> batch;
            std::vector<sync::PendingOp> next;
            std::string names;
            for (const size_t i : order) {
                (membership_later && i == 1 ? next : batch).push_back(records[i]);
                names += records[i].entity_type + " ";
            }
            SCOPED_TRACE(names + (membership_later ? "(l'adhésion au lot suivant)" : ""));
            apply(batch);
            // The second batch is empty when the membership came with the rest, so those rounds
            // must already be complete after the first batch.
            apply(next);
            // Four counts are joined as text, one digit each, so "1111" means one membership, one
            // audit line, one sale and one movement. A 0 shows which kind was lost and a 2 which
            // was applied twice.
            EXPECT_EQ(text("SELECT (SELECT count(*) FROM memberships WHERE account_id='" + account +
                           "') || (SELECT count(*) FROM audit_log WHERE account_id='" + account +
                           "') || (SELECT count(*) FROM sales WHERE seller_id='" + account +
                           "') || (SELECT count(*) FROM cash_movements WHERE root_id='V-N" + k + "')"),
                      "1111");
            // Rows being present is not enough: a record could have been applied and still be left
            // waiting. On failure the errors of both the held and the refused records are printed.
            EXPECT_EQ(set_aside(), 0)
                << text("SELECT group_concat(last_error, ' ; ') FROM sync_unknown_ops") +
                       text("SELECT group_concat(reason, ' ; ') FROM sync_refused_ops");
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// One account holds one membership of a commerce. A record that would give
// an account a second one, or move a membership to another account, is
// refused for good with a conflict; no replay applies it, after a batch or at
// start-up, not even once the first membership is gone. A membership that
// waits for its account is still applied at start-up once the account is there.
TEST_F(PeopleApplyTest, AMembershipThatWouldGiveAnAccountASecondOneIsRefusedForGood) {
    // A new membership id for an account that already has M-1 in COM-1.
    json second = {{"id", "M-2ND"}, {"account_id", "ACC-1"}, {"role", "Administrateur"},
                   {"mstatus", "Actif"}, {"updated_at", kNew}};
    // The stamp is later than the one stored on M-1, so the change of account, not its age, must
    // be the ground for refusal.
    json moved = {{"id", "M-1"}, {"account_id", "ACC-B"}, {"role", "Vendeur"}, {"updated_at", kNewer}};
    // ACC-7 does not exist yet. This record is the contrast to the other two: it waits and may be
    // replayed, while they are settled at once.
    json waiting = {{"id", "M-7"}, {"account_id", "ACC-7"}, {"role", "Vendeur"}, {"updated_at", kNew}};
    apply({op("S1", "COM-1", "membership", "M-2ND", "upsert", second),
           op("S2", "COM-1", "membership", "M-1", "upsert", moved),
           op("S3", "COM-1", "membership", "M-7", "upsert", waiting)});
    // Kept as a query because it runs twice, before and after the removal and restart, to show
    // that replays add no conflict and drop none. The inner ORDER BY gives the ids a fixed order.
    const std::string refusals =
        "SELECT group_concat(op_id, ',') FROM (SELECT op_id FROM sync_conflicts WHERE "
        "kind='effet_argent_non_justifie' ORDER BY op_id)";
    EXPECT_EQ(text(refusals), "S1,S2");
    EXPECT_EQ(text(held("S1")),
              kRefused + "adhésion M-2ND refusé : le compte ACC-1 a déjà une adhésion (M-1) dans ce commerce");
    EXPECT_EQ(text(held("S2")), kRefused + "adhésion M-1 refusé : elle appartient au compte ACC-1, pas à ACC-B");
    // The refused move must change nothing, including the role that came with it in the same
    // payload.
    EXPECT_EQ(text("SELECT account_id || '/' || role FROM memberships WHERE id='M-1'"), "ACC-1/Propriétaire");
    EXPECT_EQ(count("SELECT attempts FROM sync_unknown_ops WHERE id='S3'"), 1);

    // The first membership is removed: the batch's replay leaves the refused
    // record where it is.
    apply(op("D1", "COM-1", "membership", "M-1", "delete", std::nullopt));
    // ACC-1 now has no membership in COM-1, so the obstacle named in the refusal of S1 is gone.
    // The record still must not be applied, since refusals are not judged again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE account_id='ACC-1'"), 0);
    // A restart: the held membership is applied, the refused ones are not.
    f.exec("INSERT INTO accounts (id, name, created_at, updated_at) VALUES ('ACC-7', 'Fanta', '" + kNew + "', '" +
           kNew + "')");
    // The return value counts the records applied: 1 for S3, whose account was inserted just
    // above. A refused record brought back by the restart would raise it.
    EXPECT_EQ(sync::apply::replay_quarantine_at_startup(f.conn()), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE account_id='ACC-1'"), 0);
    EXPECT_EQ(text("SELECT account_id FROM memberships WHERE id='M-7'"), "ACC-7");
    // Both refused records stay set aside, out of the quarantine, with their
    // conflicts.
    EXPECT_FALSE(quarantined("S1"));
    EXPECT_FALSE(quarantined("S2"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_refused_ops WHERE id IN ('S1', 'S2')"), 2);
    EXPECT_EQ(text(refusals), "S1,S2");
}

// A removal is final. Once a membership is removed here, by a pulled removal
// or by the replay of one, every record written after the removal that would
// write it or its overrides is refused for good with a conflict, however new its stamp, and
// leaves the quarantine for good; a new membership of the same account is
// applied.
TEST_F(PeopleApplyTest, ARemovedMembershipNeverComesBack) {
    // M-2 is stamped kOld and is a real row, so D2 removes something that existed, unlike the
    // delete of the waiting M-3 further down.
    f.exec("INSERT INTO accounts (id, name, created_at, updated_at) VALUES ('ACC-2', 'Binta', '" + kOld +
           "', '" + kOld +
           "');"
           "INSERT INTO memberships (id, account_id, commerce_id, role, created_at, updated_at) VALUES "
           "('M-2', 'ACC-2', 'COM-1', 'Caissier', '2026-01-01', '" +
           kOld + "')");
    // Sets when a record was written. This test turns on whether that moment falls before or after
    // the removal, whatever updated_at says.
    auto at = [](sync::PendingOp o, const char* created_at) {
        o.created_at = created_at;
        return o;
    };
    // Stamped kNewer against the stored kOld, so by stamps alone it would win and bring the
    // membership back with a higher role.
    json promoted = {{"id", "M-2"},
                     {"account_id", "ACC-2"},
                     {"role", "Administrateur"},
                     {"mstatus", "Actif"},
                     {"updated_at", kNewer}};
    json perms = {{"membership_id", "M-2"},
                  {"perms", {{{"id", "OV-2"}, {"permission", "vendre"}, {"granted", 1}}}}};
    json waiting = {{"id", "M-3"}, {"account_id", "ACC-3"}, {"role", "Vendeur"}, {"updated_at", kNew}};
    // A fresh id for the same account. The removal concerns the membership M-2, not ACC-2, so this
    // one must be accepted.
    json again = {{"id", "M-4"}, {"account_id", "ACC-2"}, {"role", "Vendeur"}, {"updated_at", kNew}};
    const std::optional<std::string> none;

    // Keeps the writing time that op() gives it. The checks need that time to lie between 09:00
    // and 10:30, so that W1 and P1 come before the removal and W2 and P2 after it.
    apply(op("D2", "COM-1", "membership", "M-2", "delete", none));
    // Records written before the removal are only superseded by it: they
    // change nothing and raise no conflict.
    apply({at(op("W1", "COM-1", "membership", "M-2", "upsert", promoted), "2026-03-05T09:00:00+00:00"),
           at(op("P1", "COM-1", "membership_perms", "M-2", "replace", perms), "2026-03-05T09:00:00+00:00")});
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE op_id IN ('W1', 'P1')"), 0);
    // Superseded records are noted as applied although they changed no row, which marks them as
    // dealt with.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_applied_ops WHERE id IN ('W1', 'P1')"), 2);
    // The payloads are those of W1 and P1; only the writing time differs. That alone turns a quiet
    // discard into a refusal with a conflict.
    apply({at(op("W2", "COM-1", "membership", "M-2", "upsert", promoted), "2026-03-05T10:30:00+00:00"),
           at(op("P2", "COM-1", "membership_perms", "M-2", "replace", perms), "2026-03-05T10:30:00+00:00")});
    // A membership that waits for its account is removed; its write made
    // after the removal is refused by the replay that follows, and the
    // account's arrival does not bring it back.
    apply(at(op("W3", "COM-1", "membership", "M-3", "upsert", waiting), "2026-03-05T11:30:00+00:00"));
    // Needed for the next step to mean anything: the removal has to find the write still waiting.
    ASSERT_TRUE(quarantined("W3"));
    // Written at 11:00, before W3 at 11:30, yet it arrives after it. The replay must judge W3 by
    // those times and not by arrival.
    apply(at(op("D3", "COM-1", "membership", "M-3", "delete", none), "2026-03-05T11:00:00+00:00"));
    EXPECT_TRUE(refused("W3"));
    // Brings the account W3 was waiting for; had W3 stayed in the quarantine, it could now be
    // applied.
    apply(op("A3", "COM-1", "account", "ACC-3", "upsert", json{{"id", "ACC-3"}, {"name", "Fanta"}}));
    apply(op("W4", "COM-1", "membership", "M-4", "upsert", again));
    // Nothing is left to replay, so a restart applies zero records.
    EXPECT_EQ(sync::apply::replay_quarantine_at_startup(f.conn()), 0);

    EXPECT_EQ(
        text(
            "SELECT group_concat(id, ',') FROM (SELECT id FROM memberships WHERE id IN ('M-2', 'M-3', 'M-4') "
            "ORDER BY id)"),
        "M-4");
    EXPECT_EQ(count("SELECT COUNT(*) FROM membership_permissions WHERE membership_id='M-2'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
    // The three records reached refusal by different ways, a membership write, an override write
    // and a replayed one. Each must have the removal named in its conflict and exactly one refused
    // row.
    for (const char* id : {"W2", "P2", "W3"}) {
        SCOPED_TRACE(id);
        EXPECT_NE(text(std::string("SELECT detail FROM sync_conflicts WHERE op_id='") + id + "'")
                      .find("retirée du commerce"),
                  std::string::npos);
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sync_refused_ops WHERE id='") + id + "'"), 1);
    }
    // The removals themselves are remembered. M-3 is listed even though its row never existed,
    // which is what lets a later write of it be recognised as coming after a removal.
    EXPECT_EQ(
        text("SELECT group_concat(membership_id, ',') FROM (SELECT membership_id FROM removed_memberships "
             "WHERE commerce_id='COM-1' ORDER BY membership_id)"),
        "M-2,M-3");
}

// A membership stamped 60 hours ahead is refused; twelve hours later (the
// stamp now 48 hours ahead) neither a restart nor a batch applies it, and its
// conflict still tells the truth.
TEST_F(PeopleApplyTest, ARecordRefusedForGoodStaysUnappliedWhenTheClockMoves) {
    // From 2026-03-05T12:00 to 2026-03-08T00:00 is 60 hours, over the accepted 48.
    json ahead = {{"id", "M-1"}, {"account_id", "ACC-1"}, {"role", "Vendeur"},
                  {"updated_at", "2026-03-08T00:00:00+00:00"}};
    apply(op("F1", "COM-1", "membership", "M-1", "upsert", ahead));
    EXPECT_EQ(text(held("F1")), kRefused +
                                    "adhésion M-1 refusé : horodatage « 2026-03-08T00:00:00+00:00 » trop en avance "
                                    "(60 h) : il figerait cette donnée en dernier-arrivé-gagne");
    // With the clock twelve hours further on, the same stamp is exactly 48 hours ahead, an offset
    // that would be accepted if the record were judged afresh.
    set_clock_for_tests([] { return *parse_time("2026-03-06T00:00:00+00:00"); });
    EXPECT_EQ(sync::apply::replay_quarantine_at_startup(f.conn()), 0);
    // An unrelated record, sent only so that a batch runs with its replay after the clock has
    // moved.
    apply(op("C1", "COM-1", "client", "CL-1", "insert", json{{"id", "CL-1"}, {"name", "Awa"}}));
    // Both role and stamp are compared, so a partial write that touched only the time would be
    // noticed.
    EXPECT_EQ(text("SELECT role || '/' || updated_at FROM memberships WHERE id='M-1'"),
              "Propriétaire/2026-01-01T08:00:00+00:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_refused_ops WHERE id='F1'"), 1);
    // Counts conflicts of every kind: the first refusal made one, and neither the restart nor the
    // batch may add another or remove it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts"), 1);
}

// A stamp long before the clock is simply not in the future: the records
// so stamped are compared with the stored rows and change nothing.
TEST_F(PeopleApplyTest, AStampFarInThePastIsNotInTheFuture) {
    // Gives O3 a stored row to lose against; without one, the old setting would have nothing to be
    // compared with.
    f.exec("INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('ticket_pied', 'COM-1', 'Merci', '" +
           kOld + "')");
    // From 1700 to 2026 is about 326 years, more than the roughly 292 years a signed 64-bit count
    // of nanoseconds can hold. A difference taken in that unit could wrap and make a very old
    // stamp look like a future one.
    for (const char* stamp : {"1700-01-01T00:00:00Z", "1678-01-01T00:00:00Z", "2200-01-01T00:00:00Z"}) {
        SCOPED_TRACE(stamp);
        // A value means the stamp passed the check, an empty result that it is too far ahead. The
        // comparison with "2026" is on text and sorts the two old stamps from the one in 2200.
        EXPECT_EQ(sync::apply::check_future_timestamp(stamp).has_value(), std::string(stamp) < "2026");
    }
    const std::string old = "1700-01-01T00:00:00Z";
    // Account, membership and setting each have a newer stored row, so all three records pass the
    // future check and then lose on age.
    apply({op("O1", "COM-1", "account", "ACC-1", "upsert",
              json{{"id", "ACC-1"}, {"name", "Ancienne"}, {"phone", "620000001"}, {"updated_at", old}}),
           op("O2", "COM-1", "membership", "M-1", "upsert",
              json{{"id", "M-1"}, {"account_id", "ACC-1"}, {"role", "Vendeur"}, {"updated_at", old}}),
           op("O3", "COM-1", "setting", "ticket_pied", "upsert",
              json{{"key", "ticket_pied"}, {"value", "Ancien"}, {"updated_at", old}})});
    // Losing on age is a normal end for a record: it must not be left waiting for a replay.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_unknown_ops"), 0);
    EXPECT_EQ(text("SELECT name FROM accounts WHERE id='ACC-1'"), "Awa Diallo");
    EXPECT_EQ(text("SELECT role FROM memberships WHERE id='M-1'"), "Propriétaire");
    EXPECT_EQ(text("SELECT value FROM settings WHERE key='ticket_pied'"), "Merci");
}

// A write judged far, its own date 49 hours or more ahead of the time the
// cloud received its record, outranks no later write: applied where a clock
// a year ahead accepted it, it is replaced by a record stamped an hour after
// its reception, whether the clock is then right, behind or ahead (within
// what its guard takes). One 48 hours ahead of its reception still outranks
// that record on every clock, and so does a workstation's (its appliers
// judge no date).
TEST_F(PeopleApplyTest, AWriteJudgedFarByItsReceptionOutranksNoLaterWriteWhateverTheClock) {
    // M-2 is created for this test so that the membership case has its own row in COM-1; the
    // setting row is needed for the same reason.
    f.exec(R"SQL(
INSERT INTO settings (key, commerce_id, value, updated_at)
  VALUES ('ticket_pied', 'COM-1', 'Merci', '2026-02-01T08:00:00+00:00');
INSERT INTO memberships (id, account_id, commerce_id, role, created_at, updated_at)
  VALUES ('M-2', 'ACC-B', 'COM-1', 'Caissier', '2026-01-01', '2026-02-01T08:00:00+00:00');
)SQL");
    // The distance that makes a write far is measured from this time, not from the local clock,
    // which the test varies.
    const std::string reception = "2026-03-05T12:00:00+00:00";
    // One hour after the reception, and still earlier than both dates written ahead. By stamps
    // alone it would lose in each round.
    const std::string later = "2026-03-05T13:00:00+00:00";
    // Describes one kind of record so that the same round can run on each. The field named here is
    // the one payload key that tells the two competing writes apart, and after is its value once
    // the later write has won.
    struct Case {
        const char* name;
        std::string commerce, type, id;
        json payload;  // the later write's; the write ahead differs by "name", "value" or "role"
        const char* field;
        std::string query, after;
        std::string row;  // the row's table and condition
    };
    // The workstation belongs to COM-2, so its records must be sent for that commerce. It is the
    // exception of the four: its later write is expected to lose at both distances.
    const std::vector<Case> cases = {
        {"compte", "COM-1", "account", "ACC-1", json{{"id", "ACC-1"}, {"name", "Awa N."}, {"phone", "620000001"}},
         "name", "SELECT name FROM accounts WHERE id='ACC-1'", "Awa N.", "accounts WHERE id='ACC-1'"},
        {"paramètre", "COM-1", "setting", "ticket_pied", json{{"key", "ticket_pied"}, {"value", "Au revoir"}},
         "value", "SELECT value FROM settings WHERE key='ticket_pied'", "Au revoir",
         "settings WHERE key='ticket_pied'"},
        {"adhésion", "COM-1", "membership", "M-2",
         json{{"id", "M-2"}, {"account_id", "ACC-B"}, {"role", "Vendeur"}, {"mstatus", "Suspendu"}}, "role",
         "SELECT role FROM memberships WHERE id='M-2'", "Vendeur", "memberships WHERE id='M-2'"},
        {"poste", "COM-2", "poste", "PO-B", json{{"id", "PO-B"}, {"name", "Caisse 2"}}, "name",
         "SELECT name FROM postes WHERE id='PO-B'", "Caisse 2", "postes WHERE id='PO-B'"},
    };
    // The two sides of the limit: 48 hours after reception is still an ordinary write, 49 hours is
    // judged far.
    const std::vector<std::pair<std::chrono::hours, const char*>> aheads = {{std::chrono::hours(48), "48 h"},
                                                                            {std::chrono::hours(49), "49 h"}};
    // Offsets from the moment two hours after reception. At -47 hours the clock stands 45 hours
    // before reception, so the later write is 46 hours ahead of it and still within the 48
    // accepted.
    const std::vector<std::pair<std::chrono::hours, const char*>> clocks = {
        {std::chrono::hours(0), "à l'heure"},
        {std::chrono::hours(-47), "47 h en retard"},
        {std::chrono::hours(30), "30 h en avance"}};
    // Numbers the rounds across all cases, giving each pair of records new ids; a repeated id
    // could be taken for a record already applied.
    int n = 0;
    for (const Case& c : cases) {
        for (const auto& [ahead, ahead_name] : aheads) {
            for (const auto& [clock, clock_name] : clocks) {
                SCOPED_TRACE(std::string(c.name) + ", écrit " + ahead_name + " après sa réception, horloge " +
                             clock_name);
                ++n;
                // Each round starts from the row as an earlier day left it.
                f.exec("DELETE FROM newest_writes WHERE entity_id='" + c.id + "'");
                // Splits the text at its first space to put SET between table and condition:
                // "accounts WHERE id='ACC-1'" becomes UPDATE accounts SET ... WHERE id='ACC-1'.
                // The second part keeps its leading space, which separates it from the value.
                f.exec("UPDATE " + c.row.substr(0, c.row.find(' ')) + " SET updated_at='2026-02-01T08:00:00+00:00'" +
                       c.row.substr(c.row.find(' ')));
                // Gives 2026-03-07T12:00 for 48 hours and 2026-03-07T13:00 for 49.
                const std::string far_date = format_rfc3339(*parse_time(reception) + ahead);
                json far = c.payload;
                // The round number makes the value unique, so text left by an earlier round cannot
                // satisfy the check that this write was applied.
                far[c.field] = std::string("En avance ") + std::to_string(n);
                far["updated_at"] = far_date;
                sync::PendingOp far_op = op("F-" + std::to_string(n), c.commerce, c.type, c.id, "upsert", far);
                far_op.received_at = reception;
                // A year after reception, both dates lie in the past, so the guard against future
                // stamps lets the write in.
                set_clock_for_tests([&] { return *parse_time(reception) + std::chrono::hours(365 * 24); });
                apply(far_op);
                // The write ahead must really be stored first; otherwise the later one would win
                // without a contest.
                ASSERT_EQ(text(c.query), far[c.field].get<std::string>());
                set_clock_for_tests([&] { return *parse_time(reception) + std::chrono::hours(2) + clock; });
                json next = c.payload;
                next["updated_at"] = later;
                sync::PendingOp next_op = op("L-" + std::to_string(n), c.commerce, c.type, c.id, "upsert", next);
                next_op.received_at = later;
                apply(next_op);
                // The later write must pass the guard on each of the three clocks, and when it
                // loses it is dropped as outranked, neither held nor refused.
                EXPECT_EQ(set_aside(), 0);
                // For an account at 49 hours the later write wins although its stamp is 48 hours
                // older; at 48 hours the write ahead stays. The clock has no part in this
                // condition, which is the point of the test.
                const bool replaced = ahead >= std::chrono::hours(49) && c.type != "poste";
                EXPECT_EQ(text(c.query), replaced ? c.after : far[c.field].get<std::string>());
                // The record named as newest must agree with the row. If the two differed, the
                // next write would be compared with a record that did not produce the stored
                // value.
                EXPECT_EQ(
                    text("SELECT record_id FROM newest_writes WHERE entity_id='" + c.id + "' AND part='row'"),
                    replaced ? next_op.id : far_op.id);
            }
        }
    }
}

}  // namespace
}  // namespace tarveno::testing
