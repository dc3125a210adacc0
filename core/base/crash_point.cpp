/*
 * Kills the process at the step named by an environment variable, whose value stays fixed from the
 * first call on.
 */
#include "core/base/crash_point.hpp"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace tarveno {

void crash_point(std::string_view name) {
    static const std::string wanted = [] {
        const char* value = std::getenv("TARVENO_CRASH_POINT");
        return std::string(value ? value : "");
    }();
    if (wanted.empty() || wanted != name) return;
    ::raise(SIGKILL);
}

}  // namespace tarveno
