// A process of its own: libcurl comes in with the first request, not with the first client.
#include <gtest/gtest.h>

#include "net/http.h"
#include "net/loopback_server.h"
#include "testing/mapped_library.h"

namespace {

bool curl_mapped() {
    return qov::testing::mapped("libcurl");
}

TEST(HttpLibrary, LibcurlIsLoadedWithTheFirstRequest) {
    auto server = qov::loopback::Server::start([](const qov::loopback::Request&) {
        return qov::loopback::Response{200, {{"Content-Type", "text/plain"}}, "hello", {}, {}};
    });
    ASSERT_TRUE(server.has_value()) << server.error().text;
    const qov::http::Client client;
    EXPECT_FALSE(curl_mapped()) << "libcurl was mapped before any request";

    auto response = client.get("http://" + (*server)->authority() + "/");
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_TRUE(curl_mapped());
}

}  // namespace
