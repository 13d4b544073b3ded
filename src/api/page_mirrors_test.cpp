// The page keeps its own copies of the error codes and event names the
// program writes; an entry added on one side only must fail here.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/events.h"
#include "base/error.h"
#include "support/source_dir.h"

namespace corvane::api {
namespace {

std::string mirrored_file(const std::string& relative) {
  std::ifstream in(std::filesystem::path(corvane::testing::source_dir()) / relative);
  EXPECT_TRUE(in) << relative << " not found";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text from the line holding `start` to the next `end`.
std::string section(const std::string& text, const std::string& start, const std::string& end) {
  auto begin = text.find(start);
  if (begin == std::string::npos) return {};
  auto stop = text.find(end, begin);
  return text.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
}

// Every first capture of the pattern, in order.
std::vector<std::string> all_matches(const std::string& text, const RE2& pattern) {
  std::vector<std::string> out;
  re2::StringPiece rest(text);
  std::string one;
  while (RE2::FindAndConsume(&rest, pattern, &one)) out.push_back(one);
  return out;
}

// The values of a frozen page table: `  key: 'value',`.
std::set<std::string> page_table(const std::string& file, const std::string& name) {
  std::string table = section(mirrored_file(file), "export const " + name + " = Object.freeze({", "});");
  EXPECT_FALSE(table.empty()) << name << " not found in " << file;
  auto values = all_matches(table, RE2(R"RE(\n  '?\w+'?: '([\w.]+)',)RE"));
  return {values.begin(), values.end()};
}

TEST(PageMirrors, ThePageKnowsEveryErrorCodeTheProgramWrites) {
  std::string enumeration = section(mirrored_file("src/base/error.h"), "enum class ErrorCode {", "};");
  ASSERT_FALSE(enumeration.empty());
  std::vector<std::string> declared = all_matches(enumeration, RE2(R"RE(\n  (\w+),)RE"));
  ASSERT_FALSE(declared.empty()) << enumeration;
  // The names as read from the header are the names the program writes.
  for (std::size_t i = 0; i < declared.size(); ++i) {
    EXPECT_EQ(code_name(static_cast<ErrorCode>(i)), declared[i]) << "entry " << i;
  }
  EXPECT_EQ(page_table("ui/web/js/api.js", "ERROR_CODES"), std::set<std::string>(declared.begin(), declared.end()));
}

TEST(PageMirrors, ThePageKnowsEveryEventTheProgramSends) {
  // The header's first block: the events of the bus; the page's own events follow.
  std::string sent = section(mirrored_file("src/app/events.h"), "namespace corvane::app::events {", "\n\n//");
  std::vector<std::string> declared = all_matches(sent, RE2(R"RE(inline constexpr char k\w+\[\] = "([\w.]+)";)RE"));
  ASSERT_FALSE(declared.empty()) << sent;
  EXPECT_EQ(declared.front(), app::events::kAccountsChanged);
  EXPECT_EQ(page_table("ui/web/js/events.js", "SERVER_EVENTS"),
            std::set<std::string>(declared.begin(), declared.end()));
}

}  // namespace
}  // namespace corvane::api
