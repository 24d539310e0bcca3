#pragma once
// Private desktop services for integration tests: an Xvfb display and a PulseAudio daemon, each
// started on a free display number or a socket of its own and stopped with the object.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace qov::testing {

// Xvfb on a display number it picks itself.
class XvfbServer {
  public:
    XvfbServer(int width, int height);
    bool ready() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"

  private:
    Child process_;
    std::string display_;
};

// A nested X server in a window of `outer` whose screen can change size through RandR, which
// Xvfb's cannot.
class NestedXServer {
  public:
    NestedXServer(const std::string& outer, int width, int height);
    bool ready() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

  private:
    Child process_;
    std::string display_;
};

// A PulseAudio daemon with a private runtime folder, a socket of its own and the modules of
// `script` (PulseAudio's command syntax, one command a line).
class PulseServer {
  public:
    explicit PulseServer(const std::string& script);
    bool ready() const { return ready_; }
    std::string server() const { return "unix:" + socket_.string(); }
    // Ends the daemon at once, as a crash would.
    void kill();

  private:
    TempDir home_{"qov-pulse"};
    std::filesystem::path socket_;
    Child process_;
    bool ready_ = false;
};

// The PulseAudio script of testing/two_tones.pa: a 440 Hz tone on the default sink, a 1000 Hz one
// on the sink whose monitor is the default source.
std::string twoTonesScript();

}  // namespace qov::testing
