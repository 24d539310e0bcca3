#pragma once
// The native module's system-log channels. Messages go to syslog(3) and, once the program has
// its own log, there too; tests can read them back.
#include <string>
#include <string_view>
#include <vector>

namespace QovmarkMac {

class LogChannel {
  public:
    constexpr LogChannel(std::string_view subsystem, std::string_view category)
        : subsystem_(subsystem), category_(category) {}
    void error(std::string_view message) const;
    void info(std::string_view message) const;
    std::string_view subsystem() const { return subsystem_; }
    std::string_view category() const { return category_; }

  private:
    std::string_view subsystem_;
    std::string_view category_;
};

// Capture, recording and recorded audio.
inline constexpr LogChannel captureLog{"com.qovmark.recorder", "capture"};
// The application side: quit guard and permissions.
inline constexpr LogChannel appLog{"com.qovmark.recorder", "app"};

// For tests: collects the messages of every channel (as "<category> <level>: <message>") while
// alive.
class LogRecorder {
  public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;
    std::vector<std::string> lines() const;
    bool contains(std::string_view needle) const;
};

}  // namespace QovmarkMac
