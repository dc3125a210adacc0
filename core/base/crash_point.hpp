// core/base/crash_point.hpp
// Named points inside multi-step writes where a crash test can have the
// process die at once, as a power cut or a kill -9 would.
#pragma once

#include <string_view>

namespace tarveno {

// Kills the process (SIGKILL, nothing flushed, no handler run) when the
// environment variable TARVENO_CRASH_POINT, read once, equals `name`; does
// nothing otherwise.
void crash_point(std::string_view name);

}  // namespace tarveno
