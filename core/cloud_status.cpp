#include "core/cloud_status.h"

#include "core/json_forms.h"

namespace qov {
namespace {

constexpr std::array<forms::Name, 10> kCloudNames{{
    {"available", "Available"},
    {"noticePending", "NoticePending"},
    {"signedOut", "SignedOut"},
    {"signInAgain", "SignInAgain"},
    {"otherDomain", "OtherDomain"},
    {"checking", "Checking"},
    {"serviceOff", "ServiceOff"},
    {"offline", "Offline"},
    {"limitReached", "LimitReached"},
    {"dailyLimit", "DailyLimit"},
}};

}  // namespace

std::string_view json_name(Cloud cloud) {
    return forms::entry(kCloudNames, cloud).json;
}
std::string_view diagnostic_name(Cloud cloud) {
    return forms::entry(kCloudNames, cloud).variant;
}
json::Value to_json(Cloud cloud) {
    return std::string(json_name(cloud));
}

}  // namespace qov
