#pragma once
// The browser's tab list, read by a script sent to the browser, and the permission to send it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QovmarkMac::host {

// One value of a script's answer: a list of items or a single value with or without text.
struct Descriptor {
    bool isList = false;
    std::optional<std::string> text;  // the string value of a single value
    std::vector<Descriptor> items;    // the items of a list
    bool missing = false;             // a list item that could not be fetched
};

struct ScriptFailure {
    std::optional<std::string> message;  // the script error's message, when it has one
};

class Script {
  public:
    virtual ~Script() = default;
    // The script's answer, none when it answered nothing, or its failure.
    virtual std::expected<std::optional<Descriptor>, ScriptFailure> run() = 0;
};

class Browser {
  public:
    virtual ~Browser() = default;
    // 0 when the program may send the application with this bundle identifier the event
    // that reads its tabs, without asking the user; otherwise the system's result code.
    virtual std::int32_t automationPermission(std::string_view bundle_id) = 0;
    // A script object for the source; null when none can be made. A source that does not
    // compile still gives an object whose run fails.
    virtual std::unique_ptr<Script> compile(std::string_view source) = 0;
};

}  // namespace QovmarkMac::host
