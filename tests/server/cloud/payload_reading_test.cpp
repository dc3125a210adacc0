// Pushed change records are read one way everywhere: the relay's push check
// and the installation that pulls and applies a record agree on every
// payload, whatever its bytes, and no stored record can stop a commerce's
// synchronisation or its views. The relay is this server in web mode over the
// fake cloud; the shop is a second installation of the same commerce that
// pulls the journal.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/text.hpp"
#include "core/sync/apply/engine.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_authorization.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/push_check.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/relay_fixture.hpp"
#include "tests/support/test_db.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;
using testing::http_request;
using testing::membership_op;
using testing::membership_payload;
using testing::refused;
using testing::seed_relay_members;

const std::string kCommerce = testing::kRelayCommerce;
const std::string kBom = "\xEF\xBB\xBF";
const std::string kNul(1, '\0');

const testing::RelayMember& member(const std::string& id) {
    return testing::relay_member(id);
}

std::string text(db::Connection& conn, const std::string& sql) {
    return testing::query_value(conn, sql);
}

using PayloadReading = testing::RelayAndShop;

// An administrator's promotion to owner, spelt so that a lenient parser reads
// it and the strict one does not: refused by the relay and, written into the
// journal anyway, quarantined by the shop.
TEST_F(PayloadReading, AnOwnerPromotionThatOnlyALenientParserReadsIsRefusedEverywhere) {
    const std::string promotion = membership_payload(member("MEM-ADM"), "Propriétaire").dump();
    struct Case {
        const char* name;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"byte-order mark", kBom + promotion},
        {"NUL after the value", promotion + kNul},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingOp op = membership_op("SYN-promo-" + std::to_string(n++), "MEM-ADM", c.payload);
        Json answer = push("MEM-ADM", op);
        EXPECT_TRUE(refused(answer, op.id)) << answer.dump();
        ASSERT_TRUE(cycle());
        EXPECT_EQ(role_on_shop("MEM-ADM"), "Administrateur");

        journal({op});
        ASSERT_TRUE(cycle());
        EXPECT_EQ(role_on_shop("MEM-ADM"), "Administrateur");
        EXPECT_EQ(shop_text("SELECT COUNT(*) FROM sync_unknown_ops WHERE id='" + op.id + "'"), "1");
    }
}

// A membership record whose stamp, date or rank's time is no time is refused
// by the relay with its reason, and never reaches the journal; the same
// record with its times readable passes.
TEST_F(PayloadReading, ARecordWhoseTimeIsNoTimeIsRefusedByTheRelay) {
    struct Case {
        const char* name;
        std::string created_at;
        const char* key;  // the payload's time set to "zzz", if any
        bool refused;
    };
    const std::vector<Case> cases = {
        {"horodatage illisible", "zzz", nullptr, true},
        {"heure impossible", "2026-12-17T99:00:00Z", nullptr, true},
        {"décalage de 24 h", "2261-12-31T23:59:59+24:00", nullptr, true},
        {"date illisible", "2026-12-17T10:00:00+00:00", "updated_at", true},
        {"rang illisible", "2026-12-17T10:00:00+00:00", "written_after", true},
        {"lisible", "2026-12-17T10:00:00+00:00", nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json payload = membership_payload(member("MEM-VEN"), "Gestionnaire de stock");
        if (c.key) payload[c.key] = "zzz";
        PendingOp op = membership_op("SYN-heure-" + std::to_string(n++), "MEM-VEN", payload.dump());
        op.created_at = c.created_at;
        Json answer = push("MEM-ADM", op);
        const std::string unreadable = c.key ? "zzz" : c.created_at;
        EXPECT_EQ(testing::reason_of(answer, op.id),
                  c.refused ? "horodatage « " + unreadable + " » illisible (RFC 3339 attendu)" : "(acceptée)");
    }
}

// A category record stamped at each edge of what a time can be: the relay
// and the shop (which pulls the same record from the journal) take the same
// ones and refuse the same ones. A stamp that no clock could have read
// (before the years a time point holds, after them, or a century past its
// reception) is taken by both; a stamp that is no time is refused by both.
TEST_F(PayloadReading, TheRelayAndTheShopRefuseTheSameTimes) {
    struct Case {
        const char* created_at;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"0000-01-01T00:00:00Z", true},
        {"0000-01-01T00:00:00+23:59", true},
        {"1677-09-21T00:12:43.145224191Z", true},
        {"1677-09-21T00:12:43.145224192Z", true},
        {"1677-09-21T00:12:43.145224193Z", true},
        {"1677-12-31T23:59:59.999999999Z", true},
        {"1678-01-01T00:00:00+14:00", true},
        {"1678-01-01T00:00:00Z", true},
        {"2261-12-31T23:59:59.999999999Z", true},
        {"2261-12-31T23:59:59-14:00", true},
        {"2262-04-11T23:47:16.854775808Z", true},
        {"9999-12-31T23:59:59.999999999Z", true},
        {"zzz", false},
        {"2026-12-17T99:00:00Z", false},
        {"2261-12-31T23:59:59+24:00", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.created_at);
        const std::string id = "CAT-bord-" + std::to_string(++n);
        auto category = [&](const std::string& op_id, const std::string& row) {
            return PendingOp{op_id,
                             kCommerce,
                             "category",
                             row,
                             "insert",
                             Json{{"id", row}, {"name", "Rayon"}, {"sort_order", 0}, {"updated_at", now_rfc3339()}}
                                 .dump(),
                             std::string("dev-autre"),
                             c.created_at};
        };
        const Json answer = push("MEM-ADM", category("SYN-bord-relais-" + std::to_string(n), id + "-relais"));
        const bool relay_took = testing::accepted(answer, "SYN-bord-relais-" + std::to_string(n));
        journal({category("SYN-bord-" + std::to_string(n), id)});
        ASSERT_TRUE(cycle());
        const bool shop_took = shop_text("SELECT count(*) FROM categories WHERE id='" + id + "'") == "1";
        EXPECT_EQ(relay_took, c.taken) << "relais : " << answer.dump();
        EXPECT_EQ(shop_took, c.taken) << "boutique";
        if (relay_took) {
            EXPECT_EQ(shop_text("SELECT count(*) FROM categories WHERE id='" + id + "-relais'"), "1");
        }
    }
}

// A member allowed to manage members changes his own membership by leaving
// the id out of the payload: the applier would write the record's entity id,
// so that is the membership the relay judges.
TEST_F(PayloadReading, AMembershipRecordWithoutIdIsJudgedOnItsEntityId) {
    Json payload = membership_payload(member("MEM-CAI"), "Administrateur");
    payload.erase("id");
    PendingOp op = membership_op("SYN-self", "MEM-CAI", payload.dump());
    Json answer = push("MEM-CAI", op);
    EXPECT_TRUE(refused(answer, op.id)) << answer.dump();
    ASSERT_TRUE(cycle());
    EXPECT_EQ(role_on_shop("MEM-CAI"), "Caissier");

    // The same member may still change another member's membership that way.
    Json other = membership_payload(member("MEM-VEN"), "Gestionnaire de stock");
    other.erase("id");
    PendingOp allowed = membership_op("SYN-other", "MEM-VEN", other.dump());
    answer = push("MEM-CAI", allowed);
    EXPECT_EQ(answer["accepted"], Json::array({allowed.id})) << answer.dump();
    ASSERT_TRUE(cycle());
    EXPECT_EQ(role_on_shop("MEM-VEN"), "Gestionnaire de stock");
}

// An expense whose payload is UTF-8 but not JSON: refused by the relay; in
// the journal anyway, it stays blocked in the shop's quarantine while every
// later cycle, the diagnostics and the conflict list go on answering.
TEST_F(PayloadReading, AnUnreadableExpenseNeverStopsTheShop) {
    PendingOp expense{"SYN-exp", kCommerce, "expense", "EXP-1", "insert", std::string(R"({"id":"EXP-1","amount":1é})"),
                      std::string("dev-autre"), now_rfc3339()};
    Json answer = push("MEM-ADM", expense);
    EXPECT_TRUE(refused(answer, expense.id)) << answer.dump();

    journal({expense});
    auto category = [](int k) {
        std::string id = "CAT-" + std::to_string(k);
        return PendingOp{"SYN-cat-" + std::to_string(k),
                         kCommerce,
                         "category",
                         id,
                         "insert",
                         Json{{"id", id}, {"name", "Rayon"}, {"sort_order", 0}, {"updated_at", now_rfc3339()}}.dump(),
                         std::string("dev-autre"),
                         now_rfc3339()};
    };
    // Each later page replays the quarantine once; the 24th failure blocks
    // the record and records its conflict, which the next push sends on.
    for (int k = 0; k < 26; ++k) {
        SCOPED_TRACE("cycle " + std::to_string(k));
        auto r = cycle();
        ASSERT_TRUE(r) << r.error();
        journal({category(k)});
    }
    ASSERT_TRUE(cycle());
    EXPECT_EQ(shop_text("SELECT attempts FROM sync_unknown_ops WHERE id='SYN-exp'"), "24");
    const std::string last_error = shop_text("SELECT last_error FROM sync_unknown_ops WHERE id='SYN-exp'");
    EXPECT_TRUE(is_valid_utf8(last_error)) << last_error;
    EXPECT_NE(last_error.find("payload dépense illisible : "), std::string::npos) << last_error;
    EXPECT_EQ(shop_text("SELECT COUNT(*) FROM sync_conflicts WHERE id='CFL-op_bloquee-SYN-exp'"), "1");
    EXPECT_EQ(shop_text("SELECT COUNT(*) FROM sync_operations WHERE entity_id='CFL-op_bloquee-SYN-exp' "
                        "AND synced_at IS NOT NULL"),
              "1");

    auto views_answer = [&] {
        auto diagnostics = http_request(shop->port(), "GET", "/api/sync/diagnostics", shop_owner);
        EXPECT_EQ(diagnostics.status, 200) << diagnostics.body;
        auto conflicts = http_request(shop->port(), "GET", "/api/conflits", shop_owner);
        EXPECT_EQ(conflicts.status, 200) << conflicts.body;
        return std::pair{diagnostics.status == 200 ? Json::parse(diagnostics.body) : Json(),
                         conflicts.status == 200 ? Json::parse(conflicts.body) : Json()};
    };
    auto [diagnostics, conflicts] = views_answer();
    EXPECT_EQ(diagnostics["inconnus"][0]["id"], "SYN-exp");
    EXPECT_EQ(conflicts["conflits"][0]["id"], "CFL-op_bloquee-SYN-exp");

    // Texts that an older version stored with bytes that are not UTF-8 (a cut
    // sequence quoted by a parser's message) are shown repaired, and the
    // record that carries them is still pushed.
    const std::string cut = "illisible : last read: '1\xC3'";
    shop_exec("UPDATE sync_unknown_ops SET last_error=CAST(X'" + to_hex(cut) + "' AS TEXT);"
              "UPDATE sync_conflicts SET detail=CAST(X'" + to_hex(cut) + "' AS TEXT);"
              "INSERT INTO sync_operations (id, commerce_id, entity_type, entity_id, operation, payload, origin_device, "
              "created_at) VALUES ('SYN-old', 'COM-1', 'sync_conflict', 'CFL-old', 'insert', CAST(X'" +
              to_hex("{\"detail\":\"" + cut + "\",\"id\":\"CFL-old\"}") + "' AS TEXT), 'dev', '" + now_rfc3339() +
              "');");
    auto [old_diagnostics, old_conflicts] = views_answer();
    EXPECT_EQ(old_diagnostics["inconnus"][0]["last_error"], "illisible : last read: '1\xEF\xBF\xBD'");
    EXPECT_EQ(old_conflicts["conflits"][0]["detail"], "illisible : last read: '1\xEF\xBF\xBD'");
    auto r = cycle();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(shop_text("SELECT COUNT(*) FROM sync_operations WHERE id='SYN-old' AND synced_at IS NOT NULL"), "1");
}

// Each spelling of a membership payload gets the same verdict from the push
// check and from the applier: passed on and applied, or refused and
// quarantined. The administrator changes the seller's membership.
TEST(PayloadVerdicts, PushCheckAndApplierAgreeOnEverySpelling) {
    const testing::RelayMember& seller = member("MEM-VEN");
    const std::string base = membership_payload(seller, "Gestionnaire de stock").dump();
    Json without_id = Json::parse(base);
    without_id.erase("id");
    Json other_id = Json::parse(base);
    other_id["id"] = "MEM-CAI";
    std::string repeated = base;
    repeated.insert(1, R"("role":"Vendeur",)");
    struct Case {
        const char* name;
        std::optional<std::string> payload;
        bool passes;
        std::string operation = "upsert";
    };
    const std::vector<Case> cases = {
        {"byte-order mark", kBom + base, false},
        {"NUL after the value", base + kNul, false},
        {"NUL inside a string", std::string(base).insert(base.find("de stock"), kNul), false},
        {"repeated key", repeated, false},
        {"trailing bytes", base + " x", false},
        {"id missing", without_id.dump(), true},
        {"id of another membership", other_id.dump(), false},
        {"id equal to the entity id", base, true},
        {"delete without payload", std::nullopt, true, "delete"},
        {"delete naming another membership", other_id.dump(), false, "delete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestDb db;
        seed_relay_members(db.conn());
        PendingOp op = membership_op("SYN-1", seller.id, "");
        op.payload = c.payload;
        op.operation = c.operation;
        bool pushed = testing::authorize_sync_op(db.conn(), "MEM-ADM", "Administrateur", op.entity_type, op.entity_id,
                                        op.operation, op.payload);
        ASSERT_TRUE(sync::apply::apply_remote_batch(db.conn(), {op}));
        // Held in the quarantine, or refused for good.
        bool set_aside = text(db.conn(), "SELECT (SELECT COUNT(*) FROM sync_unknown_ops WHERE id='SYN-1') + "
                                         "(SELECT COUNT(*) FROM sync_refused_ops WHERE id='SYN-1')") == "1";
        bool applied = text(db.conn(), "SELECT COALESCE((SELECT role FROM memberships WHERE id='MEM-VEN'), "
                                       "'supprimée')") != "Vendeur";
        EXPECT_EQ(pushed, c.passes);
        EXPECT_EQ(applied, c.passes);
        EXPECT_EQ(set_aside, !c.passes);
        EXPECT_EQ(text(db.conn(), "SELECT role FROM memberships WHERE id='MEM-CAI'"), "Caissier");
    }
}

}  // namespace
}  // namespace tarveno
