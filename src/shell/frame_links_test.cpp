/*
 * Checks which addresses count as leaving the page, how the origin is cut from a start URL, and
 * the exact text of the two scripts.
 */
#include "shell/frame_links.h"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

// The "blob:" address contains the origin but does not start with it, so it stays only through the
// scheme check; "ABOUT:" shows that this check ignores case.
TEST(FrameLinks, WhatLeavesThePage) {
  const std::string origin = "http://127.0.0.1:4711";
  struct Case {
    std::string url;
    bool leaves;
  } cases[] = {
      {"https://www.example.org/a?b=1", true},
      {"HTTP://example.org/", true},
      {"mailto:ann@example.org", true},
      {"ftp://files.example.org/x", true},
      {"data:text/html,x", true},
      // Another port or a longer name on the same address is another site.
      {"http://127.0.0.1:47110/", true},
      {"http://127.0.0.1:4711.example.org/", true},
      {"http://localhost:4711/", true},
      {"http://127.0.0.1:4711/", false},
      {"http://127.0.0.1:4711", false},
      {"http://127.0.0.1:4711/api/accounts/a/messages/m/parts/1", false},
      {"http://127.0.0.1:4711?t=x", false},
      {"about:srcdoc#unten", false},
      {"about:blank", false},
      {"ABOUT:srcdoc#x", false},
      {"blob:http://127.0.0.1:4711/5f0c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(leaves_page(c.url, origin), c.leaves) << c.url;
}

// The origin ends at a slash, at a question mark without one, or at the end of the URL.
TEST(FrameLinks, PageOrigin) {
  EXPECT_EQ(page_origin("http://127.0.0.1:4711/?t=abc"), "http://127.0.0.1:4711");
  EXPECT_EQ(page_origin("http://127.0.0.1:4711?t=abc"), "http://127.0.0.1:4711");
  EXPECT_EQ(page_origin("http://127.0.0.1:4711"), "http://127.0.0.1:4711");
}

TEST(FrameLinks, ScriptQuotesTheTarget) {
  EXPECT_EQ(frame_link_script("https://example.org/a?b=\"1\"&c=\\"),
            R"(window.corvaneFrameLink&&window.corvaneFrameLink("https://example.org/a?b=\"1\"&c=\\"))");
  // The single quote needs no escape inside double quotes; the line break must become \n, since a
  // raw one would break the script.
  EXPECT_EQ(frame_link_script("https://x/');alert(1)//\n"),
            R"(window.corvaneFrameLink&&window.corvaneFrameLink("https://x/');alert(1)//\n"))");
}

TEST(FrameLinks, ClickScriptCarriesThePlace) {
  // The whole number 120 is passed as a double and so is written as 120.0.
  EXPECT_EQ(frame_click_script(120, 48.5), "window.corvaneFrameClick&&window.corvaneFrameClick(120.0,48.5)");
}

}  // namespace
}  // namespace corvane::shell
