#include "QovmarkMac/recorded_audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "QovmarkMac/capture_log.h"
#include "base/error.h"

namespace QovmarkMac {

std::vector<std::pair<ExtractedTrack, host::AssetTrack>> roles(
    host::Asset& asset, const std::vector<host::AssetTrack>& tracks) {
    auto sorted = tracks;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.trackID < b.trackID; });
    std::vector<std::pair<ExtractedTrack, host::AssetTrack>> out;
    if (sorted.size() == 1) {
        auto formats = asset.loadFormatDescriptions(sorted[0]);
        ExtractedTrack role = ExtractedTrack::system;
        if (formats) {
            for (const auto& f : *formats) {
                if (!f.channels) continue;
                if (*f.channels == 1) role = ExtractedTrack::mic;
                break;
            }
        }
        out.emplace_back(role, sorted[0]);
        return out;
    }
    if (sorted.size() >= 1) out.emplace_back(ExtractedTrack::system, sorted[0]);
    if (sorted.size() >= 2) out.emplace_back(ExtractedTrack::mic, sorted[1]);
    return out;
}

std::expected<RecordingAudio, ExtractionError> recordingAudio(const std::filesystem::path& source,
                                                              host::AssetHost& host) {
    auto asset = host.openAsset(source);
    if (!asset) {
        captureLog.error("Recording audio cannot be read: " + asset.error().text);
        return std::unexpected(ExtractionError::unreadable);
    }
    auto tracks = (*asset)->loadAudioTracks();
    if (!tracks) {
        captureLog.error("Recording audio cannot be read: " + tracks.error().text);
        return std::unexpected(ExtractionError::unreadable);
    }
    RecordingAudio audio;
    audio.composition.source = source;
    for (const auto& [role, track] : roles(**asset, *tracks)) {
        auto range = (*asset)->loadTimeRange(track);
        if (!range) {
            captureLog.error("Recording audio range cannot be read: " + range.error().text);
            return std::unexpected(ExtractionError::unreadable);
        }
        if (!range->valid() || !(range->endSeconds() > 0)) continue;
        const double start = std::max(range->start.seconds(), 0.0);
        const double end = range->endSeconds();
        if (!(end - start > 0)) continue;
        audio.composition.tracks.push_back(host::Composition::Track{track, start, end});
        audio.tracks[role] = audio.composition.tracks.size() - 1;
    }
    if (audio.tracks.empty()) return std::unexpected(ExtractionError::noAudio);
    return audio;
}

std::expected<std::unique_ptr<TrackReader>, ExtractionError> TrackReader::open(
    const std::filesystem::path& source, host::AssetHost& host) {
    QOV_TRY(audio, recordingAudio(source, host));
    auto made = host.makeReader(audio.composition);
    if (!made) return std::unexpected(ExtractionError::unreadable);
    std::unique_ptr<TrackReader> reader(new TrackReader);
    reader->reader_ = std::move(*made);
    for (const auto& [role, index] : audio.tracks) {
        int output = reader->reader_->addOutput(index);
        if (output < 0) return std::unexpected(ExtractionError::unreadable);
        reader->outputs_[role] = output;
    }
    if (!reader->reader_->startReading()) {
        captureLog.error("Audio reader did not start: " + reader->reader_->error());
        return std::unexpected(ExtractionError::unreadable);
    }
    return reader;
}

std::optional<AudioChunk> TrackReader::next(ExtractedTrack track) {
    std::lock_guard lock(mutex_);
    auto output = outputs_.find(track);
    if (copyFailed_ || output == outputs_.end()) return std::nullopt;
    for (;;) {
        auto buffer = reader_->copyNextSampleBuffer(output->second);
        if (!buffer) return std::nullopt;
        if (buffer->sampleCount <= 0) continue;
        if (!buffer->data || buffer->data->size() < static_cast<std::size_t>(buffer->sampleCount) ||
            !buffer->presentationTime.numeric()) {
            captureLog.error(std::string("Audio sample could not be read: ") +
                             (buffer->data ? "the samples could not be copied" : "no data buffer"));
            copyFailed_ = true;
            reader_->cancelReading();
            return std::nullopt;
        }
        std::vector<float> samples = std::move(*buffer->data);
        samples.resize(static_cast<std::size_t>(buffer->sampleCount));
        auto start =
            static_cast<std::int64_t>(std::round(buffer->presentationTime.seconds() * 48000));
        if (start < 0) {
            const std::int64_t before = -start;
            if (before >= static_cast<std::int64_t>(samples.size())) continue;
            samples.erase(samples.begin(), samples.begin() + before);
            start = 0;
        }
        return AudioChunk{start, std::move(samples)};
    }
}

std::optional<ExtractionError> TrackReader::close() {
    std::lock_guard lock(mutex_);
    const bool failed = reader_->status() == host::ReaderStatus::failed;
    std::optional<ExtractionError> result;
    if (copyFailed_ || failed) result = ExtractionError::unreadable;
    if (failed) captureLog.error("Audio reader failed: " + reader_->error());
    reader_->cancelReading();
    return result;
}

TrackReaders& TrackReaders::shared() {
    static TrackReaders* registry = new TrackReaders;  // lives as long as the process
    return *registry;
}

std::int64_t TrackReaders::add(std::shared_ptr<TrackReader> reader) {
    std::int64_t id;
    {
        std::lock_guard lock(idsMutex_);
        id = ++ids_;
    }
    std::lock_guard lock(readersMutex_);
    readers_[id] = std::move(reader);
    return id;
}

std::shared_ptr<TrackReader> TrackReaders::find(std::int64_t id) {
    std::lock_guard lock(readersMutex_);
    auto it = readers_.find(id);
    return it == readers_.end() ? nullptr : it->second;
}

std::shared_ptr<TrackReader> TrackReaders::remove(std::int64_t id) {
    std::lock_guard lock(readersMutex_);
    auto it = readers_.find(id);
    if (it == readers_.end()) return nullptr;
    auto reader = std::move(it->second);
    readers_.erase(it);
    return reader;
}

std::vector<std::uint8_t> audioChunkBytes(const AudioChunk& chunk) {
    std::vector<std::uint8_t> out(8 + 4 * chunk.samples.size());
    auto start = static_cast<std::uint64_t>(chunk.startFrame);
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(start >> (8 * i));
    if constexpr (std::endian::native == std::endian::little) {
        if (!chunk.samples.empty())
            std::memcpy(out.data() + 8, chunk.samples.data(), 4 * chunk.samples.size());
        return out;
    }
    for (std::size_t k = 0; k < chunk.samples.size(); ++k) {
        auto bits = std::bit_cast<std::uint32_t>(chunk.samples[k]);
        for (int i = 0; i < 4; ++i)
            out[8 + 4 * k + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(bits >> (8 * i));
    }
    return out;
}

}  // namespace QovmarkMac
