/*
 * Runs one table of texts through percent_decode under three policies, comparing optionals so that
 * a refusal differs from an empty result.
 */
#include "base/percent_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane {
namespace {

TEST(PercentDecode, DecodesByThePolicyOfEachText) {
  struct Case {
    std::string text;
    PercentDecoding how;
    std::optional<std::string> want;
  };
  const PercentDecoding path{};                                 // URL paths (API requests, WebDAV)
  const PercentDecoding query{.plus_as_space = true};           // query and form values
  const PercentDecoding parameter{.keep_stray_percent = true};  // RFC 2231 parameter values
  // "%%41" shows the policies apart: the first percent has no digits after it, so a path is
  // refused, while a parameter keeps it and goes on to decode "%41", giving "%A". The zero byte
  // needs an explicit length, as a plain literal would end there.
  const Case cases[] = {
      {"a%20b%2Fc", path, "a b/c"},
      {"%e4%C4", path, "\xe4\xc4"},
      {"a+b", path, "a+b"},
      {"%00", path, std::string("\0", 1)},
      {"", path, ""},
      {"100%", path, std::nullopt},
      {"%4", path, std::nullopt},
      {"%4g", path, std::nullopt},
      {"%%41", path, std::nullopt},
      {"a+b%2B", query, "a b+"},
      {"x%zz", query, std::nullopt},
      {"100%", parameter, "100%"},
      {"%4", parameter, "%4"},
      {"%%41", parameter, "%A"},
      {"%4g%41+", parameter, "%4gA+"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text, c.how), c.want) << c.text;
}

}  // namespace
}  // namespace corvane
