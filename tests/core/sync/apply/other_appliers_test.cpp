// Appliers of pulled suppliers, categories, alert rules, attachments, deletes
// and due dates.
#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// Feeds pulled records to the appliers one at a time and reads the outcome back with SQL. The two
// tests built on tables keep one database for the whole table, so a row often depends on the rows
// above it: an update needs its insert, a delete needs something to remove. The other two tests
// edit one commerce profile step by step, to see when its currency, its name and its trash flag
// may change. Reordering steps or reusing record ids changes what is being tested.
TEST_F(ApplyTest, DescriptiveRecordsOnATableOfCases) {
    // The debt names supplier SU-1, which does not exist until the first case inserts it. With
    // foreign key checks off, the seed goes in regardless.
    f.exec("PRAGMA foreign_keys=OFF;"
           "INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa');"
           "INSERT INTO customer_credits (id, commerce_id, client_id, initial, remaining) VALUES "
           "('CR-1','COM-1','CL-1',100,100);"
           "INSERT INTO supplier_debts (id, commerce_id, supplier_id, initial, remaining) VALUES "
           "('SD-1','COM-1','SU-1',100,100);");
    // A record written an hour after the others.
    auto later = [](sync::PendingOp o) {
        // S10 has to be later than S9 for its clear to win. With equal times the id would decide,
        // and as text "S10" sorts before "S9", so the clear would count as the older write.
        o.created_at = "2026-03-05T11:00:00+00:00";
        return o;
    };
    struct Case {
        const char* name;
        sync::PendingOp record;
        const char* query;
        const char* expected;
    };
    // S2 has an updated_at one day before that of S1, so the name stays "Sow". Alert rules are
    // matched by type within the commerce: S5 brings the id AR-2 but rewrites the existing
    // stock_bas rule, giving a count of 1 with the label "Bas", and S6 removes that rule by its
    // type. S4 leaves out severity, channels and active, and its expected text shows the defaults
    // that fill them.
    const std::vector<Case> cases = {
        {"supplier inserted",
         op("S1", "COM-1", "supplier", "SU-1", "insert",
            json{{"id", "SU-1"}, {"name", "Sow"}, {"updated_at", "2026-03-05T08:00:00+00:00"}}),
         "SELECT name || '/' || status FROM suppliers WHERE id='SU-1'", "Sow/Actif"},
        {"supplier older update ignored",
         op("S2", "COM-1", "supplier", "SU-1", "update",
            json{{"id", "SU-1"}, {"name", "Vieux"}, {"updated_at", "2026-03-04T08:00:00+00:00"}}),
         "SELECT name FROM suppliers WHERE id='SU-1'", "Sow"},
        {"category inserted",
         op("S3", "COM-1", "category", "CA-1", "insert",
            json{{"id", "CA-1"}, {"name", "Épicerie"}, {"sort_order", 2}}),
         "SELECT name || '/' || sort_order FROM categories WHERE id='CA-1'", "Épicerie/2"},
        {"alert rule with defaults",
         op("S4", "COM-1", "alert_rule", "AR-1", "insert",
            json{{"id", "AR-1"}, {"type", "stock_bas"}, {"label", "Stock"}}),
         "SELECT severity || channels || active FROM alert_rules WHERE id='AR-1'",
         R"(Attention{"inapp":true}1)"},
        {"alert rule of the same type updates the local one",
         op("S5", "COM-1", "alert_rule", "AR-2", "insert",
            json{{"id", "AR-2"}, {"type", "stock_bas"}, {"label", "Bas"}}),
         "SELECT COUNT(*) || label FROM alert_rules WHERE type='stock_bas'", "1Bas"},
        {"alert rule delete by type",
         op("S6", "COM-1", "alert_rule", "AR-1", "delete", json{{"type", "stock_bas"}}),
         "SELECT COUNT(*) FROM alert_rules", "0"},
        {"attachment written once",
         op("S7", "COM-1", "attachment", "AT-1", "insert",
            json{{"id", "AT-1"}, {"owner_type", "expense"}, {"owner_id", "EX-1"}, {"data_url", "data:,x"}}),
         "SELECT owner_id FROM attachments WHERE id='AT-1'", "EX-1"},
        {"category delete", op("S8", "COM-1", "category", "CA-1", "delete", std::nullopt),
         "SELECT COUNT(*) FROM categories", "0"},
        {"due date set",
         op("S9", "COM-1", "customer_credit", "CR-1", "due_date",
            json{{"id", "CR-1"}, {"due_date", "2026-04-01"}}),
         "SELECT due_date FROM customer_credits WHERE id='CR-1'", "2026-04-01"},
        {"due date cleared later",
         later(op("S10", "COM-1", "customer_credit", "CR-1", "due_date", json{{"id", "CR-1"}})),
         "SELECT COALESCE(due_date,'none') FROM customer_credits WHERE id='CR-1'", "none"},
        {"product delete refused", op("S11", "COM-1", "product", "PRD-1", "delete", std::nullopt),
         "SELECT COUNT(*) FROM sync_refused_ops WHERE id='S11'", "1"},
        {"supplier debt due date set",
         op("S12", "COM-1", "supplier_debt", "SD-1", "due_date",
            json{{"id", "SD-1"}, {"due_date", "2026-05-01"}}),
         "SELECT due_date FROM supplier_debts WHERE id='SD-1'", "2026-05-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One record per call, with no reset between rows, so the query sees the effect of this
        // record on top of the earlier ones.
        apply(c.record);
        EXPECT_EQ(text(c.query), c.expected);
    }
    // The refusal of S11 must leave the product itself in place, not merely log the record.
    EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE id='PRD-1'"), 1);
}

}  // namespace
}  // namespace tarveno::testing

namespace tarveno::testing {
namespace {

using nlohmann::json;

// Records that their appliers read and write through their column lists: a
// record of an older version without some key still applies as before, and
// the values an applier normalises before binding keep their rules.
TEST_F(ApplyTest, ListDrivenRecordsWithoutSomeKeys) {
    // The account is seeded without a balance, so the movement of -50 alone accounts for the -50.0
    // read later. The variants start at 4 and 6 so that the baseline's 3 and 0 both show as
    // changes.
    f.exec("INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa');"
           "INSERT INTO treasury_accounts (id, commerce_id, title) VALUES ('TA-1','COM-1','Caisse');"
           "INSERT INTO product_variants (id, product_id, value, stock) VALUES "
           "('V-1','PRD-1','1L',4), ('V-2','PRD-1','5L',6);");
    // Longer than the 2000 bytes that the row is expected to keep, and made of one-byte
    // characters, so the cut falls at exactly 2000.
    const std::string long_detail(3000, 'x');
    // Joining with || gives NULL as soon as one part is NULL, so each nullable column is replaced
    // by the word 'null'. The cast to BLOB makes length count bytes and not characters. The text
    // stops at "id=" and each case adds its quoted id.
    const char* conflict_query =
        "SELECT kind||'/'||status||'/'||COALESCE(ref_id,'null')||'/'||COALESCE(op_id,'null')||'/'||"
        "COALESCE(length(CAST(detail AS BLOB)),'null')||'/'||COALESCE(resolved_by,'null')||'/'||"
        "COALESCE(resolved_at,'null')||'/'||COALESCE(resolution_note,'null') FROM sync_conflicts WHERE id=";
    // P1 shows the rules of an update: " gnf " is trimmed and put in capitals, the created_at of
    // 2030 is ignored, and the missing color and join code keep their stored values. P3 shows
    // those of an insert: " sn " is trimmed but stays in small letters, and still yields XOF as
    // the currency.
    const char* commerce_query =
        "SELECT name||'/'||currency||'/'||country_code||'/'||color||'/'||COALESCE(join_code,'null')||'/'||"
        "created_at||'/'||updated_at FROM commerces WHERE id=";
    struct Case {
        const char* name;
        sync::PendingOp record;
        // Owned text, since most rows join a shared query with an id; a pointer into that
        // temporary string would not outlive the expression.
        std::string query;
        const char* expected;
    };
    // C3 repeats kind, ref_id and detail with other values, yet only the resolution columns may
    // change, so the row still reads k, R and 2000. C4 creates the conflict already resolved, and
    // C5, its late insert, must neither reopen it nor fill in op_id or detail. T1 has no kind, so
    // its negative amount makes it an expense. T1 and A1 carry no time in their payloads and take
    // the record's own, 10:00. P2 builds on P1, so these rows must stay in order too.
    const std::vector<Case> cases = {
        {"conflict without reference, change id or detail",
         op("C1", "COM-1", "sync_conflict", "CFL-a", "insert", json{{"id", "CFL-a"}, {"kind", "stock_negatif"}}),
         conflict_query + std::string("'CFL-a'"), "stock_negatif/open/null/null/null/null/null/null"},
        {"conflict with a detail too long for its row",
         op("C2", "COM-1", "sync_conflict", "CFL-b", "insert",
            json{{"id", "CFL-b"}, {"kind", "k"}, {"ref_id", "R"}, {"op_id", "O"}, {"detail", long_detail}}),
         conflict_query + std::string("'CFL-b'"), "k/open/R/O/2000/null/null/null"},
        {"its resolution writes the resolution only",
         op("C3", "COM-1", "sync_conflict", "CFL-b", "resolve",
            json{{"id", "CFL-b"}, {"kind", "autre"}, {"ref_id", "R2"}, {"detail", "autre"},
                 {"resolved_by", "ACC-1"}, {"resolved_at", "2026-03-06T08:00:00+00:00"},
                 {"resolution_note", "vu"}}),
         conflict_query + std::string("'CFL-b'"), "k/resolved/R/O/2000/ACC-1/2026-03-06T08:00:00+00:00/vu"},
        {"a resolution arriving before its conflict",
         op("C4", "COM-1", "sync_conflict", "CFL-c", "resolve",
            json{{"id", "CFL-c"}, {"kind", "k"}, {"resolved_by", "ACC-1"}}),
         conflict_query + std::string("'CFL-c'"), "k/resolved/null/null/null/ACC-1/null/null"},
        {"then the conflict itself changes nothing",
         op("C5", "COM-1", "sync_conflict", "CFL-c", "insert",
            json{{"id", "CFL-c"}, {"kind", "k2"}, {"op_id", "O"}, {"detail", "d"}}),
         conflict_query + std::string("'CFL-c'"), "k/resolved/null/null/null/ACC-1/null/null"},
        {"treasury movement without kind, label or author",
         op("T1", "COM-1", "treasury_movement", "TA-1", "update",
            json{{"treasury_movements",
                  {{{"id", "TM-9"}, {"account_id", "TA-1"}, {"amount", -50}, {"root_type", "manual"},
                    {"root_id", "TM-9"}}}}}),
         "SELECT kind||'/'||amount||'/'||created_at||'/'||COALESCE(label,'null')||'/'||"
         "COALESCE(created_by,'null')||'/'||(SELECT balance FROM treasury_accounts WHERE id='TA-1') "
         "FROM treasury_movements WHERE id='TM-9'",
         "expense/-50.0/2026-03-05T10:00:00+00:00/null/null/-50.0"},
        {"advance without kind, reference or time",
         op("A1", "COM-1", "customer_advance", "AD-1", "insert",
            json{{"id", "AD-1"}, {"client_id", "CL-1"}, {"amount", 100}}),
         "SELECT kind||'/'||amount||'/'||COALESCE(ref_id,'null')||'/'||created_at FROM customer_advances "
         "WHERE id='AD-1'",
         "depot/100.0/null/2026-03-05T10:00:00+00:00"},
        {"advance with its own time",
         op("A2", "COM-1", "customer_advance", "AD-2", "insert",
            json{{"id", "AD-2"}, {"client_id", "CL-1"}, {"amount", 5}, {"kind", "surencaissement"},
                 {"ref_id", "CR-1"}, {"created_at", "2026-03-01T00:00:00+00:00"}}),
         "SELECT kind||'/'||amount||'/'||ref_id||'/'||created_at FROM customer_advances WHERE id='AD-2'",
         "surencaissement/5.0/CR-1/2026-03-01T00:00:00+00:00"},
        {"commerce update without color or join code",
         op("P1", "COM-1", "commerce", "COM-1", "update",
            json{{"id", "COM-1"}, {"name", "Boutique 2"}, {"currency", " gnf "}, {"created_at", "2030-01-01"},
                 {"updated_at", "2026-06-01T00:00:00+00:00"}}),
         commerce_query + std::string("'COM-1'"),
         "Boutique 2/GNF/GN/#d2592f/K7P2QX/2026-01-01T08:00:00+00:00/2026-06-01T00:00:00+00:00"},
        {"commerce update with a join code",
         op("P2", "COM-1", "commerce", "COM-1", "update",
            json{{"id", "COM-1"}, {"name", "Boutique 3"}, {"color", "#000000"}, {"join_code", "Z9Z9Z9"},
                 {"updated_at", "2026-06-02T00:00:00+00:00"}}),
         commerce_query + std::string("'COM-1'"),
         "Boutique 3/GNF/GN/#000000/Z9Z9Z9/2026-01-01T08:00:00+00:00/2026-06-02T00:00:00+00:00"},
        {"new commerce of an older version: its currency from its country",
         op("P3", "COM-3", "commerce", "COM-3", "insert",
            json{{"id", "COM-3"}, {"name", "Kiosque"}, {"country_code", " sn "}, {"created_at", "2026-01-03"},
                 {"updated_at", "2026-06-01T00:00:00+00:00"}}),
         commerce_query + std::string("'COM-3'"), "Kiosque/XOF/sn/#d2592f/null/2026-01-03/2026-06-01T00:00:00+00:00"},
        {"stock baseline: a variant without value passed over, one without stock at 0",
         op("B1", "COM-1", "stock_set", "PRD-1", "insert",
            json{{"id", "PRD-1"},
                 {"stock", 12},
                 {"variants", {{{"value", "1L"}, {"stock", 3}}, {{"stock", 9}}, {{"value", "5L"}}}}}),
         "SELECT stock||'/'||(SELECT group_concat(value||'='||stock, ',') FROM (SELECT value, stock FROM "
         "product_variants WHERE product_id='PRD-1' ORDER BY value)) FROM products WHERE id='PRD-1'",
         "12.0/1L=3.0,5L=0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apply(c.record);
        // Needed beside the text check because some records are meant to change nothing: C5 would
        // leave the expected text even if it had been set aside and never applied.
        EXPECT_FALSE(quarantined(c.record.id)) << last_error(c.record.id);
        EXPECT_EQ(text(c.query), c.expected);
    }
}

TEST_F(ApplyTest, CommerceProfileAndItsCurrency) {
    // The profile carries no currency, so the GNF expected after the insert can only come from the
    // country code GN. The same object is then edited for the later records.
    json profile = {{"id", "COM-3"}, {"name", "Kiosque"}, {"country_code", "GN"},
                    {"updated_at", "2026-06-01T00:00:00+00:00"}};
    apply(op("S0", "COM-3", "commerce", "COM-3", "insert", profile));
    EXPECT_EQ(text("SELECT name || '/' || currency FROM commerces WHERE id='COM-3'"), "Kiosque/GNF");
    // No money data yet: a currency change is taken.
    profile["currency"] = "XOF";
    profile["name"] = "Kiosque 2";
    // Moved forward with each edit, so that a record is not passed over as older than the stored
    // profile and the currency rule alone is tested.
    profile["updated_at"] = "2026-06-02T00:00:00+00:00";
    apply(op("S1", "COM-3", "commerce", "COM-3", "update", profile));
    EXPECT_EQ(text("SELECT name || '/' || currency FROM commerces WHERE id='COM-3'"), "Kiosque 2/XOF");
    // With money data, a currency change is dropped and recorded.
    f.exec("INSERT INTO products (id, commerce_id, code, name, price) VALUES ('PRD-3','COM-3','K1','Thé',100)");
    // The priced product inserted just above is enough to count as money data, so from here the
    // currency is fixed at XOF, the value taken from S1.
    profile["currency"] = "EUR";
    profile["updated_at"] = "2026-07-01T00:00:00+00:00";
    apply(op("S3", "COM-3", "commerce", "COM-3", "update", profile));
    EXPECT_EQ(text("SELECT currency FROM commerces WHERE id='COM-3'"), "XOF");
    // The conflict's id is built from its kind and the id of the record that caused it, so the
    // test can look it up directly.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE id='CFL-devise_immuable-S3'"), 1);
    // A record of another commerce never rewrites this profile.
    json hostile = {{"id", "COM-1"}, {"name", "Piraté"}, {"updated_at", "2099-01-01T00:00:00+00:00"}};
    apply({op("S4", "COM-2", "commerce", "COM-1", "update", hostile),
           op("S5", "COM-2", "commerce_pays", "COM-1", "update", json{{"country_code", "SN"}})});
    // Reads both columns because the two records aim at different ones: S4 at the name, S5 at the
    // country code.
    EXPECT_EQ(text("SELECT name || '/' || country_code FROM commerces WHERE id='COM-1'"), "Boutique Awa/GN");
    EXPECT_TRUE(refused("S4"));
}

// A commerce that the platform put in the trash stays there whatever a pulled
// profile says: a device's copy, which never knew of the trash, carries
// "deleted": 0 in every edit of the shop's profile. The rest of the profile
// is taken; once the platform restores it, a record's flag is taken again.
TEST_F(ApplyTest, PlatformTrashOutlivesAPulledProfile) {
    // The trash is held in two places, the deleted flag and a row in admin_trash. Both are set
    // here, and the row is what keeps a pulled profile from clearing the flag.
    f.exec("UPDATE commerces SET deleted=1 WHERE id='COM-1';"
           "INSERT INTO admin_trash (commerce_id, at) VALUES ('COM-1', '2026-06-01T00:00:00Z');");
    json profile = {{"id", "COM-1"}, {"name", "Boutique Awa 2"}, {"deleted", 0},
                    {"updated_at", "2099-01-01T00:00:00+00:00"}};
    apply(op("T1", "COM-1", "commerce", "COM-1", "update", profile));
    // The new name proves that the record was applied, so the 1 after it means that the flag alone
    // was held back, not the whole profile.
    EXPECT_EQ(text("SELECT name || '/' || deleted FROM commerces WHERE id='COM-1'"), "Boutique Awa 2/1");

    // Removes the trash row but leaves deleted at 1, so the 0 expected at the end has to come from
    // the record T2.
    f.exec("DELETE FROM admin_trash WHERE commerce_id='COM-1'");
    // One day after the time stored by T1; with the same time, T2 would not be a newer edit of the
    // profile.
    profile["updated_at"] = "2099-01-02T00:00:00+00:00";
    apply(op("T2", "COM-1", "commerce", "COM-1", "update", profile));
    EXPECT_EQ(text("SELECT name || '/' || deleted FROM commerces WHERE id='COM-1'"), "Boutique Awa 2/0");
}

}  // namespace
}  // namespace tarveno::testing
