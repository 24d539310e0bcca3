#pragma once
// The audio layer's process objects: which processes run audio input or output.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace QovmarkMac::host {

// A failed read answers the audio layer's status code.
template <class T>
using AudioRead = std::expected<T, std::int32_t>;

class AudioUsers {
  public:
    virtual ~AudioUsers() = default;
    // The size in bytes of the process object list (4 bytes per object).
    virtual AudioRead<std::uint32_t> processListSize() = 0;
    // At most `capacity` object ids, in the system's order.
    virtual AudioRead<std::vector<std::uint32_t>> processList(std::size_t capacity) = 0;
    // Not 0 while the process runs audio input (output).
    virtual AudioRead<std::uint32_t> runningInput(std::uint32_t object) = 0;
    virtual AudioRead<std::uint32_t> runningOutput(std::uint32_t object) = 0;
    virtual AudioRead<std::int32_t> pid(std::uint32_t object) = 0;
    // None or empty when the layer reports no bundle identifier.
    virtual AudioRead<std::optional<std::string>> bundleID(std::uint32_t object) = 0;
};

}  // namespace QovmarkMac::host
