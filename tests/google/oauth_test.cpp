#include "google/oauth.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

using namespace qov::google;
using namespace std::chrono;

// RFC 7636 appendix B: the verifier's octets, its text and its S256 challenge.
constexpr std::array<std::uint8_t, 32> kRfcVerifierBytes{
    116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
    22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
constexpr std::string_view kRfcVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kRfcChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

constexpr std::array<std::uint8_t, 16> kStateBytes{0xfb, 0xff, 0xbf, 0, 1, 2,  3,  4,
                                                   5,    6,    7,    8, 9, 10, 11, 12};

const OAuthClient kClient{"123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example",
                          "GOCSPX-secret/with+odd=chars"};

// An ID token whose payload is `claims`; header and signature are never read.
std::string id_token(std::string_view claims) {
    return "eyJhbGciOiJSUzI1NiJ9." + qov::base64::encode_url(claims) + ".c2lnbmF0dXJl";
}

PendingAuthorization rfc_attempt(std::uint16_t port = 8765) {
    return PendingAuthorization(kClient.client_id, port, kRfcVerifierBytes, kStateBytes);
}

// --- PKCE and the authorization URL ---------------------------------------------------------

TEST(Pkce, MatchesTheRfc7636Vector) {
    const auto attempt = rfc_attempt();
    EXPECT_EQ(attempt.verifier(), kRfcVerifier);
    EXPECT_EQ(code_challenge(attempt.verifier()), kRfcChallenge);
    EXPECT_NE(attempt.authorization_url().find("&code_challenge=" + std::string(kRfcChallenge) +
                                               "&code_challenge_method=S256&"),
              std::string::npos);
}

TEST(Pkce, RandomMaterialHasFixedLengthsAndUrlSafeCharacters) {
    for (int i = 0; i < 20; ++i) {
        std::array<std::uint8_t, 32> verifier{};
        std::array<std::uint8_t, 16> state{};
        ASSERT_TRUE(random_bytes(verifier).has_value());
        ASSERT_TRUE(random_bytes(state).has_value());
        const PendingAuthorization attempt("id", 1, verifier, state);
        const std::string challenge = code_challenge(attempt.verifier());
        EXPECT_EQ(attempt.verifier().size(), 43u);
        EXPECT_EQ(attempt.state().size(), 22u);
        EXPECT_EQ(challenge.size(), 43u);
        for (const auto* text : {&attempt.verifier(), &attempt.state(), &challenge}) {
            EXPECT_EQ(text->find_first_of("=+/"), std::string::npos) << *text;
        }
    }
}

TEST(Pkce, RandomBytesDiffer) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(random_bytes(a).has_value());
    ASSERT_TRUE(random_bytes(b).has_value());
    EXPECT_NE(a, b);
}

TEST(AuthorizationUrl, HasTheNinePairsInOrder) {
    const auto attempt = rfc_attempt(49152);
    EXPECT_EQ(attempt.redirect_uri(), "http://127.0.0.1:49152");
    EXPECT_EQ(attempt.authorization_url(),
              "https://accounts.google.com/o/oauth2/v2/auth"
              "?client_id=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152"
              "&response_type=code"
              "&scope=openid+email+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events."
              "readonly"
              "&code_challenge=" +
                  std::string(kRfcChallenge) +
                  "&code_challenge_method=S256"
                  "&state=-_-_AAECAwQFBgcICQoLDA"
                  "&access_type=offline"
                  "&prompt=consent");
}

TEST(AuthorizationUrl, UsesTheGivenEndpoint) {
    const auto url = rfc_attempt().authorization_url("http://127.0.0.1:9/auth");
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:9/auth?client_id=")) << url;
}

TEST(CalendarScope, IsTheReadOnlyEventsScope) {
    EXPECT_EQ(kCalendarScope.size(), 56u);
    EXPECT_TRUE(kCalendarScope.ends_with("/auth/calendar.events.readonly"));
}

// --- token-endpoint forms -------------------------------------------------------------------

TEST(TokenForms, AuthorizationCodeGrant) {
    const auto attempt = rfc_attempt(4000);
    const Form form = attempt.token_request(kClient, "4/0Ab+cd");
    const Form expected{
        {"grant_type", "authorization_code"},
        {"code", "4/0Ab+cd"},
        {"code_verifier", std::string(kRfcVerifier)},
        {"redirect_uri", "http://127.0.0.1:4000"},
        {"client_id", kClient.client_id},
        {"client_secret", kClient.client_secret},
    };
    EXPECT_EQ(form, expected);
    EXPECT_EQ(form_body(form),
              "grant_type=authorization_code&code=4%2F0Ab%2Bcd&code_verifier=" +
                  std::string(kRfcVerifier) +
                  "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4000&client_id=" + kClient.client_id +
                  "&client_secret=GOCSPX-secret%2Fwith%2Bodd%3Dchars");
}

TEST(TokenForms, RefreshTokenGrant) {
    const Form expected{
        {"grant_type", "refresh_token"},
        {"refresh_token", "1//refresh"},
        {"client_id", kClient.client_id},
        {"client_secret", kClient.client_secret},
    };
    EXPECT_EQ(refresh_request(kClient, "1//refresh"), expected);
}

// --- token answers --------------------------------------------------------------------------

const std::string kScope = "openid " + std::string(kCalendarScope) + " email";

struct AnswerCase {
    std::string name;
    std::string body;
    std::string error;  // display text; empty when the answer is accepted
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class TokenAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TokenAnswer, IsReadOrRefusedWithItsText) {
    const auto& c = GetParam();
    auto result = parse_token_response(c.body);
    if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.error);
    }
}

const std::string kNoShape =
    "token response is not valid: data did not match any variant of untagged enum "
    "RawTokenResponse";
const std::string kGoodId = id_token(R"({"hd":"example.com","exp":1700000000})");

INSTANTIATE_TEST_SUITE_P(
    Table, TokenAnswer,
    ::testing::Values(
        AnswerCase{"refused_with_status_400_and_description",
                   R"({"error":"invalid_grant","error_description":"Token has been expired"})",
                   "Google refused the token request: invalid_grant"},
        AnswerCase{"error_wins_over_tokens",
                   R"({"error":"invalid_client","access_token":"a","expires_in":1})",
                   "Google refused the token request: invalid_client"},
        AnswerCase{"non_string_error_is_not_the_error_shape",
                   R"({"error":5,"access_token":"a","expires_in":1})", ""},
        AnswerCase{"scope_without_calendar",
                   R"({"access_token":"a","expires_in":3599,"scope":"openid email"})",
                   "calendar access was not granted"},
        AnswerCase{"no_scope_member", R"({"access_token":"a","expires_in":3599})", ""},
        AnswerCase{"null_members", R"({"access_token":"a","expires_in":1,"refresh_token":null,
                   "id_token":null,"scope":null})",
                   ""},
        AnswerCase{
            "calendar_scope_in_other_case",
            R"({"access_token":"a","expires_in":1,"scope":"HTTPS://WWW.GOOGLEAPIS.COM/AUTH/CALENDAR.EVENTS.READONLY"})",
            "calendar access was not granted"},
        AnswerCase{"calendar_scope_with_extra_characters",
                   R"({"access_token":"a","expires_in":1,"scope":")" + std::string(kCalendarScope) +
                       R"(x"})",
                   "calendar access was not granted"},
        AnswerCase{"calendar_scope_between_double_spaces",
                   R"({"access_token":"a","expires_in":1,"scope":"openid  )" +
                       std::string(kCalendarScope) + R"(  email"})",
                   ""},
        AnswerCase{"scope_reported_before_bad_id_token",
                   R"({"access_token":"a","expires_in":1,"scope":"email","id_token":"x.y"})",
                   "calendar access was not granted"},
        AnswerCase{"expires_in_with_fraction", R"({"access_token":"a","expires_in":3599.5})",
                   kNoShape},
        AnswerCase{"expires_in_negative", R"({"access_token":"a","expires_in":-1})", kNoShape},
        AnswerCase{"expires_in_too_large", R"({"access_token":"a","expires_in":4294967296})",
                   kNoShape},
        AnswerCase{"expires_in_largest", R"({"access_token":"a","expires_in":4294967295})", ""},
        AnswerCase{"missing_access_token", R"({"expires_in":3599})", kNoShape},
        AnswerCase{"missing_expires_in", R"({"access_token":"a"})", kNoShape},
        AnswerCase{"access_token_not_text", R"({"access_token":1,"expires_in":1})", kNoShape},
        AnswerCase{"not_an_object", R"(["access_token"])", kNoShape},
        AnswerCase{"member_twice", R"({"access_token":"a","access_token":"b","expires_in":1})",
                   "token response is not valid: token response: invalid JSON (member "
                   "\"access_token\" given twice)"},
        AnswerCase{"id_token_two_segments",
                   R"({"access_token":"a","expires_in":1,"id_token":"abc.def"})",
                   "ID token is not valid"},
        AnswerCase{"id_token_four_segments",
                   R"({"access_token":"a","expires_in":1,"id_token":")" + kGoodId + R"(.x"})",
                   "ID token is not valid"},
        AnswerCase{"good_id_token",
                   R"({"access_token":"a","expires_in":1,"id_token":")" + kGoodId + R"("})", ""}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(TokenAnswerRead, KeepsEveryMember) {
    const std::string body = R"({"access_token":"ya29.a","refresh_token":"1//r","id_token":")" +
                             kGoodId + R"(","expires_in":3599,"scope":")" + kScope +
                             R"(","token_type":"Bearer"})";
    auto tokens = parse_token_response(body);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
    EXPECT_EQ(tokens->access_token, "ya29.a");
    EXPECT_EQ(tokens->refresh_token, "1//r");
    EXPECT_EQ(tokens->expires_in, seconds(3599));
    ASSERT_TRUE(tokens->id_token.has_value());
    EXPECT_EQ(tokens->id_token->raw, kGoodId);
    EXPECT_EQ(tokens->id_token->hd, "example.com");
    EXPECT_EQ(tokens->id_token->exp, qov::Instant{seconds(1700000000)});
}

TEST(TokenAnswerRead, NonJsonBodyGivesTheReadersCategoryAndPosition) {
    auto result = parse_token_response("<html><body>Proxy error</body></html>");
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().display();
    EXPECT_TRUE(text.starts_with(
        "token response is not valid: token response: invalid JSON (syntax error)"))
        << text;
    EXPECT_EQ(text.find("Proxy"), std::string::npos) << text;
}

TEST(TokenAnswerRead, WithoutIdOrRefreshTokenIsAccepted) {
    auto tokens = parse_token_response(R"({"access_token":"a","expires_in":60})");
    ASSERT_TRUE(tokens.has_value());
    EXPECT_FALSE(tokens->refresh_token.has_value());
    EXPECT_FALSE(tokens->id_token.has_value());
}

TEST(TokenAnswerRead, ErrorTextsNeverQuoteTheAnswer) {
    const std::string secret = "ya29.SECRET-TOKEN";
    const std::string bodies[] = {
        R"({"access_token":")" + secret + R"(","expires_in":"soon"})",
        R"({"access_token":")" + secret + R"(","access_token":")" + secret + R"("})",
        R"({"access_token":")" + secret + R"(",})",
        secret,
        R"({"access_token":"a","expires_in":1,"id_token":")" + secret + R"("})",
    };
    for (const auto& body : bodies) {
        auto result = parse_token_response(body);
        ASSERT_FALSE(result.has_value()) << body;
        EXPECT_EQ(result.error().display().find("SECRET"), std::string::npos)
            << result.error().display();
    }
}

// --- ID tokens ------------------------------------------------------------------------------

TEST(IdTokenParse, ReadsOrRefusesTheClaims) {
    struct Case {
        std::string name;
        std::string token;
        bool ok;
        std::optional<std::string> hd = std::nullopt;
        std::int64_t exp = 0;
    };
    const std::string payload =
        qov::base64::encode_url(R"({"exp":12})");  // ten bytes: two "=" when padded
    const Case cases[] = {
        {"hd_and_exp", id_token(R"({"hd":"a.org","exp":42,"sub":"x"})"), true, "a.org", 42},
        {"no_hd", id_token(R"({"exp":42})"), true, std::nullopt, 42},
        {"null_hd", id_token(R"({"hd":null,"exp":-5})"), true, std::nullopt, -5},
        {"no_exp", id_token(R"({"hd":"a.org"})"), false},
        {"exp_as_text", id_token(R"({"exp":"42"})"), false},
        {"exp_fraction", id_token(R"({"exp":42.5})"), false},
        {"hd_number", id_token(R"({"hd":1,"exp":42})"), false},
        {"claims_not_object", id_token(R"([42])"), false},
        {"claims_twice", id_token(R"({"exp":1,"exp":2})"), false},
        {"exp_out_of_range", id_token(R"({"exp":9300000000})"), false},
        {"payload_padded", "h." + payload + "==.s", false},
        {"payload_not_json", "h." + qov::base64::encode_url("not json") + ".s", false},
        {"empty_segments", "..", false},
        {"one_segment", qov::base64::encode_url(R"({"exp":1})"), false},
    };
    for (const auto& c : cases) {
        auto parsed = IdToken::parse(c.token);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->raw, c.token) << c.name;
        EXPECT_EQ(parsed->hd, c.hd) << c.name;
        EXPECT_EQ(parsed->exp, qov::Instant{seconds(c.exp)}) << c.name;
    }
    // The padding-free form of the same payload is accepted.
    EXPECT_TRUE(IdToken::parse("h." + payload + ".s").has_value());
}

// --- the browser's redirect -----------------------------------------------------------------

TEST(Redirect, ReadsTheCodeOrTellsWhyNot) {
    const auto attempt = rfc_attempt(5000);
    const std::string state = "state=" + attempt.state();
    struct Case {
        std::string target;
        std::string code;   // when accepted
        std::string error;  // display text when refused
    };
    const Case cases[] = {
        {"/?" + state + "&code=4%2F0Ab+c&scope=email", "4/0Ab c", ""},
        {"/?code=first&" + state + "&code=second", "first", ""},
        {"/?" + state + "&state=other&code=c", "c", ""},
        {"http://127.0.0.1:5000/?" + state + "&code=abs", "abs", ""},
        {"?" + state + "&code=rel", "rel", ""},
        {"/favicon.ico", "", "request is not the OAuth redirect"},
        {"/callback?" + state + "&code=c", "", "request is not the OAuth redirect"},
        {"/?state=wrong&code=c", "", "redirect state does not match this sign-in"},
        {"/?code=c", "", "redirect state does not match this sign-in"},
        {"/?state=wrong&error=access_denied", "", "redirect state does not match this sign-in"},
        {"/?" + state + "&error=access_denied", "", "Google sign-in was refused: access_denied"},
        {"/?" + state + "&error=&code=c", "", "Google sign-in was refused: "},
        {"/?" + state, "", "redirect has no authorization code"},
        {"/?" + state + "&code=", "", "redirect has no authorization code"},
    };
    for (const auto& c : cases) {
        auto result = attempt.receive(c.target);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << c.target << ": " << result.error().display();
            EXPECT_EQ(*result, c.code) << c.target;
        } else {
            ASSERT_FALSE(result.has_value()) << c.target;
            EXPECT_EQ(result.error().display(), c.error) << c.target;
        }
    }
}

TEST(Redirect, RefusalTextIsDecodedAndValidUtf8) {
    const auto attempt = rfc_attempt(5000);
    auto result = attempt.receive("/?state=" + attempt.state() + "&error=bad+thing%FF");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Google sign-in was refused: bad thing\xEF\xBF\xBD");
}

// --- errors ---------------------------------------------------------------------------------

TEST(GoogleErrors, ShowTheirTexts) {
    const std::pair<GoogleError, std::string> cases[] = {
        {google_error::Http{"Timeout was reached"}, "Timeout was reached"},
        {google_error::Status{401}, "Google returned 401 Unauthorized"},
        {google_error::Status{503}, "Google returned 503 Service Unavailable"},
        {google_error::Status{599}, "Google returned 599"},
        {TokenError(token_error::CalendarNotGranted{}), "calendar access was not granted"},
        {RedirectError(redirect_error::NoCode{}), "redirect has no authorization code"},
        {TokenStoreError(token_store_error::Keychain{"locked"}), "keyring: locked"},
        {TokenStoreError(token_store_error::File{"No space left on device"}),
         "token file: No space left on device"},
        {google_error::Io{std::make_error_code(std::errc::connection_reset)},
         std::make_error_code(std::errc::connection_reset).message()},
        {RandomError{"entropy source failure"}, "no random bytes: entropy source failure"},
        {google_error::BrowserDidNotOpen{}, "the browser did not open"},
        {google_error::NoRefreshToken{}, "Google sent no refresh token"},
        {google_error::TimedOut{}, "sign-in timed out"},
        {google_error::Cancelled{}, "sign-in was cancelled by a sign-out or a newer sign-in"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(GoogleErrors, OnlyInvalidGrantAndMissingScopeMeanRevocation) {
    EXPECT_TRUE(GoogleError(TokenError(token_error::Refused{"invalid_grant"})).is_revocation());
    EXPECT_TRUE(GoogleError(TokenError(token_error::CalendarNotGranted{})).is_revocation());
    EXPECT_FALSE(GoogleError(TokenError(token_error::Refused{"invalid_client"})).is_revocation());
    EXPECT_FALSE(GoogleError(TokenError(token_error::Refused{"INVALID_GRANT"})).is_revocation());
    EXPECT_FALSE(GoogleError(TokenError(token_error::InvalidIdToken{})).is_revocation());
    EXPECT_FALSE(GoogleError(google_error::Status{401}).is_revocation());
}

}  // namespace
