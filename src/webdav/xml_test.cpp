/*
 * Exercises the XML layer without a server: handwritten multistatus answers go through the list
 * reader and the one-at-a-time reader, and built request bodies are parsed back with parse_xml. To
 * compare the two readers, shape() flattens a response into a string and visit() records what was
 * handed over and which error ended the run. Many expectations are exact error texts or their
 * beginnings, so rewording a message in the reader breaks tests here.
 */
#include "webdav/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "webdav/url.h"

namespace corvane::webdav {
namespace {

const QName kColor{std::string(ns::apple), "calendar-color"};

TEST(Multistatus, NamesMatchByNamespaceNotPrefix) {
  // The same DAV names under three different prefixes, and a look-alike
  // prefix bound to another namespace.
  std::string body = R"(<?xml version="1.0"?>
<x:multistatus xmlns:x="DAV:" xmlns:D="urn:not-dav">
  <x:response>
    <x:href>/cal/a%20b/</x:href>
    <x:href>http://h/cal/c/</x:href>
    <x:propstat>
      <x:prop><y:getetag xmlns:y="DAV:"> "1" </y:getetag><D:getetag>wrong</D:getetag>
        <resourcetype xmlns="DAV:"><collection/><C:calendar xmlns:C="urn:ietf:params:xml:ns:caldav"/></resourcetype>
      </x:prop>
    </x:propstat>
    <x:propstat>
      <x:prop><z:calendar-color xmlns:z="http://apple.com/ns/ical/">#ff0000</z:calendar-color><x:displayname/></x:prop>
      <x:status>HTTP/1.1 404 Not Found</x:status>
    </x:propstat>
  </x:response>
  <x:response><x:href>/cal/d.ics</x:href><x:status>HTTP/1.1 403 Forbidden</x:status></x:response>
</x:multistatus>)";
  auto rs = parse_multistatus(body);
  // Two response elements give three results, because the first carries two hrefs and they share
  // its properties.
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].href, "/cal/a b/");
  EXPECT_EQ(rs[1].href, "/cal/c/");
  for (int i : {0, 1}) {
    // The spaces around the value are trimmed, and "wrong" does not replace it: D is bound to
    // urn:not-dav here, so D:getetag is another property.
    EXPECT_EQ(rs[i].etag(), "\"1\"");
    EXPECT_TRUE(rs[i].is_collection());
    EXPECT_TRUE(rs[i].has_resource_type({std::string(ns::caldav), "calendar"}));
    EXPECT_EQ(rs[i].prop(kColor), nullptr) << "404 propstat must be dropped";
    EXPECT_EQ(rs[i].prop(dav_name("displayname")), nullptr);
    // The 404 belongs to a propstat; the status of the response itself stays 0 unless it has a
    // status child of its own.
    EXPECT_EQ(rs[i].status, 0);
  }
  EXPECT_EQ(rs[2].status, 403);
  EXPECT_TRUE(rs[2].props.empty());
}

TEST(Multistatus, PropstatWithoutStatusKeepsItsProperties) {
  auto rs = parse_multistatus(
      R"(<multistatus xmlns="DAV:"><response><href>/a</href><propstat><prop><displayname>A</displayname></prop></propstat>)"
      R"(<propstat><prop><displayname>B</displayname></prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>)");
  ASSERT_EQ(rs.size(), 1u);
  // Both propstats count as found, the first for want of a status, so both write displayname and
  // the last one stays.
  EXPECT_EQ(rs[0].text(dav_name("displayname")), "B") << "a later propstat replaces an earlier one";
}

// The properties of a failed propstat stay out; its status is kept, the one
// that tells why before a 424 that only follows another failure.
TEST(Multistatus, AFailedPropstatLeavesItsStatus) {
  // An empty string builds a propstat without a status element, which counts as found and so must
  // leave failed_status at 0.
  auto propstat = [](const std::string& status) {
    return "<propstat><prop><displayname>x</displayname></prop>" +
           (status.empty() ? std::string() : "<status>HTTP/1.1 " + status + "</status>") + "</propstat>";
  };
  const struct {
    const char* name;
    std::vector<std::string> statuses;
    int failed;
  } cases[] = {
      {"all found", {"200 OK", ""}, 0},
      {"one refused", {"200 OK", "403 Forbidden"}, 403},
      {"the cause after its dependant", {"424 Failed Dependency", "409 Conflict"}, 409},
      {"the cause before its dependant", {"507 Insufficient Storage", "424 Failed Dependency"}, 507},
      {"only dependants", {"424 Failed Dependency"}, 424},
      {"the first of two causes", {"404 Not Found", "403 Forbidden"}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"(<multistatus xmlns="DAV:"><response><href>/a/</href>)";
    for (const auto& s : c.statuses) body += propstat(s);
    auto rs = parse_multistatus(body + "</response></multistatus>");
    ASSERT_EQ(rs.size(), 1u);
    // For 424 then 409, the 424 is stored first and then gives way to 409. For 507 then 424, the
    // stored 507 is kept, as it is for any later status.
    EXPECT_EQ(rs[0].failed_status, c.failed);
    EXPECT_EQ(rs[0].status, 0);
  }
}

TEST(Multistatus, BadInputFailsWithTheMultistatusError) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  const char* cases[] = {"", "not xml", "<multistatus xmlns='DAV:'><response>", "<html><body><p>Login</p></body>",
                         "<a></b>"};
  for (const char* c : cases) {
    std::string body = c;
    if (body == "<html><body><p>Login</p></body>") body += "";  // unclosed html
    try {
      parse_multistatus(body);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c;
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("webdav: invalid multistatus response: ")) << e.what();
    }
  }
  EXPECT_THROW(parse_multistatus(deep), Error);
  try {
    // The document is well-formed, so the cut flag alone must cause the error.
    parse_multistatus("<multistatus xmlns='DAV:'/>", true);
    ADD_FAILURE();
  } catch (const Error& e) {
    // 67108864 is kMaxMultistatus, 64 * 1024 * 1024, so changing that bound changes this text.
    EXPECT_STREQ(e.what(), "webdav: invalid multistatus response: response larger than 67108864 bytes");
  }
}

// A response in words: href, status and each property with its tree.
std::string shape(const Node& n) {
  // A DAV element a with attribute b="c" and text t becomes "<DAV: a b=c>t</>". The namespace is
  // spelled out rather than the prefix, so trees that differ only in prefixes give the same
  // string.
  std::string out = "<" + n.name.space + " " + n.name.local;
  for (const auto& [k, v] : n.attrs) out += " " + k.local + "=" + v;
  out += ">" + n.text;
  for (const auto& c : n.children) out += shape(c);
  return out + "</>";
}
std::string shape(const Response& r) {
  std::string out = r.href + " " + std::to_string(r.status);
  // props is a map ordered by name, so the string does not depend on the order of the properties
  // in the document.
  for (const auto& [name, value] : r.props) out += " " + shape(*value);
  return out;
}

// What the one-at-a-time reader handed over before it stopped, and how it stopped.
struct Visited {
  std::vector<std::string> responses;
  std::string error;  // empty: none
};
// Takes the body by value because the reader may overwrite it, and the caller still needs the
// original for the list form. v is declared outside the try block, so responses handed over before
// an error are kept.
Visited visit(std::string body, bool cut, std::size_t max_responses) {
  Visited v;
  try {
    each_response_in_place(body, cut, max_responses, [&](Response&& r) { v.responses.push_back(shape(r)); });
  } catch (const Error& e) {
    v.error = e.text();
  }
  return v;
}

TEST(Multistatus, OneAtATimeGivesTheListsResponsesAndStopsAtTheSameBounds) {
  // One response element with three hrefs: it passes the count of responses even with a bound of
  // 2, and the third href then crosses the bound during the handover.
  const std::string three_hrefs =
      R"(<multistatus xmlns="DAV:"><response><href>/a</href><href>/b%20c</href><href>/d</href>)"
      R"(<propstat><prop><getetag>"1"</getetag><resourcetype><collection/></resourcetype></prop></propstat>)"
      R"(</response></multistatus>)";
  // Three elements have the local name "response", but D is bound to urn:not-dav, so the middle
  // one is skipped and two results remain.
  const std::string mixed = R"(<?xml version="1.0"?>
<x:multistatus xmlns:x="DAV:" xmlns:D="urn:not-dav">
  <x:response><x:href>/c/1.vcf</x:href><x:propstat><x:prop><x:getetag>"e1"</x:getetag><x:resourcetype/>
    <z:calendar-color xmlns:z="http://apple.com/ns/ical/" a="b">#ff0000</z:calendar-color></x:prop></x:propstat>
    <x:propstat><x:prop><x:displayname/></x:prop><x:status>HTTP/1.1 404 Not Found</x:status></x:propstat></x:response>
  <D:response><x:href>/not-dav</x:href></D:response>
  <x:response><x:href>/c/2.vcf</x:href><x:status>HTTP/1.1 403 Forbidden</x:status></x:response>
</x:multistatus>)";
  std::string too_many_elements;
  // One element more than allowed. There is no single root around them, which does not matter, as
  // the elements are counted before the parser runs.
  for (std::size_t i = 0; i <= kMaxElements; ++i) too_many_elements += "<a/>";
  struct Case {
    const char* name;
    std::string body;
    bool cut;
    std::size_t max_responses;
    std::size_t handed_over;  // before the error, when there is one
    std::string error;        // the start of its text; empty: none
  };
  const Case cases[] = {
      {"several hrefs in one response", three_hrefs, false, kMaxResponses, 3, ""},
      {"namespaces, lost properties and a bare status", mixed, false, kMaxResponses, 2, ""},
      {"an empty multistatus", "<multistatus xmlns='DAV:'/>", false, kMaxResponses, 0, ""},
      {"more responses than allowed are refused before any",
       "<multistatus xmlns='DAV:'><response><href>/a</href></response><response><href>/b</href></response>"
       "<response><href>/c</href></response></multistatus>",
       false, 2, 0, "webdav: answer too large: more than 2 resources in one answer"},
      {"more hrefs than allowed stop at the bound", three_hrefs, false, 2, 2,
       "webdav: answer too large: more than 2 resources in one answer"},
      {"a cut body", "<multistatus xmlns='DAV:'/>", true, kMaxResponses, 0,
       "webdav: invalid multistatus response: response larger than 67108864 bytes"},
      {"broken XML", "<a></b>", false, kMaxResponses, 0, "webdav: invalid multistatus response: XML syntax error"},
      {"too many elements", too_many_elements, false, kMaxResponses, 0,
       "webdav: answer too large: more than 2000000 XML elements in one answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Visited got = visit(c.body, c.cut, c.max_responses);
    // Any text starts with an empty string, so the first half alone would let an unexpected error
    // pass; comparing both empty() results catches it.
    EXPECT_TRUE(got.error.starts_with(c.error) && got.error.empty() == c.error.empty()) << got.error;
    EXPECT_EQ(got.responses.size(), c.handed_over);
    if (!c.error.empty()) {
      // The list form has no partial result: what it gathered before the error is lost with the
      // exception.
      EXPECT_THROW(parse_multistatus(c.body, c.cut, c.max_responses), Error) << "the list form stops there too";
      continue;
    }
    std::vector<std::string> listed;
    for (const auto& r : parse_multistatus(c.body, c.cut, c.max_responses)) listed.push_back(shape(r));
    // Compares contents and order, so the hrefs of one response must come out in document order in
    // both forms.
    EXPECT_EQ(got.responses, listed);
  }
}

TEST(Multistatus, OneAtATimePassesTheTakersErrorAsItIs) {
  std::string body = "<multistatus xmlns='DAV:'><response><href>/a</href></response></multistatus>";
  try {
    // The taker throws Error, the very type the reader catches and wraps while parsing, so this
    // shows that the call to take lies outside that wrapping.
    each_response_in_place(body, false, kMaxResponses, [](Response&&) { throw Error("taker stopped"); });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "taker stopped");
  }
}

TEST(Multistatus, StatusLines) {
  // Extra spaces do not shift the code, because empty fields are dropped. "2x0" and "-1" give 0,
  // as a single character that is not a digit rejects the whole word.
  struct {
    const char* line;
    int code;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200}, {"  HTTP/1.1   404  Not Found ", 404}, {"HTTP/1.1", 0}, {"HTTP/1.1 2x0 OK", 0}, {"", 0},
      {"HTTP/1.1 -1 X", 0}};
  for (const auto& c : cases) EXPECT_EQ(status_code(c.line), c.code) << c.line;
}

TEST(Multistatus, CanWrite) {
  // Builds one response around the given property XML. An empty string leaves the prop element
  // empty, so no privilege set is reported at all.
  auto with = [](const char* privileges) {
    std::string body = std::string(R"(<multistatus xmlns="DAV:"><response><href>/a</href><propstat><prop>)") +
                       privileges + "</prop></propstat></response></multistatus>";
    return parse_multistatus(body).at(0).can_write();
  };
  EXPECT_TRUE(with(""));
  EXPECT_TRUE(with("<current-user-privilege-set><privilege><bind/></privilege></current-user-privilege-set>"));
  // One sufficient right is enough, even when it comes after one that does not allow writing.
  EXPECT_TRUE(
      with("<current-user-privilege-set><privilege><read/></privilege><privilege><all/></privilege>"
           "</current-user-privilege-set>"));
  EXPECT_FALSE(with("<current-user-privilege-set><privilege><read/></privilege></current-user-privilege-set>"));
  // Unlike the missing set in the first case, a set that is present but empty grants nothing.
  EXPECT_FALSE(with("<current-user-privilege-set/>"));
}

TEST(Node, HrefsChildAndAttr) {
  Node n = parse_xml(R"(<D:x xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:href> /a </D:href>)"
                     R"(<C:href>/no</C:href><D:href>/b</D:href><C:comp name="VEVENT"/></D:x>)");
  // C:href has the same local name but is a CalDAV element, so it is left out; the spaces around
  // /a are trimmed.
  EXPECT_EQ(n.hrefs(), (std::vector<std::string>{"/a", "/b"}));
  const Node* comp = n.child({std::string(ns::caldav), "comp"});
  ASSERT_NE(comp, nullptr);
  EXPECT_EQ(comp->attr("name"), "VEVENT");
  // A missing attribute reads as an empty string, so attr() cannot tell it from one whose value is
  // empty.
  EXPECT_EQ(comp->attr("other"), "");
}

TEST(ErrorText, TextXmlAndEmpty) {
  EXPECT_EQ(error_text("  Forbidden by policy\n"), "Forbidden by policy");
  // A text body of 400 bytes is cut to its first 300.
  EXPECT_EQ(error_text(std::string(400, 'a')), std::string(300, 'a'));
  // The message element is in the server's own namespace and not in DAV, and it is found by its
  // local name.
  EXPECT_EQ(
      error_text(R"(<d:error xmlns:d="DAV:" xmlns:s="http://sabredav.org/ns"><s:message>No way</s:message></d:error>)"),
      "No way");
  EXPECT_EQ(error_text(R"(<error xmlns="DAV:"><other>x</other></error>)"), "");
  // Broken XML gives an empty message and not the raw text, because the body starts with "<" and
  // the parse error is swallowed.
  EXPECT_EQ(error_text("<error><message>cut"), "");
}

TEST(XmlEscape, EscapesAndReplaces) {
  // Tab, line feed and carriage return are written as character references, since an XML parser
  // may otherwise normalise them when the text is read back.
  EXPECT_EQ(xml_escape("a&b<c>\"'\t\n\r"), "a&amp;b&lt;c&gt;&#34;&#39;&#x9;&#xA;&#xD;");
  // The byte 0x01 is a character XML does not allow and 0xFF is not valid UTF-8; both become
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(xml_escape(std::string("x\x01y\xff", 4)), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(xml_escape("Grüße"), "Grüße");
}

TEST(RequestBodies, DeclareEveryPrefixAndParseBack) {
  // kColor is in the Apple namespace, so the body needs the prefix A as well as D.
  std::string body = propfind_body({dav_name("resourcetype"), kColor});
  EXPECT_TRUE(body.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind "));
  for (const char* decl : {"xmlns:D=\"DAV:\"", "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"",
                           "xmlns:CR=\"urn:ietf:params:xml:ns:carddav\"", "xmlns:A=", "xmlns:CS=", "xmlns:OC="}) {
    EXPECT_NE(body.find(decl), std::string::npos) << decl;
  }
  Node n = parse_xml(body);
  EXPECT_EQ(n.name, dav_name("propfind"));
  const Node* prop = n.child(dav_name("prop"));
  ASSERT_NE(prop, nullptr);
  // Holds only if the A prefix used in the body is also declared at its root; an undeclared prefix
  // would not resolve to the Apple namespace.
  EXPECT_TRUE(prop->has(kColor));

  // The D: prefix in the property text is not declared there; it relies on the declaration that
  // xml_request puts on the root.
  Node mk = parse_xml(mkcol_body({{std::string(ns::carddav), "addressbook"}}, "<D:displayname>B</D:displayname>"));
  const Node* p = mk.child(dav_name("set"))->child(dav_name("prop"));
  EXPECT_TRUE(p->child(dav_name("resourcetype"))->has({std::string(ns::carddav), "addressbook"}));
  EXPECT_EQ(p->child(dav_name("displayname"))->text, "B");
  // With no property text the body still has to be well-formed, with an empty prop element inside
  // set.
  EXPECT_EQ(parse_xml(mkcalendar_body("")).name, (QName{std::string(ns::caldav), "mkcalendar"}));
  EXPECT_EQ(parse_xml(propertyupdate_body("")).name, dav_name("propertyupdate"));
  EXPECT_THROW(prefix_of("urn:other"), Error);
}

TEST(Paths, SamePathAndBaseName) {
  EXPECT_TRUE(same_path("/a/b/", "/a/b"));
  EXPECT_TRUE(same_path("/a/b", "/a/b"));
  // One trailing slash is removed from each side, which leaves "/a/b/" against "/a/b".
  EXPECT_FALSE(same_path("/a/b//", "/a/b"));
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b/", "b"}, {"/a/b", "b"}, {"/", "."}, {"//", "/"}, {"", "."}, {"a", "a"}};
  // "/" and the empty string both end up empty after the first step and give "."; "//" still has a
  // slash left at that point and gives "/".
  for (const auto& c : cases) EXPECT_EQ(base_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::webdav
