/*
 * Decides whether a record pushed by a member may be accepted. judge_sync_op looks the type up in
 * the entity table, hands memberships, overrides and accounts to judge_member_record, and sends
 * the rest through other_record_allowed, which ends in the type's generic rule. That rule leaves
 * types it does not know to administrators, while a money movement whose root type cannot be read
 * is refused. The small readers of settings and root types turn malformed JSON into the answer
 * that refuses.
 */
#include "server/cloud/sync_authorization.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/apply/payload.hpp"
#include "core/sync/entity_types.hpp"
#include "server/cloud/member_push_rules.hpp"

namespace tarveno {

namespace {

using K = PermissionKey;
using json = nlohmann::json;

bool granted(db::Connection& conn, std::string_view membership_id, std::string_view role, PermissionKey key) {
    return has_permission(conn, membership_id, role, key);
}

// Stops at the first key granted. An empty list grants nothing, so a Business type without keys
// would be closed to administrators too.
bool any_granted(db::Connection& conn, std::string_view membership_id, std::string_view role,
                 const std::vector<PermissionKey>& keys) {
    for (PermissionKey k : keys) {
        if (granted(conn, membership_id, role, k)) return true;
    }
    return false;
}

// The payload as the appliers read it; none when absent or refused.
std::optional<json> parse_payload(const std::optional<std::string>& payload) {
    // Absent text and text that the parser refuses both give none, so later checks cannot tell
    // them apart.
    if (!payload) return std::nullopt;
    auto doc = sync::apply::parse_payload(*payload);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

// Either key is enough to count as an administrator here.
bool administrator(db::Connection& conn, std::string_view membership_id, std::string_view role) {
    return granted(conn, membership_id, role, K::ManageUsers) || granted(conn, membership_id, role, K::EditSettings);
}

// The type's own rule; a type without one (or unknown here) is for
// administrators.
bool generic_rule(db::Connection& conn, std::string_view membership_id, std::string_view role,
                  const sync::EntityType* type) {
    if (type != nullptr) {
        switch (type->push) {
            case sync::PushRule::Business:
                return any_granted(conn, membership_id, role, type->push_keys);
            case sync::PushRule::AnyMember:
                return true;
            case sync::PushRule::Administrative:
            case sync::PushRule::Never:
            case sync::PushRule::Unlisted:
                // Leaves the switch for the administrator check below. other_record_allowed
                // refuses Never before it calls this function, so the break serves Administrative
                // and Unlisted.
                break;
        }
    }
    return administrator(conn, membership_id, role);
}

// The rules of every record but a membership's, its overrides' or an account's.
bool other_record_allowed(db::Connection& conn, std::string_view membership_id, std::string_view role,
                          const sync::EntityType* type, std::string_view entity_type,
                          std::string_view operation, const std::optional<json>& doc);

std::optional<std::string> root_type_of(const json& element) {
    if (!element.is_object()) return std::nullopt;
    auto it = element.find("root_type");
    // A missing, non-string or empty root type all give none, which other_record_allowed turns
    // into a refusal.
    if (it == element.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::vector<PermissionKey> business_permissions_for_op(std::string_view t) {
    const sync::EntityType* type = sync::find_entity_type(t);
    if (type == nullptr || type->push != sync::PushRule::Business) return {};
    return type->push_keys;
}

std::optional<std::vector<PermissionKey>> sync_op_permission(std::string_view entity_type,
                                                             std::string_view r) {
    if (r == "sale") return std::vector{K::CreateSale};
    if (r == "manual") {
        // The same root type asks for different keys by entity type: a manual cash_movement needs
        // OpenCloseCash, any other manual movement AdjustTreasury or TreasuryTransfers.
        if (entity_type == "cash_movement") return std::vector{K::OpenCloseCash};
        return std::vector{K::AdjustTreasury, K::TreasuryTransfers};
    }
    if (r == "expense" || r == "expense_cancel") return std::vector{K::ManageExpenses};
    if (r == "purchase") return std::vector{K::ManageProducts};
    if (r == "transfer" || r == "treasury_account") return std::vector{K::TreasuryTransfers};
    if (r == "sale_cancel" || r == "sale_return") return std::vector{K::CancelSale};
    if (r == "debt_payment") return std::vector{K::PaySuppliers};
    // The keys are alternatives, not a set to hold together: SellOnCredit alone is enough for a
    // credit payment.
    if (r == "credit_payment") return std::vector{K::CreateSale, K::SellOnCredit};
    if (r == "cash_session") return std::vector{K::OpenCloseCash};
    if (r == "cash_handover") return std::vector{K::OpenCloseCash, K::TreasuryTransfers};
    if (r == "customer_advance") return std::vector{K::TreasuryTransfers, K::CreateSale};
    // A root type added elsewhere must be added here as well, or its movements are refused for
    // every member.
    return std::nullopt;
}

bool is_known_entity_type(std::string_view t) {
    const sync::EntityType* type = sync::find_entity_type(t);
    // An Unlisted type is in the table but still answers false; generic_rule nevertheless lets
    // administrators push it.
    return type != nullptr && type->push != sync::PushRule::Unlisted;
}

bool first_push_allows(std::string_view entity_type, std::string_view operation, const std::optional<json>& doc) {
    if (operation == "delete") return false;
    const sync::EntityType* type = sync::find_entity_type(entity_type);
    if (type == nullptr || !type->first_push) return false;
    // The payload matters only for settings: any other type marked first_push passes whatever its
    // payload, while a setting with no readable key is refused.
    return type->push_check != sync::PushCheck::SettingKey || !read_setting_key_is_internal(doc);
}

bool setting_key_is_internal(const std::optional<std::string>& payload) {
    return read_setting_key_is_internal(parse_payload(payload));
}

bool read_setting_key_is_internal(const std::optional<json>& doc) {
    // An unreadable key counts as internal, so a malformed setting is refused instead of slipping
    // past the check.
    if (!doc || !doc->is_object()) return true;
    auto it = doc->find("key");
    if (it == doc->end() || !it->is_string()) return true;
    const std::string& key = it->get_ref<const std::string&>();
    // The emptiness test must come first, since front() on an empty string is undefined. A key
    // "_x" is internal, "x" is not.
    return !key.empty() && key.front() == '_';
}

Result<std::optional<std::string>> judge_sync_op(db::Connection& conn, const MemberContext& pusher,
                                                 std::string_view entity_type, std::string_view entity_id,
                                                 std::string_view operation, const std::optional<json>& doc,
                                                 PushedMemberRows& pushed,
                                                 const std::optional<sync::WriteStamp>& stamp) {
    const sync::EntityType* type = sync::find_entity_type(entity_type);
    // A type missing from the table gets None, so it skips the member rules and ends at the
    // administrator check.
    const sync::PushCheck check = type ? type->push_check : sync::PushCheck::None;
    // 1. Memberships, their overrides and accounts, every operation: what the
    // member routes ask of the same change.
    if (check == sync::PushCheck::Membership || check == sync::PushCheck::MembershipOverrides ||
        check == sync::PushCheck::Account) {
        // The verdict, its text and any read error go back unchanged. The payload is passed as a
        // pointer into doc, null when there is none.
        return judge_member_record(conn, pusher, check, entity_id, operation, doc ? &*doc : nullptr, pushed,
                                   stamp);
    }
    // Records on this path neither read nor change `pushed`, and their stamp plays no part.
    if (other_record_allowed(conn, pusher.membership_id, pusher.role, type, entity_type, operation, doc))
        return std::optional<std::string>{};
    return std::optional<std::string>(std::string(kPushRefusedText));
}

namespace {

// The order of the checks matters. Refusals that no permission lifts come first, so the setting
// check also covers deletions: deleting a setting without a payload that shows its key is refused.
// Deletions return before the movement rules, so their root types are not read.
bool other_record_allowed(db::Connection& conn, std::string_view membership_id, std::string_view role,
                          const sync::EntityType* type, std::string_view entity_type,
                          std::string_view operation, const std::optional<json>& doc) {
    const sync::PushCheck check = type ? type->push_check : sync::PushCheck::None;
    // 2. Types never pushed (the commerce's country).
    if (type && type->push == sync::PushRule::Never) return false;
    // 3. Internal settings are the system's own.
    if (check == sync::PushCheck::SettingKey && read_setting_key_is_internal(doc)) return false;
    // 4. Deletions.
    if (operation == "delete") {
        // The type's delete key decides alone: an administrator without it is refused, with no
        // fallback to the generic rule.
        if (type && type->delete_key) return granted(conn, membership_id, role, *type->delete_key);
        return generic_rule(conn, membership_id, role, type);
    }
    // 5. Money movements, by the root type of each movement.
    if (check == sync::PushCheck::MovementRoot || check == sync::PushCheck::MovementRoots) {
        std::vector<std::optional<std::string>> roots;
        if (check == sync::PushCheck::MovementRoot) {
            roots.push_back(doc ? root_type_of(*doc) : std::nullopt);
        } else {
            // Stays null when the payload is absent or its "treasury_movements" is missing, not an
            // array or empty.
            const json* list = nullptr;
            if (doc && doc->is_object()) {
                auto it = doc->find("treasury_movements");
                if (it != doc->end() && it->is_array() && !it->empty()) list = &*it;
            }
            if (list) {
                for (const auto& e : *list) roots.push_back(root_type_of(e));
            } else {
                // One unreadable root stands for the missing list. Without it the loop below would
                // have nothing to check and the record would be accepted.
                roots.push_back(std::nullopt);
            }
        }
        // Every movement must pass, and one failure refuses the whole record: a list with the
        // roots "sale" and "expense" needs both CreateSale and ManageExpenses.
        for (const auto& root : roots) {
            if (!root) return false;
            auto keys = sync_op_permission(entity_type, *root);
            if (!keys || !any_granted(conn, membership_id, role, *keys)) return false;
        }
        return true;
    }
    // 6. Everything else.
    return generic_rule(conn, membership_id, role, type);
}

}  // namespace

}  // namespace tarveno
