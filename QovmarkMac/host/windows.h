#pragma once
// The system's window list.
#include <optional>
#include <string>
#include <vector>

namespace QovmarkMac::host {

// One entry of the window list; a member the entry lacks as text is none.
struct WindowEntry {
    std::optional<std::string> ownerName;
    std::optional<std::string> name;
};

class Windows {
  public:
    virtual ~Windows() = default;
    // Window titles of other applications are only readable with screen-capture access.
    virtual bool screenCaptureGranted() = 0;
    // Every window, on screen or not, except desktop elements; none when no list comes back.
    virtual std::optional<std::vector<WindowEntry>> list() = 0;
};

}  // namespace QovmarkMac::host
