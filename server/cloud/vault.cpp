/*
 * Keeps one secret per commerce in the desktop's Secret Service through libsecret, behind an
 * interface that tests can replace. The free functions turn a commerce id into a user name, fetch
 * the process's one store and pass the call on. That store is built at first use and shared under
 * a mutex. The libsecret calls are synchronous, so a caller's thread waits until the service has
 * answered.
 */
#include "server/cloud/vault.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace tarveno {

namespace {

const SecretSchema* tarveno_schema() {
    // Static because libsecret receives a pointer to it, which must stay valid after the return.
    // Entries match on the two attributes alone, not on the schema's name; the null name ends the
    // attribute list.
    static const SecretSchema schema = {"org.tarveno.Credential",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. The
// fallback serves when there is no error or it has no message.
std::string take_error(GError* error, std::string_view fallback) {
    if (!error) return std::string(fallback);
    std::string text = error->message ? error->message : std::string(fallback);
    g_error_free(error);
    return text;
}

class SecretServiceVault : public VaultBackend {
  public:
    std::optional<std::string> get(std::string_view user) override {
        // Copies, because a string_view need not end in a zero byte and libsecret takes C strings.
        std::string u(user), service(kVaultService);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(tarveno_schema(), nullptr, &error, "service",
                                                    service.c_str(), "username", u.c_str(), nullptr);
        if (error) {
            g_error_free(error);
            if (secret) secret_password_free(secret);
            return std::nullopt;
        }
        if (!secret) return std::nullopt;
        std::string value(secret);
        secret_password_free(secret);
        // An empty secret counts as no entry, so a caller that gets a value can rely on its not
        // being empty.
        if (value.empty()) return std::nullopt;
        return value;
    }

    std::expected<void, std::string> set(std::string_view user, std::string_view secret) override {
        std::string u(user), s(secret), service(kVaultService);
        // The label is only what a keyring tool displays; lookups go by the attributes.
        std::string label = service + " " + u;
        GError* error = nullptr;
        gboolean ok = secret_password_store_sync(tarveno_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 s.c_str(), nullptr, &error, "service", service.c_str(),
                                                 "username", u.c_str(), nullptr);
        if (!ok || error) return std::unexpected(take_error(error, "magasin de secrets indisponible"));
        return {};
    }

    void remove(std::string_view user) override {
        std::string u(user), service(kVaultService);
        GError* error = nullptr;
        secret_password_clear_sync(tarveno_schema(), nullptr, &error, "service", service.c_str(), "username",
                                   u.c_str(), nullptr);
        if (error) g_error_free(error);
    }
};

std::mutex g_backend_lock;
std::shared_ptr<VaultBackend> g_backend;

// The lock covers only the choice of the store, not the call made on it. The returned pointer
// keeps that store alive until the call ends, even if another thread replaces it meanwhile.
std::shared_ptr<VaultBackend> backend() {
    std::lock_guard<std::mutex> g(g_backend_lock);
    if (!g_backend) g_backend = make_secret_service_vault();
    return g_backend;
}

}  // namespace

std::string vault_user(std::string_view commerce_id) {
    return "refresh:" + std::string(commerce_id);
}

std::unique_ptr<VaultBackend> make_secret_service_vault() {
    return std::make_unique<SecretServiceVault>();
}

void set_vault_backend_for_tests(std::shared_ptr<VaultBackend> b) {
    std::lock_guard<std::mutex> g(g_backend_lock);
    g_backend = std::move(b);
}

std::optional<std::string> vault_get(std::string_view commerce_id) {
    return backend()->get(vault_user(commerce_id));
}

std::expected<void, std::string> vault_set(std::string_view commerce_id, std::string_view token) {
    return backend()->set(vault_user(commerce_id), token);
}

void vault_delete(std::string_view commerce_id) {
    backend()->remove(vault_user(commerce_id));
}

}  // namespace tarveno
