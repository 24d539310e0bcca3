// The program's audio extraction on a recording of a meeting. "speech SECONDS" writes the sound
// of one to standard output, 48 kHz signed 16-bit, three channels (system audio left and right,
// then the microphone): voices that talk in turns, in phrases and syllables with their own pitch
// and vowels, and the silences between them; the script muxes it with 1080p HEVC into a
// recording. "extract RECORDING PLAYBACK UPLOAD" runs the extraction (mixed M4A playback copy and
// Ogg Opus upload file, side by side) and prints the encoded frames and seconds.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "QovmarkMac/host/ffmpeg/file_media.h"
#include "bridge/native.h"

namespace {

constexpr int kRate = 48000;

// A two-pole resonance: one formant of the vocal tract.
struct Resonator {
    double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
    void tune(double frequency, double bandwidth) {
        const double r = std::exp(-std::numbers::pi * bandwidth / kRate);
        a1 = 2 * r * std::cos(2 * std::numbers::pi * frequency / kRate);
        a2 = -r * r;
        gain = 1 - r;
    }
    double step(double x) {
        const double y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// One talker: a pulse train at a drifting pitch through three formants, shaped into syllables
// (some opening with a hiss), words and phrases, only while `talking`.
class Voice {
  public:
    Voice(double pitch, std::uint32_t seed) : pitch_(pitch), random_(seed) {}

    double next(bool talking) {
        if (left_ <= 0) plan(talking);
        --left_;
        const double t = 1.0 - static_cast<double>(left_) / static_cast<double>(length_);
        if (!voiced_) return 0.0;
        // Rise and fall of a syllable; a phrase's pitch falls towards its end.
        const double envelope = std::sin(std::numbers::pi * t);
        const double f0 = pitch_ * (1.1 - 0.2 * phraseAt()) * (1 + 0.04 * std::sin(9 * t));
        phase_ += f0 / kRate;
        double source = 0;
        if (phase_ >= 1) {
            phase_ -= 1;
            source = 1;
        }
        double out = 0;
        for (auto& f : formants_) out += f.step(source);
        if (t < hiss_) out += 0.3 * noise_(random_) * (1 - t / hiss_);
        return loudness_ * envelope * out;
    }

  private:
    double phraseAt() const {
        return phraseLength_ > 0 ? 1.0 - static_cast<double>(phraseLeft_) / phraseLength_ : 0;
    }

    void plan(bool talking) {
        static constexpr std::array<std::array<double, 3>, 5> kVowels = {{{730, 1090, 2440},
                                                                          {270, 2290, 3010},
                                                                          {530, 1840, 2480},
                                                                          {570, 840, 2410},
                                                                          {300, 870, 2240}}};
        std::uniform_real_distribution<double> u(0, 1);
        if (!talking) {
            voiced_ = false;
            set(0.05);
            phraseLeft_ = 0;
            return;
        }
        if (phraseLeft_ <= 0) {
            // A pause between phrases, then a phrase of 0.8 to 3.5 s.
            phraseLength_ = phraseLeft_ =
                static_cast<std::int64_t>((0.8 + 2.7 * u(random_)) * kRate);
            voiced_ = false;
            set(0.2 + 0.6 * u(random_));
            return;
        }
        voiced_ = u(random_) > 0.12;  // now and then a short gap between words
        set(0.12 + 0.16 * u(random_));
        phraseLeft_ -= length_;
        const auto& v = kVowels[static_cast<std::size_t>(random_() % kVowels.size())];
        for (std::size_t i = 0; i < formants_.size(); ++i)
            formants_[i].tune(v[i] * (0.9 + 0.2 * u(random_)), 60 + 40 * static_cast<double>(i));
        hiss_ = u(random_) < 0.25 ? 0.3 : 0.0;
        loudness_ = 0.5 + 0.5 * u(random_);
    }

    void set(double seconds) {
        length_ = left_ = std::max<std::int64_t>(1, std::llround(seconds * kRate));
    }

    double pitch_;
    std::mt19937 random_;
    std::normal_distribution<double> noise_{0, 1};
    std::array<Resonator, 3> formants_;
    double phase_ = 0;
    double hiss_ = 0;
    double loudness_ = 1;
    bool voiced_ = false;
    std::int64_t length_ = 1, left_ = 0;
    std::int64_t phraseLength_ = 0, phraseLeft_ = 0;
};

int speech(std::int64_t seconds) {
    // Turns of 2 to 20 s: the others (system audio) or the user (microphone), now and then both
    // at once or nobody; a faint noise floor under the microphone.
    std::mt19937 turns(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> floor(0, 1);
    Voice others(120, 1), user(190, 2);
    std::int64_t turnLeft = 0;
    bool othersTalk = false, userTalks = false;
    std::vector<std::int16_t> out;
    out.reserve(3 * kRate / 10);
    auto pcm = [](double v) {
        return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    };
    for (std::int64_t n = 0; n < seconds * kRate; ++n) {
        if (turnLeft-- <= 0) {
            turnLeft = static_cast<std::int64_t>((2 + 18 * u(turns)) * kRate);
            const double who = u(turns);
            othersTalk = who < 0.5 || who > 0.9;
            userTalks = (who >= 0.5 && who < 0.85) || who > 0.95;
        }
        const double a = 1.2 * others.next(othersTalk);
        const double b = 1.5 * user.next(userTalks) + 0.0005 * floor(turns);
        out.push_back(pcm(a));
        out.push_back(pcm(0.9 * a));
        out.push_back(pcm(b));
        if (out.size() == out.capacity()) {
            if (std::fwrite(out.data(), sizeof out[0], out.size(), stdout) != out.size()) return 1;
            out.clear();
        }
    }
    if (std::fwrite(out.data(), sizeof out[0], out.size(), stdout) != out.size()) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int extract(const char* recording, const char* playback, const char* upload) {
    // The exported functions refuse the main thread, as the program never extracts there.
    std::optional<std::expected<qov::Encoded, qov::ExtractError>> result;
    std::thread([&] {
        qov::bridge::native::ExportedAudio native;
        result = qov::bridge::extract_audio(native, recording, playback, upload, nullptr);
    }).join();
    auto& encoded = *result;
    if (!encoded) {
        std::fprintf(stderr, "extraction failed: %s\n", qov::display(encoded.error()).c_str());
        return 1;
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(encoded->frames),
                static_cast<unsigned long long>(encoded->seconds));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Recordings are written and read through FFmpeg, as the program binds it.
    QovmarkMac::useMediaHost(QovmarkMac::host::fileMedia());
    if (argc == 3 && std::strcmp(argv[1], "speech") == 0) return speech(std::atoll(argv[2]));
    if (argc == 5 && std::strcmp(argv[1], "extract") == 0)
        return extract(argv[2], argv[3], argv[4]);
    std::fprintf(stderr,
                 "usage: extract_encode speech SECONDS | extract RECORDING PLAYBACK UPLOAD\n");
    return 2;
}
