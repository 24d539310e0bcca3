#pragma once
// The calendar worker: keeps the stored meetings of the sync window equal to the timed events
// with a Zoom or Meet link in the signed-in user's primary calendar, and publishes the account
// and the last successful sync (the program writes them into its status document).
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/thread.h"
#include "core/sync.h"
#include "google/auth.h"
#include "google/events.h"
#include "google/signin.h"
#include "store/store.h"

namespace qov {

namespace sync {

struct SyncReport {
    std::size_t pages = 0;  // 1 to 40
    std::size_t meetings = 0;
    std::size_t inserted = 0;
    std::size_t updated = 0;
    std::size_t deleted = 0;
    bool operator==(const SyncReport&) const = default;
};

inline constexpr std::size_t kMaxPages = 40;

namespace sync_error {
struct Storage {
    StoreError error;
    std::string display() const { return error.display(); }
};
template <class E>
struct Fetch {
    E error;
    std::string display() const { return "fetching events failed: " + qov::display(error); }
};
struct Page {
    json::JsonError error;
    std::string display() const { return "events page is not valid: " + error.display(); }
};
struct TooManyPages {
    std::string display() const { return "events did not end within 40 pages"; }
};
}  // namespace sync_error

// Generic over the fetch operation's error.
template <class E>
struct SyncError : ErrorOf<sync_error::Storage, sync_error::Fetch<E>, sync_error::Page,
                           sync_error::TooManyPages> {
    using SyncError::ErrorOf::ErrorOf;
};

// Whether a meeting belongs to the window; a zero-length one at the window's start does.
inline bool overlaps(const TimeRange& meeting, const TimeRange& window) {
    return meeting.start < window.end &&
           (meeting.end > window.start || meeting.start >= window.start);
}

// Reads every page of the window's events (at most 40), then writes the meetings in one
// transaction; nothing is written when any page fails. `fetch` takes an events-list URL and
// answers the page's text or an error of its own.
template <class Fetch>
auto sync(Store& store, Instant now, Fetch&& fetch,
          std::string_view events_endpoint = google::events::kEventsEndpoint)
    -> std::expected<
        SyncReport,
        SyncError<typename std::invoke_result_t<Fetch&, const std::string&>::error_type>> {
    using E = typename std::invoke_result_t<Fetch&, const std::string&>::error_type;
    using Error = SyncError<E>;
    const TimeRange window = sync_range(now);
    std::map<std::string, Meeting> merged;  // a meeting seen again on a later page replaces it
    std::optional<std::string> token;
    std::size_t page = 1;
    while (true) {
        const std::string url = google::events::events_url(
            window, token ? std::optional<std::string_view>(*token) : std::nullopt,
            events_endpoint);
        auto text = fetch(url);
        if (!text) return std::unexpected(Error{sync_error::Fetch<E>{std::move(text.error())}});
        auto read = google::events::parse_events_page(*text);
        if (!read) return std::unexpected(Error{sync_error::Page{std::move(read.error())}});
        for (auto& meeting : read->meetings) {
            if (!overlaps(meeting.range, window)) continue;
            std::string id = meeting.id.text();
            merged.insert_or_assign(std::move(id), std::move(meeting));
        }
        if (!read->next_page_token) break;
        if (page == kMaxPages) return std::unexpected(Error{sync_error::TooManyPages{}});
        ++page;
        token = std::move(read->next_page_token);
    }
    std::vector<Meeting> meetings;
    meetings.reserve(merged.size());
    for (auto& [id, meeting] : merged) meetings.push_back(std::move(meeting));
    auto counts = store.upsert_meetings(window, meetings);
    if (!counts) return std::unexpected(Error{sync_error::Storage{std::move(counts.error())}});
    return SyncReport{page, meetings.size(), counts->inserted, counts->updated, counts->deleted};
}

}  // namespace sync

namespace calendar {

namespace message {
struct SignInFailed {
    std::string reason;
};
struct SignInSucceeded {};
struct SignIn {};
struct SignOut {};
struct AccountChanged {};
// The refresh-token store may read differently now (a keyring unlocked, a Secret Service up).
struct StoreChanged {};
}  // namespace message

using Message = std::variant<message::SignInFailed, message::SignInSucceeded, message::SignIn,
                             message::SignOut, message::AccountChanged, message::StoreChanged>;

// Receives the account, the last successful sync, why the last sign-in failed (none once
// another begins or one succeeds) and why the stored sign-in could not be read at start-up
// (none once a sign-in succeeds) after every pass.
using Publish = std::function<void(Account account, std::optional<Instant> last_synced,
                                   const std::optional<std::string>& sign_in_failure,
                                   const std::optional<std::string>& token_unreadable)>;

struct Options {
    google::Endpoints endpoints = google::build_endpoints();
    std::chrono::milliseconds wait{30'000};  // the loop's clock when no message comes
    std::function<Instant()> now;            // the system clock when empty
};

class Worker {
  public:
    Worker(Publish publish, Store store, AuthHandle auth, Sender<Message> self,
           google::HttpClient http, std::function<Instant()> now = {});

    // The loop; returns only when every sender is gone.
    void run(Receiver<Message>& receiver, std::chrono::milliseconds wait);

    // One pass of the loop's first step: the stored sign-in read again when it could not be at
    // start-up, then a sync attempt when the clock says one is due.
    void pass();
    void handle(const Message& message);
    void publish();
    // Deletes the stored meetings of the window and starts a new clock.
    void forget_meetings();

    const SyncClock& clock() const { return clock_; }

  private:
    Instant now() const;
    void attempt();

    Publish publish_;
    Store store_;
    AuthHandle auth_;
    Sender<Message> self_;
    google::HttpClient http_;
    std::function<Instant()> now_;
    SyncClock clock_;
    std::optional<std::string> sign_in_failure_;
};

// Registers the account listener, starts the calendar thread and returns a sender of its
// queue; a thread that cannot start is fatal to start-up.
std::expected<Sender<Message>, ThreadStartError> start(Publish publish, Store store,
                                                       AuthHandle auth, Options options = {});

}  // namespace calendar
}  // namespace qov
