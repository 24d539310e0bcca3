#include "bridge/extract_audio.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/private_files.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "media/align.h"
#include "media/file_writer.h"
#include "media/opus.h"

namespace qov::bridge {
namespace {

// Paths cross to the native module as UTF-8 text.
std::string path_text(const std::filesystem::path& path) {
    return utf8::lossy(path.native());
}

ExtractError from_encoder(const opus::EncodeError& error) {
    return std::visit(Overloaded{
                          [](const opus::IoError& e) -> ExtractError {
                              return extract_error::Io{
                                  e.code ? e.code : std::make_error_code(std::errc::io_error)};
                          },
                          [](const auto& e) -> ExtractError { return e; },
                      },
                      error);
}

}  // namespace

std::expected<std::int64_t, std::error_code> export_cancellable(
    NativeAudio& native, const std::string& recording, const std::string& playback,
    std::atomic<bool>& done, const std::function<bool()>& cancel, std::chrono::milliseconds poll) {
    // The wait is on a condition variable so the watcher ends as soon as the export returns.
    std::mutex mutex;
    std::condition_variable ended;
    auto watcher = start_thread("qov-export-stop", [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            if (done.load(std::memory_order_acquire)) return;
            if (cancel()) native.cancel_export();
            ended.wait_for(lock, poll, [&] { return done.load(std::memory_order_acquire); });
        }
    });
    if (!watcher) return std::unexpected(watcher.error().code);
    const std::int64_t code = native.export_mixed(recording, playback);
    {
        std::lock_guard lock(mutex);
        done.store(true, std::memory_order_release);
    }
    ended.notify_all();
    watcher->join();
    return code;
}

namespace {

// How the upload half ended. The reader's close code is kept apart: a read error ends a track
// early and shows only there, so it outranks a finished encoding.
struct UploadOutcome {
    std::int64_t open_code = 0;
    std::int64_t close_code = 0;
    std::optional<ExtractError> failure;
    std::optional<Encoded> encoded;
    bool stopped = false;  // by the cancel test, not by a fault
};

// Encodes the upload file at `partial` from both recorded tracks, until done or `stop`.
UploadOutcome encode_upload_file(NativeAudio& native, const std::string& recording,
                                 const std::filesystem::path& partial,
                                 const opus::CancelTest& stop) {
    UploadOutcome out;
    const NativeAudio::Opened opened = native.open(recording);
    out.open_code = opened.code;
    if (opened.code != 0) return out;
    if (auto writer = opus::FileWriter::create(partial); !writer) {
        out.failure = extract_error::Io{writer.error()};
    } else {
        auto source = [&](align::Track track) {
            auto bytes = native.next(opened.reader, static_cast<std::int64_t>(track));
            return align::read_chunk(track, bytes);
        };
        auto result = opus::encode_upload(std::move(*writer), source, stop);
        if (result) {
            out.encoded = *result;
        } else {
            out.stopped = std::holds_alternative<opus::Cancelled>(result.error());
            out.failure = from_encoder(result.error());
        }
    }
    out.close_code = native.close(opened.reader);
    return out;
}

}  // namespace

std::expected<Encoded, ExtractError> extract_audio(NativeAudio& native,
                                                   const std::filesystem::path& recording,
                                                   const std::filesystem::path& playback,
                                                   const std::filesystem::path& upload,
                                                   const platform::CancelFlag& cancel,
                                                   std::chrono::milliseconds poll) {
    static const std::atomic<bool> kNever{false};
    const std::atomic<bool>& flag = cancel ? *cancel : kNever;
    auto cancelled = [&] { return flag.load(std::memory_order_seq_cst); };
    auto native_error = [](std::int64_t code) {
        return *extract_error_from_export(static_cast<int>(code), false);
    };

    if (cancelled()) return std::unexpected(extract_error::Cancelled{});
    const std::string recording_text = path_text(recording);
    const std::filesystem::path partial =
        std::filesystem::path(upload).replace_extension("partial");

    // The playback copy and the upload file are encoded side by side from one decoding of the
    // recording, which the native module shares between its export and its reader, so the wait
    // is the longer of the two rather than their sum. Either
    // failing stops the other, as the job fails then whatever the other gives; each half writes
    // under a temporary name and moves its file into place only when complete.
    std::atomic<bool> export_failed{false};
    std::atomic<bool> upload_failed{false};
    std::optional<std::expected<std::int64_t, std::error_code>> exported;
    auto exporter = start_thread("qov-export", [&] {
        try {
            std::atomic<bool> done{false};
            exported = export_cancellable(
                native, recording_text, path_text(playback), done,
                [&] { return cancelled() || upload_failed.load(std::memory_order_acquire); }, poll);
        } catch (...) {  // out of memory before the export ran
            exported = std::unexpected(std::make_error_code(std::errc::not_enough_memory));
        }
        if (!*exported || **exported != 0) export_failed.store(true, std::memory_order_release);
    });
    if (!exporter) return std::unexpected(extract_error::Io{exporter.error().code});
    UploadOutcome up;
    try {
        up = encode_upload_file(native, recording_text, partial, [&] {
            return cancelled() || export_failed.load(std::memory_order_acquire);
        });
    } catch (...) {
        upload_failed.store(true, std::memory_order_release);
        exporter->join();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw;
    }
    if (up.open_code != 0 || up.close_code != 0 || (up.failure && !up.stopped))
        upload_failed.store(true, std::memory_order_release);
    exporter->join();

    // A cancel wins over what either half ended with; then the export's own failure, unless
    // it was stopped because the upload half had failed first.
    auto outcome = [&]() -> std::expected<Encoded, ExtractError> {
        if (cancelled()) return std::unexpected(extract_error::Cancelled{});
        if (!*exported) return std::unexpected(extract_error::Io{exported->error()});
        if (**exported != 0 && !upload_failed.load())
            return std::unexpected(native_error(**exported));
        if (up.open_code != 0) return std::unexpected(native_error(up.open_code));
        if (up.close_code != 0) return std::unexpected(native_error(up.close_code));
        if (up.failure) return std::unexpected(*up.failure);
        if (auto moved = private_files::replace(partial, upload); !moved)
            return std::unexpected(extract_error::Io{moved.error()});
        return *up.encoded;
    };
    auto result = outcome();
    if (!result) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
    }
    return result;
}

}  // namespace qov::bridge
