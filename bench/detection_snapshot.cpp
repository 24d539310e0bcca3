// Times full detection snapshots (all four probes) against Chromium on a private desktop showing
// a Meet page of about 5,000 accessibility nodes, and prints the median and 99th percentile
// snapshot time and the CPU that polling costs at the engine's pace, this program's and the
// browser's. The reference is libatspi walking the same tree one attribute per message.
//   detection_snapshot [SNAPSHOTS, default 60]
#include <atspi/atspi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QovmarkMac/detection_collector.h"
#include "QovmarkMac/host/linux/detection_host.h"
#include "core/meeting.h"
#include "testing/meet_browser.h"
#include "testing/private_desktop.h"

using namespace std::chrono;
namespace host = QovmarkMac::host;

namespace {

// Detection passes come about once a second, and the snapshots here are taken at that pace,
// so each one brings the copy of the browser's tree up to date as it would in the program.
constexpr auto kPollPeriod = seconds(1);
constexpr auto kPace = milliseconds(kPollPeriod);
constexpr int kSections = 1000;  // about five accessibility nodes each

double threadCPU() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of every process in the group.
double groupCPU(pid_t group) {
    double ticks = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string text;
        try {
            std::ifstream in(e.path() / "stat");
            if (!std::getline(in, text)) continue;
        } catch (const std::exception&) {
            continue;  // the process ended meanwhile
        }
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string f;
        std::vector<std::string> v;
        while (fields >> f && v.size() < 13) v.push_back(f);
        if (v.size() < 13 || std::stol(v[2]) != group) continue;
        ticks += std::stod(v[11]) + std::stod(v[12]);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string bigPage() {
    std::string body = "<main>";
    for (int i = 0; i < kSections; ++i) {
        body += "<section><h3>Participant " + std::to_string(i) + "</h3><p>Note " +
                std::to_string(i) + "</p></section>";
    }
    // Meet's call controls sit in a bar after the page content.
    body +=
        "</main><div role=\"toolbar\"><button aria-label=\"Turn off microphone\">m</button>"
        "<button aria-label=\"Leave call\">x</button></div>";
    return qov::testing::meetPage("Meet - abc-defg-hij", body);
}

int countNodes(host::AtspiAccessibility& ax, host::Element e, bool inPage) {
    ax.setTimeout(e, 1.0);
    auto n = ax.node(e);
    if (!n) return 0;
    const bool page = inPage || n->role == ATSPI_ROLE_DOCUMENT_WEB;
    int count = page ? 1 : 0;
    for (auto c : ax.children(e, *n)) count += countNodes(ax, c, page);
    return count;
}

int countAll(host::AtspiAccessibility& ax, host::Element e) {
    ax.setTimeout(e, 1.0);
    auto n = ax.node(e);
    if (!n) return 0;
    int count = 1;
    for (auto c : ax.children(e, *n)) count += countAll(ax, c);
    return count;
}

// The reference: libatspi's own calls, one message per attribute and per child.
int atspiWalk(AtspiAccessible* a) {
    GError* error = nullptr;
    int count = 1;
    g_free(atspi_accessible_get_name(a, &error));
    g_clear_error(&error);
    g_free(atspi_accessible_get_description(a, &error));
    g_clear_error(&error);
    atspi_accessible_get_role(a, &error);
    g_clear_error(&error);
    const int n = atspi_accessible_get_child_count(a, &error);
    g_clear_error(&error);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &error);
        g_clear_error(&error);
        if (!c) continue;
        count += atspiWalk(c);
        g_object_unref(c);
    }
    return count;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const int snapshots = argc >= 2 ? std::atoi(argv[1]) : 60;
    auto desktop = qov::testing::PrivateDesktop::start(qov::testing::kWholeDesktop);
    if (!desktop) {
        std::fprintf(stderr, "desktop: %s\n", desktop.error().c_str());
        return 1;
    }
    (*desktop)->useInThisProcess();
    auto server =
        qov::testing::PageServer::start((*desktop)->folder(), std::string(qov::kMeetHost));
    if (!server) {
        std::fprintf(stderr, "page server: %s\n", server.error().c_str());
        return 1;
    }
    (*server)->page("/abc-defg-hij", bigPage());
    auto chromium =
        qov::testing::startChromium(**desktop, **server, {"https://meet.google.com/abc-defg-hij"});
    if (!chromium) {
        std::fprintf(stderr, "chromium: %s\n", chromium.error().c_str());
        return 1;
    }

    host::LinuxDetection detection;
    QovmarkMac::DetectionCollector collector(detection.host());
    const qov::Wanted all{true, true, true, true};
    const std::string found = "\"leave_call_button\":{\"ok\":true}";
    std::string last;
    const bool ready = qov::testing::waitFor(
        [&] {
            last = collector.snapshotJSON(all);
            return last.find(found) != std::string::npos;
        },
        minutes(3));
    if (!ready) {
        std::fprintf(stderr, "the page never showed its button; last snapshot: %s\n", last.c_str());
        return 1;
    }

    host::AtspiAccessibility ax;
    const pid_t browser = [&] {
        host::ProcApps apps;
        for (auto a : apps.withBundleID("com.google.Chrome")) {
            if (getpgid(a.pid) == chromium->pid()) return a.pid;
        }
        return pid_t{0};
    }();
    const int pageNodes = countNodes(ax, ax.application(browser), false);
    const int treeNodes = countAll(ax, ax.application(browser));

    // The browser's own CPU while nobody asks it anything.
    const double idleStart = groupCPU(chromium->pid());
    std::this_thread::sleep_for(seconds(10));
    const double idlePerSecond = (groupCPU(chromium->pid()) - idleStart) / 10.0;

    std::vector<double> times, cpu;
    int failed = 0;
    const std::size_t wholeBefore = detection.accessibility().wholeReads();
    const double browserStart = groupCPU(chromium->pid());
    const auto loopStart = steady_clock::now();
    auto next = loopStart;
    for (int i = 0; i < snapshots; ++i) {
        std::this_thread::sleep_until(next);
        next += kPace;
        const double c0 = threadCPU();
        const auto t0 = steady_clock::now();
        const std::string json = collector.snapshotJSON(all);
        times.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        cpu.push_back(threadCPU() - c0);
        if (json.find(found) == std::string::npos) ++failed;
    }
    const double wall = duration<double>(steady_clock::now() - loopStart).count();
    const std::size_t wholeReads = detection.accessibility().wholeReads() - wholeBefore;
    const double browserPerSecond = (groupCPU(chromium->pid()) - browserStart) / wall;

    // Where a snapshot's time goes: each probe part timed on its own at the same pace, and one
    // whole read of the browser's tree by a new reader (what every snapshot cost before copies
    // were kept), its wall time beside this program's CPU for it.
    struct Part {
        const char* name;
        std::function<void()> run;
        std::vector<double> ms;
    };
    std::vector<QovmarkMac::ChromeTab> tabs;
    std::vector<Part> parts = {
        {"audio (PulseAudio, /proc)", [&] { collector.audioProcesses(); }, {}},
        {"Zoom window (X11)", [&] { collector.zoomMeetingWindow(); }, {}},
        {"Zoom helper (/proc)", [&] { collector.cptHostRunning(); }, {}},
        {"tab list", [&] { tabs = collector.chromeTabs().value_or(tabs); }, {}},
        {"leave-call walk", [&] { collector.leaveCallButton(browser); }, {}},
        {"tab-strip walk", [&] { collector.readMeetCapture(browser, tabs); }, {}},
    };
    std::vector<double> wholeMs, wholeCPU;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_until(next);
        next += kPace;
        for (auto& p : parts) {
            const auto t0 = steady_clock::now();
            p.run();
            p.ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        }
        host::AtspiAccessibility fresh;
        const host::Element app = fresh.application(browser);
        fresh.setTimeout(app, 2.0);
        const double c0 = threadCPU();
        const auto t0 = steady_clock::now();
        fresh.node(app);
        wholeMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        wholeCPU.push_back((threadCPU() - c0) * 1000);
    }
    collector.release();

    double meanCPU = 0;
    for (double c : cpu) meanCPU += c;
    meanCPU /= static_cast<double>(cpu.size());
    const double period = duration<double>(kPollPeriod).count();
    // The browser's extra CPU per snapshot, over its idle use.
    const double browserPerSnapshot =
        (browserPerSecond - idlePerSecond) * wall / static_cast<double>(snapshots);

    atspi_init();
    AtspiAccessible* desk = atspi_get_desktop(0);
    GError* error = nullptr;
    double referenceMs = 0;
    int referenceNodes = 0;
    for (int i = 0, n = atspi_accessible_get_child_count(desk, &error); i < n; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desk, i, &error);
        if (!app) continue;
        if (static_cast<pid_t>(atspi_accessible_get_process_id(app, &error)) == browser) {
            const auto t0 = steady_clock::now();
            referenceNodes = atspiWalk(app);
            referenceMs = duration<double, std::milli>(steady_clock::now() - t0).count();
        }
        g_object_unref(app);
    }

    std::printf("Chromium tree: %d accessibility nodes, %d of them in the page\n", treeNodes,
                pageNodes);
    std::printf(
        "snapshots: %d, all four probes, one every %lld ms; %d without the button; %zu whole "
        "tree reads\n",
        snapshots, static_cast<long long>(kPace.count()), failed, wholeReads);
    std::printf(
        "snapshot time: median %.1f ms, 99th percentile %.1f ms, max %.1f ms "
        "(target: median < 50 ms, p99 within the probes' budget)\n",
        percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0));
    std::printf(
        "this program's CPU per snapshot: %.1f ms; polling every %.0f s costs %.2f s a "
        "minute, %.2f%% of one core (target < 1%%)\n",
        meanCPU * 1000, period, meanCPU * 60 / period, meanCPU / period * 100);
    // The first snapshot follows the pause and the other reader's walks of the tree above.
    if (cpu.size() > 1) {
        const double rest = (meanCPU * static_cast<double>(cpu.size()) - cpu.front()) /
                            static_cast<double>(cpu.size() - 1);
        std::printf(
            "  of which the first snapshot %.1f ms; the others %.1f ms on average, %.2f%%\n",
            cpu.front() * 1000, rest * 1000, rest / period * 100);
    }
    std::printf(
        "the browser's extra CPU per snapshot: %.1f ms, %.2f%% of one core at that pace "
        "(idle %.2f%%)\n",
        browserPerSnapshot * 1000, browserPerSnapshot / period * 100, idlePerSecond * 100);
    std::printf(
        "reference, libatspi walking the same tree one attribute a message: %d nodes in "
        "%.0f ms\n",
        referenceNodes, referenceMs);
    std::printf("where the time goes, median of 10:\n");
    for (const auto& p : parts) std::printf("  %-28s %7.2f ms\n", p.name, percentile(p.ms, 0.5));
    std::printf("  %-28s %7.2f ms, of which this program's CPU %.2f ms\n",
                "one whole read of the tree", percentile(wholeMs, 0.5), percentile(wholeCPU, 0.5));
    return 0;
}
