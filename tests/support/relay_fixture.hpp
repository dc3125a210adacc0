// tests/support/relay_fixture.hpp
// A relay and a shop of one commerce over the fake cloud: the relay is this
// server in web mode, writing pushed records into the cloud journal with the
// service key; the shop is a second installation that pulls and applies the
// journal. Both hold the same members, each with a cloud user and token.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "core/sync/outbox.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno::testing {

inline const std::string kRelayCommerce = "COM-1";

// A member of the commerce, the same on the relay and on the shop.
struct RelayMember {
    std::string id, account, role, email;
};
// An owner, an administrator, a cashier who may manage members (a granted
// override) and a seller; every one may work on the web.
extern const std::vector<RelayMember> kRelayMembers;
const RelayMember& relay_member(const std::string& membership_id);
// Writes the commerce and its members.
void seed_relay_members(db::Connection& conn);

// A membership record as the capture writes it, its payload given as text.
sync::PendingOp membership_op(const std::string& op_id, const std::string& membership, std::string payload);
// The payload object of a membership with the given role.
nlohmann::json membership_payload(const RelayMember& m, const std::string& role);

// One text value of a query ("<null>" for NULL); throws when it cannot be read.
std::string query_value(db::Connection& conn, const std::string& sql);
// Whether the relay's answer refuses the record.
bool refused(const nlohmann::json& answer, const std::string& op_id);
// Whether the relay's answer accepts the record.
bool accepted(const nlohmann::json& answer, const std::string& op_id);
// The relay's verdict on one record: "(acceptée)", its refusal's reason, or
// "(absente)" when the answer does not name it.
std::string reason_of(const nlohmann::json& answer, const std::string& op_id);

class RelayAndShop : public ::testing::Test {
  protected:
    FakeCloud cloud;
    CloudClient service;
    std::map<std::string, std::string> tokens;  // membership id -> cloud access token
    std::shared_ptr<CloudClient> relay_client;
    std::unique_ptr<TestServer> relay;
    std::shared_ptr<CloudClient> shop_client;
    std::unique_ptr<TestServer> shop;
    HeaderList shop_owner;
    // The body limit of the relay's push route; 0: the route's own. Set
    // before SetUp to serve a relay of an earlier version.
    size_t relay_push_limit = 0;

    void SetUp() override;
    // Another installation of the commerce (local mode, the same members),
    // with its cloud client; `sync_on` runs its cycle as the owner.
    struct Installation {
        std::shared_ptr<CloudClient> client;
        std::unique_ptr<TestServer> server;
    };
    Installation start_installation();
    SyncCycleOutcome sync_on(Installation& installation);

    // Pushes records through the relay as a member; gives the relay's answer.
    nlohmann::json push(const std::string& membership, const std::vector<sync::PendingOp>& ops);
    nlohmann::json push(const std::string& membership, const sync::PendingOp& op) {
        return push(membership, std::vector<sync::PendingOp>{op});
    }
    // Writes records straight into the cloud journal, as a relay of an older
    // version (or anyone holding the service key) could.
    void journal(const std::vector<sync::PendingOp>& ops);
    // One synchronisation cycle of the shop, and one of the relay.
    SyncCycleOutcome cycle();
    SyncCycleOutcome relay_cycle();
    // The shop's cycle, then the relay's; a failed one fails the test.
    void sync_both();
    std::string shop_text(const std::string& sql);
    std::string relay_text(const std::string& sql);
    // The shop's text of the query, or the relay's.
    std::string text_on(bool on_shop, const std::string& sql) { return on_shop ? shop_text(sql) : relay_text(sql); }
    void shop_exec(const std::string& sql);
    std::string role_on_shop(const std::string& membership);
};

}  // namespace tarveno::testing
