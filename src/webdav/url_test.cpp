/*
 * Pins down how server URLs and hrefs are tidied: a parsed Url holds its path decoded and
 * request_url() encodes it again, resolve_reference joins a base and a reference, and decode_href
 * reduces either form to a decoded path. The tables compare exact strings, so a change in escaping
 * or in an error text shows up here.
 */
#include "webdav/url.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace corvane::webdav {
namespace {

// An empty result means parse_url accepted the text, so a comparison with a message also fails
// when nothing was thrown.
std::string error_of(std::string_view text) {
  try {
    parse_url(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(ParseUrl, Normalises) {
  struct {
    const char* in;
    const char* url;
  } cases[] = {
      {" dav.example.com ", "https://dav.example.com/"},
      {"HTTP://Dav.Example.com:8080/a/b?x=1#f", "http://dav.example.com:8080/a/b"},
      {"https://h/dav/cal%20x/", "https://h/dav/cal%20x/"},
      {"https://h/a/../b", "https://h/a/../b"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_url(c.in).request_url(), c.url) << c.in;
  EXPECT_EQ(parse_url("https://h/cal%20x/").path, "/cal x/");
}

TEST(ParseUrl, Refuses) {
  EXPECT_EQ(error_of("  "), "webdav: server URL is empty");
  EXPECT_EQ(error_of("ftp://h/x"), "webdav: unsupported URL scheme \"ftp\"");
  EXPECT_EQ(error_of("https:///x"), "webdav: URL without host");
  EXPECT_TRUE(error_of("https://h:99999999/").starts_with("webdav: invalid URL: ")) << error_of("https://h:99999999/");
}

TEST(ParseUrl, PasswordIsMaskedAndNeverSent) {
  Url u = parse_url("https://me:secret@h/x");
  EXPECT_EQ(u.printed(), "https://me:xxxxx@h/x");
  EXPECT_EQ(u.request_url(), "https://h/x");
}

TEST(EncodePath, EscapesWhatAPathCannotHold) {
  // The input is a decoded path, so a bare % becomes %25, and ü, two bytes in UTF-8, becomes two
  // escapes.
  EXPECT_EQ(encode_path("/a b/ü/%/?#/x:y@z;=+"), "/a%20b/%C3%BC/%25/%3F%23/x:y@z;=+");
}

TEST(ResolveReference, RelativeAbsoluteAndSchemeRelative) {
  Url base = parse_url("https://h:1/dav/cal/");
  EXPECT_EQ(resolve_reference(base, "/x%20y?q").request_url(), "https://h:1/x%20y");
  EXPECT_EQ(resolve_reference(base, "a.ics").path, "/dav/cal/a.ics");
  EXPECT_EQ(resolve_reference(base, "//other/p").request_url(), "https://other/p");
  EXPECT_EQ(resolve_reference(base, "http://o:2/p").request_url(), "http://o:2/p");
  EXPECT_THROW(resolve_reference(base, "/bad%zz"), Error);
}

TEST(DecodeHref, PathOfUrlOrReference) {
  EXPECT_EQ(decode_href(" /a%20b/ "), "/a b/");
  EXPECT_EQ(decode_href("https://h/x/y%40z"), "/x/y@z");
  // A malformed escape leaves the text as it came, where resolve_reference throws for the same
  // input.
  EXPECT_EQ(decode_href("/bad%zz"), "/bad%zz");
}

TEST(DotSegments, Found) {
  // A segment counts when it is exactly "." or ".."; "..b" and "..." are ordinary names.
  for (const char* p : {"/a/../b", "/a/..", "/./a", "..", "/a/."}) EXPECT_TRUE(has_dot_segment(p)) << p;
  for (const char* p : {"/a/..b", "/...", "/a.b/", "/"}) EXPECT_FALSE(has_dot_segment(p)) << p;
}

}  // namespace
}  // namespace corvane::webdav
