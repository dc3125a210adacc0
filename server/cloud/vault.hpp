// server/cloud/vault.hpp
// The operating system's credential store, where each linked commerce keeps
// its cloud refresh token (service "TARVENO", user "refresh:<commerce id>").
// The Secret Service (libsecret) is the store; where none answers, vault_set
// fails and the caller keeps the token in the settings instead.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarveno {

inline constexpr std::string_view kVaultService = "TARVENO";

// The user name of a commerce's entry: "refresh:" and the commerce id.
std::string vault_user(std::string_view commerce_id);

// A credential store. The default one talks to the Secret Service.
class VaultBackend {
  public:
    virtual ~VaultBackend() = default;
    virtual std::optional<std::string> get(std::string_view user) = 0;
    virtual std::expected<void, std::string> set(std::string_view user, std::string_view secret) = 0;
    virtual void remove(std::string_view user) = 0;
};

std::unique_ptr<VaultBackend> make_secret_service_vault();

// Replaces the process's store (tests); null restores the Secret Service.
void set_vault_backend_for_tests(std::shared_ptr<VaultBackend> backend);

// The stored token when the entry exists and is not empty; nothing on any failure.
std::optional<std::string> vault_get(std::string_view commerce_id);
// Writes the token; the store's error as text on failure.
std::expected<void, std::string> vault_set(std::string_view commerce_id, std::string_view token);
// Deletes the entry; every failure is ignored.
void vault_delete(std::string_view commerce_id);

}  // namespace tarveno
