// core/alerts/capture_wiring.hpp
// Plugs the real functions into the commerce's slots (core/commerce/capture_hooks.hpp):
// the change captures of the sync domain and the once-per-commerce seeding of
// the default alert rules. It lives in the highest of the folders whose
// functions it plugs, so that its includes point down the domain order.
#pragma once

namespace tarveno {

// Fills every slot of capture_hooks(). The first call does the work and the
// later ones return at once; the server's start-up, the tests' main and the
// benchmarks' main each call it before any write.
void install_capture_hooks();

}  // namespace tarveno
