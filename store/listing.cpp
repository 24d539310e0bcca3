// The recordings page's view of the catalogue, read in a few queries rather than a few per
// recording, so that a large catalogue lists quickly.
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/detail.h"
#include "store/store.h"
#include "store/transcript_store.h"

namespace qov {
namespace {
using namespace store_detail;
}  // namespace

// Builds the listing from three whole-table reads (recordings, job states and transcript
// languages) and joins them in memory by recording id text. seen is taken by value because the map
// below holds views into its paths and pointers to its entries.
StoreResult<std::vector<ListedRecording>> Store::recording_listing(
    std::vector<recording_store::IdentifiedFile> seen, Unreadable* unreadable) {
    std::vector<std::optional<std::string>> identities;
    QOV_TRY(stored, recordings(&identities, unreadable));
    QOV_TRY(jobs, text_pairs(db_, "SELECT recording, state FROM jobs"));
    QOV_TRY(transcripts, text_pairs(db_, "SELECT recording, language FROM transcripts"));

    // Each path in seen maps to its entry; an entry is erased once used, so it can match at most
    // one recording.
    std::unordered_map<std::string_view, recording_store::IdentifiedFile*> looked_at;
    looked_at.reserve(seen.size());
    for (auto& file : seen) looked_at.emplace(file.file.path.native(), &file);

    std::vector<ListedRecording> out;
    out.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        StoredRecording& recording = stored[i];
        const std::string key = recording.id.text();
        std::optional<DiskFile> file;
        // A recording with no saved identity gets no file. A file is attached only when its
        // identity equals the saved one, whether it came from seen or was identified here.
        if (const auto& saved = identities[i]) {
            if (auto it = looked_at.find(recording.file.native()); it != looked_at.end()) {
                // Taken, not copied; the key is the path taken, so it goes first.
                auto* seen_file = it->second;
                looked_at.erase(it);
                if (seen_file->identity == *saved) file = std::move(seen_file->file);
            } else {
                auto current = recording_store::identified_file(recording.file);
                // A failed identification and an empty result both leave the file unset.
                if (current && *current && (*current)->identity == *saved)
                    file = std::move((*current)->file);
            }
        }
        processing::Processing shown = processing::status::NotProcessed{};
        std::optional<processing::Job> job;
        bool readable = true;
        // A job row that fails to parse leaves the recording shown as NotProcessed instead of
        // failing the whole listing.
        if (auto found = jobs.find(key); found != jobs.end()) {
            auto parsed = transcript_store::parse_job(key, found->second);
            readable = parsed.has_value();
            if (parsed) job = std::move(*parsed);
        }
        if (readable)
            shown = transcript_store::processing_of(recording, job, transcripts.contains(key));
        out.push_back(ListedRecording{std::move(recording), std::move(file), std::move(shown)});
    }
    return out;
}

}  // namespace qov
