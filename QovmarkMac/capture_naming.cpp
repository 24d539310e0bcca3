#include "QovmarkMac/capture_naming.h"

#include <fcntl.h>
#include <stdio.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/private_files.h"

namespace QovmarkMac {
namespace {

std::vector<UChar32> decode(std::string_view text) {
    std::vector<UChar32> out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

void appendUtf8(std::string& out, UChar32 c) {
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
    if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

bool isSpaceOrTab(UChar32 c) {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// Whole grapheme clusters from the start while their UTF-8 bytes stay within `limit`.
std::string keepWithin(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string out;
    if (U_FAILURE(status)) return out;
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        std::string piece;
        u.tempSubStringBetween(start, end).toUTF8String(piece);
        if (out.size() + piece.size() > limit) break;
        out += piece;
    }
    return out;
}

}  // namespace

std::string fileSystemTitle(std::string_view title) {
    // 1. Path separators become "-", control characters spaces.
    std::vector<UChar32> mapped;
    for (UChar32 c : decode(title)) {
        if (c == '/' || c == ':') {
            mapped.push_back('-');
        } else if (u_charType(c) == U_CONTROL_CHAR) {
            mapped.push_back(' ');
        } else {
            mapped.push_back(c);
        }
    }
    // 2. Runs of white space become one space; none at the ends.
    std::string joined;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += piece;
        piece.clear();
    };
    for (UChar32 c : mapped) {
        if (u_isUWhiteSpace(c)) {
            flush();
        } else {
            appendUtf8(piece, c);
        }
    }
    flush();
    // 3. No hidden file.
    std::size_t dots = joined.find_first_not_of('.');
    joined = dots == std::string::npos ? std::string{} : joined.substr(dots);
    // 4. At most 200 bytes, never cutting a character.
    std::string kept = keepWithin(joined, 200);
    // 5. Spaces and tabs trimmed at both ends.
    std::vector<UChar32> chars = decode(kept);
    std::size_t b = 0, e = chars.size();
    while (b < e && isSpaceOrTab(chars[b])) ++b;
    while (e > b && isSpaceOrTab(chars[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) appendUtf8(out, chars[i]);
    // 6.
    return out.empty() ? "Untitled" : out;
}

std::string recordingBaseName(qov::Instant startedAt, std::string_view title,
                              const date::time_zone* timeZone) {
    using namespace std::chrono;
    const auto whole = floor<seconds>(startedAt);
    auto local =
        timeZone ? timeZone->to_local(whole) : date::local_seconds{whole.time_since_epoch()};
    auto day = floor<date::days>(local);
    date::year_month_day ymd{day};
    date::hh_mm_ss<seconds> tod{local - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d%02d", static_cast<int>(ymd.year()),
                  static_cast<int>(static_cast<unsigned>(ymd.month())),
                  static_cast<int>(static_cast<unsigned>(ymd.day())),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()));
    return std::string(text) + " " + fileSystemTitle(title);
}

std::string upperCaseUUID() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_upper(raw, text);
    return text;
}

namespace {
constexpr std::string_view kTemporaryPrefix = ".qovmark-";
constexpr std::string_view kTemporarySuffix = ".mp4";
}  // namespace

std::filesystem::path temporaryRecordingURL(const std::filesystem::path& folder) {
    std::string name(kTemporaryPrefix);
    (name += upperCaseUUID()) += kTemporarySuffix;
    return folder / name;
}

bool isTemporaryRecording(const std::filesystem::path& file) {
    const std::string name = file.filename().native();
    return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() &&
           name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix);
}

namespace {
// Moves without ever replacing; falls back to link and unlink where the file system lacks
// RENAME_NOREPLACE.
int moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}
}  // namespace

std::expected<std::filesystem::path, std::error_code> moveRecording(
    const std::filesystem::path& file, const std::filesystem::path& folder,
    std::string_view baseName) {
    // The file's bytes reach the disk before its new name does, and the name before this
    // returns, so that a crash never leaves a visible recording with nothing in it.
    if (auto synced = qov::private_files::sync_file(file); !synced)
        return std::unexpected(synced.error());
    for (int n = 1; n <= 99; ++n) {
        std::string name(baseName);
        if (n > 1) (name += ' ') += std::to_string(n);
        name += ".mp4";
        auto target = folder / name;
        int err = moveNoReplace(file, target);
        if (err == 0) {
            // Moved whatever this answers: a name that a crash may yet undo is still the name.
            (void)qov::private_files::sync_folder(folder);
            if (file.parent_path() != folder)
                (void)qov::private_files::sync_folder(file.parent_path());
            return target;
        }
        if (err != EEXIST) return std::unexpected(std::error_code(err, std::generic_category()));
    }
    return std::unexpected(std::error_code(EEXIST, std::generic_category()));
}

}  // namespace QovmarkMac
