// tests/support/cloud_fixture.hpp
// A cloud client aimed at a fake cloud, for tests.
#pragma once

#include <chrono>

#include "tests/support/fake_cloud.hpp"
#include "server/cloud/client.hpp"

namespace tarveno::testing {

// The client keeps its usual limits, as in production: a call that carries
// data may take long on a machine busy with other work. A test whose point is
// a cloud that does not answer passes short limits of its own.
inline CloudClient client_for(const FakeCloud& cloud, bool with_service_key = false,
                              CloudTimeouts timeouts = CloudTimeouts{}) {
    CloudConfig config;
    config.url = cloud.url();
    config.anon_key = std::string(FakeCloud::kAnonKey);
    if (with_service_key) config.service_role_key = std::string(FakeCloud::kServiceKey);
    return new_cloud_client(std::move(config), timeouts);
}

}  // namespace tarveno::testing
