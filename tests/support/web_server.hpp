// tests/support/web_server.hpp
// The options of a web-mode test server over the fake cloud.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tests/support/cloud_fixture.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno::testing {

// A web-mode server's options for `commerce`, its cloud client aimed at the
// fake cloud.
inline TestServerOptions web_options(const FakeCloud& cloud, std::string commerce) {
    TestServerOptions options;
    options.local = false;
    options.commerce_id = std::move(commerce);
    options.cloud = CloudFacts{cloud.url(), false};
    options.cloud_client = std::make_shared<CloudClient>(client_for(cloud));
    return options;
}

}  // namespace tarveno::testing
