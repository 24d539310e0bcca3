#include "app/folders.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "base/ascii.h"
#include "base/private_files.h"

namespace qov::folders {
namespace {

constexpr std::string_view kVideosKey = "XDG_VIDEOS_DIR=";

constexpr std::string_view kBlank = " \t\r";

// The text between double quotes, with backslash escapes undone; none when not quoted.
std::optional<std::string> unquote(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

std::optional<std::filesystem::path> videos_entry(const std::filesystem::path& home) {
    std::ifstream file(home / ".config" / "user-dirs.dirs");
    if (!file) return std::nullopt;
    std::optional<std::filesystem::path> found;
    std::string line;
    while (std::getline(file, line)) {
        std::string_view text = ascii::trim(line, kBlank);
        if (!text.starts_with(kVideosKey)) continue;
        auto value = unquote(ascii::trim(text.substr(kVideosKey.size()), kBlank));
        found.reset();
        if (!value) continue;
        // "$HOME" alone means the folder is switched off.
        if (value->starts_with("$HOME/") && value->size() > 6) {
            found = home / value->substr(6);
        } else if (value->starts_with("/")) {
            found = std::filesystem::path(*value);
        }
    }
    return found;
}

}  // namespace

std::filesystem::path data_folder(const std::filesystem::path& home, std::string_view identifier) {
    return home / ".local" / "share" / std::string(identifier);
}

std::filesystem::path movies_folder(const std::filesystem::path& home) {
    if (auto entry = videos_entry(home)) return entry->lexically_normal();
    return home / "Videos";
}

Paths paths(Build build, const std::filesystem::path& data_folder,
            const std::filesystem::path& movies_folder) {
    const AppPaths app = build.paths(data_folder, movies_folder);
    return Paths{app.database, app.recordings_dir, data_folder / "audio"};
}

std::expected<void, Message> create(const std::filesystem::path& folder) {
    // Made private: a recording is its owner's alone. A folder the user has keeps its mode.
    if (auto made = private_files::create_folders(folder); !made)
        return std::unexpected(Message{made.error().message()});
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return std::unexpected(Message{std::make_error_code(std::errc::not_a_directory).message()});
    return {};
}

}  // namespace qov::folders
