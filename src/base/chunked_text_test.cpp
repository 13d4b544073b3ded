#include "base/chunked_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_bounds.h"

namespace corvane {
namespace {

// A document of a few megabytes whose tokens (strings with escapes and
// multi-byte characters, numbers, keys) fall across every kind of block
// boundary as the pieces are cut.
std::string many_tokens(int count) {
  std::string out = R"({"items":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":"m)" + std::to_string(i) + R"(","name":"caf\u00e9 \"q\" — ü )" + std::string(i % 37, 'x') +
           R"(","n":)" + std::to_string(i * 7919) + R"(.25,"ok":true,"none":null})";
  }
  return out + R"(],"end":"")" + "}";
}

ChunkedText cut_in_pieces(std::string_view text, std::size_t piece) {
  ChunkedText out;
  for (std::size_t at = 0; at < text.size(); at += piece) out.append(text.substr(at, piece));
  return out;
}

std::string refusal_of(auto parse) {
  try {
    parse();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

TEST(ChunkedText, ReadsAsTheWholeTextWhateverThePiecesItCameIn) {
  const std::string text = many_tokens(15'000);
  ASSERT_GT(text.size(), 1u << 20);  // past the growing blocks, into full ones
  const Json want = json::parse(text);
  for (std::size_t piece : {std::size_t{3}, std::size_t{65537}, text.size()}) {
    ChunkedText chunks = cut_in_pieces(text, piece);
    EXPECT_EQ(chunks.size(), text.size()) << piece;
    std::size_t values = 0;
    EXPECT_EQ(json::parse(std::move(chunks), json::ParseLimits{}, &values), want) << piece;
    EXPECT_EQ(values, json::count_values(want)) << piece;
    EXPECT_TRUE(chunks.empty()) << piece;
    EXPECT_EQ(cut_in_pieces(text, piece).take_string(), text) << piece;
  }
}

TEST(ChunkedText, RefusesWhatTheWholeTextRefusesInTheSameWords) {
  const std::string long_text = many_tokens(14'000);
  struct Case {
    const char* name;
    std::string text;
    json::ParseLimits limits;
  } cases[] = {
      {"nothing", "", {}},
      {"cut short past the first blocks", long_text.substr(0, (1u << 20) + 5), {}},
      {"a stray brace where it is cut", long_text.substr(0, (1u << 20) + 3) + "}", {}},
      {"more than it may hold", long_text, {.max_held = 2u << 20}},
      {"more values", long_text, {.max_values = 50'000}},
      {"a value followed by more", "{} []", {}},
  };
  for (auto& c : cases) {
    const std::string want = refusal_of([&] { json::parse(c.text, c.limits); });
    ASSERT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(refusal_of([&] { json::parse(cut_in_pieces(c.text, 4093), c.limits); }), want) << c.name;
  }
  // What follows the first value is not read when only that one counts.
  EXPECT_EQ(json::parse(cut_in_pieces("{} []", 1), {.whole_text = false}), Json::object());
}

}  // namespace
}  // namespace corvane
