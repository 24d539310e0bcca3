/*
 * The calendar worker's loop. Each turn runs a pass, which retries the unreadable stored token and
 * then syncs when the clock is due, publishes, waits for one message up to the wait, handles it
 * and publishes again. A sync attempt asks the auth handle for a grant, runs sync::sync with a
 * fetch bound to the grant's access token, and reports the outcome to the SyncClock through
 * finished. Sign-out, a revoked refresh and an account that is no longer signed in all go through
 * forget_meetings, which empties the window and replaces the clock.
 */
#include "google/calendar.h"

#include "base/log.h"
#include "base/thread.h"

namespace qov::calendar {
namespace {

constexpr std::string_view kTarget = "qovmark::calendar";

// The fallback clock when none is given: the system clock, cut to Instant's resolution.
Instant system_now() {
    return std::chrono::time_point_cast<Instant::duration>(std::chrono::system_clock::now());
}

log::Field count(std::string name, std::size_t value) {
    return log::raw(std::move(name), std::to_string(value));
}

}  // namespace

// clock_ is built from now_(), which works only because now_ is declared before clock_ and so is
// set first; an empty now falls back to system_now.
Worker::Worker(Publish publish, Store store, AuthHandle auth, Sender<Message> self,
               google::HttpClient http, std::function<Instant()> now)
    : publish_(std::move(publish)),
      store_(std::move(store)),
      auth_(std::move(auth)),
      self_(std::move(self)),
      http_(std::move(http)),
      now_(now ? std::move(now) : std::function<Instant()>(system_now)),
      clock_(now_()) {}

Instant Worker::now() const {
    return now_();
}

void Worker::run(Receiver<Message>& receiver, std::chrono::milliseconds wait) {
    while (true) {
        pass();
        publish();
        std::expected<Message, RecvError> message;
        const auto start = std::chrono::steady_clock::now();
        // When start plus wait would pass the steady clock's maximum, as with a wait of
        // milliseconds::max(), the loop waits with no deadline instead of overflowing.
        if (std::chrono::steady_clock::time_point::max() - start > wait) {
            message = receiver.recv_until(start + wait);
        } else {
            message = receiver.recv();
        }
        // A timeout just starts the next turn, whose pass may sync; any other receive error ends
        // the loop.
        if (!message && message.error() == RecvError::Timeout) continue;
        if (!message) return;
        handle(*message);
        publish();
    }
}

void Worker::pass() {
    // A keyring unlocked since start-up brings the account back here at the latest.
    auth_.read_unreadable_token();
    // tick says whether a sync is due at this instant; a pass that is not due only retries the
    // stored token.
    if (clock_.tick(now())) attempt();
}

void Worker::attempt() {
    const auto started = std::chrono::steady_clock::now();
    auto grant = auth_.grant();
    bool succeeded = false;
    // A signed-out or revoked account returns before finished, so the clock records no attempt;
    // every other grant error is logged and counted as a failed attempt below.
    if (!grant) {
        if (grant.error().is<auth_error::SignedOut>()) return;  // stays due
        if (grant.error().is<auth_error::Revoked>()) {
            forget_meetings();
            return;
        }
        log::warn(kTarget, "Google token refresh failed", {log::error(grant.error())});
    } else {
        const std::string& token = grant->access_token;
        auto fetch = [&](const std::string& url) {
            return google::fetch_events(http_, token, url);
        };
        auto report = sync::sync(store_, now(), fetch, http_.endpoints.events);
        if (report) {
            const auto elapsed = std::chrono::steady_clock::now() - started;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
            // Whole seconds times 1000 plus the remainder in milliseconds: 2.3456 s elapsed gives
            // 2000 + 345 = 2345.
            const auto wall_ms =
                seconds.count() * 1000 +
                std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count() /
                    1'000'000;
            log::info(
                kTarget, "calendar synced",
                {count("requests", report->pages + 1), count("meetings", report->meetings),
                 count("inserted", report->inserted), count("updated", report->updated),
                 count("deleted", report->deleted), log::raw("wall_ms", std::to_string(wall_ms))});
            succeeded = true;
        } else {
            log::warn(kTarget, "calendar sync failed", {log::error(report.error())});
            using FetchFailed = sync::sync_error::Fetch<google::GoogleError>;
            // Only a fetch failure carrying HTTP status 401 rejects the token; page, storage and
            // page-count failures leave the grant in place.
            if (const auto* failed = std::get_if<FetchFailed>(&report.error().kind)) {
                const auto* status = std::get_if<google::google_error::Status>(&failed->error.kind);
                // Refused: the next grant refreshes instead of handing this token out again.
                if (status != nullptr && status->code == 401) auth_.reject(token);
            }
        }
    }
    // Reached after a sync or after a failed refresh, with succeeded telling the clock which.
    clock_.finished(now(), succeeded);
}

void Worker::handle(const Message& message) {
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, message::SignIn>) {
                // The callback gets its own copy of the worker's sender, so the result comes back
                // to this loop as a message wherever the sign-in completes.
                Sender<Message> reply = self_;
                sign_in_failure_.reset();
                auth_.sign_in([reply](std::optional<std::string> failure) {
                    // A queue that is gone has nobody left to tell.
                    (void)reply.send(failure ? Message{message::SignInFailed{std::move(*failure)}}
                                             : Message{message::SignInSucceeded{}});
                });
            } else if constexpr (std::is_same_v<M, message::SignOut>) {
                log::info(kTarget, "signed out of Google");
                auth_.sign_out();
                forget_meetings();
            } else if constexpr (std::is_same_v<M, message::AccountChanged>) {
                const Account account = auth_.account();
                // Only these three states drop the meetings; a signed-in account keeps them.
                if (account == Account::NotConfigured || account == Account::SignedOut ||
                    account == Account::SigningIn) {
                    log::info(kTarget, "Google account is signed out; forgetting its meetings");
                    forget_meetings();
                }
            } else if constexpr (std::is_same_v<M, message::StoreChanged>) {
                // The pass that follows reads the token again and syncs at once when it signs in.
            } else if constexpr (std::is_same_v<M, message::SignInSucceeded>) {
                log::info(kTarget, "signed in to Google");
                sign_in_failure_.reset();
                // Makes the very next pass sync instead of waiting for the clock.
                clock_.due_now(now());
            } else if constexpr (std::is_same_v<M, message::SignInFailed>) {
                // Logged where it failed; kept for the setup page, which tells the user why.
                sign_in_failure_ = m.reason;
            }
        },
        message);
}

void Worker::publish() {
    std::optional<std::string> unreadable;
    if (auto error = auth_.unreadable_token()) unreadable = error->reason();
    publish_(auth_.account(), clock_.last_synced, sign_in_failure_, unreadable);
}

void Worker::forget_meetings() {
    const Instant t = now();
    // A failed drop is only logged; the clock is replaced either way.
    if (auto dropped = store_.upsert_meetings(sync_range(t), {}); !dropped)
        log::warn(kTarget, "could not drop the synced meetings", {log::error(dropped.error())});
    clock_ = SyncClock(t);
}

std::expected<Sender<Message>, ThreadStartError> start(Publish publish, Store store,
                                                       AuthHandle auth, Options options) {
    auto [sender, receiver] = channel<Message>();
    // The listener owns a sender copy and ignores a failed send, which happens once the queue is
    // gone.
    auth.on_change([listener = sender] { (void)listener.send(message::AccountChanged{}); });
    // Without it nothing syncs: a failed start fails the caller's start-up.
    QOV_CHECK(start_detached(
        "qov-calendar",
        [publish = std::move(publish), store = std::move(store), auth = std::move(auth),
         self = sender, receiver = std::move(receiver), options = std::move(options)]() mutable {
            // The worker and its HTTP client are built on the new thread, which then runs the loop
            // until it returns.
            Worker worker(std::move(publish), std::move(store), std::move(auth), std::move(self),
                          google::http_client(options.endpoints), std::move(options.now));
            worker.run(receiver, options.wait);
        }));
    return sender;
}

}  // namespace qov::calendar
