#include "QovmarkMac/host/ffmpeg/movie_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <system_error>
#include <vector>

#include "QovmarkMac/host/ffmpeg/mp4_boxes.h"
#include "base/private_files.h"

namespace QovmarkMac::host::ff {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Header boxes larger than these are not the recorder's.
constexpr std::uint64_t kLargestMovieHeader = 64 << 20;
constexpr std::uint64_t kLargestFragmentHeader = 4 << 20;
constexpr std::uint32_t kNonSyncSample = 0x10000;
constexpr std::uint64_t kLongestTimeline = std::numeric_limits<std::int64_t>::max() / 2;

// `count` samples in a row that share a value. A track's samples are kept as such runs, so that
// what reading them costs follows the fragments' headers, whatever count those claim.
struct Run {
    std::uint64_t count = 0;
    std::uint32_t value = 0;
};

void addRun(std::vector<Run>& runs, std::uint32_t value, std::uint64_t count) {
    if (count == 0) return;
    if (!runs.empty() && runs.back().value == value)
        runs.back().count += count;
    else
        runs.push_back({count, value});
}

struct Chunk {
    std::uint64_t offset = 0;
    std::uint32_t samples = 0;
};

struct Track {
    // The movie's defaults for its fragments (trex).
    std::uint32_t defaultDuration = 0;
    std::uint32_t defaultSize = 0;
    std::uint32_t defaultFlags = 0;
    std::uint32_t mediaScale = 0;
    // Sample by sample: how long each lasts (until the next one's decode time, which keeps a
    // gap between fragments), its size, its composition offset and whether it is a sync sample.
    std::vector<Run> durations;
    std::vector<Run> sizes;
    std::vector<Run> offsets;
    std::vector<Run> sync;  // 1 for sync samples
    std::vector<Chunk> chunks;
    std::uint64_t count = 0;
    bool negativeOffsets = false;
    std::int64_t first = 0;  // the first sample's decode time
    std::int64_t next = 0;   // where the samples end on the track's timeline
    // Filled once every fragment is read, in the track's and the movie's time scales.
    std::uint64_t mediaDuration = 0;
    std::uint64_t trackDuration = 0;
    std::uint64_t startDelay = 0;  // the first sample's decode time, as an empty edit

    // `count` samples alike, from `at` in the file.
    void add(std::uint64_t n, std::uint32_t duration, std::uint32_t size, std::uint32_t offset,
             bool isSync) {
        addRun(durations, duration, n);
        addRun(sizes, size, n);
        addRun(offsets, offset, n);
        addRun(sync, isSync ? 1 : 0, n);
        negativeOffsets |= static_cast<std::int32_t>(offset) < 0;
        count += n;
        next += static_cast<std::int64_t>(n * duration);
    }
};

// Reads big-endian fields from [at, end) of a buffer; a read past the end sets `ok` to false.
struct Fields {
    std::span<const std::uint8_t> data;
    std::size_t at;
    std::size_t end;
    bool ok = true;

    std::uint64_t take(int bytes) {
        if (!ok || end - at < static_cast<std::size_t>(bytes)) {
            ok = false;
            return 0;
        }
        const auto v = bigEndian(&data[at], bytes);
        at += static_cast<std::size_t>(bytes);
        return v;
    }
};

const Box* findBox(const std::vector<Box>& boxes, std::string_view type) {
    for (const auto& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

std::uint64_t rescale(std::uint64_t v, std::uint32_t from, std::uint32_t to) {
    // In two parts, so that neither product overflows.
    return v / from * to + (v % from * to + from / 2) / from;
}

// A full box's field that sits `v0` bytes into its body in version 0 and `v1` in version 1,
// 4 and 8 bytes wide: where it is in `data`, and its width.
std::optional<std::pair<std::size_t, int>> versioned(std::span<const std::uint8_t> data,
                                                     const Box& b, std::size_t v0, std::size_t v1) {
    if (b.end - b.body < 4) return std::nullopt;
    const bool wide = data[b.body] == 1;
    const std::size_t at = b.body + (wide ? v1 : v0);
    const int width = wide ? 8 : 4;
    if (at + static_cast<std::size_t>(width) > b.end) return std::nullopt;
    return std::pair{at, width};
}

// The time scale of a movie or media header (mvhd, mdhd), and the track ID of a track header.
std::optional<std::uint32_t> scaleOrId(std::span<const std::uint8_t> data, const Box& b) {
    auto f = versioned(data, b, 12, 20);
    if (!f) return std::nullopt;
    return static_cast<std::uint32_t>(bigEndian(&data[f->first], 4));
}

// Where the duration of a movie, track or media header is: 16 bytes into the body (version 0)
// or 24 (version 1) for mvhd and mdhd, 20 or 28 for tkhd.
std::optional<std::pair<std::size_t, int>> durationField(std::span<const std::uint8_t> data,
                                                         const Box& b) {
    const bool track = b.type == "tkhd";
    return versioned(data, b, track ? 20 : 16, track ? 28 : 24);
}

// Copies a header box with its duration set. A version-0 box whose 32 bits cannot hold the
// duration goes out as version 1: its two times and its duration 64 bits wide, the rest as it was.
bool copyWithDuration(Boxes& out, std::span<const std::uint8_t> data, const Box& b,
                      std::uint64_t duration) {
    const auto f = durationField(data, b);
    if (!f) return false;
    if (f->second == 4 && duration > std::numeric_limits<std::uint32_t>::max()) {
        const std::size_t times = b.body + 4;  // creation, then modification
        out.openFull(b.type.c_str(), 1, static_cast<std::uint32_t>(bigEndian(&data[b.body], 4)));
        out.u64(bigEndian(&data[times], 4));
        out.u64(bigEndian(&data[times + 4], 4));
        // The time scale (mvhd, mdhd), or the track ID and a reserved word (tkhd).
        out.bytes.insert(out.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(times + 8),
                         data.begin() + static_cast<std::ptrdiff_t>(f->first));
        out.u64(duration);
        out.bytes.insert(out.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(f->first + 4),
                         data.begin() + static_cast<std::ptrdiff_t>(b.end));
        out.close();
        return true;
    }
    const std::size_t at = out.bytes.size() + (f->first - b.start);
    out.copy(data, b);
    for (int i = 0; i < f->second; ++i)
        out.bytes[at + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(duration >> (8 * (f->second - 1 - i)));
    return true;
}

// Where a fragment's samples may lie: the body of the data box that follows its header. Each run
// of samples starts at or after the end of the one before, so no byte holds two samples, and
// the samples of the whole file are at most as many as its bytes.
struct FragmentData {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// The samples of one fragment (moof), read into their tracks.
std::string readFragment(std::span<const std::uint8_t> moof, std::uint64_t moofAt,
                         FragmentData data, std::map<std::uint32_t, Track>& tracks) {
    auto boxes = childBoxes(moof, 8, moof.size());
    if (!boxes) return "a fragment's header does not parse";
    std::uint64_t previousEnd = moofAt;
    std::uint64_t taken = data.from;  // where the samples read so far end
    bool first = true;
    for (const auto& traf : *boxes) {
        if (traf.type != "traf") continue;
        auto inner = childBoxes(moof, traf.body, traf.end);
        const Box* tfhd = inner ? findBox(*inner, "tfhd") : nullptr;
        if (!tfhd) return "a track fragment without its header";
        Fields h{moof, tfhd->body, tfhd->end};
        const auto flags = h.take(4) & 0xffffff;
        auto it = tracks.find(static_cast<std::uint32_t>(h.take(4)));
        if (it == tracks.end()) return "a fragment of a track the movie does not have";
        Track& t = it->second;
        // The data's base: given, the fragment's start, or where the last track fragment's ended.
        std::uint64_t base = (flags & 0x20000) || first ? moofAt : previousEnd;
        if (flags & 0x1) base = h.take(8);
        if ((flags & 0x2) && h.take(4) != 1) return "a second sample description";
        const auto duration = (flags & 0x8) ? h.take(4) : t.defaultDuration;
        const auto size = (flags & 0x10) ? h.take(4) : t.defaultSize;
        const auto sampleFlags = (flags & 0x20) ? h.take(4) : t.defaultFlags;
        if (!h.ok) return "a track fragment header too short";
        if (const Box* tfdt = findBox(*inner, "tfdt")) {
            Fields d{moof, tfdt->body, tfdt->end};
            const bool wide = d.take(4) >> 24 == 1;
            const auto at = d.take(wide ? 8 : 4);
            if (!d.ok || at > kLongestTimeline)
                return "a track fragment's decode time does not read";
            const auto time = static_cast<std::int64_t>(at);
            if (t.count == 0) {
                t.first = t.next = time;
            } else if (time != t.next) {
                // The last sample lasts until this fragment starts.
                Run& last = t.durations.back();
                const std::int64_t lasts = last.value + (time - t.next);
                if (lasts < 0 || lasts > std::numeric_limits<std::uint32_t>::max())
                    return "decode times that go back";
                if (--last.count == 0) t.durations.pop_back();
                addRun(t.durations, static_cast<std::uint32_t>(lasts), 1);
                t.next = time;
            }
        }
        std::uint64_t at = base;
        for (const auto& trun : *inner) {
            if (trun.type != "trun") continue;
            Fields r{moof, trun.body, trun.end};
            const auto head = r.take(4);
            const bool signedOffsets = head >> 24 == 1;
            const auto runFlags = head & 0xffffff;
            const auto count = r.take(4);
            if (runFlags & 0x1)
                at = base + static_cast<std::uint64_t>(
                                static_cast<std::int64_t>(static_cast<std::int32_t>(r.take(4))));
            // A flag and a plain value: GCC's optimiser reads an optional's value here as maybe
            // uninitialised.
            const bool hasFirstFlags = (runFlags & 0x4) != 0;
            const std::uint64_t firstFlags = hasFirstFlags ? r.take(4) : 0;
            const int perSample = 4 * std::popcount(static_cast<unsigned>(runFlags & 0xf00));
            if (!r.ok ||
                (perSample && count > (r.end - r.at) / static_cast<std::size_t>(perSample)))
                return "a track run too short for its samples";
            if (count == 0) continue;
            if (at < taken || at > data.to) return "samples outside their fragment's data";
            if (t.count + count > std::numeric_limits<std::uint32_t>::max() ||
                t.chunks.size() >= std::numeric_limits<std::uint32_t>::max())
                return "more samples than a track can index";
            t.chunks.push_back({at, static_cast<std::uint32_t>(count)});
            auto sample = [&](std::uint64_t n, std::uint64_t d, std::uint64_t s, std::uint64_t f,
                              std::uint64_t c) -> std::string {
                if (!signedOffsets &&
                    c > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                    return "a composition offset out of range";
                if (s == 0) return "an empty sample";
                // Each sample takes at least a byte of the data, so the count is bounded by it.
                if (n > (data.to - at) / s) return "samples outside their fragment's data";
                if (n * d > kLongestTimeline - static_cast<std::uint64_t>(t.next))
                    return "a track's times run past the end";
                t.add(n, static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(s),
                      static_cast<std::uint32_t>(c), (f & kNonSyncSample) == 0);
                at += n * s;
                return {};
            };
            if (perSample == 0) {
                // Every sample alike but perhaps the first: two runs, whatever the count.
                std::uint64_t rest = count;
                if (hasFirstFlags) {
                    if (auto err = sample(1, duration, size, firstFlags, 0); !err.empty())
                        return err;
                    --rest;
                }
                if (rest > 0)
                    if (auto err = sample(rest, duration, size, sampleFlags, 0); !err.empty())
                        return err;
            } else {
                for (std::uint64_t i = 0; i < count; ++i) {
                    const auto d = (runFlags & 0x100) ? r.take(4) : duration;
                    const auto s = (runFlags & 0x200) ? r.take(4) : size;
                    const auto f = (runFlags & 0x400)       ? r.take(4)
                                   : (i == 0 && hasFirstFlags) ? firstFlags
                                                            : sampleFlags;
                    const auto c = (runFlags & 0x800) ? r.take(4) : 0;
                    if (auto err = sample(1, d, s, f, c); !err.empty()) return err;
                }
            }
            taken = at;
        }
        previousEnd = at;
        first = false;
    }
    return {};
}

bool wideChunks(const Track& t) {
    for (const auto& c : t.chunks)
        if (c.offset > std::numeric_limits<std::uint32_t>::max()) return true;
    return false;
}

// The bytes of a track's tables, counted before they are made: an index larger than the file
// it indexes describes samples the file cannot hold.
std::uint64_t tablesSize(const Track& t) {
    std::uint64_t bytes = 6 * 16 + 8 * (t.durations.size() + t.offsets.size()) +
                          12 * t.chunks.size() + (wideChunks(t) ? 8 : 4) * t.chunks.size();
    if (t.sizes.size() > 1) bytes += 4 * t.count;
    if (t.sync.size() > 1 || (t.sync.size() == 1 && t.sync.front().value == 0))
        for (const auto& r : t.sync) bytes += r.value ? 4 * r.count : 0;
    return bytes;
}

// The sample tables of a track: times (stts, ctts), sync samples (stss), chunks (stsc, stco or
// co64) and sizes (stsz).
void writeTables(Boxes& out, const Track& t) {
    auto table = [&](const char* type, int version, const std::vector<Run>& runs) {
        out.openFull(type, static_cast<std::uint8_t>(version), 0);
        out.u32(static_cast<std::uint32_t>(runs.size()));
        for (const auto& [count, value] : runs) {
            out.u32(static_cast<std::uint32_t>(count));
            out.u32(value);
        }
        out.close();
    };
    table("stts", 0, t.durations);
    if (t.offsets.size() > 1 || (t.offsets.size() == 1 && t.offsets.front().value != 0))
        table("ctts", t.negativeOffsets ? 1 : 0, t.offsets);
    if (t.sync.size() > 1 || (t.sync.size() == 1 && t.sync.front().value == 0)) {
        std::uint64_t syncs = 0;
        for (const auto& r : t.sync) syncs += r.value ? r.count : 0;
        out.openFull("stss", 0, 0);
        out.u32(static_cast<std::uint32_t>(syncs));
        std::uint32_t number = 1;
        for (const auto& r : t.sync) {
            for (std::uint64_t i = 0; r.value && i < r.count; ++i)
                out.u32(number + static_cast<std::uint32_t>(i));
            number += static_cast<std::uint32_t>(r.count);
        }
        out.close();
    }

    out.openFull("stsc", 0, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunkRuns;  // first chunk, samples
    for (std::size_t i = 0; i < t.chunks.size(); ++i)
        if (chunkRuns.empty() || chunkRuns.back().second != t.chunks[i].samples)
            chunkRuns.emplace_back(static_cast<std::uint32_t>(i + 1), t.chunks[i].samples);
    out.u32(static_cast<std::uint32_t>(chunkRuns.size()));
    for (const auto& [firstChunk, samples] : chunkRuns) {
        out.u32(firstChunk);
        out.u32(samples);
        out.u32(1);  // the sample description
    }
    out.close();

    out.openFull("stsz", 0, 0);
    const bool sameSize = t.sizes.size() == 1;
    out.u32(sameSize ? t.sizes.front().value : 0);
    out.u32(static_cast<std::uint32_t>(t.count));
    if (!sameSize)
        for (const auto& r : t.sizes)
            for (std::uint64_t i = 0; i < r.count; ++i) out.u32(r.value);
    out.close();

    out.openFull(wideChunks(t) ? "co64" : "stco", 0, 0);
    out.u32(static_cast<std::uint32_t>(t.chunks.size()));
    for (const auto& c : t.chunks) {
        if (wideChunks(t))
            out.u64(c.offset);
        else
            out.u32(static_cast<std::uint32_t>(c.offset));
    }
    out.close();
}

constexpr std::array<std::string_view, 11> kReplacedTables = {
    "stts", "ctts", "stss", "stsc", "stsz", "stz2", "stco", "co64", "sdtp", "sbgp", "cslg"};

// The movie header rebuilt around the samples: each track's tables and lengths, no fragments.
std::string writeMovie(Boxes& out, std::span<const std::uint8_t> moov, const Box& moovBox,
                       std::map<std::uint32_t, Track>& tracks, std::uint64_t movieDuration) {
    auto children = childBoxes(moov, moovBox.body, moovBox.end);
    if (!children) return "the movie header does not parse";
    out.open("moov");
    for (const auto& c : *children) {
        if (c.type == "mvex") continue;
        if (c.type == "mvhd") {
            if (!copyWithDuration(out, moov, c, movieDuration)) return "a movie header too short";
            continue;
        }
        if (c.type != "trak") {
            out.copy(moov, c);
            continue;
        }
        auto parts = childBoxes(moov, c.body, c.end);
        const Box* tkhd = parts ? findBox(*parts, "tkhd") : nullptr;
        const auto id = tkhd ? scaleOrId(moov, *tkhd) : std::nullopt;
        if (!id || !tracks.contains(*id)) return "a track without its header";
        const Track& t = tracks.at(*id);
        out.open("trak");
        for (const auto& p : *parts) {
            if (p.type == "edts") continue;
            if (p.type == "tkhd") {
                if (!copyWithDuration(out, moov, p, t.trackDuration)) return "a short track header";
                if (t.startDelay > 0) {
                    // The track starts later than the movie: an empty edit before its media.
                    out.open("edts");
                    out.openFull("elst", 1, 0);
                    out.u32(2);
                    out.u64(t.startDelay);
                    out.u64(std::numeric_limits<std::uint64_t>::max());  // media time -1
                    out.u32(1 << 16);
                    out.u64(t.trackDuration - t.startDelay);
                    out.u64(0);
                    out.u32(1 << 16);
                    out.close();
                    out.close();
                }
                continue;
            }
            if (p.type != "mdia") {
                out.copy(moov, p);
                continue;
            }
            auto media = childBoxes(moov, p.body, p.end);
            if (!media) return "a track's media does not parse";
            out.open("mdia");
            for (const auto& m : *media) {
                if (m.type == "mdhd") {
                    if (!copyWithDuration(out, moov, m, t.mediaDuration))
                        return "a short media header";
                    continue;
                }
                auto info = m.type == "minf" ? childBoxes(moov, m.body, m.end) : std::nullopt;
                if (!info) {
                    out.copy(moov, m);
                    continue;
                }
                out.open("minf");
                for (const auto& i : *info) {
                    auto tables = i.type == "stbl" ? childBoxes(moov, i.body, i.end) : std::nullopt;
                    if (!tables) {
                        out.copy(moov, i);
                        continue;
                    }
                    out.open("stbl");
                    for (const auto& b : *tables)
                        if (std::find(kReplacedTables.begin(), kReplacedTables.end(), b.type) ==
                            kReplacedTables.end())
                            out.copy(moov, b);
                    writeTables(out, t);
                    out.close();
                }
                out.close();
            }
            out.close();
        }
        out.close();
    }
    out.close();
    if (out.bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return "an index too large for its box";
    return {};
}

// The movie header that follows the file's type.
std::string readMovieHeader(int fd, std::uint64_t fileEnd, std::optional<TopBox>& at, Bytes& moov) {
    const auto ftyp = topBox(fd, 0, fileEnd);
    if (!ftyp || ftyp->type != "ftyp") return "the file does not start with its type";
    at = topBox(fd, ftyp->size, fileEnd);
    if (!at || at->type != "moov" || at->size > kLargestMovieHeader)
        return "no movie header after the file's type";
    return readBox(fd, *at, moov);
}

std::string writeAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t at) {
    if (auto w = qov::private_files::write_all_at(fd, bytes, static_cast<off_t>(at)); !w)
        return w.error().message();
    return {};
}

}  // namespace

std::string indexFragmentedMovie(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    const auto fileEnd = static_cast<std::uint64_t>(st.st_size);

    // ftyp, the movie header, then fragments (moof and mdat) up to the fragment index (mfra).
    std::optional<TopBox> moovAt;
    Bytes moov;
    if (auto err = readMovieHeader(fd, fileEnd, moovAt, moov); !err.empty()) return err;
    const Box moovBox{"moov", 0, static_cast<std::size_t>(moovAt->header), moov.size()};

    std::map<std::uint32_t, Track> tracks;
    std::uint32_t movieScale = 0;
    auto children = childBoxes(moov, moovBox.body, moovBox.end);
    if (!children) return "the movie header does not parse";
    for (const auto& c : *children) {
        if (c.type == "mvhd") movieScale = scaleOrId(moov, c).value_or(0);
        if (c.type == "trak") {
            auto parts = childBoxes(moov, c.body, c.end);
            const Box* tkhd = parts ? findBox(*parts, "tkhd") : nullptr;
            const Box* mdia = parts ? findBox(*parts, "mdia") : nullptr;
            auto media = mdia ? childBoxes(moov, mdia->body, mdia->end) : std::nullopt;
            const Box* mdhd = media ? findBox(*media, "mdhd") : nullptr;
            if (!tkhd || !mdhd) return "a track without its headers";
            const auto id = scaleOrId(moov, *tkhd);
            const auto scale = scaleOrId(moov, *mdhd);
            if (!id || !scale || *scale == 0) return "a track without its headers";
            tracks[*id].mediaScale = *scale;
        }
        if (c.type == "mvex") {
            auto extends = childBoxes(moov, c.body, c.end);
            if (!extends) return "the movie's fragment defaults do not parse";
            for (const auto& trex : *extends) {
                if (trex.type != "trex") continue;
                Fields f{moov, trex.body, trex.end};
                f.take(4);
                const auto id = static_cast<std::uint32_t>(f.take(4));
                f.take(4);
                const auto duration = f.take(4), size = f.take(4), flags = f.take(4);
                auto it = tracks.find(id);
                if (!f.ok || it == tracks.end()) return "fragment defaults for no track";
                it->second.defaultDuration = static_cast<std::uint32_t>(duration);
                it->second.defaultSize = static_cast<std::uint32_t>(size);
                it->second.defaultFlags = static_cast<std::uint32_t>(flags);
            }
        }
    }
    if (movieScale == 0 || tracks.empty()) return "a movie without time scale or tracks";

    // The fragment index comes last, written as the movie was finished: without it, the file
    // is what a crash left, which stays as it is.
    std::uint64_t at = moovAt->at + moovAt->size;
    bool fragments = false, finished = false;
    Bytes moof;
    while (at < fileEnd) {
        const auto b = topBox(fd, at, fileEnd);
        if (!b) return "the file ends inside a box";
        if (b->type == "mfra" && at + b->size == fileEnd) {
            finished = true;
            break;
        }
        if (b->type == "moof") {
            if (b->size > kLargestFragmentHeader || b->header != 8)
                return "a fragment header too large";
            const auto mdat = topBox(fd, at + b->size, fileEnd);
            if (!mdat || mdat->type != "mdat") return "a fragment without its data";
            if (auto err = readBox(fd, *b, moof); !err.empty()) return err;
            const FragmentData data{mdat->at + mdat->header, mdat->at + mdat->size};
            if (auto err = readFragment(moof, at, data, tracks); !err.empty()) return err;
            fragments = true;
        } else if (b->type != "mdat" && b->type != "free") {
            return "a box the recorder does not write: " + b->type;
        }
        at += b->size;
    }
    if (!fragments || !finished) return "not a finished movie in fragments";

    std::uint64_t movieDuration = 0;
    std::uint64_t indexSize = moov.size();
    for (auto& [id, t] : tracks) {
        indexSize += tablesSize(t);
        if (t.count == 0) continue;
        if (t.first < 0 || t.next < t.first) return "a track's times run backwards";
        t.mediaDuration = static_cast<std::uint64_t>(t.next - t.first);
        t.startDelay = rescale(static_cast<std::uint64_t>(t.first), t.mediaScale, movieScale);
        t.trackDuration = rescale(static_cast<std::uint64_t>(t.next), t.mediaScale, movieScale);
        movieDuration = std::max(movieDuration, t.trackDuration);
    }
    if (indexSize > fileEnd || indexSize > std::numeric_limits<std::uint32_t>::max())
        return "an index larger than the movie it indexes";
    Boxes out;
    if (auto err = writeMovie(out, moov, moovBox, tracks, movieDuration); !err.empty()) return err;

    // The index goes to disk after the fragments while the file still reads as fragmented (a
    // second movie header at its end is skipped); then the data box that takes in the first
    // movie header, the fragments and their index makes it an ordinary movie, in one write of
    // one sector.
    auto err = writeAt(fd, out.bytes, fileEnd);
    if (err.empty() && ::fdatasync(fd) != 0) err = std::strerror(errno);
    if (!err.empty()) {
        (void)::ftruncate(fd, static_cast<off_t>(fileEnd));
        return "cannot write the index: " + err;
    }
    Boxes data;
    data.u32(1);
    data.text("mdat");
    data.u64(fileEnd - moovAt->at);
    if (err = writeAt(fd, data.bytes, moovAt->at); !err.empty()) {
        // What was there goes back, so that the file stays the fragmented movie.
        (void)writeAt(fd, std::span(moov).first(data.bytes.size()), moovAt->at);
        (void)::ftruncate(fd, static_cast<off_t>(fileEnd));
        return "cannot write the data's header: " + err;
    }
    // Finished once written: a failed sync leaves one of the two movies either way.
    if (::fdatasync(fd) != 0) return std::string("cannot sync the file: ") + std::strerror(errno);
    return {};
}

std::string setMovieDuration(int fd, std::chrono::nanoseconds length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    std::optional<TopBox> moovAt;
    Bytes moov;
    if (auto err = readMovieHeader(fd, static_cast<std::uint64_t>(st.st_size), moovAt, moov);
        !err.empty())
        return err;
    const auto children = childBoxes(moov, static_cast<std::size_t>(moovAt->header), moov.size());
    const Box* mvhd = children ? findBox(*children, "mvhd") : nullptr;
    const auto field = mvhd ? durationField(moov, *mvhd) : std::nullopt;
    const auto scale = mvhd ? scaleOrId(moov, *mvhd) : std::nullopt;
    if (!field || !scale) return "no movie header box";
    if (*scale == 0) return "the movie has no time scale";
    const auto duration =
        rescale(static_cast<std::uint64_t>(std::max<std::int64_t>(length.count(), 0)),
                1'000'000'000, *scale);
    if (field->second == 4 && duration > std::numeric_limits<std::uint32_t>::max())
        return "too long for the header's field";
    Boxes bytes;
    if (field->second == 4)
        bytes.u32(static_cast<std::uint32_t>(duration));
    else
        bytes.u64(duration);
    return writeAt(fd, bytes.bytes, moovAt->at + field->first);
}

}  // namespace QovmarkMac::host::ff
