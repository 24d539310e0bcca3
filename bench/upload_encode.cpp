// Upload-encoder benchmark helper. Modes:
//   upload_encode wav MINUTES   writes the generated two-track input as a 16-bit stereo WAV to
//                               standard output (microphone left, system audio right)
//   upload_encode encode FILE   reads such a WAV from standard input and writes the upload file
//                               with the upload encoder, fed in 1024-frame blocks per track as the
//                               recorded-audio reader delivers them
//   upload_encode settings      prints the encoder's complexity and constrained-VBR setting, so
//                               the reference tools can be run at matched settings
// Every encoder reads the same bytes through a pipe, so none pays for generating the signal.
#include <fcntl.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "base/private_files.h"
#include "media/file_writer.h"
#include "media/opus.h"

namespace {

// Sample rate shared by the generated WAV, the resonator tuning and the Opus encoder that the
// settings mode reads.
constexpr int kRate = 48000;

// Deterministic pseudo-random numbers, so every run encodes the same input.
struct Random {
    // Xorshift generator with shifts 13, 7 and 17; each talker XORs its seed into this starting
    // state, so the two voices get different streams.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Keeps the top 53 bits and divides by 2^53, which gives a double in [0, 1) that can never
    // reach 1.
    double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }
};

// Band-pass resonator (constant peak gain), one per formant.
struct Resonator {
    double b0 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // Band-pass coefficients normalised by a0, with b1 zero and b2 equal to -b0. For example, 1200
    // Hz gives w = 2π·1200/48000 ≈ 0.157, and a larger q narrows the band around that frequency.
    void tune(double frequency, double q) {
        double w = 2 * std::numbers::pi * frequency / kRate;
        double alpha = std::sin(w) / (2 * q);
        double a0 = 1 + alpha;
        b0 = alpha / a0;
        b2 = -alpha / a0;
        a1 = -2 * std::cos(w) / a0;
        a2 = (1 - alpha) / a0;
    }
    double step(double x) {
        double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// A source-filter talker: a glottal pulse train (or noise for fricatives) through three
// formant resonators, shaped into syllables, utterances and pauses.
// Brings the resonators' output to a talker's level: peaks a few dB below full scale.
constexpr double kLevel = 8.0;

class Talker {
  public:
    // Seeds 1 and 2 from Meeting give the two talkers different syllable sequences from the same
    // base state.
    Talker(double pitch, std::uint64_t seed) : pitch_(pitch) { random_.state ^= seed; }

    void set_talking(bool talking) { talking_ = talking; }

    // Produces one sample and advances through the current syllable. A new syllable starts when
    // the counter reaches zero, which also happens on the first call.
    float next() {
        if (syllable_left_ == 0) start_syllable();
        // Runs from 0 towards 1 across the syllable; the envelope sin(π·progress)^0.6 rises and
        // falls to zero at both ends.
        double progress = 1.0 - static_cast<double>(syllable_left_) / syllable_length_;
        --syllable_left_;
        double envelope =
            talking_ && !pause_ ? std::pow(std::sin(std::numbers::pi * progress), 0.6) : 0.0;

        double excitation;
        if (voiced_) {
            // Pitch wobbles by ±8% over the syllable and glides by between -15% and +10% by its
            // end.
            double f0 = pitch_ * (1.0 + 0.08 * std::sin(2 * std::numbers::pi * progress) +
                                  glide_ * progress);
            // The phase accumulator emits one unit impulse per pitch period. At 125 Hz that is one
            // pulse every 384 samples.
            phase_ += f0 / kRate;
            excitation = 0.0;
            if (phase_ >= 1.0) {
                phase_ -= 1.0;
                excitation = 1.0;
            }
            excitation += 0.02 * (random_.uniform() - 0.5);
        } else {
            excitation = 0.35 * (random_.uniform() - 0.5);
        }
        double y =
            1.0 * f1_.step(excitation) + 0.6 * f2_.step(excitation) + 0.3 * f3_.step(excitation);
        // Room tone under the speech keeps the channel from being digital silence while talking.
        double noise = talking_ ? 0.0005 * (random_.uniform() - 0.5) : 0.0;
        // When not talking or in a pause, both the envelope and the room tone are zero, so the
        // sample is exactly 0 even though the filters still run.
        return static_cast<float>(kLevel * gain_ * envelope * y + noise);
    }

  private:
    void start_syllable() {
        static constexpr std::array<std::array<double, 3>, 6> kVowels{{
            {730, 1090, 2440},
            {530, 1840, 2480},
            {270, 2290, 3010},
            {570, 840, 2410},
            {300, 870, 2240},
            {660, 1720, 2410},
        }};
        // 0.12 to 0.32 seconds, which is 5760 to 15360 samples, so the progress division never
        // sees a zero length.
        syllable_length_ = static_cast<std::uint64_t>(random_.between(0.12, 0.32) * kRate);
        syllable_left_ = syllable_length_;
        // About 80% of syllables are voiced; the rest are fricative noise through higher, broader
        // resonances.
        voiced_ = random_.uniform() > 0.2;
        glide_ = random_.between(-0.15, 0.1);
        // About one syllable in six is a short pause inside the utterance.
        pause_ = random_.uniform() < 0.16;
        const auto& v = kVowels[random_.next() % kVowels.size()];
        if (voiced_) {
            f1_.tune(v[0], 8);
            f2_.tune(v[1], 10);
            f3_.tune(v[2], 12);
        } else {
            f1_.tune(random_.between(3000, 4500), 3);
            f2_.tune(random_.between(5000, 7000), 3);
            f3_.tune(random_.between(2000, 3000), 4);
        }
        // Unvoiced syllables get half the gain of voiced ones.
        gain_ = random_.between(0.25, 0.5) * (voiced_ ? 1.0 : 0.5);
    }

    double pitch_;
    Random random_;
    bool talking_ = false;
    bool voiced_ = true;
    bool pause_ = false;
    double glide_ = 0;
    double phase_ = 0;
    double gain_ = 0.3;
    // Starts at 1 while syllable_left_ starts at 0, so the first next() call picks a real syllable
    // before dividing.
    std::uint64_t syllable_length_ = 1;
    std::uint64_t syllable_left_ = 0;
    Resonator f1_, f2_, f3_;
};

// A meeting: turns of a few seconds, mostly one talker at a time, some overlap, and pauses
// (now and then long ones) where both tracks are silent.
class Meeting {
  public:
    // Produces one stereo frame, with the user on the microphone track and everyone else on the
    // system track.
    void next(float& mic, float& system) {
        if (turn_left_ == 0) start_turn();
        --turn_left_;
        mic = user_.next();
        system = others_.next();
    }

  private:
    // Chance of each turn: 38% user alone, 42% others alone, 6% both talking, 12% short silence
    // and 2% long silence of 20 to 60 seconds.
    void start_turn() {
        double r = random_.uniform();
        bool user = false, others = false;
        double seconds;
        if (r < 0.38) {
            user = true;
            seconds = random_.between(1.5, 12);
        } else if (r < 0.80) {
            others = true;
            seconds = random_.between(1.5, 15);
        } else if (r < 0.86) {
            user = others = true;
            seconds = random_.between(0.5, 2.5);
        } else if (r < 0.98) {
            seconds = random_.between(0.3, 3);
        } else {
            seconds = random_.between(20, 60);
        }
        user_.set_talking(user);
        others_.set_talking(others);
        turn_left_ = static_cast<std::uint64_t>(seconds * kRate);
    }

    Random random_;
    Talker user_{125.0, 1};
    Talker others_{205.0, 2};
    std::uint64_t turn_left_ = 0;
};

// Appends the low `bytes` bytes of v in little-endian order, as the RIFF header requires.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Clamps to [-1, 1] and scales by 32767, so -1.0 maps to -32767 and never to -32768.
std::int16_t to_i16(float x) {
    double s = std::round(std::clamp(static_cast<double>(x), -1.0, 1.0) * 32767.0);
    return static_cast<std::int16_t>(s);
}

bool write_all(int fd, const void* data, std::size_t size) {
    return qov::private_files::write_all(fd, std::string_view(static_cast<const char*>(data), size))
        .has_value();
}

// Writes a 44-byte PCM header and then interleaved mic/system samples to standard output. A
// non-numeric MINUTES parses as 0 and writes only the header.
int write_wav(long minutes) {
    std::uint64_t frames = static_cast<std::uint64_t>(minutes) * 60 * kRate;
    std::uint64_t data_bytes = frames * 4;
    // The RIFF size field holds 36 plus the data size in 32 bits. At 4 bytes per frame, 372
    // minutes fits and 373 does not.
    if (data_bytes > 0xffffffffULL - 36) {
        std::fprintf(stderr, "too long for a WAV file\n");
        return 1;
    }
    std::vector<std::uint8_t> header;
    header.insert(header.end(), {'R', 'I', 'F', 'F'});
    put_le(header, static_cast<std::uint32_t>(36 + data_bytes), 4);
    header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(header, 16, 4);
    put_le(header, 1, 2);  // PCM
    put_le(header, 2, 2);
    put_le(header, kRate, 4);
    // Byte rate and block align for two 16-bit channels: 4 bytes per frame.
    put_le(header, kRate * 4, 4);
    put_le(header, 4, 2);
    put_le(header, 16, 2);
    header.insert(header.end(), {'d', 'a', 't', 'a'});
    put_le(header, static_cast<std::uint32_t>(data_bytes), 4);
    if (!write_all(1, header.data(), header.size())) return 1;

    Meeting meeting;
    std::vector<std::int16_t> buffer;
    // Room for 4800 stereo frames (0.1 s). The loop flushes whenever the buffer fills and once
    // more after the last frame.
    buffer.reserve(2 * 4800);
    for (std::uint64_t f = 0; f < frames; ++f) {
        float mic = 0, system = 0;
        meeting.next(mic, system);
        buffer.push_back(to_i16(mic));
        buffer.push_back(to_i16(system));
        if (buffer.size() == buffer.capacity() || f + 1 == frames) {
            if (!write_all(1, buffer.data(), buffer.size() * 2)) return 1;
            buffer.clear();
        }
    }
    return 0;
}

// Loops over short reads and retries on EINTR. End of input before `size` bytes, or any other
// error, returns false.
bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the WAV written by write_wav and hands out 1024-frame blocks of either track.
class WavTracks {
  public:
    // Accepts only the fixed 44-byte layout that write_wav emits, with the data chunk at offset
    // 36. The data size divided by 4 gives the frame count.
    bool open() {
        std::uint8_t header[44];
        if (!read_all(0, header, sizeof header)) return false;
        if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 36, "data", 4) != 0)
            return false;
        // header[43] is widened to 32 bits before the 24-bit shift; as an int, any byte of 128 or
        // more would overflow.
        left_ = static_cast<std::uint64_t>(header[40] | header[41] << 8 | header[42] << 16 |
                                           static_cast<std::uint32_t>(header[43]) << 24) /
                4;
        return true;
    }

    // Each track has its own queue. A read fills both queues, so blocks of a track the encoder has
    // not asked for yet wait there. Returns nullopt once the input is used up or a read fails.
    std::optional<qov::align::Block> next(qov::align::Track track) {
        auto& queue = queues_[static_cast<int>(track)];
        if (queue.empty() && !read_more()) return std::nullopt;
        qov::align::Block block = std::move(queue.front());
        queue.pop_front();
        return block;
    }

  private:
    // Reads up to 1024 frames, so only the last block can be shorter. Dividing by 32768 maps the
    // samples into [-1, 1).
    bool read_more() {
        if (left_ == 0) return false;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, 1024));
        std::vector<std::int16_t> pcm(2 * n);
        if (!read_all(0, pcm.data(), pcm.size() * 2)) {
            // A short or failed read ends both tracks, so later calls return nullopt instead of
            // retrying.
            left_ = 0;
            return false;
        }
        left_ -= n;
        // Both blocks carry the same start frame, which counts frames from the beginning of the
        // data.
        qov::align::Block mic{qov::align::Track::Microphone, start_, std::vector<float>(n)};
        qov::align::Block system{qov::align::Track::SystemAudio, start_, std::vector<float>(n)};
        for (std::size_t i = 0; i < n; ++i) {
            mic.samples[i] = static_cast<float>(pcm[2 * i]) / 32768.0f;
            system.samples[i] = static_cast<float>(pcm[2 * i + 1]) / 32768.0f;
        }
        start_ += n;
        queues_[0].push_back(std::move(mic));
        queues_[1].push_back(std::move(system));
        return true;
    }

    std::uint64_t left_ = 0;
    std::uint64_t start_ = 0;
    std::deque<qov::align::Block> queues_[2];
};

// The cancel test always returns false, so only the end of input or an encoder error ends the
// encoding. The frame and second counts go to standard error, leaving standard output free.
int encode(const char* path) {
    WavTracks tracks;
    if (!tracks.open()) {
        std::fprintf(stderr, "standard input is not the benchmark's WAV\n");
        return 1;
    }
    // Mode 0666 is still narrowed by the process umask.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        return 1;
    }
    auto result = qov::opus::encode_upload(
        std::make_unique<qov::opus::FileWriter>(fd),
        [&](qov::align::Track t) { return tracks.next(t); }, [] { return false; });
    if (!result) {
        std::fprintf(stderr, "encoding failed: %s\n", qov::display(result.error()).c_str());
        return 1;
    }
    std::fprintf(stderr, "frames %llu, seconds %llu\n",
                 static_cast<unsigned long long>(result->frames),
                 static_cast<unsigned long long>(result->seconds));
    return 0;
}

// Creates a default 48 kHz stereo encoder only to read its defaults. It prints complexity, VBR
// on/off and VBR constraint as three integers.
int settings() {
    int error = 0;
    OpusEncoder* st = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &error);
    if (st == nullptr) return 1;
    opus_int32 complexity = 0, constrained = 0, vbr = 0;
    opus_encoder_ctl(st, OPUS_GET_COMPLEXITY(&complexity));
    opus_encoder_ctl(st, OPUS_GET_VBR(&vbr));
    opus_encoder_ctl(st, OPUS_GET_VBR_CONSTRAINT(&constrained));
    opus_encoder_destroy(st);
    std::printf("%d %d %d\n", complexity, vbr, constrained);
    return 0;
}

}  // namespace

// Returns 2 for any mode or argument count it does not recognise.
int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "wav" && argc == 3) return write_wav(std::strtol(argv[2], nullptr, 10));
    if (mode == "encode" && argc == 3) return encode(argv[2]);
    if (mode == "settings" && argc == 2) return settings();
    std::fprintf(stderr, "usage: upload_encode wav MINUTES | encode FILE | settings\n");
    return 2;
}
