// The media server's request line and headers, as a client on the loopback interface sends them.
#include "net/loopback_server.h"
#include "tests/fuzz/fuzz.h"

#include "base/ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto request = qov::loopback::parse_request_head(qov::fuzz::text(data, size));
    if (!request) return 0;
    QOV_FUZZ_CHECK(!request->method.empty());
    QOV_FUZZ_CHECK(request->target.starts_with('/'));
    QOV_FUZZ_CHECK(request->path().size() <= request->target.size());
    int hosts = 0;
    for (const auto& [name, value] : request->headers) {
        QOV_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
        hosts += qov::ascii::lower(name) == "host";
    }
    QOV_FUZZ_CHECK(hosts <= 1);
    return 0;
}
