// The table of synchronised entity types, walked row by row through each of
// its readers: the dispatch of pulled records and of their deletes, the
// quarantine, the payload reader, and the push check of the relay. (The
// outbox's writer, which refuses a record outside the table, is tested with
// the outbox.)
#include "core/sync/entity_types.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/db.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/apply/quarantine.hpp"
#include "server/cloud/sync_authorization.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/push_check.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using K = PermissionKey;
using nlohmann::json;

std::vector<PermissionKey> every_key() {
    std::vector<PermissionKey> keys;
    for (uint8_t i = 0; i < kPermissionCount; ++i) keys.push_back(static_cast<PermissionKey>(i));
    return keys;
}

const std::vector<PermissionKey> kAdmin = {K::ManageUsers, K::EditSettings};
const std::vector<PermissionKey> kAnyWrite = {
    K::CreateSale,     K::CancelSale,      K::OpenCloseCash,     K::SellOnCredit,   K::ManageProducts,
    K::AdjustStock,    K::ManageInventory, K::TreasuryTransfers, K::AdjustTreasury, K::PaySuppliers,
    K::ManageExpenses, K::ManageUsers,     K::EditSettings};

enum class OnDelete { Applied, Refused };

struct TypeCase {
    std::string type;
    // The operations (besides delete) that are applied, "*" for every one; a
    // record of another operation goes to the quarantine.
    std::string applied;
    OnDelete on_delete;
    // Each single key that lets a member push a write, then a delete.
    std::vector<PermissionKey> write_keys;
    std::vector<PermissionKey> delete_keys;
    bool known;          // mapped for the relay's log
    bool sensitive;      // held by the quarantine when an older version could not read it
    bool first_push;     // pushed first by an owner not yet a member here
    std::string row_key;
    std::string write_payload = "{}";
};

std::vector<TypeCase> cases() {
    const auto applied = OnDelete::Applied;
    const auto refused = OnDelete::Refused;
    const std::vector<PermissionKey> none;
    const std::vector<PermissionKey> anyone = every_key();
    return {
        {"sale", "insert", applied, {K::CreateSale}, {K::CreateSale}, true, false, false, "id"},
        {"sale_return", "insert", applied, {K::CancelSale}, {K::CancelSale}, true, false, false, "id"},
        {"sale_cancel", "*", applied, {K::CancelSale}, {K::CancelSale}, true, false, false, "sale_id"},
        {"quote", "*", applied, {K::CreateQuote, K::EditQuote, K::ConvertQuote, K::CancelQuote},
         {K::CreateQuote, K::EditQuote, K::ConvertQuote, K::CancelQuote}, true, false, false, "id"},
        {"product", "insert update", refused, {K::ManageProducts}, {K::ManageProducts}, true, false, true, "id"},
        {"category", "*", applied, {K::ManageProducts}, {K::ManageProducts}, true, false, true, "id"},
        {"stock_set", "*", applied, {K::AdjustStock, K::ManageProducts}, {K::AdjustStock, K::ManageProducts},
         true, false, false, "id"},
        {"stock_adjustment", "*", applied, {K::AdjustStock, K::ManageProducts, K::ManageInventory},
         {K::AdjustStock, K::ManageProducts, K::ManageInventory}, true, false, false, "id"},
        {"inventory", "*", applied, {K::ManageInventory}, {K::ManageInventory}, true, false, false, "id"},
        {"attachment", "*", applied, kAnyWrite, kAnyWrite, true, false, false, "id"},
        {"cash_session", "*", applied, {K::OpenCloseCash}, {K::OpenCloseCash}, true, false, false, "id"},
        {"cash_handover", "*", applied, {K::OpenCloseCash, K::TreasuryTransfers},
         {K::OpenCloseCash, K::TreasuryTransfers}, true, false, false, "id"},
        {"cash_movement", "*", applied, {K::OpenCloseCash}, kAnyWrite, true, false, false, "id",
         R"({"root_type":"manual"})"},
        {"treasury_account", "*", applied, kAnyWrite, {K::TreasuryTransfers}, true, false, true, "id"},
        {"treasury_movement", "*", applied, {K::TreasuryTransfers}, kAnyWrite, true, false, false, "id",
         R"({"treasury_movements":[{"root_type":"transfer"}]})"},
        {"transfer", "*", applied, {K::TreasuryTransfers}, {K::TreasuryTransfers}, true, false, false, "id"},
        {"expense", "*", applied, {K::ManageExpenses}, {K::ManageExpenses}, true, false, false, "id"},
        {"client", "insert update", refused, {K::CreateSale}, {K::ManageProducts}, true, false, true, "id"},
        {"customer_credit", "insert due_date", applied, {K::CreateSale}, {K::CreateSale}, true, false, false,
         "id"},
        {"credit_payment", "*", applied, {K::CreateSale}, {K::CreateSale}, true, false, false, "id"},
        {"customer_advance", "*", applied, {K::CreateSale, K::TreasuryTransfers},
         {K::CreateSale, K::TreasuryTransfers}, true, false, false, "id"},
        {"supplier", "insert update", refused, {K::ManageProducts}, {K::ManageProducts}, true, false, true, "id"},
        {"purchase", "*", applied, {K::ManageProducts}, {K::ManageProducts}, true, false, false, "id"},
        {"supplier_debt", "insert due_date", applied, {K::ManageProducts, K::PaySuppliers},
         {K::ManageProducts, K::PaySuppliers}, true, false, false, "id"},
        {"debt_payment", "*", applied, {K::PaySuppliers}, {K::PaySuppliers}, true, false, false, "id"},
        {"commerce", "*", applied, kAdmin, kAdmin, true, true, true, "id"},
        {"commerce_pays", "*", applied, none, none, true, false, false, "id"},
        {"setting", "*", applied, kAdmin, none, true, true, true, "key", R"({"key":"devise"})"},
        // The member routes' rules: the management of members, and no route
        // deletes an account.
        {"account", "*", applied, {K::ManageUsers}, none, true, true, true, "id",
         R"({"email":"nouveau@boutique.test","name":"Nouveau"})"},
        {"membership", "*", applied, {K::ManageUsers}, {K::ManageUsers}, true, true, true, "id",
         R"({"role":"Caissier"})"},
        {"membership_perms", "*", applied, {K::ManageUsers}, {K::ManageUsers}, true, true, false,
         "membership_id"},
        {"poste", "*", applied, kAdmin, kAdmin, true, true, true, "id"},
        {"alert_rule", "*", applied, kAdmin, kAdmin, false, false, true, "id"},
        {"audit", "*", applied, anyone, anyone, true, false, false, "id"},
        {"sync_conflict", "*", applied, anyone, anyone, true, false, false, "id"},
        // A newer version's type: held, pushed by administrators only.
        {"nouveau_type", "", applied, kAdmin, kAdmin, false, false, false, "id"},
    };
}

const std::vector<std::string> kOperations = {"insert", "update", "upsert",  "set",
                                              "replace", "due_date", "resolve", "nouvelle_operation"};

bool applies(const TypeCase& c, const std::string& operation) {
    if (c.applied == "*") return true;
    std::istringstream words(c.applied);
    for (std::string w; words >> w;) {
        if (w == operation) return true;
    }
    return false;
}

class EntityTypesTable : public ::testing::Test {
  protected:
    testing::TestDb db;
    void SetUp() override {
        auto& c = db.conn();
        testing::add_commerce(c, "C1", "Boutique");
        // One member per key, holding that key alone (a role without defaults).
        for (PermissionKey key : every_key()) {
            const std::string id = member_of(key);
            testing::add_account(c, "USR-" + id, id, std::nullopt);
            testing::add_membership(c, id, "USR-" + id, "C1", "Sans rôle");
            testing::set_override(c, id, std::string(permission_key_text(key)), true);
        }
        // The records name "E-1": for the membership types, a cashier's
        // membership held here (the push check judges the stored membership).
        testing::add_account(c, "USR-E-1", "E-1", std::nullopt);
        testing::add_membership(c, "E-1", "USR-E-1", "C1", "Caissier");
    }
    static std::string member_of(PermissionKey key) {
        return "MEM-K" + std::to_string(static_cast<int>(key));
    }
    // The single keys that let a member push the record.
    std::vector<PermissionKey> pushers(const std::string& type, const std::string& operation,
                                       const std::optional<json>& doc) {
        std::vector<PermissionKey> keys;
        for (PermissionKey key : every_key()) {
            if (testing::authorize_read_sync_op(db.conn(), member_of(key), "Sans rôle", type, "E-1", operation, doc))
                keys.push_back(key);
        }
        return keys;
    }
    // Dispatches one record in a savepoint that is rolled back afterwards.
    Status dispatch(const std::string& type, const std::string& operation, std::optional<std::string> payload) {
        auto txn = db::Txn::begin(db.conn());
        if (!txn) return fail(txn.error());
        sync::PendingOp op{"SYN-walk",         "C1",         type, "E-1", operation, std::move(payload),
                           std::string(32, 'a'), "2026-03-05T10:00:00+00:00"};
        return sync::apply::dispatch_remote_op(db.conn(), op);
    }
};

std::vector<PermissionKey> sorted(std::vector<PermissionKey> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST_F(EntityTypesTable, EveryRowAsEachReaderSeesIt) {
    std::set<std::string> walked;
    for (const TypeCase& c : cases()) {
        SCOPED_TRACE(c.type);
        const sync::EntityType* row = sync::find_entity_type(c.type);
        if (c.type != "nouveau_type") {
            ASSERT_NE(row, nullptr);
            walked.insert(c.type);
        } else {
            EXPECT_EQ(row, nullptr);
        }

        // Dispatch: an applier for each applied operation, the quarantine for the others.
        for (const std::string& operation : kOperations) {
            SCOPED_TRACE(operation);
            auto r = dispatch(c.type, operation, "{}");
            const bool unknown = !r && r.error().is(ErrorKind::UnknownSyncOp);
            EXPECT_EQ(unknown, !applies(c, operation));
        }
        // A pulled delete is never quarantined: applied, or refused for good.
        auto deleted = dispatch(c.type, "delete", std::nullopt);
        if (c.on_delete == OnDelete::Refused) {
            ASSERT_FALSE(deleted);
            EXPECT_TRUE(deleted.error().is(ErrorKind::InconsistentSyncOp));
        } else {
            EXPECT_TRUE(deleted) << fmt_core_error(deleted.error());
        }

        EXPECT_EQ(sync::apply::is_sensitive_entity_type(c.type), c.sensitive);
        EXPECT_EQ(std::string(sync::apply::payload_row_key(c.type)), c.row_key);

        // Push: which single keys let a member push a write, then a delete.
        auto doc = sync::apply::parse_payload(c.write_payload);
        ASSERT_TRUE(doc);
        EXPECT_EQ(pushers(c.type, "insert", *doc), sorted(c.write_keys));
        EXPECT_EQ(pushers(c.type, "delete", std::nullopt), sorted(c.delete_keys));
        EXPECT_EQ(is_known_entity_type(c.type), c.known);
        EXPECT_EQ(first_push_allows(c.type, "insert", *doc), c.first_push);
        EXPECT_FALSE(first_push_allows(c.type, "delete", std::nullopt));
    }
    // Every row of the table is walked above.
    for (const sync::EntityType& row : sync::entity_types()) {
        EXPECT_TRUE(walked.count(std::string(row.name))) << row.name << " has no case";
    }
    EXPECT_EQ(walked.size(), sync::entity_types().size());
}

TEST_F(EntityTypesTable, UnappliedRecordsAreHeldInTheQuarantine) {
    for (const TypeCase& c : cases()) {
        if (c.applied == "*") continue;
        SCOPED_TRACE(c.type);
        auto txn = db::Txn::begin(db.conn());
        ASSERT_TRUE(txn);
        sync::PendingOp op{"SYN-held", "C1", c.type, "E-1", "nouvelle_operation", std::string("{}"),
                           std::string(32, 'a'), "2026-03-05T10:00:00+00:00"};
        auto r = sync::apply::apply_remote_op(db.conn(), op);
        ASSERT_TRUE(r) << fmt_core_error(r.error());
        auto reason = db::query_text(db.conn(), "SELECT last_error FROM sync_unknown_ops WHERE id='SYN-held'");
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->value_or(""), "type d'opération inconnu de cette version");
    }
}

}  // namespace
}  // namespace tarveno
