// The calendar service's pages of events, and the entities of their descriptions.
#include "google/events.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qov::fuzz::text(data, size);
    (void)qov::google::events::parse_events_page(text);
    (void)qov::google::events::decode_entities(text);
    return 0;
}
