// The transcription service's answer and the stored word timings.
#include "core/transcript.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qov::fuzz::text(data, size);
    static const auto recording = *qov::RecordingId::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    (void)qov::transcript::parse_deepgram(recording, text);
    (void)qov::parse_word_times(text);
    return 0;
}
