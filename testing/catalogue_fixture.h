#pragma once
// The catalogue's tests: a store with an empty recordings folder beside it, the files written into
// it and a meeting to record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/meeting.h"
#include "store/store.h"
#include "testing/instants.h"
#include "testing/store_fixture.h"

namespace qov::testing {

inline qov::Meeting meet_meeting() {
    // Each parsed value and the made meeting are dereferenced without checks; these literals are
    // expected to parse.
    auto m = qov::Meeting::make(*qov::EventId::try_from("ev1"), "Weekly sync",
                                at("2025-03-01T09:00:00Z"), at("2025-03-01T09:30:00Z"),
                                *qov::JoinUrl::parse("https://meet.google.com/abc-defg-hij"));
    m->attendees = {{"ann@example.com", "Ann"}};
    return *m;
}

inline void write_file(const std::filesystem::path& p, const std::string& content = "mp4 bytes") {
    // Overwrites the file in binary mode; the default content is only placeholder bytes, not a
    // playable movie.
    std::ofstream(p, std::ios::binary) << content;
}

class Catalogue : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        folder_ = dir_ / "Recordings";
        std::filesystem::create_directories(folder_);
    }

    // A store error fails the test but returns an empty list, so the test goes on to its later
    // checks.
    std::vector<qov::StoredRecording> rows() {
        auto r = store().recordings();
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : std::vector<qov::StoredRecording>{};
    }

    std::filesystem::path folder_;
};

}  // namespace qov::testing
