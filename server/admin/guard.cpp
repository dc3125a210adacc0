#include "server/admin/guard.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "server/admin/editor_config.hpp"
#include "server/admin/journal.hpp"
#include "server/cloud/token.hpp"
#include "server/routes/guards.hpp"

namespace tarveno::admin {

namespace {

constexpr size_t kBrowserLabelMax = 160;

// Serialises the read-change-store of the enrolment memory, so two requests
// that change it for different administrators cannot lose one change.
std::mutex& memory_lock() {
    static std::mutex lock;
    return lock;
}

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string origin_text(const std::string& ip, const std::string& browser) {
    return "IP " + (ip.empty() ? std::string("inconnue") : ip) + " · " +
           (browser.empty() ? std::string("navigateur inconnu") : browser);
}

// Step 6: brings the enrolment memory up to date with the cloud's report,
// stores it and copies it to the cloud (with no connection held).
void update_enrolment_memory(AppState& state, const std::string& normalised, bool enrolled) {
    nlohmann::json document;
    {
        std::lock_guard guard(memory_lock());
        ConnLease lease = state.pool->acquire_connection();
        document = load_editor_config(*lease);
        std::vector<std::string> memory = normalised_email_list(document, "admins_2fa");
        // A concurrent request may have made the change already.
        if (contains(memory, normalised) == enrolled) return;
        if (enrolled) {
            memory.push_back(normalised);
        } else {
            std::erase(memory, normalised);
        }
        if (!document.is_object()) document = nlohmann::json::object();
        document["admins_2fa"] = memory;
        save_editor_config(*lease, document);
    }
    if (!state.cloud) return;
    auto pushed = push_editor_config(*state.cloud, document);
    if (!pushed)
        log_line("admin 2FA",
                 "mémoire d'enrôlement non persistée au cloud pour " + normalised + " : " + pushed.error());
}

}  // namespace

std::vector<std::string> platform_admins_from_env() {
    std::vector<std::string> list;
    const char* raw = std::getenv("TARVENO_PLATFORM_ADMINS");
    if (!raw || !is_valid_utf8(raw)) return list;
    std::string_view text(raw);
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string email = normalise_email(text.substr(start, comma - start));
        if (!email.empty()) list.push_back(std::move(email));
        start = comma + 1;
    }
    return list;
}

bool is_platform_admin(AppState& state, const std::string& email) {
    std::string normalised = normalise_email(email);
    if (!normalised.empty() && contains(platform_admins_from_env(), normalised)) return true;
    if (normalised.empty() || !state.pool) return false;
    nlohmann::json document;
    {
        ConnLease lease = state.pool->acquire_connection();
        document = load_editor_config(*lease);
    }
    return contains(editor_platform_admins(document), normalised);
}

std::pair<std::string, std::string> client_ip_and_browser(const Headers& headers) {
    std::string ip;
    if (auto forwarded = headers.get("x-forwarded-for"); forwarded && visible_ascii(*forwarded)) {
        std::string_view first = forwarded->substr(0, forwarded->find(','));
        ip = trim_unicode(first);
    }
    std::string browser;
    if (auto agent = headers.get("user-agent"); agent && visible_ascii(*agent))
        browser = std::string(agent->substr(0, kBrowserLabelMax));
    return {ip, browser};
}

namespace {

// What the guard knows of a platform administrator before it writes
// anything: the token, the e-mail as the cloud gives it, and the enrolment
// in the second factor as the cloud reports it (none when it is silent) and
// as remembered.
struct Admission {
    std::string token;
    std::string email;
    std::string normalised;
    std::optional<bool> enrolled;
    bool remembered = false;
};

// Checks the token with the cloud and the caller against the administrators,
// and reads the enrolment memory; writes nothing.
ApiResult<Admission> identify_admin(AppState& state, const Headers& headers) {
    auto token = bearer_token(headers);
    if (!token) return std::unexpected(ApiError(401, "Jeton manquant."));
    TV_TRY_ASSIGN(CloudVerification verified, verify_cloud_token(state, *token));
    Admission a;
    a.token = *token;
    a.email = verified.email.value_or("");
    if (!admin::is_platform_admin(state, a.email))
        return std::unexpected(ApiError(403, "Réservé à l'éditeur (admin plateforme)."));
    a.normalised = normalise_email(a.email);
    {
        ConnLease lease = state.pool->acquire_connection();
        a.remembered = contains(normalised_email_list(load_editor_config(*lease), "admins_2fa"), a.normalised);
    }
    a.enrolled = verified.mfa_enabled;
    return a;
}

// The second factor, required when the cloud reports an enrolment or, when
// it is silent, when one is remembered.
ApiResult<void> check_second_factor(const Admission& a) {
    if (!a.enrolled.value_or(a.remembered)) return {};
    auto aal = jwt_claim(a.token, "aal");
    if (!aal || *aal != "aal2")
        return std::unexpected(
            ApiError(403, "Double authentification requise : reconnectez-vous et validez le code à 6 chiffres."));
    return {};
}

}  // namespace

ApiResult<std::string> require_platform_admin(AppState& state, const Headers& headers) {
    TV_TRY_ASSIGN(const Admission a, identify_admin(state, headers));
    // The memory follows the cloud's report, also for a caller then refused
    // for want of the second factor.
    if (a.enrolled.has_value() && *a.enrolled != a.remembered)
        update_enrolment_memory(state, a.normalised, *a.enrolled);
    TV_TRY(check_second_factor(a));

    auto [ip, browser] = client_ip_and_browser(headers);
    if (!a.enrolled.has_value() && !a.remembered) {
        {
            ConnLease lease = state.pool->acquire_connection();
            insert_unverified_2fa_row(*lease, a.email,
                                      "accès accordé sans avoir pu vérifier l'enrôlement 2FA (cloud muet,"
                                      "                          aucun enrôlement mémorisé) · " +
                                          origin_text(ip, browser));
        }
        log_line("admin 2FA", a.email + " : accès accordé SANS vérification d'enrôlement (cloud muet).");
    }
    {
        ConnLease lease = state.pool->acquire_connection();
        last_admin_connexion(*lease, a.email, ip, browser);
    }
    return a.email;
}

ApiResult<void> check_platform_admin(AppState& state, const Headers& headers) {
    TV_TRY_ASSIGN(const Admission a, identify_admin(state, headers));
    return check_second_factor(a);
}

}  // namespace tarveno::admin
