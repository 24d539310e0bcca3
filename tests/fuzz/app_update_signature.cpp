// The detached signature file of a release and the public-key file, in their Base64 texts.
#include "app/update/update_signature.h"
#include "base/base64.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qov::fuzz::text(data, size);
    static const qov::updates::PublicKey key{};
    static const std::uint8_t package[] = {'q', 'o', 'v'};
    // A signature by a key of zeros over these bytes cannot be forged by chance.
    QOV_FUZZ_CHECK(!qov::updates::verify(key, package, text, std::nullopt));
    (void)qov::updates::verify(key, package, text, std::string_view("0.2.0"));
    (void)qov::updates::read_public_key(text);
    (void)qov::updates::signed_version(text);
    if (auto bytes = qov::base64::decode(text)) QOV_FUZZ_CHECK(bytes->size() * 4 <= size * 3);
    return 0;
}
