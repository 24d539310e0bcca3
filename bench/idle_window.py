#!/usr/bin/python3
# Uses the program's window as a person does, for bench/idle.sh: through the accessibility bus
# (buttons pressed, a row double-clicked) and X11 (the window closed as a window manager closes
# it). Run by Debian's python3, which has the GObject bindings.
#   idle_window.py PID use TITLE    Recordings, the row TITLE opened, its player started
#   idle_window.py PID close XID    asks the window XID to close (WM_DELETE_WINDOW)
#   idle_window.py - tray -         waits at most 30 s for a system tray on the display
import ctypes
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def fail(what):
    print("idle_window: " + what, file=sys.stderr)
    sys.exit(1)


def wait(find, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            found = find()
        except GLib.Error:
            found = None
        if found is not None:
            return found
        time.sleep(0.1)
    return None


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def first(node, test, depth=0):
    """The first accessible under node, depth first, that passes test."""
    if node is None or depth > 40:
        return None
    if test(node):
        return node
    for i in range(node.get_child_count()):
        found = first(node.get_child_at_index(i), test, depth + 1)
        if found is not None:
            return found
    return None


def button(app, name):
    return first(app, lambda a: a.get_role_name() == "push button" and a.get_name() == name)


def press(pid, name):
    found = wait(lambda: button(application(pid), name))
    if found is None:
        fail("no button " + name)
    Atspi.Action.do_action(found, 0)


def text(node):
    """The text a node shows, its children's included."""
    try:
        own = Atspi.Text.get_text(node, 0, -1) or ""
    except (GLib.Error, TypeError):
        own = ""
    return own + "".join(text(node.get_child_at_index(i)) for i in range(node.get_child_count()))


def row(pid, title):
    def test(a):
        if a.get_role_name() != "table row" or a.get_child_count() == 0:
            return False
        cell = a.get_child_at_index(0)
        return cell.get_role_name() == "table cell" and title in text(cell)
    return first(application(pid), test)


def use(pid, title):
    press(pid, "Recordings")
    found = wait(lambda: row(pid, title))
    if found is None:
        fail("no row " + title)
    box = Atspi.Component.get_extents(found, Atspi.CoordType.SCREEN)
    Atspi.generate_mouse_event(box.x + min(box.width, 200) // 2, box.y + box.height // 2, "b1d")
    press(pid, "Play")
    if wait(lambda: button(application(pid), "Pause")) is None:
        fail("the player did not start")


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]


def xlib():
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XGetSelectionOwner.restype = ctypes.c_ulong
    x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def tray():
    x = xlib()

    def owner():
        display = x.XOpenDisplay(None)
        if not display:
            return None
        found = x.XGetSelectionOwner(display, x.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0))
        x.XCloseDisplay(display)
        return found or None

    if wait(owner) is None:
        fail("no system tray")


def close(xid):
    x = xlib()
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        fail("no display")
    event = Event()
    event.message.type = 33  # ClientMessage
    event.message.window = xid
    event.message.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.message.format = 32
    event.message.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(display, xid, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[2] not in ("use", "close", "tray"):
        fail("usage: idle_window.py PID use TITLE | PID close XID | - tray -")
    if sys.argv[2] == "use":
        use(int(sys.argv[1]), sys.argv[3])
    elif sys.argv[2] == "tray":
        tray()
    else:
        close(int(sys.argv[3], 0))
