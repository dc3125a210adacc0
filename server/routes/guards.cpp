/*
 * Decides who is calling, for which commerce and with what rights. A request is tried first as a
 * local session, then as the open development mode, then as a cloud token; the commerce found is
 * turned into an active member, who passes the device gate, has his presence refreshed and is
 * finally checked for permissions. Each stage calls the one before it and passes its error on
 * unchanged. The sessions live in one shared map under its own mutex, which is released before the
 * database or the cloud is asked.
 */
#include "server/routes/guards.hpp"

#include <algorithm>

#include "server/cloud/token.hpp"

#include "core/auth/member_lookup.hpp"
#include "core/base/dates.hpp"
#include "core/base/digest.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/commerce/refs.hpp"
#include "core/members/device_presence.hpp"
#include "server/http/protection.hpp"

namespace tarveno {

namespace {

// Rounds down to whole seconds, so 59.9 seconds count as 59.
int64_t age_secs(MonoTime created, MonoTime now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - created).count();
}

// A fixed ASCII set, independent of the locale. Unlike std::isspace it also accepts a negative
// char without undefined behaviour.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the caller's text, so it lives no longer than that text. Blanks alone give
// an empty view.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// "%Y-%m-%dT%H:%M:%SZ" exactly; any other form gives nothing.
std::optional<TimePoint> parse_utc_z_strict(std::string_view text) {
    // In the shape, d stands for a digit and any other character for itself. 2024-05-01T08:30:00Z
    // fits its 20 characters, while 2024-05-01T08:30:00.5Z already fails on length. Values such as
    // month 13 pass the shape and are left to parse_time.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i) {
        char want = shape[i];
        char c = text[i];
        if (want == 'd' ? (c < '0' || c > '9') : c != want) return std::nullopt;
    }
    return parse_time(text);
}

// The member of a session, with the role that its membership holds now.
MemberContext to_member(const LocalSession& s, const MemberRights& now) {
    // Filled by position, so the order must follow MemberContext. The names are those stored with
    // the session; only the role is taken from the fresh rights.
    return {s.account_id, s.membership_id, s.commerce_id, now.role, s.account_name, s.commerce_name};
}

}  // namespace

// ---- Request credentials and local sessions ---------------------------------

std::optional<std::string> bearer_token(const Headers& headers) {
    // The scheme is compared exactly, with its capital and its single space. A header that holds
    // the scheme and nothing after it gives an empty string, not nullopt, so a caller that needs a
    // real token must test for that.
    auto value = headers.get("authorization");
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    constexpr std::string_view scheme = "Bearer ";
    if (!value->starts_with(scheme)) return std::nullopt;
    return std::string(value->substr(scheme.size()));
}

std::optional<std::string> cookie_value(const Headers& headers, std::string_view name) {
    auto value = headers.get("cookie");
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    // Walks the pieces between semicolons and returns the first whose name matches exactly. In
    // "a=1; b=x=y" a search for b gives x=y, because only the first equals sign splits. A piece
    // without one is skipped.
    std::string_view rest = *value;
    while (true) {
        size_t semi = rest.find(';');
        std::string_view piece = trim_blanks(rest.substr(0, semi));
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name)
            return std::string(piece.substr(eq + 1));
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

// Gives the member behind a local token, or nothing, which callers take as a sign to try the other
// ways of identifying him. A hit is not enough on its own: age and current rights are checked on
// each use.
std::optional<MemberContext> find_local_session(AppState& state, const Headers& headers) {
    if (!state.local) return std::nullopt;
    std::optional<std::string> token = bearer_token(headers);
    if (!token) {
        // The cookie is consulted only when there is no bearer token, so an unknown bearer does
        // not fall back to it. The prefix test spares a lookup for foreign values.
        token = cookie_value(headers, kLocalSessionCookie);
        if (!token || token->size() < 4 || !token->starts_with("loc-")) return std::nullopt;
    }
    auto& map = *state.local_sessions;
    LocalSession session;
    {
        std::lock_guard lock(map.lock);
        auto it = map.entries.find(*token);
        if (it == map.entries.end()) return std::nullopt;
        // The limit itself already counts as expired, and the dead entry is removed on the spot
        // instead of waiting for the next insertion.
        if (age_secs(it->second.created_at, MonoClock::now()) >= kLocalSessionSecs) {
            map.entries.erase(it);
            return std::nullopt;
        }
        // A copy, because another request may erase the entry as soon as the lock is gone.
        session = it->second;
    }
    // A right taken away (by a route here or by a record pulled from another
    // installation) or the membership removed ends the session: it never
    // acts with more than the member holds now, and it acts with the role of
    // now. The map's mutex is not held across the read.
    Result<std::optional<MemberRights>> now_rights = [&] {
        auto lease = state.pool->acquire_connection();
        return read_member_rights(*lease, session.membership_id);
    }();
    // An unreadable database refuses this request but keeps the entry, so the session works again
    // once the read succeeds.
    if (!now_rights) {
        log_line("db", "lecture des droits de la session impossible : " + fmt_core_error(now_rights.error()));
        return std::nullopt;
    }
    // No membership left, or rights that differ from those stored at insertion, end the session
    // and force a new sign-in.
    if (!*now_rights || **now_rights != session.rights) {
        std::lock_guard lock(map.lock);
        auto it = map.entries.find(*token);
        // The lock was released in between, so the token may have been given a new session
        // meanwhile. Comparing the creation time makes sure that only the entry judged here is
        // erased.
        if (it != map.entries.end() && it->second.created_at == session.created_at) map.entries.erase(it);
        return std::nullopt;
    }
    return to_member(session, **now_rights);
}

// Reads the member's rights and then stores the session through the other overload. False means
// that nothing was stored, either because the read failed or because the membership no longer
// exists; the caller must not hand out the token then.
bool insert_local_session(AppState& state, const std::string& token, const MemberContext& member) {
    Result<std::optional<MemberRights>> rights = [&] {
        auto lease = state.pool->acquire_connection();
        return read_member_rights(*lease, member.membership_id);
    }();
    if (!rights) {
        log_line("db", "lecture des droits de la session impossible : " + fmt_core_error(rights.error()));
        return false;
    }
    if (!*rights) return false;
    insert_local_session(state, token, member, std::move(**rights));
    return true;
}

void insert_local_session(AppState& state, const std::string& token, const MemberContext& member,
                          MemberRights rights) {
    // The rights passed in are the reference that find_local_session later compares with, so they
    // must be those the member holds now. An entry under the same token is replaced and its age
    // starts again.
    auto& map = *state.local_sessions;
    std::lock_guard lock(map.lock);
    MonoTime now = MonoClock::now();
    // Expired entries go first, so that sessions nobody uses any more do not count towards the
    // limit below.
    std::erase_if(map.entries, [&](const auto& item) {
        return age_secs(item.second.created_at, now) >= kLocalSessionSecs;
    });
    // Bounds the map at 4096 entries. With 4095 live ones the new session is the 4096th; with 4096
    // all are dropped first, and those members have to sign in again.
    if (map.entries.size() > 4095) map.entries.clear();
    map.entries[token] = LocalSession{member.account_id,   member.membership_id, member.commerce_id,
                                      member.account_name, member.commerce_name, now,
                                      std::move(rights)};
}

void remove_local_session(AppState& state, const std::string& token) {
    auto& map = *state.local_sessions;
    std::lock_guard lock(map.lock);
    map.entries.erase(token);
}

// ---- Caller resolution -------------------------------------------------------

ApiResult<AuthContext> resolve_auth_context(AppState& state, const Headers& headers) {
    // Only the commerce is filled in. The empty token is what tells resolve_member that the caller
    // did not come through the cloud.
    if (auto session = find_local_session(state, headers)) return AuthContext{session->commerce_id, {}, {}};
    if (state.dev_open) return AuthContext{state.commerce_id(), {}, {}};
    std::optional<std::string> token = bearer_token(headers);
    if (!token) return api_fail(401, "Jeton d'authentification manquant.");
    return resolve_cloud_caller(state, headers, *token);
}

// Tells whether resolving this caller could need the network. The cheap tests come first, as the
// last one takes the map's lock and, for a known token, reads the database.
bool caller_may_wait_on_cloud(AppState& state, const Request& req) {
    if (!state.cloud || state.dev_open) return false;
    if (!bearer_token(req.headers)) return false;
    return !find_local_session(state, req.headers);
}

// Gives a key for counting and the commerce concerned, without refusing anyone; an unidentified
// caller gets a default result. The prefixes keep the kinds of key apart: s: for a session, o: for
// an address in open mode, a: for a cloud e-mail and t: for a token without one.
CallerName name_caller_from_head(AppState& state, const Request& req, bool may_wait) {
    // What one caller's requests hold is counted under his account: every
    // session or token of that account together; and his account among the
    // members of the commerce that the request serves, as the member
    // resolution finds it.
    if (auto session = find_local_session(state, req.headers))
        return {HeadCaller::named,
                "s:" + (session->account_id.empty() ? session->membership_id : session->account_id),
                session->commerce_id};
    if (state.dev_open) return {HeadCaller::named, "o:" + client_ip(req), state.commerce_id()};
    if (!state.cloud) return {};
    std::optional<std::string> token = bearer_token(req.headers);
    if (!token || token->empty()) return {};
    // Where waiting is not allowed, a token that is not cached is reported as ask_cloud rather
    // than verified here.
    if (!may_wait && !token_in_cache(state, *token)) return {HeadCaller::ask_cloud, {}, {}};
    // A cloud account of no commerce is anyone's to make.
    auto verified = verify_cloud_token(state, *token);
    if (!verified || verified->commerce_ids.empty()) return {};
    std::string commerce = verified->commerce_ids.front();
    // The header can choose only among the commerces that the verified token lists. Any other
    // value is ignored and the first of the list stays.
    if (auto named = req.headers.get("x-commerce-id"); named && is_visible_ascii(*named)) {
        auto it = std::find(verified->commerce_ids.begin(), verified->commerce_ids.end(), *named);
        if (it != verified->commerce_ids.end()) commerce = *it;
    }
    if (verified->email && !verified->email->empty())
        return {HeadCaller::named, "a:" + lower_ascii(*verified->email), std::move(commerce)};
    // Hashed, so the key does not carry the usable token into wherever counts are kept.
    return {HeadCaller::named, "t:" + sha256_hex(*token), std::move(commerce)};
}

// ---- Member resolution and permission guard ----------------------------------

ApiResult<MemberContext> resolve_member(AppState& state, const Headers& headers) {
    if (auto session = find_local_session(state, headers)) return *session;
    auto ctx = resolve_auth_context(state, headers);
    if (!ctx) return std::unexpected(std::move(ctx).error());
    // Marks the path for the rest of the method: the e-mail checks and the web access rule apply
    // to cloud callers only.
    const bool cloud = ctx->token.has_value();
    if (cloud) {
        // A missing e-mail becomes a blank one and is refused here. Past this test ctx->email
        // holds a value, which the dereference below relies on.
        std::string email = ctx->email.value_or("");
        if (trim_unicode(email).empty()) {
            return api_fail(403, "Impossible d'identifier votre compte cloud (e-mail manquant).");
        }
    }
    // Leased only now, since resolving the context may have waited on the cloud.
    auto lease = state.pool->acquire_connection();
    db::Connection& conn = *lease;
    if (cloud) {
        // Uncounted, the e-mail could name another member's account too and
        // the request would go on as the first of them (an owner first).
        auto count = count_active_members_with_email(conn, ctx->commerce_id, *ctx->email);
        if (!count) return std::unexpected(internal_error(count.error()));
        if (count->value_or(0) > 1) {
            return api_fail(
                409,
                "Plusieurs comptes actifs partagent cet e-mail dans ce commerce — connexion ambiguë "
                "refusée. Contactez le propriétaire.");
        }
    }
    // Without the cloud there is no e-mail to match, and the lookup goes by the commerce alone.
    auto found = find_active_member(conn, ctx->commerce_id, cloud ? ctx->email : std::nullopt);
    // A failed lookup is refused like a missing member (a guard answers 403,
    // never 500); the database error is logged, not lost.
    if (!found) log_line("db", "lecture du membre impossible : " + fmt_core_error(found.error()));
    if (!found || !*found)
        return api_fail(403, "Votre compte n'est pas rattaché à un membre actif de ce commerce.");
    MemberContext member = std::move((*found)->member);
    // Owners and administrators are exempt, so switching web access off cannot shut them out. Only
    // the member part was moved away above, so web_access can still be read.
    if (cloud && (*found)->web_access == 0 && member.role != kRoleOwner &&
        member.role != kRoleAdministrator) {
        return api_fail(403, "Accès web désactivé pour ce compte. Contactez le propriétaire.");
    }
    return member;
}

// The gate must come before the refresh: a revoked device is turned away and its last activity
// stays as it was.
ApiResult<MemberContext> require_member(AppState& state, const Headers& headers) {
    auto member = resolve_member(state, headers);
    if (!member) return member;
    if (auto gate = check_device_access(state, headers, *member); !gate) return std::unexpected(gate.error());
    touch_device_presence(state, headers, *member);
    return member;
}

// One of the keys is enough, and an empty list asks for membership alone. One lease serves the
// whole loop, taken after require_member has returned its own.
ApiResult<MemberContext> guard_member(AppState& state, const Headers& headers,
                                      const std::vector<PermissionKey>& keys) {
    auto member = require_member(state, headers);
    if (!member) return member;
    if (keys.empty()) return member;
    bool granted = false;
    {
        auto lease = state.pool->acquire_connection();
        for (PermissionKey key : keys) {
            if (has_permission(*lease, member->membership_id, member->role, key)) {
                granted = true;
                break;
            }
        }
    }
    if (!granted) return api_fail(403, "Accès refusé : permission insuffisante pour cette ressource.");
    return member;
}

ApiResult<std::string> guard_permission(AppState& state, const Headers& headers,
                                        const std::vector<PermissionKey>& keys) {
    TV_TRY_ASSIGN(MemberContext member, guard_member(state, headers, keys));
    return std::move(member.commerce_id);
}

// ---- Device gate and presence ------------------------------------------------

namespace {

// Joins who and which device into one row, by position, so the order must follow
// DevicePresenceRow.
DevicePresenceRow presence_row(const MemberContext& member, const DeviceInfo& device) {
    return {member.commerce_id,  device.client_key, member.account_id,
            member.account_name, device.kind,       device.device_label};
}

}  // namespace

std::string browser_label(std::string_view ua) {
    auto has = [&](std::string_view s) { return ua.find(s) != std::string_view::npos; };
    // The order decides, because browsers name each other: Edge and Opera also send Chrome and
    // Safari, and Chrome sends Safari. A test for Safari placed earlier would catch nearly all of
    // them.
    std::string browser = has("Edg")       ? "Edge"
                          : has("OPR")     ? "Opera"
                          : has("Opera")   ? "Opera"
                          : has("Chrome")  ? "Chrome"
                          : has("Firefox") ? "Firefox"
                          : has("Safari")  ? "Safari"
                                           : "Navigateur";
    // Android also sends Linux, and an iPhone also sends "like Mac OS X", so the narrower names
    // come first. With none found the label is the browser alone.
    const char* system = has("Windows")   ? "Windows"
                         : has("Android") ? "Android"
                         : has("iPhone")  ? "iOS"
                         : has("iPad")    ? "iOS"
                         : has("Mac")     ? "macOS"
                         : has("Linux")   ? "Linux"
                                          : nullptr;
    if (system) browser += std::string(" · ") + system;
    return browser;
}

// Derives the key under which a device is stored. The gate, the presence refresh and the leave
// route all depend on getting the same key from the same headers, so a change here detaches
// existing rows, revoked ones included.
DeviceInfo device_label_from_headers(db::Connection& conn, const Headers& headers,
                                     const MemberContext& member) {
    auto bearer = bearer_token(headers);
    if (bearer && bearer->size() >= 4 && bearer->starts_with("loc-")) {
        // A local bearer token means the desktop shell, named after the installation. When its id
        // cannot be read the key is dev:local.
        auto device = read_device_id(conn);
        return {"dev:" + (device ? *device : std::string("local")), "coquille", "Application bureau"};
    }
    std::string id;
    auto header = headers.get("x-tarveno-appareil");
    if (header && !header->empty() && is_visible_ascii(*header)) {
        id = std::string(*header);
    } else {
        // Without a usable id the account stands in, so all browsers of account 7 that send none
        // share the key web:auto:7 and are revoked together.
        id = "auto:" + member.account_id;
    }
    auto ua = headers.get("user-agent");
    std::string_view agent = (ua && is_visible_ascii(*ua)) ? *ua : std::string_view{};
    return {"web:" + id, "web", browser_label(agent)};
}

ApiResult<void> check_device_access(AppState& state, const Headers& headers, const MemberContext& member) {
    // An installation with local sessions has no gate, and no row is read or written here.
    if (state.local) return {};
    auto lease = state.pool->acquire_connection();
    db::Connection& conn = *lease;
    DeviceInfo device = device_label_from_headers(conn, headers, member);
    auto state_of_row = read_device_row_state(conn, member.commerce_id, device.client_key);
    // The gate fails closed: if the row cannot be read the request ends with 500, because a
    // revocation could otherwise go unnoticed.
    if (!state_of_row) return std::unexpected(internal_error(state_of_row.error()));
    const DeviceRowState row = *state_of_row;
    if (row == DeviceRowState::Revoked) {
        return api_fail(403, "Cet appareil a été révoqué. Contactez l'administrateur du commerce.");
    }
    // The header holds back the row of a device that announces itself as new;
    // touch_device_presence follows the same rule, and both must agree.
    if (row == DeviceRowState::Missing && !headers.has("x-tarveno-appareil-neuve")) {
        // A failed insert (a simultaneous first request of the same device,
        // a busy database) lets the request go on: the row only serves the
        // device list, and the presence refresh writes it again.
        (void)insert_device_presence(conn, presence_row(member, device), format_utc_z(now_utc()));
    }
    return {};
}

void touch_device_presence(AppState& state, const Headers& headers, const MemberContext& member) {
    auto lease = state.pool->acquire_connection();
    db::Connection& conn = *lease;
    DeviceInfo device = device_label_from_headers(conn, headers, member);
    TimePoint now = now_utc();
    std::string now_text = format_utc_z(now);
    auto seen_read = read_device_last_seen(conn, member.commerce_id, device.client_key);
    if (!seen_read) {
        // The refresh never fails a request; a row it cannot read is left
        // alone rather than taken for a missing one.
        log_line("db", "présence de l'appareil illisible : " + fmt_core_error(seen_read.error()));
        return;
    }
    const std::optional<std::string>& seen_text = *seen_read;
    // Writes at most about once a minute per device. Last seen at 08:30:00Z, a request at
    // 08:30:59Z changes nothing and one at 08:31:00Z updates the row. A stored time in another
    // form cannot be compared, so the row is written anew.
    if (seen_text) {
        if (auto seen = parse_utc_z_strict(*seen_text)) {
            auto diff = std::chrono::duration_cast<std::chrono::seconds>(now - *seen).count();
            if (diff < 60) return;
        }
    }
    if (!seen_text && headers.has("x-tarveno-appareil-neuve")) return;
    (void)upsert_device_presence(conn, presence_row(member, device), now_text);
}

}  // namespace tarveno
