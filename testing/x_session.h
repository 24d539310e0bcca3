#pragma once
// A private desktop's X server as its user meets it: keys pressed as a keyboard presses them
// (XTest), the window they reach, and whether a system tray runs.
#include <optional>
#include <string>
#include <vector>

namespace qov::testing {

// Presses the keys named (X keysym names: "Control_L", "q", "F10") in order, then releases them
// in the reverse order, on `display` (":N"); false when the server or a name is unknown.
bool pressKeys(const std::string& display, const std::vector<std::string>& keys);

// The title (WM_NAME) of the top-level window that has the keyboard focus; none when none has.
std::optional<std::string> focusedWindowTitle(const std::string& display);

// Whether an XEmbed system tray manages the default screen of `display`.
bool systemTrayRuns(const std::string& display);

}  // namespace qov::testing
