#include "bridge/extract_audio.h"

#include <condition_variable>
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
    std::atomic<bool>& done, const std::atomic<bool>& cancel, std::chrono::milliseconds poll) {
    // The wait is on a condition variable so the watcher ends as soon as the export returns.
    std::mutex mutex;
    std::condition_variable ended;
    auto watcher = start_thread("qov-export-stop", [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            if (done.load(std::memory_order_acquire)) return;
            if (cancel.load(std::memory_order_seq_cst)) native.cancel_export();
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
    std::atomic<bool> done{false};
    auto exported =
        export_cancellable(native, recording_text, path_text(playback), done, flag, poll);
    if (!exported) return std::unexpected(extract_error::Io{exported.error()});
    if (cancelled()) return std::unexpected(extract_error::Cancelled{});
    if (*exported != 0) return std::unexpected(native_error(*exported));

    const std::filesystem::path partial =
        std::filesystem::path(upload).replace_extension("partial");
    const NativeAudio::Opened opened = native.open(recording_text);
    if (opened.code != 0) return std::unexpected(native_error(opened.code));

    std::optional<ExtractError> failure;
    std::optional<Encoded> encoded;
    bool encoding_cancelled = false;
    if (auto writer = opus::FileWriter::create(partial); !writer) {
        failure = extract_error::Io{writer.error()};
    } else {
        auto source = [&](align::Track track) {
            auto bytes = native.next(opened.reader, static_cast<std::int64_t>(track));
            return align::read_chunk(track, bytes);
        };
        auto result = opus::encode_upload(std::move(*writer), source, cancelled);
        if (result) {
            encoded = *result;
        } else {
            encoding_cancelled = std::holds_alternative<opus::Cancelled>(result.error());
            failure = from_encoder(result.error());
        }
    }
    // A read error ends a track early and shows only here, so it outranks a finished encoding.
    const std::int64_t closed = native.close(opened.reader);

    std::expected<Encoded, ExtractError> result = std::unexpected(extract_error::Cancelled{});
    if (!encoding_cancelled) {
        if (closed != 0) {
            result = std::unexpected(native_error(closed));
        } else if (failure) {
            result = std::unexpected(*failure);
        } else {
            if (auto moved = private_files::replace(partial, upload); !moved) {
                result = std::unexpected(extract_error::Io{moved.error()});
            } else {
                result = *encoded;
            }
        }
    }
    if (!result) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
    }
    return result;
}

}  // namespace qov::bridge
