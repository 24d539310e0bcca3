#include "google/token_file.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/private_files.h"
#include "base/utf8.h"

namespace qov::google {
namespace {

TokenStoreError file_error(int error) {
    return token_store_error::File{std::generic_category().message(error)};
}

int remove_if_present(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

}  // namespace

std::expected<std::optional<std::string>, TokenStoreError> TokenFile::load() const {
    auto text = private_files::read_file(folder_ / kTokenFileName);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory)
            return std::optional<std::string>{};
        return std::unexpected(file_error(text.error().value()));
    }
    if (!utf8::valid(*text)) {
        return std::unexpected(token_store_error::File{"stream did not contain valid UTF-8"});
    }
    return std::optional<std::string>(std::move(*text));
}

std::expected<void, TokenStoreError> TokenFile::store(std::string_view token) const {
    const auto file = folder_ / kTokenFileName;
    const auto temp = folder_ / kTokenTempName;
    if (int e = remove_if_present(temp); e != 0) return std::unexpected(file_error(e));
    // A failed write leaves the old token and no copy of the new one.
    if (auto written = private_files::write_file_atomically(file, token, 0600, temp); !written)
        return std::unexpected(file_error(written.error().value()));
    return {};
}

std::expected<void, TokenStoreError> TokenFile::forget() const {
    if (int e = remove_if_present(folder_ / kTokenFileName); e != 0) {
        return std::unexpected(file_error(e));
    }
    // A store cut short by a crash may have left the token in the temporary file.
    if (int e = remove_if_present(folder_ / kTokenTempName); e != 0) {
        return std::unexpected(file_error(e));
    }
    (void)private_files::sync_folder(folder_);
    return {};
}

}  // namespace qov::google
