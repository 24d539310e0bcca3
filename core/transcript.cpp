#include "core/transcript.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"

namespace qov {
namespace {

using json::Read;
using json::Value;

std::string element_path(std::string_view path, std::size_t i) {
    return std::string(path) + "[" + std::to_string(i) + "]";
}

// Object::of names "an object" in its message; the service's records are named after their
// struct so that a message says which part of the answer had the wrong shape.
Read<json::Object> struct_of(const Value& v, std::string_view record, std::string_view path,
                             std::string_view name) {
    if (!v.is_object()) return std::unexpected(json::type_error(record, path, name, v));
    return json::Object::of(v, std::string(record), std::string(path));
}

template <class F>
auto read_list(const Value& v, std::string_view record, std::string_view path, F&& element)
    -> Read<std::vector<typename decltype(element(v, std::string{}))::value_type>> {
    using T = typename decltype(element(v, std::string{}))::value_type;
    if (!v.is_array()) return std::unexpected(json::type_error(record, path, "a list", v));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        QOV_TRY(item, element(v[i], element_path(path, i)));
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

// ---- model JSON ------------------------------------------------------------------------------

std::string describe(const SpeakerKey& key) {
    return "SpeakerKey { channel: " + std::to_string(key.channel) +
           ", index: " + std::to_string(key.index) + " }";
}

Value to_json(const SpeakerKey& key) {
    Value out = Value::object();
    out["channel"] = key.channel;
    out["index"] = key.index;
    return out;
}

Value to_json(const Speaker& speaker) {
    Value out = Value::object();
    out["key"] = to_json(speaker.key);
    out["name"] = speaker.name ? Value(*speaker.name) : Value(nullptr);
    return out;
}

Value to_json(const WordTime& word) {
    Value out = Value::object();
    out["startMs"] = word.start_ms;
    out["endMs"] = word.end_ms;
    out["text"] = word.text;
    return out;
}

Value to_json(const Segment& segment) {
    Value words = Value::array();
    for (const auto& w : segment.words) words.push_back(to_json(w));
    Value out = Value::object();
    out["index"] = segment.index;
    out["startMs"] = segment.start_ms;
    out["endMs"] = segment.end_ms;
    out["speaker"] = to_json(segment.speaker);
    out["text"] = segment.text;
    out["words"] = std::move(words);
    out["edited"] = segment.edited;
    return out;
}

Value to_json(const Transcript& transcript) {
    Value segments = Value::array();
    for (const auto& s : transcript.segments) segments.push_back(to_json(s));
    Value speakers = Value::array();
    for (const auto& s : transcript.speakers) speakers.push_back(to_json(s));
    Value out = Value::object();
    out["recording"] = to_json(transcript.recording);
    out["language"] = transcript.language;
    out["segments"] = std::move(segments);
    out["speakers"] = std::move(speakers);
    return out;
}

Read<SpeakerKey> speaker_key_from_json(const Value& value, std::string_view record,
                                       std::string_view path) {
    if (value.is_array()) {
        if (value.size() != 2) {
            return std::unexpected(json::JsonError{json::where(record, path) +
                                                   " must be a list of 2 elements, not " +
                                                   std::to_string(value.size())});
        }
        QOV_TRY(channel, json::as<std::uint8_t>(value[0], record, element_path(path, 0)));
        QOV_TRY(index, json::as<std::uint8_t>(value[1], record, element_path(path, 1)));
        return SpeakerKey{channel, index};
    }
    QOV_TRY(object, struct_of(value, record, path, "struct SpeakerKey"));
    QOV_TRY(channel, object.required<std::uint8_t>("channel"));
    QOV_TRY(index, object.required<std::uint8_t>("index"));
    return SpeakerKey{channel, index};
}

Read<std::vector<WordTime>> word_times_from_json(const Value& value, std::string_view record,
                                                 std::string_view path) {
    return read_list(value, record, path,
                     [&](const Value& v, const std::string& at) -> Read<WordTime> {
                         QOV_TRY(object, struct_of(v, record, at, "struct WordTime"));
                         QOV_TRY(start, object.required<std::uint32_t>("startMs"));
                         QOV_TRY(end, object.required<std::uint32_t>("endMs"));
                         QOV_TRY(text, object.required<std::string>("text"));
                         return WordTime{start, end, std::move(text)};
                     });
}

Read<std::vector<WordTime>> parse_word_times(std::string_view text) {
    constexpr std::string_view record = "word timings";
    QOV_TRY(value, json::parse(text, record));
    return word_times_from_json(value, record);
}

namespace transcript {
namespace {

constexpr std::string_view kRecord = "response";

struct Alternative {
    std::vector<std::string> languages;
};

struct Channel {
    std::vector<Alternative> alternatives;
};

struct Response {
    std::uint32_t channels = 0;
    std::vector<Channel> results_channels;
    std::vector<Utterance> utterances;
};

Read<Word> read_word(const Value& v, const std::string& path) {
    QOV_TRY(o, struct_of(v, kRecord, path, "struct Word"));
    Word w;
    QOV_TRY(word, o.required<std::string>("word"));
    w.word = std::move(word);
    QOV_TRY(start, o.required<double>("start"));
    w.start = start;
    QOV_TRY(end, o.required<double>("end"));
    w.end = end;
    QOV_TRY(punctuated, o.optional<std::string>("punctuated_word"));
    w.punctuated_word = std::move(punctuated);
    return w;
}

Read<Utterance> read_utterance(const Value& v, const std::string& path) {
    QOV_TRY(o, struct_of(v, kRecord, path, "struct Utterance"));
    Utterance u;
    QOV_TRY(start, o.required<double>("start"));
    u.start = start;
    QOV_TRY(end, o.required<double>("end"));
    u.end = end;
    QOV_TRY(channel, o.required<std::uint8_t>("channel"));
    u.channel = channel;
    QOV_TRY(speaker, o.optional<std::uint32_t>("speaker"));
    u.speaker = speaker.value_or(0);
    QOV_TRY(text, o.required<std::string>("transcript"));
    u.transcript = std::move(text);
    QOV_TRY(words, o.required_with("words", [](const Value& list, const std::string& at) {
        return read_list(list, kRecord, at, read_word);
    }));
    u.words = std::move(words);
    return u;
}

Read<std::string> read_text(const Value& v, const std::string& path) {
    return json::as<std::string>(v, kRecord, path);
}

Read<Alternative> read_alternative(const Value& v, const std::string& path) {
    QOV_TRY(o, struct_of(v, kRecord, path, "struct Alternative"));
    QOV_TRY(languages, o.optional_with("languages", [](const Value& list, const std::string& at) {
        return read_list(list, kRecord, at, read_text);
    }));
    return Alternative{languages.value_or(std::vector<std::string>{})};
}

Read<Channel> read_channel(const Value& v, const std::string& path) {
    QOV_TRY(o, struct_of(v, kRecord, path, "struct Channel"));
    QOV_TRY(alternatives, 
        o.required_with("alternatives", [](const Value& list, const std::string& at) {
            return read_list(list, kRecord, at, read_alternative);
        }));
    return Channel{std::move(alternatives)};
}

Read<Response> read_response(std::string_view body) {
    QOV_TRY(doc, json::parse(body, kRecord));
    QOV_TRY(root, struct_of(doc, kRecord, {}, "struct Response"));

    Response r;
    QOV_TRY(metadata, root.required_with("metadata", [](const Value& v, const std::string& at) {
        return struct_of(v, kRecord, at, "struct Metadata");
    }));
    QOV_TRY(channels, metadata.required<std::uint32_t>("channels"));
    r.channels = channels;

    QOV_TRY(results, root.required_with("results", [](const Value& v, const std::string& at) {
        return struct_of(v, kRecord, at, "struct Results");
    }));
    QOV_TRY(result_channels, 
        results.required_with("channels", [](const Value& list, const std::string& at) {
            return read_list(list, kRecord, at, read_channel);
        }));
    r.results_channels = std::move(result_channels);
    QOV_TRY(utterances, 
        results.required_with("utterances", [](const Value& list, const std::string& at) {
            return read_list(list, kRecord, at, read_utterance);
        }));
    r.utterances = std::move(utterances);
    return r;
}

// Maps doubles onto integers in the IEEE total order, so that -0.0 sorts before +0.0.
std::int64_t total_order_key(double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool is_separator(UChar32 c) {
    return utf8::is_white_space(static_cast<char32_t>(c)) || c == 0x2D || c == 0x2014;
}

bool is_dropped_punctuation(UChar32 c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E) || c == 0xA1 || c == 0xA3 || c == 0xAB || c == 0xBB ||
           c == 0xBF || c == 0x964 || c == 0x965 || (c >= 0x2010 && c <= 0x2027) ||
           (c >= 0x2030 && c <= 0x205E) || c == 0x20AC || c == 0x20B9;
}

// The full lowercase mapping of one code point without context: the simple mapping everywhere
// except U+0130, the only code point whose unconditional full mapping is longer.
void append_lower(std::string& out, UChar32 c) {
    if (c == 0x130) {
        out += "i\xCC\x87";
        return;
    }
    utf8::append(out, static_cast<char32_t>(u_tolower(c)));
}

}  // namespace

std::uint32_t ms(double seconds) {
    // NaN fails every comparison, so it lands here with the negatives.
    if (!(seconds > 0)) return 0;
    const double rounded = std::round(seconds * 1000.0);
    constexpr double top = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    if (!(rounded < top)) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

double effective_end(const Utterance& utterance) {
    if (utterance.words.empty()) return utterance.end;
    return std::min(utterance.end, utterance.words.back().start + 0.5);
}

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    auto finish = [&] {
        if (piece.empty()) return;
        out.push_back(piece == "ok" ? std::string("okay") : std::move(piece));
        piece.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Step step = utf8::step(text, i);
        i += step.length;
        const auto c = static_cast<UChar32>(step.code_point.value_or(0xFFFD));
        if (is_separator(c)) {
            finish();
        } else if (!is_dropped_punctuation(c)) {
            append_lower(piece, c);
        }
    }
    finish();
    return out;
}

bool is_echo(const Utterance& microphone, const std::vector<Utterance>& remote) {
    const auto words = tokens(microphone.transcript);
    if (words.empty()) return false;
    const double mic_end = effective_end(microphone);
    std::unordered_set<std::string> heard;
    for (const auto& x : remote) {
        if (x.start - 0.5 < mic_end && microphone.start < effective_end(x) + 0.5) {
            for (auto& t : tokens(x.transcript)) heard.insert(std::move(t));
        }
    }
    std::size_t found = 0;
    for (const auto& t : words) found += heard.contains(t) ? 1 : 0;
    // found / words >= 0.6, kept in integers so that 3 of 5 is exactly on the line.
    return found * 5 >= words.size() * 3;
}

std::expected<Transcript, DeepgramError> parse_deepgram(const RecordingId& recording,
                                                        std::string_view body) {
    auto response = read_response(body);
    if (!response) return std::unexpected(InvalidResponse{response.error()});
    if (response->channels != 2) return std::unexpected(ChannelCount{response->channels});

    Transcript out{recording, {}, {}, {}};
    std::vector<std::string> languages;
    for (const auto& channel : response->results_channels) {
        if (channel.alternatives.empty()) continue;
        for (const auto& language : channel.alternatives.front().languages) {
            if (std::find(languages.begin(), languages.end(), language) == languages.end()) {
                languages.push_back(language);
            }
        }
    }
    for (std::size_t i = 0; i < languages.size(); ++i) {
        if (i > 0) out.language += ',';
        out.language += languages[i];
    }

    std::vector<Utterance> remote;
    for (const auto& u : response->utterances) {
        if (u.channel == 1) remote.push_back(u);
    }
    std::vector<const Utterance*> kept;
    for (const auto& u : response->utterances) {
        if (u.channel != 0 || !is_echo(u, remote)) kept.push_back(&u);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Utterance* a, const Utterance* b) {
        const auto ka = total_order_key(a->start);
        const auto kb = total_order_key(b->start);
        if (ka != kb) return ka < kb;
        return a->channel < b->channel;
    });

    std::set<SpeakerKey> keys;
    out.segments.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Utterance& u = *kept[i];
        SpeakerKey key{u.channel, 0};
        if (u.channel != 0) {
            if (u.speaker > 255) return std::unexpected(SpeakerOutOfRange{u.speaker});
            key.index = static_cast<std::uint8_t>(u.speaker);
        }
        Segment s;
        s.index = static_cast<std::uint32_t>(i);
        s.start_ms = ms(u.start);
        s.end_ms = std::max(ms(effective_end(u)), s.start_ms);
        s.speaker = key;
        s.text = u.transcript;
        s.words.reserve(u.words.size());
        for (const auto& w : u.words) {
            WordTime t;
            t.text = w.punctuated_word ? *w.punctuated_word : w.word;
            t.start_ms = ms(w.start);
            t.end_ms = std::max(t.start_ms, std::min(ms(w.end), s.end_ms));
            s.words.push_back(std::move(t));
        }
        s.edited = false;
        out.segments.push_back(std::move(s));
        keys.insert(key);
    }
    for (const auto& key : keys) out.speakers.push_back(Speaker{key, std::nullopt});
    return out;
}

}  // namespace transcript
}  // namespace qov
