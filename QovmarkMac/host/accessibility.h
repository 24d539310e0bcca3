#pragma once
// Accessibility elements of other applications and their attributes. Each call is one
// message to the application, bounded by the element's messaging time-out.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace QovmarkMac::host {

// Result codes the probes tell apart.
inline constexpr std::int32_t kAXSuccess = 0;
inline constexpr std::int32_t kAXErrorFailure = -25200;
inline constexpr std::int32_t kAXErrorInvalidUIElement = -25202;
inline constexpr std::int32_t kAXErrorCannotComplete = -25204;  // also a message that timed out
inline constexpr std::int32_t kAXErrorAttributeUnsupported = -25205;
inline constexpr std::int32_t kAXErrorAPIDisabled = -25211;
inline constexpr std::int32_t kAXErrorNoValue = -25212;

// An opaque handle of one element, valid while the host lives.
struct Element {
    std::uint64_t id = 0;
    bool operator==(const Element&) const = default;
};

// An error standing in for one value of a several-attribute read.
struct AXErrorValue {
    std::int32_t code = 0;
    bool operator==(const AXErrorValue&) const = default;
};
struct AXURL {
    std::string absolute;
    bool operator==(const AXURL&) const = default;
};
struct AXSize {
    double width = 0;
    double height = 0;
    bool operator==(const AXSize&) const = default;
};
// A value of a type that the probes do not read.
struct AXOther {
    bool operator==(const AXOther&) const = default;
};

using AXValue = std::variant<std::monostate, std::string, bool, std::vector<Element>, AXURL, AXSize,
                             AXErrorValue, AXOther>;

class Accessibility {
  public:
    virtual ~Accessibility() = default;
    // Whether this program may read other applications' elements.
    virtual bool trusted() = 0;
    // The application element of a process; creating it sends no message.
    virtual Element application(std::int32_t pid) = 0;
    virtual void setTimeout(Element element, double seconds) = 0;
    // One attribute in one message: its value, or the call's result code.
    virtual std::expected<AXValue, std::int32_t> copy(Element element,
                                                      std::string_view attribute) = 0;
    // Several attributes in one message: one value per attribute, an unreadable one as
    // AXErrorValue; or the call's result code.
    virtual std::expected<std::vector<AXValue>, std::int32_t> copyMany(
        Element element, std::span<const std::string_view> attributes) = 0;
    // Sets a boolean attribute in one message; answers the result code.
    virtual std::int32_t setBool(Element element, std::string_view attribute, bool value) = 0;
};

// The system uptime in seconds, the clock of the probes' time budgets.
class Uptime {
  public:
    virtual ~Uptime() = default;
    virtual double seconds() = 0;
};

}  // namespace QovmarkMac::host
