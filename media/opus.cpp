#include "media/opus.h"

#include <ogg/ogg.h>
#include <opus/opus.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "core/cloud.h"

namespace qov::opus {
namespace {

constexpr int kPacketBuffer = 4000;

void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

std::vector<std::uint8_t> identification_header(std::uint16_t pre_skip) {
    std::vector<std::uint8_t> h;
    put_text(h, "OpusHead");
    h.push_back(1);  // version
    h.push_back(kChannels);
    put_le16(h, pre_skip);
    put_le32(h, kSampleRate);
    put_le16(h, 0);  // output gain
    h.push_back(0);  // channel mapping family: plain mono or stereo
    return h;
}

std::vector<std::uint8_t> comment_header() {
    std::vector<std::uint8_t> h;
    put_text(h, "OpusTags");
    std::string_view vendor = kVendor;
    put_le32(h, static_cast<std::uint32_t>(vendor.size()));
    put_text(h, vendor);
    put_le32(h, 0);  // no user comments
    return h;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return a > kMax - b ? kMax : a + b;
}

// Whole seconds of a stream that covers `frames` plus the pre-skip in whole packets.
std::uint64_t stream_seconds(std::uint64_t frames, std::uint16_t pre_skip) {
    std::uint64_t covered = saturating_add(frames, pre_skip);
    std::uint64_t packets = covered / kPacketFrames + (covered % kPacketFrames != 0 ? 1 : 0);
    constexpr std::uint64_t kPacketsPerSecond = kSampleRate / kPacketFrames;
    return packets / kPacketsPerSecond + (packets % kPacketsPerSecond != 0 ? 1 : 0);
}

}  // namespace

// Encoder

void Encoder::Destroy::operator()(OpusEncoder* state) const {
    opus_encoder_destroy(state);
}

std::expected<Encoder, OpusError> Encoder::create() {
    int error = 0;
    OpusEncoder* state =
        opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
    if (state == nullptr || error != 0) {
        if (state != nullptr) opus_encoder_destroy(state);
        return std::unexpected(OpusError{error});
    }
    Encoder encoder(state);
    int result = opus_encoder_ctl(state, OPUS_SET_BITRATE_REQUEST, static_cast<opus_int32>(48000));
    if (result != 0) return std::unexpected(OpusError{result});
    return encoder;
}

std::expected<std::vector<std::uint8_t>, OpusError> Encoder::encode(
    std::span<const std::int16_t> pcm) {
    std::vector<std::uint8_t> packet(kPacketBuffer, 0);
    auto frame_size = static_cast<int>(pcm.size() / kChannels);
    opus_int32 n = opus_encode(state_.get(), pcm.data(), frame_size, packet.data(), kPacketBuffer);
    if (n < 0) return std::unexpected(OpusError{n});
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

std::expected<std::uint16_t, OpusError> Encoder::lookahead() {
    opus_int32 value = 0;
    int result = opus_encoder_ctl(state_.get(), OPUS_GET_LOOKAHEAD_REQUEST, &value);
    if (result != 0) return std::unexpected(OpusError{result});
    if (value < 0 || value > 0xffff) return std::unexpected(OpusError{value});
    return static_cast<std::uint16_t>(value);
}

// PageWriter

struct PageWriter::State {
    ogg_stream_state stream{};
    std::int64_t packet_number = 0;
};

PageWriter::PageWriter(Writer& out, std::uint32_t serial)
    : state_(std::make_unique<State>()), out_(out) {
    // The serial is the unsigned number's bit pattern; libogg stores it as an int.
    ogg_stream_init(&state_->stream, static_cast<int>(serial));
}

PageWriter::~PageWriter() {
    ogg_stream_clear(&state_->stream);
}

std::expected<void, IoError> PageWriter::write(std::span<const std::uint8_t> packet,
                                               std::uint64_t granule, PageEnd end) {
    ogg_packet op{};
    // libogg only reads the packet.
    op.packet = const_cast<unsigned char*>(packet.data());
    op.bytes = static_cast<long>(packet.size());
    op.b_o_s = 0;
    op.e_o_s = end == PageEnd::Stream ? 1 : 0;
    op.granulepos = static_cast<ogg_int64_t>(granule);
    op.packetno = state_->packet_number++;
    if (ogg_stream_packetin(&state_->stream, &op) != 0)
        return std::unexpected(IoError{"could not add a packet to the Ogg stream"});

    ogg_page page{};
    auto emit = [&]() -> std::expected<void, IoError> {
        auto header = std::span(page.header, static_cast<std::size_t>(page.header_len));
        auto body = std::span(page.body, static_cast<std::size_t>(page.body_len));
        if (auto r = out_.write(header); !r) return r;
        return out_.write(body);
    };
    // Pages close only when their segment table is full, however many bytes they hold; libogg's
    // plain page-out and flush would close them at about 4 KiB.
    if (end == PageEnd::Normal) {
        while (ogg_stream_pageout_fill(&state_->stream, &page, INT_MAX) != 0) {
            if (auto r = emit(); !r) return r;
        }
    } else {
        while (ogg_stream_flush_fill(&state_->stream, &page, INT_MAX) != 0) {
            if (auto r = emit(); !r) return r;
        }
    }
    return {};
}

// Stream

Stream::Stream(Encoder encoder, PageWriter& pages, std::uint16_t pre_skip)
    : pages_(pages), encoder_(std::move(encoder)), pre_skip_(pre_skip) {
    pending_pcm_.reserve(2 * kPacketSamples);
}

std::expected<void, EncodeError> Stream::encode_pending() {
    std::size_t offset = 0;
    while (pending_pcm_.size() - offset >= kPacketSamples) {
        QOV_TRY(packet, encoder_.encode(std::span(pending_pcm_).subspan(offset, kPacketSamples)));
        offset += kPacketSamples;
        std::optional<std::vector<std::uint8_t>> older = std::move(held_packet_);
        held_packet_ = std::move(packet);
        if (older) {
            QOV_CHECK(pages_.write(*older, sample_count_, PageEnd::Normal));
        }
        sample_count_ += kPacketFrames;
    }
    pending_pcm_.erase(pending_pcm_.begin(),
                       pending_pcm_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

std::expected<void, EncodeError> Stream::write(std::span<const align::Frame> frames) {
    // A frame is its two samples, left then right, so the frames are copied as they lie.
    static_assert(sizeof(align::Frame) == kChannels * sizeof(std::int16_t));
    if (!frames.empty()) {
        const std::size_t at = pending_pcm_.size();
        pending_pcm_.resize(at + frames.size() * kChannels);
        std::memcpy(pending_pcm_.data() + at, frames.data(), frames.size_bytes());
    }
    return encode_pending();
}

std::expected<void, EncodeError> Stream::finish(std::uint64_t frames) {
    std::uint64_t end = saturating_add(frames, pre_skip_);
    while (sample_count_ < end || !pending_pcm_.empty()) {
        std::size_t rest = pending_pcm_.size() % kPacketSamples;
        pending_pcm_.resize(pending_pcm_.size() + (kPacketSamples - rest), 0);
        if (auto r = encode_pending(); !r) return r;
    }
    if (!held_packet_) return std::unexpected(NoAudio{});
    std::vector<std::uint8_t> last = std::move(*held_packet_);
    held_packet_.reset();
    QOV_CHECK(pages_.write(last, end, PageEnd::Stream));
    return {};
}

// The driver

std::expected<Encoded, EncodeError> encode_upload(std::unique_ptr<Writer> out,
                                                  const BlockSource& source,
                                                  const CancelTest& cancelled) {
    QOV_TRY(encoder, Encoder::create());
    QOV_TRY(pre_skip, encoder.lookahead());

    PageWriter pages(*out, kSerial);
    QOV_CHECK(pages.write(identification_header(pre_skip), 0, PageEnd::Page));
    QOV_CHECK(pages.write(comment_header(), 0, PageEnd::Page));

    Stream stream(std::move(encoder), pages, pre_skip);
    align::Aligner aligner;
    std::uint64_t frames = 0;

    if (cancelled()) return std::unexpected(Cancelled{});
    for (;;) {
        // What is queued will all be handed out, so a stream that would already be too long
        // to upload stops here instead of encoding up to the far end first.
        if (auto refusal = cloud::upload_refusal(0, stream_seconds(aligner.limit(), pre_skip))) {
            const auto* permanent = std::get_if<processing::stage_error::Permanent>(&*refusal);
            return std::unexpected(TooLong{permanent != nullptr ? permanent->text : std::string()});
        }
        std::vector<align::Frame> drained = aligner.drain(kDrainFrames);
        if (!drained.empty()) {
            QOV_CHECK(stream.write(drained));
            frames += drained.size();
        } else {
            std::optional<align::Track> track = aligner.behind();
            if (!track) break;
            if (std::optional<align::Block> block = source(*track)) {
                block->track = *track;
                aligner.push(*block);
            } else {
                aligner.end(*track);
            }
        }
        if (cancelled()) return std::unexpected(Cancelled{});
    }

    if (frames == 0) return std::unexpected(NoAudio{});
    QOV_CHECK(stream.finish(frames));
    QOV_CHECK(out->flush());
    std::uint64_t samples = stream.sample_count();
    return Encoded{frames, samples / kSampleRate + (samples % kSampleRate != 0 ? 1 : 0)};
}

}  // namespace qov::opus
