// Appliers of pulled suppliers, categories, alert rules, attachments, deletes
// and due dates.
#include "tests/core/sync/apply/apply_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

TEST_F(ApplyTest, DescriptiveRecordsOnATableOfCases) {
    f.exec("PRAGMA foreign_keys=OFF;"
           "INSERT INTO clients (id, commerce_id, name) VALUES ('CL-1','COM-1','Awa');"
           "INSERT INTO customer_credits (id, commerce_id, client_id, initial, remaining) VALUES "
           "('CR-1','COM-1','CL-1',100,100);"
           "INSERT INTO supplier_debts (id, commerce_id, supplier_id, initial, remaining) VALUES "
           "('SD-1','COM-1','SU-1',100,100);");
    struct Case {
        const char* name;
        sync::PendingOp record;
        const char* query;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"supplier inserted", op("S1", "COM-1", "supplier", "SU-1", "insert",
                                 json{{"id", "SU-1"}, {"name", "Sow"}, {"updated_at", "2026-03-05T08:00:00+00:00"}}),
         "SELECT name || '/' || status FROM suppliers WHERE id='SU-1'", "Sow/Actif"},
        {"supplier older update ignored",
         op("S2", "COM-1", "supplier", "SU-1", "update",
            json{{"id", "SU-1"}, {"name", "Vieux"}, {"updated_at", "2026-03-04T08:00:00+00:00"}}),
         "SELECT name FROM suppliers WHERE id='SU-1'", "Sow"},
        {"category inserted", op("S3", "COM-1", "category", "CA-1", "insert",
                                 json{{"id", "CA-1"}, {"name", "Épicerie"}, {"sort_order", 2}}),
         "SELECT name || '/' || sort_order FROM categories WHERE id='CA-1'", "Épicerie/2"},
        {"alert rule with defaults", op("S4", "COM-1", "alert_rule", "AR-1", "insert",
                                        json{{"id", "AR-1"}, {"type", "stock_bas"}, {"label", "Stock"}}),
         "SELECT severity || channels || active FROM alert_rules WHERE id='AR-1'", R"(Attention{"inapp":true}1)"},
        {"alert rule of the same type updates the local one",
         op("S5", "COM-1", "alert_rule", "AR-2", "insert", json{{"id", "AR-2"}, {"type", "stock_bas"}, {"label", "Bas"}}),
         "SELECT COUNT(*) || label FROM alert_rules WHERE type='stock_bas'", "1Bas"},
        {"alert rule delete by type", op("S6", "COM-1", "alert_rule", "AR-1", "delete", json{{"type", "stock_bas"}}),
         "SELECT COUNT(*) FROM alert_rules", "0"},
        {"attachment written once", op("S7", "COM-1", "attachment", "AT-1", "insert",
                                       json{{"id", "AT-1"}, {"owner_type", "expense"}, {"owner_id", "EX-1"},
                                            {"data_url", "data:,x"}}),
         "SELECT owner_id FROM attachments WHERE id='AT-1'", "EX-1"},
        {"category delete", op("S8", "COM-1", "category", "CA-1", "delete", std::nullopt),
         "SELECT COUNT(*) FROM categories", "0"},
        {"due date set", op("S9", "COM-1", "customer_credit", "CR-1", "due_date",
                            json{{"id", "CR-1"}, {"due_date", "2026-04-01"}}),
         "SELECT due_date FROM customer_credits WHERE id='CR-1'", "2026-04-01"},
        {"due date cleared", op("S10", "COM-1", "customer_credit", "CR-1", "due_date", json{{"id", "CR-1"}}),
         "SELECT COALESCE(due_date,'none') FROM customer_credits WHERE id='CR-1'", "none"},
        {"product delete refused", op("S11", "COM-1", "product", "PRD-1", "delete", std::nullopt),
         "SELECT attempts FROM sync_unknown_ops WHERE id='S11'", "24"},
        {"supplier debt due date set",
         op("S12", "COM-1", "supplier_debt", "SD-1", "due_date", json{{"id", "SD-1"}, {"due_date", "2026-05-01"}}),
         "SELECT due_date FROM supplier_debts WHERE id='SD-1'", "2026-05-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply(c.record);
        EXPECT_EQ(text(c.query), c.expected);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE id='PRD-1'"), 1);
}

}  // namespace
}  // namespace tarveno::testing

namespace tarveno::testing {
namespace {

using nlohmann::json;

TEST_F(ApplyTest, CommerceProfileAndItsCurrency) {
    json profile = {{"id", "COM-3"}, {"name", "Kiosque"}, {"country_code", "GN"},
                    {"updated_at", "2026-06-01T00:00:00+00:00"}};
    apply(op("S0", "COM-3", "commerce", "COM-3", "insert", profile));
    EXPECT_EQ(text("SELECT name || '/' || currency FROM commerces WHERE id='COM-3'"), "Kiosque/GNF");
    // No money data yet: a currency change is taken.
    profile["currency"] = "XOF";
    profile["name"] = "Kiosque 2";
    profile["updated_at"] = "2026-06-02T00:00:00+00:00";
    apply(op("S1", "COM-3", "commerce", "COM-3", "update", profile));
    EXPECT_EQ(text("SELECT name || '/' || currency FROM commerces WHERE id='COM-3'"), "Kiosque 2/XOF");
    // With money data, a currency change is dropped and recorded.
    f.exec("INSERT INTO products (id, commerce_id, code, name, price) VALUES ('PRD-3','COM-3','K1','Thé',100)");
    profile["currency"] = "EUR";
    profile["updated_at"] = "2026-07-01T00:00:00+00:00";
    apply(op("S3", "COM-3", "commerce", "COM-3", "update", profile));
    EXPECT_EQ(text("SELECT currency FROM commerces WHERE id='COM-3'"), "XOF");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE id='CFL-devise_immuable-S3'"), 1);
    // A record of another commerce never rewrites this profile.
    json hostile = {{"id", "COM-1"}, {"name", "Piraté"}, {"updated_at", "2099-01-01T00:00:00+00:00"}};
    apply({op("S4", "COM-2", "commerce", "COM-1", "update", hostile),
           op("S5", "COM-2", "commerce_pays", "COM-1", "update", json{{"country_code", "SN"}})});
    EXPECT_EQ(text("SELECT name || '/' || country_code FROM commerces WHERE id='COM-1'"), "Boutique Awa/GN");
    EXPECT_EQ(count("SELECT attempts FROM sync_unknown_ops WHERE id='S4'"), 24);
}

}  // namespace
}  // namespace tarveno::testing
