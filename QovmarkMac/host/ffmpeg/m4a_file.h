#pragma once
// An M4A file of one AAC track, written packet by packet with its index at the end. FFmpeg's
// own muxer keeps a table entry per packet in memory until the end; here the packet sizes wait
// in an unnamed temporary file, so memory stays the same whatever the length of the audio.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace QovmarkMac::host {

namespace ff {
class Boxes;
}

struct M4aTrack {
    int sampleRate = 48000;
    int channels = 2;
    std::vector<std::uint8_t> audioSpecificConfig;  // the encoder's extradata
    std::int64_t priming = 0;                       // encoder delay, in samples, cut by an edit
};

class M4aFile {
  public:
    static std::expected<M4aFile, std::string> create(const std::filesystem::path& file,
                                                      M4aTrack track);

    // `duration` in samples. Errors are texts; after one the file is unusable.
    std::expected<void, std::string> add(std::span<const std::uint8_t> packet,
                                         std::int64_t duration);
    // Writes the index and closes the file.
    std::expected<void, std::string> finish();

  private:
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    using File = std::unique_ptr<std::FILE, FileClose>;

    M4aFile(File out, File sizes, M4aTrack track)
        : out_(std::move(out)), sizes_(std::move(sizes)), track_(std::move(track)) {}
    std::expected<void, std::string> writeIndex();
    // The sample table: the sample description, the timing, chunk and size tables, the roll
    // groups.
    void sampleTable(ff::Boxes& b, std::uint32_t averageBitRate) const;
    // The index, with the size table's entries copied in from the temporary file.
    std::expected<void, std::string> writeBoxes(const ff::Boxes& b);

    File out_;
    File sizes_;  // big-endian packet sizes, in order, as the size table wants them
    M4aTrack track_;
    std::uint64_t packets_ = 0;
    std::uint64_t dataBytes_ = 0;
    std::int64_t totalDuration_ = 0;
    std::uint32_t largestPacket_ = 0;
    std::vector<std::pair<std::uint32_t, std::int64_t>> durationRuns_;  // count, duration
    std::vector<std::uint64_t> chunkOffsets_;
    // Bytes over the last second, for the peak bit rate.
    std::deque<std::pair<std::int64_t, std::uint32_t>> window_;
    std::uint64_t windowBytes_ = 0;
    std::int64_t windowDuration_ = 0;
    std::uint64_t peakSecondBytes_ = 0;
};

}  // namespace QovmarkMac::host
