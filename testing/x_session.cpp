#include "testing/x_session.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qov::testing {

bool pressKeys(const std::string& display, const std::vector<std::string>& keys) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    std::vector<KeyCode> codes;
    for (const auto& name : keys) {
        const KeySym sym = XStringToKeysym(name.c_str());
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
        if (code == 0) {
            XCloseDisplay(x);
            return false;
        }
        codes.push_back(code);
    }
    for (const KeyCode code : codes) XTestFakeKeyEvent(x, code, True, CurrentTime);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(x, *code, False, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
    return true;
}

std::optional<std::string> focusedWindowTitle(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return std::nullopt;
    Window window = 0;
    int revert = 0;
    XGetInputFocus(x, &window, &revert);
    std::optional<std::string> title;
    // The focus may be on a window inside the top-level one: its parents are looked at in turn.
    while (window != None && window != PointerRoot && !title) {
        char* name = nullptr;
        if (XFetchName(x, window, &name) != 0 && name != nullptr) {
            title = name;
            XFree(name);
            break;
        }
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x, window, &root, &parent, &children, &count) == 0) break;
        if (children != nullptr) XFree(children);
        if (parent == root) break;
        window = parent;
    }
    XCloseDisplay(x);
    return title;
}

bool systemTrayRuns(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    const bool owned = XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
    XCloseDisplay(x);
    return owned;
}

}  // namespace qov::testing
