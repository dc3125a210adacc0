#include "server/cloud/member_push_rules.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/hooks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/text.hpp"
#include "core/catalogue/images.hpp"
#include "core/catalogue/photos.hpp"
#include "core/commerce/commerce.hpp"
#include "core/members/membership.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/columns.hpp"
#include "core/sync/removals.hpp"
#include "core/sync/rows.hpp"

namespace tarveno {

namespace {

using json = nlohmann::json;
using Verdict = std::optional<std::string>;

// Ends the judgement with a refusal or an error; goes on when the record passes.
#define TV_JUDGE(expr)                            \
    do {                                          \
        Result<Verdict> judged_ = (expr);         \
        if (!judged_ || *judged_) return judged_; \
    } while (0)

Result<Verdict> refused() {
    return Verdict(std::string(kPushRefusedText));
}
Result<Verdict> refused_if(bool refuse) {
    return refuse ? refused() : Result<Verdict>(Verdict{});
}

// A route's refusal as the pusher reads it: a validation refusal keeps the
// route's text, a refusal of rights (or of a row the commerce does not hold)
// gives the generic reason, and a database error stays an error.
Result<Verdict> as_verdict(const Status& s) {
    if (s) return Verdict{};
    switch (s.error().kind) {
        case ErrorKind::Validation:
        case ErrorKind::CommerceBlocked:
            return Verdict(s.error().text);
        case ErrorKind::Permission:
        case ErrorKind::NotFound:
        case ErrorKind::Auth:
        case ErrorKind::SessionInactive:
            return refused();
        case ErrorKind::Database:
        case ErrorKind::PasswordHash:
        case ErrorKind::UnknownSyncOp:
        case ErrorKind::InconsistentSyncOp:
        case ErrorKind::Internal:
            break;
    }
    return fail(s.error());
}

Result<Verdict> manages_members(db::Connection& conn, const MemberContext& pusher) {
    return as_verdict(require_permission(conn, pusher, PermissionKey::ManageUsers));
}

// The member routes refuse every change in a deleted commerce ("Commerce supprimé.").
Result<Verdict> commerce_open(db::Connection& conn, const MemberContext& pusher) {
    return as_verdict(ensure_commerce_not_deleted(conn, pusher.commerce_id));
}

// A row that the relay does not hold is judged as a new one only when
// nothing of its id is known (PushedMemberRows::unknown_ids); else it may be
// a row of another installation, even an owner's, and the record waits.
Result<Verdict> judged_as_new(const PushedMemberRows& pushed, std::string_view id) {
    if (pushed.unknown_ids.contains(id)) return Verdict{};
    return Verdict(std::string(kPushNotYetHeldText));
}

// The photo route's check: an image data URL of at most kMaxPhotoBytes.
Result<Verdict> photo_allowed(const std::optional<std::string>& photo) {
    if (!photo) return Verdict{};
    if (!catalogue::check_image_data_url(*photo)) return Verdict(std::string(catalogue::kImageFormatRefused));
    if (photo->size() > catalogue::kMaxPhotoBytes) return Verdict(std::string(catalogue::kImageTooLarge));
    return Verdict{};
}

std::optional<std::string> text_field(const json& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// ---- Rows held here, or written by an earlier record of the push ----------------

using HeldMembership = PushedMemberRows::Membership;

Result<std::optional<HeldMembership>> held_membership(db::Connection& conn, const PushedMemberRows& pushed,
                                                      std::string_view commerce_id, std::string_view id) {
    if (auto it = pushed.memberships.find(id); it != pushed.memberships.end()) return it->second;
    if (pushed.removed_memberships.contains(id)) return std::optional<HeldMembership>{};
    db::Stmt st = conn.prepare(
        "SELECT account_id, role, mstatus, web_access FROM memberships WHERE id=?1 AND commerce_id=?2");
    st.bind(1, id).bind(2, commerce_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<HeldMembership>{};
    HeldMembership held{st.text(0), st.text(1), st.text(2), st.opt_i64(3).value_or(0) != 0, {}, {}};
    // Ranked as its appliers rank it: its remembered writer's rank (its
    // reception when judged far), else its own date; undated when neither is
    // known.
    TV_TRY_ASSIGN(std::optional<sync::StoredStamp> newest,
                  sync::newest_row_write(conn, commerce_id, "membership", id));
    if (newest) {
        held.written_at = std::move(newest->at);
        held.record_id = std::move(newest->record_id);
    }
    return held;
}

// A removal is final: no record writes a membership that the commerce
// removed, here, earlier in the push, or in the journal that the relay has
// not pulled yet (its own earlier pushes included).
Result<Verdict> not_removed(db::Connection& conn, const PushedMemberRows& pushed,
                            std::string_view commerce_id, std::string_view id) {
    if (pushed.removed_memberships.contains(id) || pushed.removed_in_journal.contains(id))
        return Verdict(std::string(kRemovedMemberText));
    TV_TRY_ASSIGN(const bool removed_here, sync::membership_was_removed(conn, commerce_id, id));
    if (removed_here) return Verdict(std::string(kRemovedMemberText));
    return Verdict{};
}

// Whether the appliers write a record over the row: never one they refuse
// (its date too far ahead, unreadable), and over a held row only the newer
// write, by stamp then record id (a row whose writer is not remembered, by
// its date). A held row's newest write is read by its rank, as the appliers
// read it (core/sync/newest_writes). A record written earlier in the push has
// no reception time yet and is judged by its stamp. A record they do not
// write leaves the rows as they were for the records after it.
bool appliers_write(std::string_view updated_at, const sync::WriteStamp& written,
                    const std::optional<PushedMemberRows::Membership>& target) {
    if (!sync::apply::check_future_timestamp(updated_at)) return false;
    if (!target || target->written_at.empty()) return true;
    if (target->record_id.empty()) return written.at > target->written_at;
    return sync::written_after(written, {target->written_at, target->record_id});
}

Result<std::optional<PushedMemberRows::Account>> held_account(db::Connection& conn,
                                                              const PushedMemberRows& pushed,
                                                              std::string_view id) {
    if (auto it = pushed.accounts.find(id); it != pushed.accounts.end()) return it->second;
    db::Stmt st = conn.prepare("SELECT name, phone, email, photo_path FROM accounts WHERE id=?1");
    st.bind(1, id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<PushedMemberRows::Account>{};
    return PushedMemberRows::Account{st.opt_text(0).value_or(""), st.opt_text(1), st.opt_text(2),
                                     st.opt_text(3)};
}

bool has_email(const std::optional<std::string>& email) {
    return email && !trim_unicode(*email).empty();
}

// The commerce's members as the push leaves them: the rows held here, less
// the memberships removed by earlier records and with the writes of earlier
// records in place of the held rows they replace.
bool replaced_by_push(const PushedMemberRows& pushed, std::string_view membership_id) {
    return pushed.removed_memberships.contains(membership_id) || pushed.memberships.contains(membership_id);
}

// The name of a member other than `except` whose account has the e-mail
// (compared in ASCII lower case, as the routes compare it): among the active
// members, or among those that are not "Désactivé".
Result<std::optional<std::string>> email_holder(db::Connection& conn, const PushedMemberRows& pushed,
                                                std::string_view commerce_id, std::string_view email,
                                                std::string_view except, bool active_only) {
    auto counts = [&](std::string_view mstatus) {
        return active_only ? mstatus == members::kActiveStatus : mstatus != "Désactivé";
    };
    db::Stmt st = conn.prepare(
        "SELECT m.id, m.mstatus, a.name FROM memberships m JOIN accounts a ON a.id = m.account_id "
        "WHERE m.commerce_id=?1 AND lower(a.email)=lower(?2)");
    st.bind(1, commerce_id).bind(2, email);
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        const std::string id = st.text(0);
        if (id == except || replaced_by_push(pushed, id) || !counts(st.text(1))) continue;
        return std::optional<std::string>(st.opt_text(2).value_or(""));
    }
    for (const auto& [id, m] : pushed.memberships) {
        if (id == except || !counts(m.mstatus)) continue;
        TV_TRY_ASSIGN(auto account, held_account(conn, pushed, m.account_id));
        if (account && has_email(account->email) && iequals_ascii(*account->email, email))
            return std::optional<std::string>(account->name);
    }
    return std::optional<std::string>{};
}

// A membership of the commerce, other than `except`, that the account holds.
Result<std::optional<std::string>> membership_of_account(db::Connection& conn, const PushedMemberRows& pushed,
                                                         std::string_view commerce_id,
                                                         std::string_view account_id, std::string_view except) {
    db::Stmt st = conn.prepare("SELECT id FROM memberships WHERE account_id=?1 AND commerce_id=?2");
    st.bind(1, account_id).bind(2, commerce_id);
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        const std::string id = st.text(0);
        if (id != except && !replaced_by_push(pushed, id)) return std::optional<std::string>(id);
    }
    for (const auto& [id, m] : pushed.memberships) {
        if (id != except && m.account_id == account_id) return std::optional<std::string>(id);
    }
    return std::optional<std::string>{};
}

// ---- Memberships ---------------------------------------------------------------------

// A cloud access is given or taken only for a member whose account has an e-mail.
Result<Verdict> web_access_allowed(db::Connection& conn, const PushedMemberRows& pushed,
                                   std::string_view account_id) {
    TV_TRY_ASSIGN(auto account, held_account(conn, pushed, account_id));
    if (!account || !has_email(account->email))
        return Verdict(std::string(members::kNoEmailForWebAccessText));
    return Verdict{};
}

// A delete, as the removal route judges it.
Result<Verdict> judge_membership_delete(db::Connection& conn, const MemberContext& pusher,
                                        std::string_view id, PushedMemberRows& pushed) {
    TV_JUDGE(manages_members(conn, pusher));
    TV_JUDGE(commerce_open(conn, pusher));
    TV_JUDGE(refused_if(id == pusher.membership_id));
    TV_TRY_ASSIGN(auto target, held_membership(conn, pushed, pusher.commerce_id, id));
    if (target) {
        TV_JUDGE(as_verdict(members::require_owner_for_owner_membership(conn, pusher, target->role)));
    } else {
        // A membership not yet pulled here may be an owner's: until it
        // arrives, only an owner deletes it.
        TV_JUDGE(refused_if(pusher.role != members::kOwnerRole));
    }
    if (auto it = pushed.memberships.find(id); it != pushed.memberships.end()) pushed.memberships.erase(it);
    pushed.removed_memberships.emplace(id);
    return Verdict{};
}

// Any other operation: the row that the applier writes, as the routes that
// add a member or change a role, a status or a cloud access judge it.
Result<Verdict> judge_membership_write(db::Connection& conn, const MemberContext& pusher, std::string_view id,
                                       const json* payload, PushedMemberRows& pushed,
                                       const std::optional<sync::WriteStamp>& record_stamp) {
    if (payload == nullptr || !payload->is_object()) return refused();
    TV_TRY_ASSIGN(json fields, sync::bound_fields(conn, sync::rows::membership(), sync::kInserted, *payload));
    const std::string role = text_field(fields, "role").value_or("");
    const std::string mstatus = text_field(fields, "mstatus").value_or("");
    const std::string account_id = text_field(fields, "account_id").value_or("");
    // Written as 1 for any integer but 0, as the applier writes it.
    const bool web_access = sync::apply::integer_or_zero(*payload, "web_access") != 0;
    if (!members::is_role(role)) return Verdict("Rôle invalide.");
    if (!members::is_status(mstatus)) return Verdict("Statut invalide.");
    TV_JUDGE(manages_members(conn, pusher));
    TV_JUDGE(commerce_open(conn, pusher));
    // Nobody changes his own membership; only an owner gives the owner role.
    TV_JUDGE(refused_if(id == pusher.membership_id));
    TV_JUDGE(not_removed(conn, pushed, pusher.commerce_id, id));
    TV_JUDGE(refused_if(role == members::kOwnerRole && pusher.role != members::kOwnerRole));
    TV_TRY_ASSIGN(auto target, held_membership(conn, pushed, pusher.commerce_id, id));
    const std::string updated_at = sync::apply::text_or_empty(*payload, "updated_at");
    // A record judged without its own stamp is dated by its updated_at.
    const sync::WriteStamp stamp = record_stamp ? *record_stamp : sync::WriteStamp{Stamp(updated_at), ""};
    PushedMemberRows::Membership written{account_id, role, mstatus, web_access, stamp.at,
                                         std::string(stamp.record_id)};
    if (target) {
        // The account of a membership never changes.
        TV_JUDGE(refused_if(!account_id.empty() && account_id != target->account_id));
        TV_JUDGE(as_verdict(members::require_owner_for_owner_membership(conn, pusher, target->role)));
        if (web_access != target->web_access) TV_JUDGE(web_access_allowed(conn, pushed, target->account_id));
        if (mstatus == members::kActiveStatus && target->mstatus != members::kActiveStatus) {
            // A reactivation: no other active member has the account's e-mail.
            TV_TRY_ASSIGN(auto account, held_account(conn, pushed, target->account_id));
            if (account && has_email(account->email)) {
                TV_TRY_ASSIGN(auto holder,
                              email_holder(conn, pushed, pusher.commerce_id, *account->email, id, true));
                if (holder) return Verdict(members::reactivation_email_clash_text(*holder));
            }
        }
        written.account_id = target->account_id;
    } else {
        // A new membership, judged as the addition route judges one whatever
        // status it carries: a row of fresh id, an account held here or
        // earlier in the push (else the record waits for it) that is no
        // member of the commerce yet, and an e-mail that no other member who
        // is not deactivated has.
        TV_JUDGE(judged_as_new(pushed, id));
        TV_JUDGE(refused_if(account_id.empty()));
        TV_TRY_ASSIGN(auto account, held_account(conn, pushed, account_id));
        TV_JUDGE(refused_if(!account));
        TV_TRY_ASSIGN(auto other, membership_of_account(conn, pushed, pusher.commerce_id, account_id, id));
        if (other) return Verdict(std::string(kSecondMembershipText));
        if (web_access) TV_JUDGE(web_access_allowed(conn, pushed, account_id));
        if (has_email(account->email)) {
            TV_TRY_ASSIGN(auto holder, email_holder(conn, pushed, pusher.commerce_id, *account->email, id, false));
            if (holder) return Verdict(members::new_member_email_clash_text(*account->email, *holder));
        }
    }
    if (appliers_write(updated_at, stamp, target))
        pushed.memberships.insert_or_assign(std::string(id), std::move(written));
    return Verdict{};
}

// The whole set of a membership's overrides, as the route that sets one
// judges it; a delete the same way.
Result<Verdict> judge_overrides(db::Connection& conn, const MemberContext& pusher, std::string_view id,
                                std::string_view operation, const json* payload,
                                const PushedMemberRows& pushed) {
    TV_JUDGE(manages_members(conn, pusher));
    TV_JUDGE(commerce_open(conn, pusher));
    TV_JUDGE(refused_if(id == pusher.membership_id));
    if (operation != "delete") TV_JUDGE(not_removed(conn, pushed, pusher.commerce_id, id));
    if (operation != "delete" && payload != nullptr) {
        // Each override that the applier writes names a permission of the catalogue.
        const json* perms = sync::apply::array_of(*payload, "perms");
        if (perms != nullptr) {
            for (const json& e : *perms) {
                if (!e.is_object()) continue;
                auto perm_id = sync::apply::opt_text(e, "id");
                if (!perm_id || perm_id->empty()) continue;
                if (permission_index(sync::apply::text_or_empty(e, "permission")) == kNoPermission)
                    return Verdict("Permission inconnue.");
            }
        }
    }
    TV_TRY_ASSIGN(auto target, held_membership(conn, pushed, pusher.commerce_id, id));
    if (target) {
        TV_JUDGE(as_verdict(members::require_owner_for_owner_membership(conn, pusher, target->role)));
    } else {
        // A membership not yet pulled here may be an owner's.
        TV_JUDGE(refused_if(pusher.role != members::kOwnerRole));
    }
    return Verdict{};
}

// ---- Accounts ----------------------------------------------------------------------

bool trimmed(const std::optional<std::string>& text) {
    return !text || (!text->empty() && trim_unicode(*text) == *text);
}

// A new account, as the addition of a member makes it: a trimmed name, a
// trimmed phone or e-mail (none when empty), a phone that no account has, an
// e-mail that no member of the commerce has.
Result<Verdict> judge_new_account(db::Connection& conn, const MemberContext& pusher, std::string_view id,
                                  const json& fields, PushedMemberRows& pushed) {
    PushedMemberRows::Account row{text_field(fields, "name").value_or(""), text_field(fields, "phone"),
                                  text_field(fields, "email"), text_field(fields, "photo_path")};
    if (trim_unicode(row.name).empty()) return Verdict("Le nom est requis.");
    TV_JUDGE(refused_if(!trimmed(row.name) || !trimmed(row.phone) || !trimmed(row.email)));
    TV_JUDGE(as_verdict(members::check_member_contact(row.phone, row.email)));
    TV_JUDGE(manages_members(conn, pusher));
    TV_JUDGE(commerce_open(conn, pusher));
    TV_JUDGE(judged_as_new(pushed, id));
    TV_JUDGE(photo_allowed(row.photo));
    if (row.phone) {
        TV_JUDGE(as_verdict(members::check_phone_unused(conn, *row.phone)));
        for (const auto& [other_id, other] : pushed.accounts) {
            if (other_id != id && other.phone == row.phone)
                return Verdict(std::string(members::kPhoneTakenText));
        }
    }
    if (row.email) {
        TV_TRY_ASSIGN(auto holder, email_holder(conn, pushed, pusher.commerce_id, *row.email, "", false));
        if (holder) return Verdict(members::new_member_email_clash_text(*row.email, *holder));
    }
    if (sync::apply::check_future_timestamp(text_field(fields, "updated_at").value_or("")))
        pushed.accounts.insert_or_assign(std::string(id), std::move(row));
    return Verdict{};
}

Result<Verdict> judge_account(db::Connection& conn, const MemberContext& pusher, std::string_view id,
                              std::string_view operation, const json* payload, PushedMemberRows& pushed) {
    // No route deletes an account.
    if (operation == "delete" || payload == nullptr || !payload->is_object()) return refused();
    TV_TRY_ASSIGN(json fields, sync::bound_fields(conn, sync::rows::account(), sync::kInserted, *payload));
    TV_TRY_ASSIGN(auto held, held_account(conn, pushed, id));
    if (!held) return judge_new_account(conn, pusher, id, fields, pushed);
    // An existing account: its name, phone and e-mail stay as they are.
    TV_JUDGE(refused_if(text_field(fields, "name").value_or("") != held->name ||
                        text_field(fields, "phone") != held->phone ||
                        text_field(fields, "email") != held->email));
    // It belongs to the commerce (or joins it earlier in the push).
    TV_TRY_ASSIGN(auto membership, membership_of_account(conn, pushed, pusher.commerce_id, id, ""));
    TV_JUDGE(refused_if(!membership));
    // A new photo is the photo route's; a new time alone also comes from a
    // code PIN, one's own (no right needed) or another's (provisional).
    const std::optional<std::string> photo = text_field(fields, "photo_path");
    if (photo != held->photo || id != pusher.account_id) TV_JUDGE(manages_members(conn, pusher));
    TV_JUDGE(commerce_open(conn, pusher));
    if (photo != held->photo) TV_JUDGE(photo_allowed(photo));
    return Verdict{};
}

#undef TV_JUDGE

}  // namespace

Result<std::optional<std::string>> judge_member_record(db::Connection& conn, const MemberContext& pusher,
                                                       sync::PushCheck check, std::string_view entity_id,
                                                       std::string_view operation,
                                                       const nlohmann::json* payload,
                                                       PushedMemberRows& pushed,
                                                       const std::optional<sync::WriteStamp>& stamp) {
    switch (check) {
        case sync::PushCheck::Membership:
            if (operation == "delete") return judge_membership_delete(conn, pusher, entity_id, pushed);
            return judge_membership_write(conn, pusher, entity_id, payload, pushed, stamp);
        case sync::PushCheck::MembershipOverrides:
            return judge_overrides(conn, pusher, entity_id, operation, payload, pushed);
        case sync::PushCheck::Account:
            return judge_account(conn, pusher, entity_id, operation, payload, pushed);
        case sync::PushCheck::None:
        case sync::PushCheck::SettingKey:
        case sync::PushCheck::MovementRoot:
        case sync::PushCheck::MovementRoots:
            break;
    }
    return refused();
}

Result<bool> names_unheld_member_row(db::Connection& conn, std::string_view entity_type,
                                    std::string_view entity_id, std::string_view operation) {
    if (operation == "delete") return false;
    const sync::EntityType* type = sync::find_entity_type(entity_type);
    if (type == nullptr) return false;
    const char* held_sql = nullptr;
    switch (type->push_check) {
        case sync::PushCheck::Membership:
            held_sql = "SELECT EXISTS(SELECT 1 FROM memberships WHERE id=?1)";
            break;
        case sync::PushCheck::Account:
            held_sql = "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)";
            break;
        case sync::PushCheck::MembershipOverrides:
        case sync::PushCheck::None:
        case sync::PushCheck::SettingKey:
        case sync::PushCheck::MovementRoot:
        case sync::PushCheck::MovementRoots:
            return false;
    }
    TV_TRY_ASSIGN(auto held, db::query_i64(conn, held_sql, entity_id));
    if (held.value_or(0) != 0) return false;
    TV_TRY_ASSIGN(
        auto quarantined,
        db::query_i64(conn,
                      "SELECT EXISTS(SELECT 1 FROM sync_unknown_ops WHERE entity_type=?1 AND entity_id=?2 "
                      "UNION ALL SELECT 1 FROM sync_refused_ops WHERE entity_type=?1 AND entity_id=?2)",
                      entity_type, entity_id));
    return quarantined.value_or(0) == 0;
}

}  // namespace tarveno
