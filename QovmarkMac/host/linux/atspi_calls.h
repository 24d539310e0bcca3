#pragma once
// The accessibility interfaces' calls and the readers of their replies, shared by the reading of
// elements (atspi_accessibility.cpp) and the keeping of the copies (atspi_copies.cpp).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "QovmarkMac/host/linux/atspi_mirror.h"
#include "QovmarkMac/host/linux/dbus_link.h"

namespace QovmarkMac::host::atspi {

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

bool readRef(DBusMessageIter* it, std::string& bus, std::string& path);
bool readRefs(DBusMessageIter* it, std::vector<std::pair<std::string, std::string>>& out);
bool readStates(DBusMessageIter* it, std::uint64_t& out);
void readTexts(DBusMessage* reply, AtspiNode& n);
Pending askTexts(DBusLink& link, const std::string& bus, const std::string& path, int timeoutMs);
bool readChildren(DBusMessage* reply, const std::string& bus, std::vector<std::string>& out);
Pending askChildren(DBusLink& link, const std::string& bus, const std::string& path, int timeoutMs);

// Role, properties, children and states of one element: asked together, answered together.
using Asked = std::array<Pending, 4>;
Asked ask(DBusLink& link, const std::string& bus, const std::string& path, int timeoutMs);
std::expected<AtspiNode, std::int32_t> answer(DBusLink& link, const std::string& bus, Asked asked);

}  // namespace QovmarkMac::host::atspi
