#pragma once
// Inside the command table: how a handler reads its arguments, and the handlers of the
// recording and meeting commands, which live in their own file.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "base/error.h"
#include "base/json.h"

namespace qov::commands {

// The argument object of one invocation. A failure names the command and the key and carries
// the reader's reason.
class Args {
  public:
    template <class T>
    using Reader = json::Read<T> (*)(const json::Value&, std::string_view record,
                                     std::string_view path);

    Args(std::string_view command, const json::Value& value) : command_(command), value_(value) {}

    // A string, boolean or integer.
    template <class T>
    std::expected<T, std::string> plain(std::string_view key) const {
        const json::Value* v = find(key);
        if (v == nullptr) return std::unexpected(missing(key));
        auto read = json::as<T>(*v, key, {});
        if (!read) return std::unexpected(invalid(key, read.error().display()));
        return std::move(*read);
    }

    // A string or null; a missing member reads as null.
    std::expected<std::optional<std::string>, std::string> optional_text(
        std::string_view key) const {
        const json::Value* v = find(key);
        if (v == nullptr || v->is_null()) return std::optional<std::string>{};
        QOV_TRY(read, plain<std::string>(key));
        return std::optional<std::string>(std::move(read));
    }

    // A record read by its type's reader; `record` is the type's name in the reason.
    template <class T>
    std::expected<T, std::string> record(std::string_view key, std::string_view record,
                                         Reader<T> reader) const {
        const json::Value* v = find(key);
        if (v == nullptr) return std::unexpected(missing(key));
        auto read = reader(*v, record, {});
        if (!read) return std::unexpected(invalid(key, read.error().display()));
        return std::move(*read);
    }

  private:
    const json::Value* find(std::string_view key) const {
        if (!value_.is_object()) return nullptr;
        auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }
    std::string missing(std::string_view key) const {
        return "command " + std::string(command_) + " is missing the argument \"" +
               std::string(key) + "\"";
    }
    std::string invalid(std::string_view key, const std::string& reason) const {
        return "command " + std::string(command_) + " has an invalid argument \"" +
               std::string(key) + "\": " + reason;
    }

    std::string_view command_;
    const json::Value& value_;
};

// Reads, changes and saves the stored settings under the settings lock, then, still under the
// lock, answers what `after` (given the connection and the saved record) answers.
template <class Change, class After>
Reply change_settings(const Context& context, Change change, After after) {
    auto held = context.settings_lock->hold();
    QOV_TRY_AS(store, Store::open(context.paths.database), display);
    QOV_TRY_AS(settings, store.settings(), display);
    change(settings);
    QOV_CHECK_AS(store.save_settings(settings), display);
    return after(store, settings);
}

// The recording and meeting commands.
Reply acknowledge_cloud_notice(const Context& context, const Args& args);
Reply transcribe(const Context& context, const Args& args);
Reply skip_processing(const Context& context, const Args& args);
Reply rename_speaker(const Context& context, const Args& args);
Reply edit_segment(const Context& context, const Args& args);
Reply meeting(const Context& context, const Args& args);
Reply reveal(const Context& context, const Args& args);
Reply recordings(const Context& context, const Args& args);

}  // namespace qov::commands
