/*
 * Turns raw font family names into a list fit to show: each name is trimmed, checked and kept once
 * regardless of letter case, and the result is ordered by lower-case form.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "desktop/desktop.h"
#include "desktop/desktop_internal.h"

namespace corvane::desktop {

std::vector<std::string> clean_font_families(const std::vector<std::string>& names) {
  auto usable = [](const std::string& n) {
    // The UTF-8 check has to come before the loop, where a sequence length of 0 would stop i from
    // advancing.
    if (n.empty() || n[0] == '.' || n[0] == '@' || n.size() > 128 || !valid_utf8(n)) return false;
    for (size_t i = 0; i < n.size();) {
      size_t len = utf8_sequence_length(n, i);
      char32_t cp = code_point_at(n, i, len);
      if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
      i += len;
    }
    return true;
  };
  std::vector<std::pair<std::string, std::string>> kept;  // lower-case form, name
  for (const auto& raw : names) {
    std::string n(trim_unicode_space(raw));
    if (!usable(n)) continue;
    std::string lower = to_lower(n);
    // The first spelling wins: "Arial" followed by "arial" keeps "Arial".
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == lower; });
    if (!seen) kept.emplace_back(std::move(lower), std::move(n));
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

}  // namespace corvane::desktop
