// The benchmarks' entry point: the real change captures and alert seeding
// plugged into the commerce's slots, as the server's start-up plugs them, so
// that a measured write does the work it does in the server; then the
// selected benchmarks.
#include <benchmark/benchmark.h>

#include "core/alerts/capture_wiring.hpp"

int main(int argc, char** argv) {
    tarveno::install_capture_hooks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
