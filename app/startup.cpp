#include "app/startup.h"

#include "base/log.h"
#include "base/thread.h"

namespace qov::startup {

namespace {
constexpr std::string_view kTarget = "qovmark";

bool signed_in(Account account) {
    return account == Account::SignedIn || account == Account::SignInAgain ||
           account == Account::SigningInAgain;
}
}  // namespace

Check decide(const std::optional<setup::Permissions>& rows, Account account) {
    if (!rows) return Check::NoAnswer;
    if (account == Account::NotConfigured) return Check::NotConfigured;
    return Readiness{signed_in(account), *rows}.complete() ? Check::Ready : Check::OpenSetup;
}

void start_check(std::shared_ptr<platform::Platform> platform, Account account,
                 std::function<void()> open_setup, std::chrono::nanoseconds wait,
                 BoundedCall& slot) {
    auto started = start_detached("qov-setup-check", [platform = std::move(platform), account,
                                                      open_setup = std::move(open_setup), wait,
                                                      &slot] {
        auto rows = slot.within(wait, [platform] { return platform->permissions(); });
        switch (decide(rows, account)) {
            case Check::NoAnswer:
                log::warn(kTarget, "permissions did not answer at startup; setup check skipped");
                return;
            case Check::NotConfigured:
            case Check::Ready:
                return;
            case Check::OpenSetup:
                log::info(
                    kTarget, "a permission is missing; opening setup",
                    {log::raw("readiness", diagnostic(Readiness{signed_in(account), *rows}))});
                open_setup();
                return;
        }
    });
    if (!started) log::warn(kTarget, "setup check skipped", {log::error(started.error())});
}

}  // namespace qov::startup
