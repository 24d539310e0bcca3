// The shutdown inhibitor against a stand-in for logind on a private bus: the lock it is
// handed is a pipe, whose other end tells when the inhibitor lets go of it.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "QovmarkMac/host/linux/gio_util.h"
#include "QovmarkMac/host/linux/logind_inhibitor.h"
#include "testing/glib_loop.h"
#include "testing/private_desktop.h"

using namespace std::chrono_literals;
namespace gio = QovmarkMac::host::gio;

namespace {

using qov::testing::iterate_until;

// Introspection for Inhibit: four strings in (what, who, why, mode) and one handle out. The handle
// is an index into the fd list that goes with the reply.
constexpr const char* kInterface =
    "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";

// Answers every Inhibit with the write end of a new pipe and keeps the read end in locks. The read
// end reports a hang-up once the inhibitor closes its copy.
struct FakeLogind {
    gio::Connection connection;
    int calls = 0;
    std::string what, mode;
    std::vector<int> locks;  // our end of each lock handed out

    ~FakeLogind() {
        for (int fd : locks) close(fd);
    }

    static void inhibit(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        // data is the FakeLogind that serve registered as the object's user data.
        auto& fake = *static_cast<FakeLogind*>(data);
        const char *what, *who, *why, *mode;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        ++fake.calls;
        fake.what = what;
        fake.mode = mode;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        std::unique_ptr<GUnixFDList, gio::Unref> fds(g_unix_fd_list_new());
        // The fd list keeps its own duplicate of the descriptor, so closing ends[1] here leaves
        // the copy sent in the reply as the only writer.
        const int index = g_unix_fd_list_append(fds.get(), ends[1], nullptr);
        close(ends[1]);
        fake.locks.push_back(ends[0]);
        g_dbus_method_invocation_return_value_with_unix_fd_list(
            invocation, g_variant_new("(h)", index), fds.get());
    }

    // Connects to the private bus, registers the Manager object at the login1 path, then claims
    // the login1 name with flags 0. It returns true only when both steps succeed. The object is
    // registered before the name is claimed, so a caller that resolves the name finds it.
    bool serve(const std::string& address) {
        gio::Error error;
        connection = gio::connect(G_BUS_TYPE_SESSION, address, error);
        if (!connection) return false;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable{inhibit, nullptr, nullptr, {}};
        const guint id =
            g_dbus_connection_register_object(connection.get(), "/org/freedesktop/login1",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        gio::Variant owned(g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr));
        return id != 0 && owned;
    }

    // Every copy of the lock's other end is closed.
    bool released(std::size_t lock) const {
        // A zero timeout makes this a check, not a wait. On a pipe's read end, POLLHUP means every
        // write end has been closed.
        pollfd p{locks.at(lock), POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }
};

TEST(LogindInhibitor, HoldsADelayLockForShutdownAndSleepUntilReleased) {
    auto bus = qov::testing::PrivateDesktop::start({.bus = true});
    ASSERT_TRUE(bus) << bus.error();
    FakeLogind logind;
    ASSERT_TRUE(logind.serve((*bus)->busAddress()));

    QovmarkMac::host::LogindInhibitor inhibitor((*bus)->busAddress());
    inhibitor.connect();
    // Holding twice must still send only one Inhibit call, for both shutdown and sleep, in delay
    // mode.
    inhibitor.hold();
    inhibitor.hold();
    ASSERT_TRUE(iterate_until([&] { return inhibitor.holding(); }));
    EXPECT_EQ(logind.calls, 1);
    EXPECT_EQ(logind.what, "shutdown:sleep");
    EXPECT_EQ(logind.mode, "delay");
    // Runs the loop 20 times without blocking, so that an early release would have had the chance
    // to show before the check.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(logind.released(0));

    // holding() drops at once, but the fd is closed only as the main loop runs, so the check below
    // iterates until then.
    inhibitor.release();
    EXPECT_FALSE(inhibitor.holding());
    EXPECT_TRUE(iterate_until([&] { return logind.released(0); }));

    // Released before the lock arrives: it is let go of on arrival.
    inhibitor.hold();
    // Released while the reply is still on its way. The second lock is awaited and must then be
    // closed on arrival.
    inhibitor.release();
    ASSERT_TRUE(iterate_until([&] { return logind.locks.size() == 2; }));
    EXPECT_TRUE(iterate_until([&] { return logind.released(1); }));
    EXPECT_FALSE(inhibitor.holding());
}

}  // namespace
