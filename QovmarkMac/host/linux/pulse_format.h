#pragma once
// The sample formats of the sound streams this program opens: 48 kHz, little-endian.
// PulseAudio's type for it is named through the stream constructor that takes it.
#include <pulse/stream.h>

#include <cstdint>
#include <type_traits>

namespace QovmarkMac::host {

namespace detail {
template <class>
struct StreamFormatOf;
template <class R, class Context, class Name, class Format, class Map>
struct StreamFormatOf<R (*)(Context, Name, Format, Map)> {
    using type = std::remove_cv_t<std::remove_pointer_t<Format>>;
};
}  // namespace detail

using PulseFormat = detail::StreamFormatOf<decltype(&pa_stream_new)>::type;

inline constexpr std::uint32_t kPulseRate = 48000;

inline PulseFormat floatFormat(std::uint8_t channels) {
    return PulseFormat{PA_SAMPLE_FLOAT32LE, kPulseRate, channels};
}

// 16-bit samples: a record stream's buffer on the server, limited in bytes, then holds twice the
// time of float ones for a reader that was held up.
inline PulseFormat s16Format(std::uint8_t channels) {
    return PulseFormat{PA_SAMPLE_S16LE, kPulseRate, channels};
}

}  // namespace QovmarkMac::host
