#pragma once
// Meet pages in a real browser on a private desktop: an HTTPS page server on 127.0.0.1 that
// answers for the Meet host with a certificate of its own, and Debian's Chromium showing its
// pages, every other host name resolving to nothing.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/private_desktop.h"

namespace httplib {
class SSLServer;
}

namespace qov::testing {

// An HTTPS server on 127.0.0.1 with a self-signed certificate for `host`, made with openssl.
class PageServer {
  public:
    static std::expected<std::unique_ptr<PageServer>, std::string> start(
        const std::filesystem::path& folder, const std::string& host);
    ~PageServer();

    int port() const { return port_; }
    // The base64 SHA-256 of the certificate's public key, as Chromium's certificate pin takes it.
    const std::string& keyPin() const { return pin_; }
    void page(const std::string& path, std::string html);
    // A text the pages read from "/state".
    void setState(std::string state);

  private:
    PageServer() = default;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::string pin_;
    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::string state_;
};

// Chromium with a profile of its own under the desktop's folder, the Meet host mapped to the
// page server and every other host unresolvable; shows `urls` in tabs. With `accessibility` it
// joins the accessibility bus and builds its pages' trees; without, it does as it does when the
// desktop's accessibility is off. The desktop needs every part (kWholeDesktop). Each `profile`
// (a folder name) runs its own instance of the browser.
std::expected<Child, std::string> startChromium(const PrivateDesktop& desktop,
                                                const PageServer& server,
                                                const std::vector<std::string>& urls,
                                                bool accessibility = true,
                                                const std::string& profile = "chromium-profile");
// The same on any desktop, given by its folder and the environment of its clients; on a Wayland
// one (WAYLAND_DISPLAY and no DISPLAY), Chromium runs natively on it.
std::expected<Child, std::string> startChromium(const std::filesystem::path& folder,
                                                std::vector<std::string> environment,
                                                const PageServer& server,
                                                const std::vector<std::string>& urls,
                                                bool accessibility = true,
                                                const std::string& profile = "chromium-profile");

// The tiles of a call's page, `tiles` of them with a hidden speaking indicator each, in
// "#tiles", and its clock, a heading.
std::string callTiles(int tiles);

// A script for a page with callTiles that makes it change as a call's page does once it calls
// startCall(speakingMs, clockMs, guestMs): the first tile's speaking indicator comes or goes
// every `speakingMs`, the n-th's every n times that; the clock shows the time every `clockMs`;
// every `guestMs` a guest joins and the guest before leaves. stopCall() ends it all and shows
// "Stopped" in the clock. Indicators are shown and hidden, so that each change adds or removes
// an element, as a real page's do.
std::string callScript();

// A page with `title` whose script holds the microphone while it is open and closes the tab
// when "/state" reads "close"; `body` goes into its body.
std::string meetPage(const std::string& title, const std::string& body);

}  // namespace qov::testing
