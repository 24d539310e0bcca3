#pragma once
// The user's home and runtime folders, found here alone.
#include <expected>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace qov {

// $HOME when it is an absolute path, as the desktop's own programs take it; else the password
// database's entry.
std::expected<std::filesystem::path, Message> home_folder();

// $XDG_RUNTIME_DIR when it is an absolute path, else "/tmp/<identifier>-<uid>", made 0700;
// refused unless this user owns it and nobody else may enter it.
std::expected<std::filesystem::path, Message> runtime_folder(std::string_view identifier);

}  // namespace qov
