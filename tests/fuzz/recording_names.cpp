// Names of recordings: the files found in the recordings folder, their ids, and the names made
// from meeting titles, which come from calendars and windows.
#include "QovmarkMac/capture_naming.h"
#include "core/recording.h"
#include "store/recordings.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qov::fuzz::text(data, size);
    (void)qov::recordings::recording_name(text);
    if (auto id = qov::RecordingId::parse(text)) {
        auto again = qov::RecordingId::parse(id->text());
        QOV_FUZZ_CHECK(again && again->text() == id->text());
    }
    const std::string title = QovmarkMac::fileSystemTitle(text);
    QOV_FUZZ_CHECK(title.find('/') == std::string::npos && title.find('\0') == std::string::npos);
    const std::string base = QovmarkMac::recordingBaseName(qov::Instant{}, text, nullptr);
    QOV_FUZZ_CHECK(base.find('/') == std::string::npos);
    return 0;
}
