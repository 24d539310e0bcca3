#pragma once
// Structured event log: a fixed message plus named fields, one line per event.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace qov::log {

enum class Level { Debug, Info, Warn, Error };

struct Field {
    std::string name;
    std::string value;
    bool quoted = false;
};

// A plain text value, written quoted and escaped.
Field text(std::string name, std::string_view value);
// A value written as it stands (numbers, diagnostic forms of records); quoted when it holds a
// space, a quote, "=" or a backslash, so that it reads as one field.
Field raw(std::string name, std::string_view value);
// An error written as its display text.
template <Displayable E>
Field error(const E& e, std::string name = "error") {
    return raw(std::move(name), display(e));
}

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(std::string_view line) = 0;
};

class MemorySink : public Sink {
  public:
    void write(std::string_view line) override;
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Appends to the file, creating it with mode 0600 whatever the umask.
std::expected<std::shared_ptr<Sink>, Message> open_file_sink(const std::filesystem::path& file);
std::shared_ptr<Sink> stdout_sink();

// Installs the process-wide log once; false when one is already installed.
bool install(std::shared_ptr<Sink> sink);
// Whether events go somewhere of the program's choosing (an installed log or a test's capture)
// rather than to standard error.
bool has_sink();

// Written when the level is info or above; before install, events go to standard error.
void event(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});
inline void debug(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
    event(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
    event(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
    event(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
    event(Level::Error, target, message, std::move(fields));
}

std::string format_line(Instant at, Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields);

// For tests: routes every event into memory for the capture's lifetime.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> lines() const { return sink_->lines(); }
    bool contains(std::string_view needle) const;

  private:
    std::shared_ptr<MemorySink> sink_;
    std::shared_ptr<Sink> previous_;
};

}  // namespace qov::log
