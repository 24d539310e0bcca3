#pragma once
// Casts of the screen through the XDG desktop portal's ScreenCast interface, over GDBus: one
// monitor, the cursor hidden, kept "until revoked". The portal's restore token is the grant: it is
// kept in a 0600 file and replaced by the one each session answers. Asking shows the portal's
// dialog; a cast under the grant never waits for one: a portal that asks the user again (the
// token is no longer honoured) has its session closed, and the grant is dropped.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QovmarkMac/host/linux/capture_wayland.h"

namespace QovmarkMac::host {

struct ScreenCastPortalOptions {
    std::string busAddress;           // empty: the session bus
    std::filesystem::path grantFile;  // the restore token
    // How long the user may take over the dialog.
    std::chrono::milliseconds dialogLimit{std::chrono::minutes(5)};
    // How long a portal that honours the token takes to answer; longer, it is asking the user.
    std::chrono::milliseconds restoreLimit{std::chrono::seconds(3)};
    // For every call that shows nothing.
    std::chrono::milliseconds callLimit{std::chrono::seconds(10)};
};

// Whether a portal on the bus (empty: the session bus) offers ScreenCast with monitor sources.
bool screenCastPortalPresent(const std::string& busAddress = {});

class ScreenCastPortal final : public ScreenCastSource {
  public:
    explicit ScreenCastPortal(ScreenCastPortalOptions options);

    bool granted() override;
    bool request() override;
    std::expected<std::unique_ptr<ScreenCast>, HostError> cast() override;

  private:
    std::optional<std::string> token();
    void keep(const std::string& token);
    void forget();

    ScreenCastPortalOptions options_;
    std::mutex mutex_;  // the grant file
};

}  // namespace QovmarkMac::host
