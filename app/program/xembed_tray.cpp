// Apart from the tray's code: Xlib's header defines macros (None, Status...) that its names
// would meet; they come after every header of ours.
#include <gtk/gtk.h>

#include <map>
#include <string>

#include "app/program/gtk_tray.h"
#ifdef GDK_WINDOWING_X11
#include <gtk/gtkx.h>
#endif

namespace qov::program {

bool xembed_tray() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    // The tray's manager owns this selection of the screen it shows on.
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" +
        std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
    return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                              gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) !=
           None;
#else
    return false;
#endif
}

namespace {

#ifdef GDK_WINDOWING_X11
// GDK freezes a top-level window's drawing when it shows or unmaps it, and thaws it at each
// mapping. An embedded window (the tray icon's, the program's one) is mapped by its XEmbed tray,
// not shown by GDK: GDK then sees a mapping with no freeze before it, and complains of an
// unpaired thaw at most starts. Those windows are counted here as GDK counts them, and a mapping
// that GDK would take for an unpaired thaw is dropped: it only tells GDK what the tray did.
GdkFilterReturn pair_maps(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto& frozen = *static_cast<std::map<Window, int>*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != MapNotify && event->type != UnmapNotify) return GDK_FILTER_CONTINUE;
    const bool mapped = event->type == MapNotify;
    const Window window = mapped ? event->xmap.window : event->xunmap.window;
    if (window != (mapped ? event->xmap.event : event->xunmap.event)) return GDK_FILTER_CONTINUE;
    GdkWindow* known = gdk_x11_window_lookup_for_display(gdk_display_get_default(), window);
    gpointer widget = nullptr;
    if (known != nullptr) gdk_window_get_user_data(known, &widget);
    if (widget == nullptr || !GTK_IS_PLUG(widget)) return GDK_FILTER_CONTINUE;
    auto [count, first] = frozen.try_emplace(window, 0);
    if (!mapped) {
        ++count->second;
        return GDK_FILTER_CONTINUE;
    }
    if (count->second == 0) return GDK_FILTER_REMOVE;
    --count->second;
    return GDK_FILTER_CONTINUE;
}
#endif

}  // namespace

void pair_icon_maps() {
#ifdef GDK_WINDOWING_X11
    static bool installed = false;
    GdkDisplay* display = gdk_display_get_default();
    if (installed || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    installed = true;
    // For the process: the icon's windows come and go with the tray.
    gdk_window_add_filter(nullptr, pair_maps, new std::map<Window, int>());
#endif
}

}  // namespace qov::program
