#pragma once
// The user's home and runtime folders, found here alone.
#include <expected>
#include <filesystem>

#include "base/error.h"

namespace qov {

// $HOME when it is an absolute path, as the desktop's own programs take it; else the password
// database's entry.
std::expected<std::filesystem::path, Message> home_folder();

// $XDG_RUNTIME_DIR, refused unless it is an absolute path to a folder that this user owns and
// nobody else may enter; without it there is none.
std::expected<std::filesystem::path, Message> runtime_folder();

}  // namespace qov
