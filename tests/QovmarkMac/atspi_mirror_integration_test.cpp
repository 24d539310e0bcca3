// The copy of Chromium's accessibility tree against fresh whole reads while its page renames,
// adds and removes elements, changes all the time as a call's page does, and navigates, on a
// private desktop.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "QovmarkMac/host/linux/atspi_accessibility.h"
#include "QovmarkMac/host/linux/proc_apps.h"
#include "detection/detector.h"
#include "testing/meet_browser.h"
#include "testing/private_desktop.h"

namespace {

using namespace std::chrono_literals;
namespace host = QovmarkMac::host;

// Each change happens once, when "/state" first names it.
const std::string kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<title>Mirror page</title></head><body>
<h1 id="heading">Waiting room</h1>
<button id="join" aria-label="Join now">j</button>
<div id="mute" role="button" aria-label="Mute"></div>
<main id="list"><section id="s1"><h3>Section 1</h3></section>
<section id="s2"><h3>Section 2</h3></section><section id="s3"><h3>Section 3</h3></section></main>
)" + qov::testing::callTiles(2) +
                          R"(
<script>)" + qov::testing::callScript() +
                          R"(
const done = new Set();
const steps = {
  rename: () => {
    document.getElementById('join').setAttribute('aria-label', 'Leave call');
    document.getElementById('heading').textContent = 'In the call';
  },
  add: () => {
    const list = document.getElementById('list');
    for (let i = 0; i < 30; ++i) {
      const b = document.createElement('button');
      b.textContent = 'Added ' + i;
      list.appendChild(b);
    }
  },
  remove: () => document.getElementById('s3').remove(),
  unname: () => document.getElementById('mute').removeAttribute('aria-label'),
  // Faster than a call's page, so that changes land while the copy's reads are on their way.
  live: () => startCall(20, 100, 300),
  still: () => stopCall(),
  navigate: () => { location.href = '/second'; },
};
setInterval(() => fetch('/state', {cache: 'no-store'}).then(r => r.text()).then(t => {
  if (steps[t] && !done.has(t)) { done.add(t); steps[t](); }
}), 50);
</script></body></html>)";

// The "navigate" step loads this page at "/second", and the step waits until a fresh read shows
// its "[Second page]" text and no longer shows "[Section 1]".
const std::string kSecond =
    "<!doctype html><html><head><title>Second page</title></head>"
    "<body><p>Second page</p><button>Other</button></body></html>";

// Every element the application element reaches, one per line: path, role, states and texts.
// `asProbes`: the children as the probes ask for them, which a copy numbers once while they stay
// the same.
std::string dump(host::AtspiAccessibility& ax, pid_t pid, bool asProbes = false) {
    std::string out;
    // Each line is indented two spaces per depth and holds the path, role, states, name and
    // description. An element that cannot be read gets its error code instead, and its children
    // are skipped, so the dump still shows where reading stopped.
    std::function<void(host::Element, int)> walk = [&](host::Element e, int depth) {
        // The timeout is set on each element before it is read, so the copy and the fresh reader
        // walk under the same limit.
        ax.setTimeout(e, 2.0);
        auto n = ax.node(e);
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + ax.path(e) + ' ';
        if (!n) {
            out += "unreadable " + std::to_string(n.error()) + '\n';
            return;
        }
        out += std::to_string(n->role) + ' ' + std::to_string(n->states) + " [" + n->name + "] [" +
               n->description + "]\n";
        // Without `asProbes`, the children come from the node just read. With it, they come from
        // the "AXChildren" attribute. The test compares both routes against the same fresh read.
        if (!asProbes) {
            for (auto child : ax.children(e, *n)) walk(child, depth + 1);
            return;
        }
        auto children = ax.copy(e, "AXChildren");
        // Only a vector of elements counts as a child list; an empty optional or any other
        // alternative is written as "children unreadable".
        const auto* list = children ? std::get_if<std::vector<host::Element>>(&*children) : nullptr;
        if (!list) {
            out += "children unreadable\n";
            return;
        }
        for (auto child : *list) walk(child, depth + 1);
    };
    // The walk builds one string, so two dumps can be compared with == and their first difference
    // located.
    walk(ax.application(pid), 0);
    return out;
}

// A new reader object is made on each call, unlike `copy` in the test, which is kept across every
// step.
std::string fresh(pid_t pid) {
    host::AtspiAccessibility ax;
    return dump(ax, pid);
}

// The lines where two dumps part.
std::string difference(const std::string& a, const std::string& b) {
    // `at` ends at the first differing character, or at the shorter length if one dump is a prefix
    // of the other.
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const auto from = [&](const std::string& s) {
        // This backs up to the start of the line holding `at` and shows up to 300 characters from
        // there. For example, with "x\ny\n" against "x\nz\n", `at` is 2, rfind finds index 1, and
        // the lines "y" and "z" are shown.
        const auto start = s.rfind('\n', at == 0 ? 0 : at - 1);
        return s.substr(start == std::string::npos ? 0 : start + 1, 300);
    };
    return "copy:\n" + from(a) + "\nwhole read:\n" + from(b);
}

// How many event listeners the accessibility registry holds, from every client.
std::optional<int> registeredEvents() {
    // One DBusError is shared by every call. The count stays empty on any failure, so callers can
    // tell "no listeners" apart from "could not ask".
    DBusError error;
    dbus_error_init(&error);
    std::optional<int> count;
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The session bus gives the accessibility bus address through GetAddress. Both connections are
    // private, which libdbus requires to be closed before their last unref.
    DBusConnection* s = session ? dbus_connection_open_private(session, &error) : nullptr;
    if (s && dbus_bus_register(s, &error)) {
        DBusMessage* m = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                      "org.a11y.Bus", "GetAddress");
        DBusMessage* r = dbus_connection_send_with_reply_and_block(s, m, 2000, &error);
        const char* address = nullptr;
        if (r && dbus_message_get_args(r, &error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID)) {
            DBusConnection* a = dbus_connection_open_private(address, &error);
            if (a && dbus_bus_register(a, &error)) {
                DBusMessage* q = dbus_message_new_method_call(
                    "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                    "org.a11y.atspi.Registry", "GetRegisteredEvents");
                DBusMessage* events = dbus_connection_send_with_reply_and_block(a, q, 2000, &error);
                DBusMessageIter it, list;
                if (events && dbus_message_iter_init(events, &it) &&
                    dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
                    dbus_message_iter_recurse(&it, &list);
                    // The count becomes 0 only once the reply is an array, so an empty array
                    // yields 0 rather than an empty optional.
                    count = 0;
                    while (dbus_message_iter_get_arg_type(&list) != DBUS_TYPE_INVALID) {
                        ++*count;
                        dbus_message_iter_next(&list);
                    }
                }
                if (events) dbus_message_unref(events);
                dbus_message_unref(q);
            }
            if (a) {
                dbus_connection_close(a);
                dbus_connection_unref(a);
            }
        }
        if (r) dbus_message_unref(r);
        dbus_message_unref(m);
    }
    if (s) {
        dbus_connection_close(s);
        dbus_connection_unref(s);
    }
    dbus_error_free(&error);
    return count;
}

TEST(AtspiMirrorIntegration, TheCopyEqualsAWholeReadAfterEachChange) {
    auto desktop = qov::testing::PrivateDesktop::start(qov::testing::kWholeDesktop);
    ASSERT_TRUE(desktop.has_value()) << desktop.error();
    (*desktop)->useInThisProcess();
    auto server =
        qov::testing::PageServer::start((*desktop)->folder(), std::string(qov::kMeetHost));
    ASSERT_TRUE(server.has_value()) << server.error();
    (*server)->page("/room", kPage);
    (*server)->page("/second", kSecond);
    auto chromium = qov::testing::startChromium(
        **desktop, **server, {"https://" + std::string(qov::kMeetHost) + "/room"});
    ASSERT_TRUE(chromium.has_value()) << chromium.error();

    pid_t pid = 0;
    ASSERT_TRUE(qov::testing::waitFor(
        [&] {
            host::ProcApps apps;
            // Several processes carry the Chrome bundle ID. The one kept is a live process whose
            // process group is the started Chromium's pid, and the last match wins. The wait lasts
            // until a fresh read shows "[Section 3]".
            for (const auto& a : apps.withBundleID(qov::detector::kChromeBundle)) {
                if (!a.terminated && getpgid(a.pid) == chromium->pid()) pid = a.pid;
            }
            return pid != 0 && fresh(pid).find("[Section 3]") != std::string::npos;
        },
        120s))
        << "the page never showed";

    // This reader is kept through every step. Its wholeReads() count, taken once it first matches,
    // shows whether later steps were followed without whole reads.
    host::AtspiAccessibility copy;
    std::string ours, theirs;
    // Both routes through the copy must equal the same fresh read, and they are retried for up to
    // 60 seconds. On failure, `ours` and `theirs` hold the last dumps compared, for difference().
    const auto same = [&] {
        return qov::testing::waitFor(
            [&] {
                theirs = fresh(pid);
                ours = dump(copy, pid);
                if (ours != theirs) return false;
                ours = dump(copy, pid, true);
                return ours == theirs;
            },
            60s);
    };
    ASSERT_TRUE(same()) << difference(ours, theirs);
    const auto whole = copy.wholeReads();

    struct Step {
        const char* state;
        std::string shown;  // in a whole read once the change is made
        std::string gone;
        bool bySignals;  // the copy follows without reading the tree whole
        // The page goes on changing until the next step.
        bool churns = false;
    };
    // The steps run in this order and build on each other. `shown` and `gone` are substrings whose
    // presence and absence in a fresh read show that the page has made the change. Empty strings
    // are not checked.
    const Step steps[] = {
        {"rename", "[Leave call]", "[Join now]", true},
        {"add", "[Added 29]", "", true},
        {"remove", "", "[Section 3]", true},
        {"unname", "", "[Mute]", true},
        {"live", "[Guest ", "", true, true},  // any guest: each stays a moment
        {"still", "[Stopped]", "", true},
        {"navigate", "[Second page]", "[Section 1]", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.state);
        (*server)->setState(step.state);
        // The change must appear in a fresh read before the copy is judged; otherwise the copy
        // could match a page that has not changed yet.
        ASSERT_TRUE(qov::testing::waitFor(
            [&] {
                theirs = fresh(pid);
                return (step.shown.empty() || theirs.find(step.shown) != std::string::npos) &&
                       (step.gone.empty() || theirs.find(step.gone) == std::string::npos);
            },
            60s))
            << theirs;
        // While the page keeps changing, no fresh read can be expected to equal the copy. Instead,
        // each walk must keep the button renamed in the first step, and at least five distinct
        // guests must be seen.
        if (step.churns) {
            // Walked while elements come and go and rename under the reads: every walk finds the
            // page's controls, and the walks see guests come and go.
            std::set<std::string> guests;
            int missing = 0;
            EXPECT_TRUE(qov::testing::waitFor(
                [&] {
                    ours = dump(copy, pid, true);
                    if (ours.find("[Leave call]") == std::string::npos) ++missing;
                    // Only the first guest in each dump is taken, up to but not including ']'. For
                    // example, "[Guest 4] [..." yields "[Guest 4".
                    if (const auto at = ours.find("[Guest "); at != std::string::npos)
                        guests.insert(ours.substr(at, ours.find(']', at) - at));
                    return guests.size() >= 5;
                },
                60s))
                << guests.size() << " guests seen";
            EXPECT_EQ(missing, 0);
            // No whole read is allowed during the churn: the copy must follow by signals alone.
            EXPECT_EQ(copy.wholeReads(), whole);
            continue;
        }
        // Once the page is still, the copy shows it as it is, with no change lost on the way.
        EXPECT_TRUE(same()) << difference(ours, theirs);
        // After "navigate", whole reads are allowed, so the count is checked only for the steps
        // that set `bySignals`.
        if (step.bySignals) {
            EXPECT_EQ(copy.wholeReads(), whole);
        }
    }

    // The events the copy asks for are given up with the last switch, like the switch itself.
    EXPECT_GT(registeredEvents().value_or(0), 0);
    const host::Element app = copy.application(pid);
    copy.setTimeout(app, 2.0);
    // The switch is turned on and then off. After it is off, the registry must fall back to zero
    // listeners. -1 in the message means the count could not be read.
    ASSERT_EQ(copy.setBool(app, "AXEnhancedUserInterface", true), host::kAXSuccess);
    copy.setBool(app, "AXEnhancedUserInterface", false);
    EXPECT_TRUE(qov::testing::waitFor([] { return registeredEvents() == 0; }))
        << registeredEvents().value_or(-1) << " listeners left";
}

}  // namespace
