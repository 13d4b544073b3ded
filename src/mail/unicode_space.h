#pragma once
// White space in the Unicode sense (ASCII blanks, NEL, no-break space and the
// other space separators), for trimming text that people read.

#include <string_view>

namespace corvane::mail {

std::string_view trim_unicode_space(std::string_view s);

}  // namespace corvane::mail
