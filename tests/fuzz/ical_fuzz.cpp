// libFuzzer entry for the iCalendar and vCard reader and the conversions.

#include <cstddef>
#include <cstdint>

#include "fuzz/ical_fuzz.h"

#ifdef CORVANE_LIBFUZZER
#include "fuzz/repeat_mutator.h"
CORVANE_REPEAT_MUTATOR()
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::ical::fuzz::check_input(data, size);
  return 0;
}
