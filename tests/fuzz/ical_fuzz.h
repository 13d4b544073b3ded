#pragma once
// Reading of iCalendar and vCard text with event and card conversion as one
// function over bytes, so that libFuzzer and the corpus test run the same checks.

#include <cstddef>
#include <cstdint>

namespace corvane::ical::fuzz {

// Parses data; every component that reads is written and read again (the
// tree must come back the same), converted to its map and back, and a
// converted event is expanded. Aborts on anything but success or an Error.
void check_input(const std::uint8_t* data, std::size_t size);

}  // namespace corvane::ical::fuzz
