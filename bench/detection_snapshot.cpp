// Times full detection snapshots (all four probes) against Chromium on a private desktop showing
// a Meet page of about 5,000 accessibility nodes, and prints the median and 99th percentile
// snapshot time, the CPU that polling costs at the engine's pace, this program's and the
// browser's, and how often the browser's tree was read whole. The page is live by default, as
// in a call: speaking indicators on several tiles come and go about ten times a second, a clock
// ticks each second, and every 20 s a participant joins and the one before leaves; "still"
// keeps it unchanging. The reference is libatspi walking the same tree one attribute per message,
// beside one whole read of the tree by a new reader of ours, in pairs whose order alternates.
// Last, an item list and element reads through libdbus, as this program sends them, and GDBus, in
// pairs the same way. Each pair's ratio ours/reference; one figure a measure: their median and
// spread. (No instruction counts: the browser's answers over the bus are most of each wait.)
//   detection_snapshot [SNAPSHOTS, default 120] [live|still, default live]
#include <atspi/atspi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "QovmarkMac/detection_collector.h"
#include "QovmarkMac/host/linux/dbus_link.h"
#include "QovmarkMac/host/linux/detection_host.h"
#include "QovmarkMac/host/linux/gio_util.h"
#include "bench/timing.h"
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
constexpr int kPairs = 10;       // of each paired measure, the side first alternating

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

// Tiles whose speaking indicators come and go: the first ten times a second, the others less.
constexpr int kTiles = 6;

std::string bigPage(bool live) {
    std::string body = qov::testing::callTiles(kTiles) + "<main>";
    for (int i = 0; i < kSections; ++i) {
        body += "<section><h3>Participant " + std::to_string(i) + "</h3><p>Note " +
                std::to_string(i) + "</p></section>";
    }
    // Meet's call controls sit in a bar after the page content.
    body +=
        "</main><div role=\"toolbar\"><button aria-label=\"Turn off microphone\">m</button>"
        "<button aria-label=\"Leave call\">x</button></div>";
    // What a call's page does all the time.
    if (live)
        body += "<script>" + qov::testing::callScript() + "startCall(100, 1000, 20000);</script>";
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

double processCPU() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The address of the accessibility bus, asked of the session bus.
std::string accessibilityBusAddress() {
    host::gio::Error error;
    auto session = host::gio::connect(G_BUS_TYPE_SESSION, "", error);
    if (!session) return {};
    host::gio::Variant reply(g_dbus_connection_call_sync(
        session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    if (!reply) return {};
    const char* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    return address;
}

constexpr const char* kCache = "org.a11y.atspi.Cache";
constexpr const char* kItemsPath = "/org/a11y/atspi/cache";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// The four questions of one element read.
constexpr std::array<std::pair<const char*, const char*>, 4> kElementRead = {{
    {kAccessible, "GetRole"},
    {"org.freedesktop.DBus.Properties", "GetAll"},
    {kAccessible, "GetChildren"},
    {kAccessible, "GetState"},
}};

// The application's item list through libdbus, as the reader reads it: the tree it makes.
std::unordered_map<std::string, host::AtspiNode> libdbusItems(host::DBusLink& link,
                                                              const std::string& bus) {
    auto reply = link.call(host::method(bus, kItemsPath, kCache, "GetItems"), 8000);
    if (!reply) return {};
    auto items = host::parseItems(reply->get());
    return items ? host::assembleTree(std::move(*items))
                 : std::unordered_map<std::string, host::AtspiNode>{};
}

// The same through GDBus, into the same tree.
std::unordered_map<std::string, host::AtspiNode> gdbusItems(GDBusConnection* c,
                                                            const std::string& bus) {
    host::gio::Variant reply(
        g_dbus_connection_call_sync(c, bus.c_str(), kItemsPath, kCache, "GetItems", nullptr,
                                    G_VARIANT_TYPE("(a((so)(so)(so)iiassusau))"),
                                    G_DBUS_CALL_FLAGS_NONE, 8000, nullptr, nullptr));
    if (!reply) return {};
    host::gio::Variant list(g_variant_get_child_value(reply.get(), 0));
    std::vector<host::AtspiItem> items;
    GVariantIter it;
    g_variant_iter_init(&it, list.get());
    while (GVariant* raw = g_variant_iter_next_value(&it)) {
        host::gio::Variant entry(raw);
        const char *ownerBus, *path, *appBus, *appPath, *parentBus, *parent, *name, *description;
        gint32 index = 0, count = 0;
        guint32 role = 0;
        GVariant* interfaces = nullptr;
        GVariant* states = nullptr;
        g_variant_get(entry.get(), "((&s&o)(&s&o)(&s&o)ii@as&su&s@au)", &ownerBus, &path, &appBus,
                      &appPath, &parentBus, &parent, &index, &count, &interfaces, &name, &role,
                      &description, &states);
        host::gio::Variant ownedInterfaces(interfaces), ownedStates(states);
        host::AtspiItem item{path, parent, index, count, {}};
        item.node.role = role;
        item.node.name = name;
        item.node.description = description;
        gsize words = 0;
        const auto* bits =
            static_cast<const guint32*>(g_variant_get_fixed_array(states, &words, sizeof(guint32)));
        for (gsize w = 0; w < std::min<gsize>(words, 2); ++w)
            item.node.states |= static_cast<std::uint64_t>(bits[w]) << (32 * w);
        items.push_back(std::move(item));
    }
    return host::assembleTree(std::move(items));
}

// Element reads of `paths` through libdbus as the reader makes them: every question sent
// before any answer is awaited. The answers that came.
int libdbusReads(host::DBusLink& link, const std::string& bus,
                 const std::vector<std::string>& paths) {
    std::vector<host::Pending> asked;
    for (const auto& path : paths) {
        for (const auto& [interface, member] : kElementRead) {
            host::Message m = host::method(bus, path, interface, member);
            if (m && std::string_view(member) == "GetAll")
                host::appendStrings(m.get(), {kAccessible});
            asked.push_back(link.send(m, 2000));
        }
    }
    int answered = 0;
    for (auto& p : asked) answered += link.wait(std::move(p)).has_value() ? 1 : 0;
    return answered;
}

// The same through GDBus: all sent, the answers awaited in a main context of this thread.
int gdbusReads(GDBusConnection* c, const std::string& bus, const std::vector<std::string>& paths) {
    struct Count {
        GDBusConnection* c;
        int pending = 0;
        int answered = 0;
    } count{c};
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (const auto& path : paths) {
        for (const auto& [interface, member] : kElementRead) {
            GVariant* args =
                std::string_view(member) == "GetAll" ? g_variant_new("(s)", kAccessible) : nullptr;
            ++count.pending;
            g_dbus_connection_call(
                c, bus.c_str(), path.c_str(), interface, member, args, nullptr,
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                [](GObject*, GAsyncResult* result, gpointer data) {
                    auto* n = static_cast<Count*>(data);
                    host::gio::Variant reply(g_dbus_connection_call_finish(n->c, result, nullptr));
                    --n->pending;
                    if (reply) ++n->answered;
                },
                &count);
        }
    }
    while (count.pending > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return count.answered;
}

void printRatio(const char* measure, const qov::bench::PairRatio& r, const char* target) {
    std::printf("%s: %.3f, median of %zu pairs (spread %.3f to %.3f; target %s)\n", measure,
                r.median, r.pairs, r.lowest, r.highest, target);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const int snapshots = std::max(1, argc >= 2 ? std::atoi(argv[1]) : 120);
    const bool live = argc < 3 || std::string_view(argv[2]) != "still";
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
    (*server)->page("/abc-defg-hij", bigPage(live));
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
        {"tab-strip walk", [&] { collector.readMeetCapture({browser}, tabs); }, {}},
    };
    // libatspi's walk of the browser's tree, the reference for a whole read.
    atspi_init();
    AtspiAccessible* referenceApp = nullptr;
    {
        AtspiAccessible* desk = atspi_get_desktop(0);
        GError* error = nullptr;
        for (int i = 0, n = atspi_accessible_get_child_count(desk, &error); i < n; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desk, i, &error);
            if (!app) continue;
            if (!referenceApp &&
                static_cast<pid_t>(atspi_accessible_get_process_id(app, &error)) == browser)
                referenceApp = app;
            else
                g_object_unref(app);
        }
        g_clear_error(&error);
    }
    std::vector<double> wholeMs, wholeCPU, referenceMs, referenceCPU;
    int referenceNodes = 0;
    for (int i = 0; i < kPairs; ++i) {
        std::this_thread::sleep_until(next);
        next += kPace;
        for (auto& p : parts) {
            const auto t0 = steady_clock::now();
            p.run();
            p.ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        }
        const auto whole = [&] {
            host::AtspiAccessibility fresh;
            const host::Element app = fresh.application(browser);
            fresh.setTimeout(app, 2.0);
            const double c0 = processCPU();
            const auto t0 = steady_clock::now();
            fresh.node(app);
            wholeMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
            wholeCPU.push_back((processCPU() - c0) * 1000);
        };
        const auto walk = [&] {
            if (!referenceApp) return;
            const double c0 = processCPU();
            const auto t0 = steady_clock::now();
            referenceNodes = atspiWalk(referenceApp);
            referenceMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
            referenceCPU.push_back((processCPU() - c0) * 1000);
        };
        if (i % 2 == 0) {
            whole();
            walk();
        } else {
            walk();
            whole();
        }
    }
    if (referenceApp) g_object_unref(referenceApp);
    collector.release();

    // The reader's messages through libdbus beside the same through GDBus, which the program's
    // other D-Bus users go through: the browser's item list in one message, and an element read
    // (four questions) of each listed element. The whole process's CPU, since GDBus reads and
    // parses on a thread of its own.
    struct Way {
        const char* name;
        std::function<std::size_t()> list;
        std::function<int(const std::vector<std::string>&)> reads;
        std::vector<double> listMs, listCPU, readsMs, readsCPU;
        std::size_t listed = 0;
        int answered = 0;
    };
    const std::string address = accessibilityBusAddress();
    auto link = address.empty() ? nullptr : host::DBusLink::open(address);
    host::gio::Error gioError;
    auto gdbus =
        address.empty() ? nullptr : host::gio::connect(G_BUS_TYPE_SESSION, address, gioError);
    // The browser's bus name, from the path its application element is known by.
    const std::string browserBus = [&] {
        const host::Element app = ax.application(browser);
        ax.setTimeout(app, 2.0);
        ax.node(app);
        const std::string p = ax.path(app);
        return p.substr(0, p.find('/'));
    }();
    std::vector<std::string> listedPaths;
    if (link) {
        for (auto& [path, node] : libdbusItems(*link, browserBus)) listedPaths.push_back(path);
    }
    std::vector<Way> ways;
    if (link && gdbus) {
        ways.push_back({"libdbus (this program)",
                        [&] { return libdbusItems(*link, browserBus).size(); },
                        [&](const auto& paths) { return libdbusReads(*link, browserBus, paths); },
                        {},
                        {},
                        {},
                        {},
                        0,
                        0});
        ways.push_back(
            {"GDBus",
             [&] { return gdbusItems(gdbus.get(), browserBus).size(); },
             [&](const auto& paths) { return gdbusReads(gdbus.get(), browserBus, paths); },
             {},
             {},
             {},
             {},
             0,
             0});
    }
    for (int i = 0; i < kPairs; ++i) {
        for (std::size_t k = 0; k < ways.size(); ++k) {
            auto& w = ways[(k + static_cast<std::size_t>(i)) % ways.size()];
            double c0 = processCPU();
            auto t0 = steady_clock::now();
            w.listed = w.list();
            w.listMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
            w.listCPU.push_back((processCPU() - c0) * 1000);
            c0 = processCPU();
            t0 = steady_clock::now();
            w.answered = w.reads(listedPaths);
            w.readsMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
            w.readsCPU.push_back((processCPU() - c0) * 1000);
        }
    }

    double meanCPU = 0;
    for (double c : cpu) meanCPU += c;
    meanCPU /= static_cast<double>(cpu.size());
    const double period = duration<double>(kPollPeriod).count();
    // The browser's extra CPU per snapshot, over its idle use.
    const double browserPerSnapshot =
        (browserPerSecond - idlePerSecond) * wall / static_cast<double>(snapshots);

    std::printf("page: %s\n",
                live ? "live (speaking indicators about 10 a second, a clock, a participant "
                       "joining and leaving every 20 s)"
                     : "still");
    std::printf("Chromium tree: %d accessibility nodes, %d of them in the page\n", treeNodes,
                pageNodes);
    std::printf(
        "snapshots: %d, all four probes, one every %lld ms; %d without the button; %zu whole "
        "tree reads in %.0f s, %.2f a minute (target <= 1)\n",
        snapshots, static_cast<long long>(kPace.count()), failed, wholeReads, wall,
        static_cast<double>(wholeReads) * 60 / wall);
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
    std::printf("where the time goes, median of %d:\n", kPairs);
    for (const auto& p : parts) std::printf("  %-28s %7.2f ms\n", p.name, percentile(p.ms, 0.5));
    std::printf("  %-28s %7.2f ms, of which this program's CPU %.2f ms\n",
                "one whole read of the tree", percentile(wholeMs, 0.5), percentile(wholeCPU, 0.5));
    if (!referenceMs.empty()) {
        std::printf(
            "  reference, libatspi walking the same tree one attribute a message: %d nodes, "
            "%.0f ms, CPU %.2f ms\n",
            referenceNodes, percentile(referenceMs, 0.5), percentile(referenceCPU, 0.5));
        printRatio("whole read ours/libatspi, wall", qov::bench::pair_ratio(wholeMs, referenceMs),
                   "<= 1");
        printRatio("whole read ours/libatspi, CPU", qov::bench::pair_ratio(wholeCPU, referenceCPU),
                   "<= 1");
    }
    std::printf(
        "the accessibility bus through libdbus and through GDBus, median of %d (the process's "
        "CPU):\n",
        kPairs);
    if (ways.empty()) std::printf("  the accessibility bus could not be reached\n");
    for (const auto& w : ways) {
        std::printf(
            "  %-24s item list (%zu elements) %6.2f ms, CPU %6.2f ms; %zu element reads (%d "
            "answers) %7.2f ms, CPU %6.2f ms\n",
            w.name, w.listed, percentile(w.listMs, 0.5), percentile(w.listCPU, 0.5),
            listedPaths.size(), w.answered, percentile(w.readsMs, 0.5),
            percentile(w.readsCPU, 0.5));
    }
    if (ways.size() == 2) {
        printRatio("item list libdbus/GDBus, wall",
                   qov::bench::pair_ratio(ways[0].listMs, ways[1].listMs), "<= 1");
        printRatio("item list libdbus/GDBus, CPU",
                   qov::bench::pair_ratio(ways[0].listCPU, ways[1].listCPU), "<= 1");
        printRatio("element reads libdbus/GDBus, wall",
                   qov::bench::pair_ratio(ways[0].readsMs, ways[1].readsMs), "<= 1");
        printRatio("element reads libdbus/GDBus, CPU",
                   qov::bench::pair_ratio(ways[0].readsCPU, ways[1].readsCPU), "<= 1");
    }
    return 0;
}
