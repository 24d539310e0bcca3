#pragma once
// The meeting window of the fake Zoom client that integration tests run: titled as Zoom titles
// it and owned by the calling process, so the detector finds it as it finds the real one.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qov::testing {

inline void setWindowProperty(xcb_connection_t* c, xcb_window_t w, const char* name,
                              xcb_atom_t type, std::uint8_t format, std::uint32_t length,
                              const void* data) {
    auto* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom->atom, type, format, length, data);
    std::free(atom);
}

// Shows the window on the default screen and flushes; it stays while `c` is open.
inline void showZoomMeetingWindow(xcb_connection_t* c, std::uint16_t width, std::uint16_t height) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    constexpr std::string_view title = "Zoom Meeting";
    auto* utf8 = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "UTF8_STRING"), nullptr);
    setWindowProperty(c, w, "_NET_WM_NAME", utf8->atom, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
    std::free(utf8);
    const auto pid = static_cast<std::uint32_t>(getpid());
    setWindowProperty(c, w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, 1, &pid);
    // Closed as any window is: the window manager asks, and the client leaves the meeting.
    auto* closing =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 16, "WM_DELETE_WINDOW"), nullptr);
    setWindowProperty(c, w, "WM_PROTOCOLS", XCB_ATOM_ATOM, 32, 1, &closing->atom);
    std::free(closing);
    xcb_map_window(c, w);
    xcb_flush(c);
}

// Keeps the meeting window up until it is asked to close, then ends the process, which takes
// the window with it. (Zoom's helper process is the caller's to end with it.)
[[noreturn]] inline void runZoomMeetingWindow(xcb_connection_t* c) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 16, "WM_DELETE_WINDOW"), nullptr);
    const xcb_atom_t closing = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const bool asked =
            (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
            reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0] == closing;
        std::free(event);
        if (asked) break;
    }
    xcb_disconnect(c);
    std::_Exit(0);
}

}  // namespace qov::testing
