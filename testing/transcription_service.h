#pragma once
// A fake transcription service on 127.0.0.1, with the Google token endpoint beside it: each path
// answers from a script (status, headers, body, delay) and records what it received. Header only:
// qov_testing does not link the pipeline, whose tests alone use it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "google/auth.h"
#include "google/oauth.h"
#include "pipeline/service.h"
#include "testing/loopback_http.h"
#include "testing/memory_token_store.h"

namespace qov::testing {

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // before answering; cut short when the server stops
};

struct Received {
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string duration;
    std::string expect;
    std::size_t length = 0;
    std::size_t bytes = 0;
    std::string head;      // the body's first bytes
    bool complete = true;  // the whole announced body arrived
};

class FakeService {
  public:
    static constexpr const char* kDomain = "example.com";

    FakeService() {
        server_.Post("/token", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++token_requests_;
            res.status = token_status_;
            res.set_content(
                token_status_ == 200 ? token_body() : R"({"error":"temporarily_unavailable"})",
                "application/json");
        });
        server_.Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
            Received r = common(req);
            r.bytes = req.body.size();
            answer("/v1/me", std::move(r), res);
        });
        server_.Post("/v1/transcribe", [this](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& content) {
            Received r = common(req);
            std::function<void(std::size_t)> hook;
            {
                std::lock_guard lock(mutex_);
                hook = on_upload_bytes_;
            }
            r.complete = content([&](const char* data, std::size_t n) {
                if (r.head.size() < 4)
                    r.head.append(data, std::min<std::size_t>(n, 4 - r.head.size()));
                r.bytes += n;
                if (hook) hook(r.bytes);
                return true;
            });
            r.complete = r.complete && r.bytes == r.length;
            answer("/v1/transcribe", std::move(r), res);
        });
        port_ = qov::testing::listenOnLoopback(server_, thread_);
    }
    ~FakeService() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    google::Endpoints endpoints() const {
        return {base() + "/auth", base() + "/token", base() + "/events"};
    }

    // The answers of a path, one a request; the last one repeats.
    void script(const std::string& path, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        scripts_[path] = std::move(answers);
    }
    void set_hosted_domain(std::optional<std::string> hd) {
        std::lock_guard lock(mutex_);
        hd_ = std::move(hd);
    }
    // Any other status answers a token error.
    void set_token_status(int status) {
        std::lock_guard lock(mutex_);
        token_status_ = status;
    }
    // Runs with the count of upload bytes received so far, as they arrive.
    void on_upload_bytes(std::function<void(std::size_t)> hook) {
        std::lock_guard lock(mutex_);
        on_upload_bytes_ = std::move(hook);
    }

    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<Received> received(const std::string& path) const {
        std::vector<Received> out;
        for (auto& r : received())
            if (r.path == path) out.push_back(r);
        return out;
    }
    int token_requests() const {
        std::lock_guard lock(mutex_);
        return token_requests_;
    }

    // A signed-in account whose grants come from this server.
    AuthHandle account() const {
        AuthConfig config;
        config.client = google::OAuthClient{"client-id", "client-secret"};
        config.organisation_domain = kDomain;
        auto store = std::make_shared<MemoryTokenStore>();
        store->token = "1//refresh";
        return AuthHandle::load(config, google::http_client(endpoints()), store);
    }
    // The service as the worker sees it, with time limits short enough for tests.
    std::shared_ptr<pipeline::Service> service() const {
        auto s = std::make_shared<pipeline::Service>();
        s->base = base();
        s->organisation_domain = kDomain;
        s->connect_timeout = std::chrono::seconds(2);
        s->budget_timeout = std::chrono::seconds(2);
        s->upload_timeout = std::chrono::seconds(2);
        return s;
    }

  private:
    static std::string b64(std::string_view text) { return base64::encode_url(text); }
    std::string token_body() const {
        std::string claims = "{\"exp\":4000000000";
        if (hd_) claims += ",\"hd\":\"" + *hd_ + "\"";
        claims += "}";
        const std::string id = b64("{\"alg\":\"RS256\"}") + "." + b64(claims) + ".c2ln";
        return "{\"access_token\":\"access-" + std::to_string(token_requests_) +
               "\",\"expires_in\":3600,\"scope\":\"openid " + std::string(google::kCalendarScope) +
               "\",\"id_token\":\"" + id + "\"}";
    }
    static Received common(const httplib::Request& req) {
        Received r;
        r.path = req.path;
        r.authorization = req.get_header_value("Authorization");
        r.content_type = req.get_header_value("Content-Type");
        r.duration = req.get_header_value("X-Audio-Duration-Seconds");
        r.expect = req.get_header_value("Expect");
        r.length = static_cast<std::size_t>(
            std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10));
        return r;
    }
    void answer(const std::string& path, Received r, httplib::Response& res) {
        Answer a;
        {
            std::unique_lock lock(mutex_);
            received_.push_back(std::move(r));
            auto& list = scripts_[path];
            if (!list.empty()) {
                a = list.front();
                if (list.size() > 1) list.erase(list.begin());
            }
            wake_.wait_for(lock, a.delay, [&] { return stopping_; });
        }
        res.status = a.status;
        for (const auto& [name, value] : a.headers) res.set_header(name, value);
        res.set_content(a.body, "application/json");
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, std::vector<Answer>> scripts_;
    std::vector<Received> received_;
    std::optional<std::string> hd_ = std::string(kDomain);
    int token_status_ = 200;
    int token_requests_ = 0;
    std::function<void(std::size_t)> on_upload_bytes_;
};

// A two-channel transcription result: one microphone line and one remote line.
inline constexpr const char* kTranscription = R"({
  "metadata": {"channels": 2},
  "results": {
    "channels": [
      {"alternatives": [{"transcript": "hello there", "words": []}], "detected_language": "en"},
      {"alternatives": [{"transcript": "hi how are you", "words": []}], "detected_language": "en"}
    ],
    "utterances": [
      {"start": 0.5, "end": 1.5, "channel": 0, "speaker": 0, "transcript": "Hello there.", "words": []},
      {"start": 2.0, "end": 3.2, "channel": 1, "speaker": 0, "transcript": "Hi, how are you?", "words": []},
      {"start": 4.0, "end": 5.0, "channel": 1, "speaker": 1, "transcript": "Fine, thanks.", "words": []}
    ]
  }
})";

}  // namespace qov::testing
