// tests/support/memory_vault.hpp
// A credential store kept in memory, to stand in for the system's secret
// service in tests (see set_vault_backend_for_tests).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/cloud/vault.hpp"

namespace tarveno::testing {

class MemoryVault : public VaultBackend {
  public:
    std::optional<std::string> get(std::string_view user) override {
        auto it = entries.find(std::string(user));
        return it == entries.end() ? std::nullopt : std::optional(it->second);
    }
    std::expected<void, std::string> set(std::string_view user, std::string_view secret) override {
        entries[std::string(user)] = std::string(secret);
        return {};
    }
    void remove(std::string_view user) override { entries.erase(std::string(user)); }
    std::map<std::string, std::string> entries;
};

}  // namespace tarveno::testing
