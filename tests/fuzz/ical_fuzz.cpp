// libFuzzer entry for the iCalendar and vCard reader and the conversions.

#include <cstddef>
#include <cstdint>

#include "fuzz/ical_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::ical::fuzz::check_input(data, size);
  return 0;
}
