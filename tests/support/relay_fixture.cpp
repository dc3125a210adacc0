/*
 * Sets up two servers of one commerce around a fake cloud: one in web mode that takes pushes, one
 * in local mode that is read to see what arrived. SetUp gives each member a cloud user and token,
 * seeds both databases with the same rows, then signs the owner in on the shop; the other fixture
 * methods use the servers, clients and tokens it leaves behind. A record enters through push, over
 * HTTP to the relay, or through journal, straight into the cloud. The cycle methods then
 * synchronise each side, and the text helpers read the results.
 */
#include "tests/support/relay_fixture.hpp"

#include <stdexcept>

#include "core/base/dates.hpp"
#include "server/routes/sync.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"

namespace tarveno::testing {

using Json = nlohmann::json;

// These ids recur as literals below: seeding gives MEM-CAI its override, SetUp signs in USR-OWN,
// and the cycles take the token of MEM-OWN. Renaming one here means changing those too.
const std::vector<RelayMember> kRelayMembers = {
    {"MEM-OWN", "USR-OWN", "Propriétaire", "awa@boutique.test"},
    {"MEM-ADM", "USR-ADM", "Administrateur", "binta@boutique.test"},
    {"MEM-CAI", "USR-CAI", "Caissier", "coumba@boutique.test"},
    {"MEM-VEN", "USR-VEN", "Vendeur", "dior@boutique.test"},
};

// The reference points into kRelayMembers, so it stays valid for the whole test; an unknown id
// throws instead of giving a default.
const RelayMember& relay_member(const std::string& membership_id) {
    for (const auto& m : kRelayMembers)
        if (m.id == membership_id) return m;
    throw std::runtime_error("membre inconnu : " + membership_id);
}

// The commerce and the account go in before the membership that names them, and the override comes
// after the membership it adjusts. SetUp's sign-in depends on the secret given here.
void seed_relay_members(db::Connection& conn) {
    add_commerce(conn, kRelayCommerce, "Boutique");
    for (const auto& m : kRelayMembers) {
        add_account(conn, m.account, m.id, "12345678", std::nullopt, std::nullopt, m.email);
        add_membership(conn, m.id, m.account, kRelayCommerce, m.role);
    }
    set_override(conn, "MEM-CAI", "gerer_utilisateurs", true);
    // Without a WHERE clause this covers every membership in the database, not just those added
    // above.
    if (auto r = conn.exec("UPDATE memberships SET web_access=1"); !r) throw std::runtime_error(r.error().text);
}

// The origin device is neither the relay nor the shop, so the record reads as one captured
// elsewhere.
sync::PendingOp membership_op(const std::string& op_id, const std::string& membership, std::string payload) {
    return sync::PendingOp{op_id,    kRelayCommerce,         "membership", membership, "upsert", std::move(payload),
                           std::string("dev-autre"), now_rfc3339()};
}

// The result is an object, whereas membership_op takes text, so it has to be dumped first. Its
// updated_at is the time of this call.
Json membership_payload(const RelayMember& m, const std::string& role) {
    return {{"account_id", m.account}, {"id", m.id},         {"mstatus", "Actif"},
            {"role", role},            {"updated_at", now_rfc3339()}, {"web_access", 1}};
}

// Two layers are unwrapped: a failed query throws with its SQL, while a successful one without a
// value gives the "<null>" text.
std::string query_value(db::Connection& conn, const std::string& sql) {
    auto v = db::query_text(conn, sql);
    if (!v) throw std::runtime_error(v.error().text + " : " + sql);
    return v->value_or("<null>");
}

namespace {
// The two lists of an answer differ in shape: rejected holds objects with an "id", accepted holds
// bare ids. `objects` picks which one to compare; each entry of the first shape must carry its
// "id".
bool listed(const Json& list, const std::string& op_id, bool objects) {
    if (!list.is_array()) return false;
    for (const auto& e : list) {
        if ((objects ? e["id"] : e) == op_id) return true;
    }
    return false;
}
}  // namespace

// The null answer that push gives after a failed status is neither refused nor accepted.
bool refused(const Json& answer, const std::string& op_id) {
    return answer.is_object() && answer.contains("rejected") && listed(answer["rejected"], op_id, true);
}

bool accepted(const Json& answer, const std::string& op_id) {
    return answer.is_object() && answer.contains("accepted") && listed(answer["accepted"], op_id, false);
}

// Needs an object: value() throws on a null answer, unlike refused and accepted. The rejected list
// is searched first, so a record named in both lists gives its refusal's reason.
std::string reason_of(const Json& answer, const std::string& op_id) {
    for (const auto& r : answer.value("rejected", Json::array()))
        if (r["id"] == op_id) return r["reason"].get<std::string>();
    return accepted(answer, op_id) ? "(acceptée)" : "(absente)";
}

void RelayAndShop::SetUp() {
    // This client belongs to no server; journal uses it to write to the cloud without passing
    // through the relay.
    service = client_for(cloud, /*with_service_key=*/true);
    for (const auto& m : kRelayMembers) {
        std::string user = cloud.add_user(m.email, "motdepasse");
        cloud.add_member(kRelayCommerce, user, m.role);
        // Tokens are kept by membership id, not by cloud user, so a test can name the member it
        // acts as.
        tokens[m.id] = cloud.issue_access_token(user);
    }
    TestServerOptions web;
    web.local = false;
    // The fixture keeps a share of the relay's client, so that relay_cycle runs with the same one
    // as the server.
    relay_client = std::make_shared<CloudClient>(client_for(cloud, true));
    web.cloud_client = relay_client;
    web.cloud.base_url = cloud.url();
    if (relay_push_limit != 0) {
        // Each route is taken by copy, so the push route can have its limit replaced and be handed
        // over as an extra route. With a limit of 0 none is added.
        for (Route r : sync_routes()) {
            if (r.path != "/api/sync/push") continue;
            r.body_limit = relay_push_limit;
            web.extra_routes.push_back(std::move(r));
        }
    }
    relay = std::make_unique<TestServer>(std::move(web));
    {
        // The inner block ends the lease as soon as the rows are written, before the shop is
        // started.
        auto lease = relay->state().pool->acquire_connection();
        seed_relay_members(*lease);
    }
    Installation first = start_installation();
    shop_client = std::move(first.client);
    shop = std::move(first.server);
    auto login = post_json(shop->port(), "/api/local/login", R"({"account_id":"USR-OWN","secret":"12345678"})");
    ASSERT_EQ(login.status, 200) << login.body;
    // Requests to the shop that carry this header act as the signed-in owner.
    shop_owner = {{"Cookie", login.cookie("tarveno_local")}};
}

RelayAndShop::Installation RelayAndShop::start_installation() {
    Installation installation;
    installation.client = std::make_shared<CloudClient>(client_for(cloud));
    TestServerOptions local;
    local.cloud_client = installation.client;
    installation.server = std::make_unique<TestServer>(std::move(local));
    // Declared after the installation, the lease is released before it on the way out, while the
    // pool still exists.
    auto lease = installation.server->state().pool->acquire_connection();
    seed_relay_members(*lease);
    return installation;
}

SyncCycleOutcome RelayAndShop::sync_on(Installation& installation) {
    return run_sync_cycle(*installation.server->state().pool, *installation.client, kRelayCommerce,
                          tokens.at("MEM-OWN"));
}

Json RelayAndShop::push(const std::string& membership, const std::vector<sync::PendingOp>& ops) {
    Json list = Json::array();
    for (const auto& op : ops) {
        // An absent payload or origin device is sent as an explicit null, so every record has the
        // same eight keys.
        list.push_back({{"id", op.id},
                        {"commerce_id", op.commerce_id},
                        {"entity_type", op.entity_type},
                        {"entity_id", op.entity_id},
                        {"operation", op.operation},
                        {"payload", op.payload ? Json(*op.payload) : Json(nullptr)},
                        {"origin_device", op.origin_device ? Json(*op.origin_device) : Json(nullptr)},
                        {"created_at", op.created_at}});
    }
    auto r = post_json(relay->port(), "/api/sync/push", Json{{"ops", list}}.dump(),
                       {{"Authorization", "Bearer " + tokens.at(membership)}});
    // EXPECT is used because ASSERT needs a function returning void. The test goes on with a null
    // answer after any status but 200.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
}

void RelayAndShop::journal(const std::vector<sync::PendingOp>& ops) {
    auto stored = upsert_sync_operations(service, ops, "");
    ASSERT_TRUE(stored) << stored.error();
}

SyncCycleOutcome RelayAndShop::cycle() {
    return run_sync_cycle(*shop->state().pool, *shop_client, kRelayCommerce, tokens.at("MEM-OWN"));
}

SyncCycleOutcome RelayAndShop::relay_cycle() {
    return run_sync_cycle(*relay->state().pool, *relay_client, kRelayCommerce, tokens.at("MEM-OWN"));
}

// The order is fixed: the relay's cycle starts only once the shop's has succeeded. A failed ASSERT
// leaves this helper only, so the calling test continues unless it checks for the failure.
void RelayAndShop::sync_both() {
    auto pulled = cycle();
    ASSERT_TRUE(pulled) << "boutique : " << pulled.error();
    pulled = relay_cycle();
    ASSERT_TRUE(pulled) << "relais : " << pulled.error();
}

std::string RelayAndShop::shop_text(const std::string& sql) {
    auto lease = shop->state().pool->acquire_connection();
    return query_value(*lease, sql);
}

std::string RelayAndShop::relay_text(const std::string& sql) {
    auto lease = relay->state().pool->acquire_connection();
    return query_value(*lease, sql);
}

void RelayAndShop::shop_exec(const std::string& sql) {
    auto lease = shop->state().pool->acquire_connection();
    auto r = lease->exec(sql);
    ASSERT_TRUE(r) << r.error().text;
}

std::string RelayAndShop::role_on_shop(const std::string& membership) {
    return shop_text("SELECT role FROM memberships WHERE id='" + membership + "'");
}

}  // namespace tarveno::testing
