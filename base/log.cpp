#include "base/log.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "base/fd.h"
#include "base/private_files.h"
#include "base/utf8.h"

namespace qov::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;
bool g_installed = false;

// Characters that could end a line, or make a reader see text other than what the line holds:
// C0 and C1 controls, DEL, the Unicode line and paragraph separators, and every format character
// (bidirectional marks, embeddings, overrides and isolates, zero-width characters, the byte order
// mark, the soft hyphen, tags).
bool hidden(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
           u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

void append_escape(std::string& out, const char* format, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

// A value is escaped so that it can never start a line of its own nor hide or reorder text;
// bytes that are not UTF-8 are written as \x{..}.
void escape_into(std::string& out, std::string_view s, bool quoted) {
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Step step = utf8::step(s, i);
        if (!step.code_point) {
            for (std::size_t k = 0; k < step.length; ++k)
                append_escape(out, "\\x{%x}", static_cast<unsigned char>(s[i + k]));
        } else if (const char32_t c = *step.code_point; c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (hidden(c)) {
            append_escape(out, "\\u{%x}", static_cast<unsigned>(c));
        } else {
            out.append(s.substr(i, step.length));
        }
        i += step.length;
    }
}

// A raw value that could pass for more than one field, or whose quotes or backslashes could be
// read as escapes, is written quoted.
bool needs_quotes(std::string_view value) {
    return value.find_first_of(" \"=\\") != std::string_view::npos;
}

const char* level_text(Level level) {
    switch (level) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    return "ERROR";
}

class FdSink : public Sink {
  public:
    FdSink(int fd, bool owned) : fd_(fd), owned_(owned ? fd : -1) {}
    void write(std::string_view line) override {
        // One write per line keeps lines whole when several processes append; a line that
        // cannot be written has nowhere to be reported.
        (void)private_files::write_all(fd_, line);
    }

  private:
    int fd_;
    Fd owned_;
};

class StderrSink : public Sink {
  public:
    void write(std::string_view line) override { std::cerr << line << std::flush; }
};

}  // namespace

Field text(std::string name, std::string_view value) {
    return Field{std::move(name), std::string(value), true};
}
Field raw(std::string name, std::string_view value) {
    return Field{std::move(name), std::string(value), false};
}

void MemorySink::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::expected<std::shared_ptr<Sink>, Message> open_file_sink(const std::filesystem::path& file) {
    auto fd = private_files::open(file, O_WRONLY | O_APPEND);
    if (!fd) return std::unexpected(Message{file.string() + ": " + fd.error().message()});
    return std::make_shared<FdSink>(*fd, true);
}

std::shared_ptr<Sink> stdout_sink() {
    return std::make_shared<FdSink>(STDOUT_FILENO, false);
}

bool install(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_mutex);
    if (g_installed) return false;
    g_installed = true;
    g_sink = std::move(sink);
    return true;
}

bool has_sink() {
    std::lock_guard lock(g_mutex);
    return g_sink != nullptr;
}

std::string format_line(Instant at, Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields) {
    std::string line = time::to_text_fixed(at, 6);
    line += ' ';
    line += level_text(level);
    line += ' ';
    escape_into(line, target, false);
    line += ": ";
    escape_into(line, message, false);
    for (const Field& f : fields) {
        line += ' ';
        escape_into(line, f.name, false);
        line += '=';
        const bool quoted = f.quoted || needs_quotes(f.value);
        if (quoted) line += '"';
        escape_into(line, f.value, quoted);
        if (quoted) line += '"';
    }
    line += '\n';
    return line;
}

void event(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields) {
    if (level < Level::Info) return;
    auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::string line = format_line(now, level, target, message, fields);
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (sink) {
        sink->write(line);
    } else {
        static StderrSink fallback;
        fallback.write(line);
    }
}

Capture::Capture() : sink_(std::make_shared<MemorySink>()) {
    std::lock_guard lock(g_mutex);
    previous_ = std::exchange(g_sink, sink_);
}

Capture::~Capture() {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(previous_);
}

bool Capture::contains(std::string_view needle) const {
    for (const auto& line : lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace qov::log
