#pragma once
// Plain values that cross between a capture source, the recording writer and the asset writer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QovmarkMac/host/picture_memory.h"

namespace QovmarkMac::host {

// Time on the host clock (CLOCK_MONOTONIC on this build), in nanoseconds.
using HostTime = std::chrono::nanoseconds;

// An error reported by a facility of the host; `domain` tells which facility it came from.
struct HostError {
    enum class Domain { captureStream, fileSystem, assetWriter, assetReader, other };
    Domain domain = Domain::other;
    std::int64_t code = 0;
    std::string text;
    std::string display() const { return text; }
};

// The capture stream's error code for "the user declined".
inline constexpr std::int64_t kCaptureStreamUserDeclined = -3801;

enum class OutputType { screen, audio, microphone };

enum class PixelFormat { bgra, yuv420p };

// One picture; planes are packed one after the other (BGRA: one plane; YUV 4:2:0: Y, U, V).
struct VideoFrame {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::yuv420p;
    std::vector<std::uint8_t, PictureAllocator<std::uint8_t>> data;
};

// Interleaved float samples.
struct AudioData {
    int sampleRate = 48000;
    int channels = 1;
    std::vector<float> samples;
    std::int64_t frames() const {
        return channels > 0 ? static_cast<std::int64_t>(samples.size()) / channels : 0;
    }
};

// The frame-info status a capture stream attaches to a screen sample; 0 is a complete frame.
inline constexpr std::int64_t kFrameStatusComplete = 0;

// The attachment of a screen sample: absent, or a status that may not be an integer.
struct FrameInfo {
    std::optional<std::int64_t> status;  // none: a status of another type
};

// A stretch of sound the source could not deliver (the sound server's buffer overran, or it
// delivered nothing for that time): the file keeps silence there.
struct LostSound {
    HostTime from{0};
    std::chrono::nanoseconds length{0};
    bool operator==(const LostSound&) const = default;
};

// One sample buffer. Payloads are shared so that a copy with new timing costs nothing.
struct SampleBuffer {
    bool valid = true;
    HostTime presentationTime{0};
    std::vector<FrameInfo> attachments;  // screen samples: the first entry is read
    std::shared_ptr<const VideoFrame> video;
    std::shared_ptr<const AudioData> audio;
    // Sound samples: what the source lost since its previous sample, wherever it lies.
    std::vector<LostSound> lost;
};

}  // namespace QovmarkMac::host
