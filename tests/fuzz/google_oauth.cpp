// The token endpoint's answers and the ID token inside them.
#include "base/base64.h"
#include "google/oauth.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qov::fuzz::text(data, size);
    (void)qov::google::parse_token_response(text);
    (void)qov::google::IdToken::parse(text);
    (void)qov::base64::decode_url(text);
    return 0;
}
