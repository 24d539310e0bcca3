#pragma once
// A stand-in for the XDG desktop portal's ScreenCast interface on a private bus, as its
// documentation describes it: request objects answering with their Response signal, sessions
// that can be closed from either side, SelectSources with persist mode and restore token, Start
// answering one stream's node, OpenPipeWireRemote handing out a connection to a PipeWire server.
// Restore tokens it issued are honoured once each (a session answers the next); any other token,
// or none, shows the "dialog", whose answer the test sets.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace qov::testing {

struct PortalSelection {
    std::uint32_t types = 0;
    std::uint32_t cursorMode = 0;
    std::uint32_t persistMode = 0;
    std::optional<std::string> restoreToken;
};

class StandInPortal {
  public:
    // What the user does with the dialog.
    enum class Dialog { consent, refuse, cancel, leaveOpen };

    struct Options {
        std::string busAddress;
        std::string pipewireFolder;  // where OpenPipeWireRemote connects
        std::uint32_t node = 0;      // the node Start answers
    };
    static std::expected<std::unique_ptr<StandInPortal>, std::string> start(Options options);
    // The service leaves the bus.
    ~StandInPortal();
    StandInPortal(const StandInPortal&) = delete;
    StandInPortal& operator=(const StandInPortal&) = delete;

    void answerDialog(Dialog dialog);
    // A token this portal honours, as if a consent of an earlier run had issued it.
    void honour(const std::string& token);
    // The desktop ends every open session (Closed signals).
    void closeSessions();

    int dialogsShown() const;
    int openSessions() const;
    int requestsClosed() const;
    std::optional<PortalSelection> lastSelection() const;
    // Tokens issued and still honoured.
    std::set<std::string> honoured() const;

    struct Impl;

  private:
    explicit StandInPortal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qov::testing
