/*
 * Checks the logger's text three ways: a line built directly by format_line, lines that a root and
 * a child logger send through a sink into a pipe, and durations on their own. Only the pipe test
 * goes through a descriptor, so it alone covers level filtering and the final line break.
 */
#include "base/log.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/error.h"

namespace corvane {
namespace {

TEST(Log, LineFormatQuotesWhereNeeded) {
  // A blank, an empty value, an equals sign, a quote or a line break forces quotes, while imap, 42
  // and true stand bare.
  std::vector<LogAttr> attrs = {
      {"component", "imap"},
      {"account", "0123abcd"},
      {"err", Error("dial: connection refused")},
      {"empty", ""},
      {"eq", "a=b"},
      {"quote", "say \"x\""},
      {"n", 42},
      {"ok", true},
      {"wait", std::chrono::milliseconds(1500)},
      {"ctl", "a\nb"},
  };
  std::string line = Logger::format_line(std::chrono::system_clock::now(), LogLevel::warn, "could not connect", attrs);
  EXPECT_TRUE(RE2::PartialMatch(line, R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN )"))
      << line;
  // The time differs on each run, so only its shape is matched above and the exact comparison
  // starts at the level.
  auto rest = line.substr(line.find(" level="));
  EXPECT_EQ(rest,
            " level=WARN msg=\"could not connect\" component=imap account=0123abcd "
            "err=\"dial: connection refused\" empty=\"\" eq=\"a=b\" quote=\"say \\\"x\\\"\" n=42 ok=true "
            "wait=1.5s ctl=\"a\\nb\"");
}

TEST(Log, ChildAttributesComeFirstAndLevelFilters) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger root(std::make_shared<LogSink>(std::vector<int>{fds[1]}, LogLevel::info));
  Logger child = root.with({{"component", "app"}});
  child.debug("hidden");
  child.info("starting", {{"version", "0.1.0"}});
  // With the writing end closed, reading an empty pipe returns 0 instead of blocking the test.
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string out(buf, static_cast<size_t>(n));
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(" level=INFO msg=starting component=app version=0.1.0\n"), std::string::npos) << out;
}

TEST(Log, DurationText) {
  using namespace std::chrono;
  EXPECT_EQ(duration_text(seconds(0)), "0s");
  EXPECT_EQ(duration_text(seconds(20)), "20s");
  EXPECT_EQ(duration_text(minutes(3)), "3m0s");
  EXPECT_EQ(duration_text(milliseconds(250)), "250ms");
  EXPECT_EQ(duration_text(hours(1) + seconds(1)), "1h0m1s");
}

}  // namespace
}  // namespace corvane
