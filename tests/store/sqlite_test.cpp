#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <string>

#include "core/url.h"
#include "store/detail.h"

namespace {

// Each format escapes its own set with the one encoder: a form's name or value escapes all but
// "*-._" and alphanumerics, the catalogue's path text only '%' and bytes that are not UTF-8, a
// SQLite URI file name all but "/-._~" and alphanumerics. The texts are stored or sent, so each
// row is the text already in use.
TEST(PercentEncoding, EachFormatEscapesItsOwnSet) {
    const struct {
        std::string bytes;
        std::string form;
        std::string catalogue;
        std::string uri;
    } cases[] = {
        {"/v/a b.db", "%2Fv%2Fa+b.db", "/v/a b.db", "file:/v/a%20b.db?immutable=1"},
        {"/v/100%#?&=+.db", "%2Fv%2F100%25%23%3F%26%3D%2B.db", "/v/100%#?&=+.db",
         "file:/v/100%25%23%3F%26%3D%2B.db?immutable=1"},
        {"/v/caf\xc3\xa9~*", "%2Fv%2Fcaf%C3%A9%7E*", "/v/caf\xc3\xa9~*",
         "file:/v/caf%C3%A9~%2A?immutable=1"},
        {"/v/caf\xe9\x01\x7f", "%2Fv%2Fcaf%E9%01%7F", "%/v/caf%E9\x01\x7f",
         "file:/v/caf%E9%01%7F?immutable=1"},
        {"%v-_.AZaz09", "%25v-_.AZaz09", "%%25v-_.AZaz09", "file:%25v-_.AZaz09?immutable=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qov::url::form_encode(c.bytes), c.form) << c.bytes;
        EXPECT_EQ(qov::store_detail::path_text(c.bytes), c.catalogue) << c.bytes;
        EXPECT_EQ(qov::sqlite::immutable_uri(c.bytes), c.uri) << c.bytes;
    }
}

}  // namespace
