#pragma once
// A scripted platform whose extraction writes the two derived files as the real one would: the
// playback copy at its path and an upload file of a chosen size.
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "testing/scripted_platform.h"

namespace qov::testing {

class ExtractPlatform : public ScriptedPlatform {
  public:
    std::expected<Encoded, ExtractError> extract_audio(const std::filesystem::path& recording,
                                                       const std::filesystem::path& playback,
                                                       const std::filesystem::path& upload,
                                                       platform::CancelFlag cancel) override {
        auto encoded = ScriptedPlatform::extract_audio(recording, playback, upload, cancel);
        if (!encoded) return encoded;
        std::function<void()> hook;
        std::uintmax_t bytes = 0;
        {
            std::lock_guard lock(extract_mutex_);
            hook = during_;
            bytes = upload_bytes_;
        }
        if (hook) hook();
        std::ofstream(playback) << "m4a";
        std::ofstream(upload).put('O');
        std::filesystem::resize_file(upload, bytes);  // sparse: large sizes cost nothing
        return encoded;
    }

    void set_upload_bytes(std::uintmax_t bytes) {
        std::lock_guard lock(extract_mutex_);
        upload_bytes_ = bytes;
    }
    // Runs inside the extraction, before the files are written.
    void during_extract(std::function<void()> hook) {
        std::lock_guard lock(extract_mutex_);
        during_ = std::move(hook);
    }

  private:
    std::mutex extract_mutex_;
    std::uintmax_t upload_bytes_ = 4000;
    std::function<void()> during_;
};

}  // namespace qov::testing
