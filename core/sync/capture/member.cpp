#include "core/sync/capture/member.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kAccountSql =
    "SELECT phone, email, name, photo_path, created_at, updated_at FROM accounts WHERE id=?1";
constexpr std::string_view kMembershipSql =
    "SELECT account_id, role, mstatus, invited_by, joined_at, created_at, updated_at, web_access FROM "
    "memberships "
    "WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kPermsSql =
    "SELECT id, permission, granted, set_by, set_at FROM membership_permissions WHERE membership_id=?1";
constexpr std::string_view kWorkstationSql =
    "SELECT name, type, os, scanner, printer, drawer, updated_at FROM postes WHERE id=?1 AND commerce_id=?2";
}  // namespace

Status capture_account(db::Connection& conn, std::string_view commerce_id, std::string_view account_id,
                       std::string_view now) {
    AccountSnapshot a;
    {
        db::Stmt st = conn.prepare(kAccountSql);
        TV_TRY_ASSIGN(a, read_account_snapshot(st, account_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["created_at"] = a.created_at;
    o["email"] = json_opt_text(a.email);
    o["id"] = std::string(account_id);
    o["name"] = a.name;
    o["phone"] = json_opt_text(a.phone);
    o["photo_path"] = json_opt_text(a.photo_path);
    o["updated_at"] = a.updated_at;
    return append_payload(conn, commerce_id, "account", account_id, "upsert", o, device, now);
}

Status capture_membership(db::Connection& conn, std::string_view commerce_id, std::string_view membership_id,
                          std::string_view now) {
    MembershipSnapshot m;
    {
        db::Stmt st = conn.prepare(kMembershipSql);
        TV_TRY_ASSIGN(m, read_membership_snapshot(st, membership_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["account_id"] = m.account_id;
    o["commerce_id"] = std::string(commerce_id);
    o["created_at"] = m.created_at;
    o["id"] = std::string(membership_id);
    o["invited_by"] = json_opt_text(m.invited_by);
    o["joined_at"] = json_opt_text(m.joined_at);
    o["mstatus"] = m.mstatus;
    o["role"] = m.role;
    o["updated_at"] = m.updated_at ? *m.updated_at : std::string(now);
    o["web_access"] = m.web_access;
    return append_payload(conn, commerce_id, "membership", membership_id, "upsert", o, device, now);
}

Status capture_membership_permissions(db::Connection& conn, std::string_view commerce_id,
                                      std::string_view membership_id, std::string_view now) {
    nlohmann::json perms;
    {
        db::Stmt st = conn.prepare(kPermsSql);
        TV_TRY(bind_text_params(st, {membership_id}));
        TV_TRY_ASSIGN(perms, read_permission_override_snapshots(st));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["membership_id"] = std::string(membership_id);
    o["perms"] = std::move(perms);
    return append_payload(conn, commerce_id, "membership_perms", membership_id, "replace", o, device, now);
}

Status capture_workstation(db::Connection& conn, std::string_view commerce_id,
                           std::string_view workstation_id, std::string_view now) {
    WorkstationSnapshot p;
    {
        db::Stmt st = conn.prepare(kWorkstationSql);
        TV_TRY_ASSIGN(p, read_workstation_snapshot(st, workstation_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["drawer"] = p.drawer;
    o["id"] = std::string(workstation_id);
    o["name"] = p.name;
    o["os"] = json_opt_text(p.os);
    o["printer"] = json_opt_text(p.printer);
    o["scanner"] = p.scanner;
    o["type"] = json_opt_text(p.type);
    o["updated_at"] = p.updated_at;
    return append_payload(conn, commerce_id, "poste", workstation_id, "upsert", o, device, now);
}

}  // namespace tarveno::sync
