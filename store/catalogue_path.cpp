// The catalogue's path column: the path's own bytes, kept as text.
#include "base/ascii.h"
#include "base/utf8.h"
#include "core/url.h"
#include "store/detail.h"

namespace qov::store_detail {

namespace {
constexpr char kEscaped = '%';
}

std::string path_text(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (utf8::valid(bytes) && !bytes.starts_with(kEscaped)) return bytes;
    std::string out(1, kEscaped);
    out.reserve(bytes.size() + 1);
    for (std::size_t at = 0; at < bytes.size();) {
        const auto step = utf8::step(bytes, at);
        if (!step.code_point || bytes[at] == kEscaped) {
            // The set is '%' and the bytes of a sequence that is not UTF-8: all of this step's.
            ascii::percent_encode_into(out, std::string_view(bytes).substr(at, step.length),
                                       [](unsigned char) { return true; });
        } else {
            out.append(bytes, at, step.length);
        }
        at += step.length;
    }
    return out;
}

std::filesystem::path path_of_text(std::string_view text) {
    if (!text.starts_with(kEscaped)) return std::filesystem::path(text);
    return std::filesystem::path(url::percent_decode(text.substr(1)));
}

}  // namespace qov::store_detail
