// The tests' entry point: the real change captures and alert seeding plugged
// into the commerce's slots, as the server's start-up plugs them, then every
// selected test.
#include <gtest/gtest.h>

#include "core/alerts/capture_wiring.hpp"

int main(int argc, char** argv) {
    tarveno::install_capture_hooks();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
