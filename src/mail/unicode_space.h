#pragma once
// The mail layer's name for trimming read text; the code lives in base.

#include "base/text.h"

namespace corvane::mail {

using corvane::trim_unicode_space;

}  // namespace corvane::mail
