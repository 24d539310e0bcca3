// Times the "recordings" command on a catalogue of COUNT recordings (default 5,000): the first
// call, which measures every file's duration through the platform, and warm calls, which take
// the durations from the cache. Target: warm under 50 ms. The scripted platform answers each
// measurement at once, so the cold figure leaves out the native module's cost of opening a file.
//   recordings_command [COUNT] [WARM_CALLS]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/app_context.h"

namespace {

struct Timing {
    double wall = 0;  // ms
    double cpu = 0;   // ms of this thread, which a busy machine inflates less
};

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

Timing time_call(qov::testing::AppContext& app) {
    const double cpu = thread_cpu_ms();
    const auto begin = std::chrono::steady_clock::now();
    auto reply = app.call("recordings");
    const auto end = std::chrono::steady_clock::now();
    if (!reply) {
        std::fprintf(stderr, "recordings failed: %s\n", reply.error().text.c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(end - begin).count(), thread_cpu_ms() - cpu};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::stoi(argv[1]) : 5000;
    const int warm_calls = argc > 2 ? std::stoi(argv[2]) : 20;
    qov::testing::AppContext app;
    for (int i = 0; i < count; ++i) {
        char name[64];
        // A recording a day at a time of its own, newest last.
        std::snprintf(name, sizeof name, "2020-01-01 %02d%02d Meeting %05d.mp4", (i / 60) % 24,
                      i % 60, i);
        const auto file = app.paths.recordings_dir / name;
        std::ofstream(file) << "recording " << i;
        app.platform->set_duration(file, std::chrono::seconds(60 + i % 3600));
    }
    {
        auto store = app.store();
        if (auto imported = store.import_recordings(app.paths.recordings_dir); !imported) {
            std::fprintf(stderr, "import failed: %s\n", imported.error().display().c_str());
            return 1;
        }
    }
    const Timing cold = time_call(app);
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int i = 0; i < warm_calls; ++i) {
        const Timing t = time_call(app);
        wall.push_back(t.wall);
        cpu.push_back(t.cpu);
    }
    std::printf("catalogue: %d recordings\n", count);
    std::printf("cold (every duration measured): %.1f ms wall, %.1f ms CPU\n", cold.wall, cold.cpu);
    std::printf(
        "warm, median of %d calls: %.1f ms wall (best %.1f), %.1f ms CPU (target under 50)\n",
        warm_calls, median(wall), *std::min_element(wall.begin(), wall.end()), median(cpu));
    return 0;
}
