#include "app/recordings_view.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "core/json_forms.h"

namespace qov::commands {
namespace {
template <class T>
json::Value or_null(const std::optional<T>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}
}  // namespace

void sort_rows(std::vector<RecordingView>& rows) {
    const auto before = [](const RecordingView& a, const RecordingView& b) {
        if (a.at != b.at) return a.at > b.at;
        return a.id < b.id;
    };
    // The catalogue comes newest first already; moving thousands of rows for nothing is slow.
    if (std::is_sorted(rows.begin(), rows.end(), before)) return;
    std::stable_sort(rows.begin(), rows.end(), before);
}

json::Value to_json(RecordingView view) {
    json::Value v = json::Value::object();
    // Thousands of rows: the members go straight in, in order, with no look-up for a key that
    // is not there and no regrowth.
    auto& members = v.get_ref<json::Value::object_t&>();
    members.reserve(10);
    members.emplace_back("id", std::move(view.id));
    members.emplace_back("title", std::move(view.title));
    members.emplace_back("platform",
                         view.platform ? meeting::to_json(*view.platform) : json::Value(nullptr));
    members.emplace_back("at", forms::write_instant(view.at));
    members.emplace_back("path",
                         view.path ? json::Value(std::move(*view.path)) : json::Value(nullptr));
    members.emplace_back("bytes", or_null(view.bytes));
    members.emplace_back("durationSeconds", or_null(view.duration_seconds));
    members.emplace_back("status", qov::to_json(view.status));
    members.emplace_back("lost", loss_view_json(view.lost));
    members.emplace_back("processing", view.processing ? processing::to_json(*view.processing)
                                                       : json::Value(nullptr));
    return v;
}

json::Value to_json(const UpcomingView& view) {
    json::Value v = json::Value::object();
    v["meeting"] = qov::to_json(view.meeting);
    v["plan"] = qov::to_json(view.plan);
    return v;
}

json::Value to_json(RecordingsView view) {
    json::Value upcoming = json::Value::array();
    for (const auto& u : view.upcoming) upcoming.push_back(to_json(u));
    json::Value recordings = json::Value::array();
    recordings.get_ref<json::Value::array_t&>().reserve(view.recordings.size());
    for (auto& r : view.recordings) recordings.push_back(to_json(std::move(r)));
    json::Value v = json::Value::object();
    v["upcoming"] = std::move(upcoming);
    v["recordings"] = std::move(recordings);
    return v;
}

}  // namespace qov::commands
