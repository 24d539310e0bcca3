#include "core/account.h"

#include "core/json_forms.h"

namespace qov {
namespace {

constexpr std::array<forms::Name, 6> kAccountNames{{
    {"notConfigured", "NotConfigured"},
    {"signedOut", "SignedOut"},
    {"signingIn", "SigningIn"},
    {"signedIn", "SignedIn"},
    {"signInAgain", "SignInAgain"},
    {"signingInAgain", "SigningInAgain"},
}};

}  // namespace

std::string_view json_name(Account account) {
    return forms::entry(kAccountNames, account).json;
}
std::string_view diagnostic_name(Account account) {
    return forms::entry(kAccountNames, account).variant;
}
json::Value to_json(Account account) {
    return std::string(json_name(account));
}

}  // namespace qov
