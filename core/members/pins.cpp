/*
 * Holds the database halves of two PIN changes: a manager setting a provisional PIN for a member,
 * and an account holder replacing their own. Each change is a check function followed by a store
 * function, with the hashing done by the caller in between. The store functions open a transaction
 * and verify again what may have changed since the check, then update the account row and capture
 * it before the commit. The PIN belongs to the account, not to the membership, which is why the
 * provisional path resolves a membership to its account first.
 */
#include "core/members/pins.hpp"

#include "core/auth/credentials.hpp"
#include "core/auth/hooks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/members/membership.hpp"
#include "core/sync/capture/member.hpp"

namespace tarveno::members {

namespace {

struct MemberAccount {
    std::string account_id;
    std::string role;
};

// Filtering on the commerce as well as the id makes a membership of another commerce look the same
// as a missing one.
Result<MemberAccount> read_member_account(db::Connection& conn, std::string_view membership_id,
                                          std::string_view commerce_id) {
    db::Stmt st = conn.prepare("SELECT account_id, role FROM memberships WHERE id=?1 AND commerce_id=?2");
    st.bind(1, membership_id).bind(2, commerce_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::not_found());
    return MemberAccount{st.text(0), st.text(1)};
}

// NULL and the empty string both come back as none, so callers see a single form of "no PIN". A
// missing account is an error instead, never none.
Result<std::optional<std::string>> read_pin_hash(db::Connection& conn, std::string_view account_id) {
    db::Stmt st = conn.prepare("SELECT pin_hash FROM accounts WHERE id=?1");
    st.bind(1, account_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::not_found());
    if (st.is_null(0)) return std::optional<std::string>{};
    std::string hash = st.text(0);
    if (hash.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(hash));
}

}  // namespace

// The membership is read before the format check because the accepted format depends on the
// member's role. The owner check works on the account, since the new PIN would replace the one
// used by all its memberships.
Result<std::string> check_provisional_pin(db::Connection& conn, const MemberContext& caller,
                                          std::string_view membership_id, std::string_view pin) {
    TV_TRY(require_permission(conn, caller, PermissionKey::ManageUsers));
    TV_TRY_ASSIGN(MemberAccount member, read_member_account(conn, membership_id, caller.commerce_id));
    TV_TRY(check_pin_format(pin, member.role));
    TV_TRY(require_owner_for_owner_account(conn, caller, member.account_id));
    return member.account_id;
}

// Receives only the hash, so the PIN format has to be settled earlier, in check_provisional_pin.
// The account id is resolved afresh from the membership rather than taken from that earlier call.
Result<std::string> store_provisional_pin(db::Connection& conn, const MemberContext& caller,
                                          std::string_view membership_id, std::string_view pin_hash) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(require_permission(conn, caller, PermissionKey::ManageUsers));
    TV_TRY_ASSIGN(MemberAccount member, read_member_account(conn, membership_id, caller.commerce_id));
    TV_TRY(require_owner_for_owner_account(conn, caller, member.account_id));
    std::string now = now_rfc3339();
    TV_TRY(db::execute(
        conn,
        "UPDATE accounts SET pin_hash=?2, updated_at=?3, pin_provisoire=1, pin_scope_commerce=?4\n"
        "         WHERE id=?1",
        member.account_id, pin_hash, now, caller.commerce_id));
    TV_TRY(sync::capture_account(conn, caller.commerce_id, member.account_id, now));
    TV_TRY(txn.commit());
    return member.account_id;
}

// The result is the hash to verify the old PIN against, and must be passed unchanged to
// store_own_pin as checked_hash.
Result<std::optional<std::string>> check_own_pin(db::Connection& conn, std::string_view account_id,
                                                 std::string_view commerce_id, std::string_view new_pin) {
    // No membership in the commerce: the minimum of any other role. A failed
    // read is an error, not a shorter minimum.
    TV_TRY_ASSIGN(auto role,
                  db::query_text(conn, "SELECT role FROM memberships WHERE account_id=?1 AND commerce_id=?2",
                                 account_id, commerce_id));
    TV_TRY(check_pin_format(new_pin, role.value_or("")));
    return read_pin_hash(conn, account_id);
}

Status store_own_pin(db::Connection& conn, std::string_view account_id, std::string_view commerce_id,
                     const std::optional<std::string>& checked_hash, std::string_view new_hash) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // Read inside the transaction, so the comparison and the update see the same row. Two nones
    // compare equal, which lets a first PIN through; if the check saw none and another request has
    // since stored a hash, they differ and the change is refused.
    TV_TRY_ASSIGN(std::optional<std::string> stored, read_pin_hash(conn, account_id));
    // Another change landed while the old PIN was checked: the old PIN was
    // checked against a PIN that no longer exists.
    if (stored != checked_hash) return fail(CoreError::auth("Ancien code PIN incorrect."));
    std::string now = now_rfc3339();
    // The flag and the scope are reset in the same statement as the hash, so a PIN chosen by the
    // account holder never keeps the marks of a provisional one.
    TV_TRY(db::execute(
        conn,
        "UPDATE accounts SET pin_hash=?2, updated_at=?3, pin_provisoire=0, pin_scope_commerce=NULL\n"
        "         WHERE id=?1",
        account_id, new_hash, now));
    TV_TRY(sync::capture_account(conn, commerce_id, account_id, now));
    return txn.commit();
}

}  // namespace tarveno::members
