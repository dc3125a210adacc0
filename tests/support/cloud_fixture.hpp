// tests/support/cloud_fixture.hpp
// A cloud client aimed at a fake cloud, for tests.
#pragma once

#include <chrono>

#include "tests/support/fake_cloud.hpp"
#include "server/cloud/client.hpp"

namespace tarveno::testing {

// Short limits so that a test of an unanswering cloud stays short.
inline CloudTimeouts test_timeouts() {
    return CloudTimeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};
}

inline CloudClient client_for(const FakeCloud& cloud, bool with_service_key = false,
                              CloudTimeouts timeouts = test_timeouts()) {
    CloudConfig config;
    config.url = cloud.url();
    config.anon_key = std::string(FakeCloud::kAnonKey);
    if (with_service_key) config.service_role_key = std::string(FakeCloud::kServiceKey);
    return new_cloud_client(std::move(config), timeouts);
}

}  // namespace tarveno::testing
