#pragma once
// The desktop's applications as the bridge's open and reveal use them: a link, file or folder
// handed to its default application, and a file shown selected in the file manager.
#include <expected>
#include <filesystem>
#include <string>

namespace QovmarkMac::host {

class Desktop {
  public:
    virtual ~Desktop() = default;
    // Starts the application for `target` (a URL or a path) and returns without waiting for it;
    // fails only when nothing could be started, saying why.
    virtual std::expected<void, std::string> open(const std::string& target) = 0;
    // Fails when no file manager answers.
    virtual std::expected<void, std::string> showItem(const std::filesystem::path& file) = 0;
};

}  // namespace QovmarkMac::host
