/*
 * Tests discovery without a network. Script stands in for the look-ups: it answers from maps,
 * throws where it has no entry, and notes each request in asked, so a test can check both the
 * settings found and the order of the requests. The functions from lookups() hold a pointer to
 * their Script, which must outlive their use. The parser is fed DNS messages built byte by byte by
 * srv_message, and the ordering runs with a fixed pick in place of chance.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/json.h"

namespace corvane::discovery {
namespace {

// Scripted look-ups: statuses per URL (absent: no answer) and records per
// "service domain" (absent: the look-up fails).
struct Script {
  std::map<std::string, int> statuses;
  std::map<std::string, std::vector<SrvRecord>> records;
  // Filled before the outcome is known, so failed look-ups show up as well.
  std::vector<std::string> asked;
  std::function<void(const Context&)> on_http;  // e.g. a slow server

  DiscoveryLookups lookups() {
    return DiscoveryLookups{[this](const Context& ctx, const std::string& method, const std::string& url) {
                              asked.push_back(method + " " + url);
                              if (on_http) on_http(ctx);
                              auto it = statuses.find(url);
                              if (it == statuses.end()) throw Error("no answer");
                              return it->second;
                            },
                            [this](const Context&, const std::string& service, const std::string& domain) {
                              asked.push_back("SRV " + service + " " + domain);
                              auto it = records.find(service + " " + domain);
                              if (it == records.end()) throw Error("no such name");
                              return it->second;
                            }};
  }
};

// No jmapUrl or davUrl: those keys have no default and are left out when nothing answers.
const char* kDefaults = R"({"domain":"example.org","imapHost":"imap.example.org","imapPort":993,"imapSecurity":"tls",)"
                        R"("smtpHost":"smtp.example.org","smtpPort":465,"smtpSecurity":"tls"})";

TEST(Discovery, Decisions) {
  struct Case {
    std::string name;
    std::map<std::string, int> statuses;
    std::map<std::string, std::vector<SrvRecord>> records;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nothing found gives the defaults", {}, {}, kDefaults},
      {"jmap redirect counts, not-found does not",
       {{"https://example.org/.well-known/jmap", 404}, {"https://mail.example.org/.well-known/jmap", 301}},
       {},
       R"({"domain":"example.org","jmapUrl":"mail.example.org","imapHost":"imap.example.org","imapPort":993,)"
       R"("imapSecurity":"tls","smtpHost":"smtp.example.org","smtpPort":465,"smtpSecurity":"tls"})"},
      {"caldav wants a multistatus or 401",
       {{"https://example.org/.well-known/caldav", 200}, {"https://cloud.example.org/.well-known/caldav", 401}},
       {},
       R"({"domain":"example.org","davUrl":"cloud.example.org","imapHost":"imap.example.org","imapPort":993,)"
       R"("imapSecurity":"tls","smtpHost":"smtp.example.org","smtpPort":465,"smtpSecurity":"tls"})"},
      {"service records",
       {},
       {{"imaps example.org", {{"mx.example.net.", 994, 0, 0}}},
        {"submission example.org", {{"out.example.net.", 587, 0, 0}}}},
       R"({"domain":"example.org","imapHost":"mx.example.net","imapPort":994,"imapSecurity":"tls",)"
       R"("smtpHost":"out.example.net","smtpPort":587,"smtpSecurity":"starttls"})"},
      {"a target of . means no service",
       {},
       {{"imaps example.org", {{".", 0, 0, 0}}}, {"imap example.org", {{"in.example.net.", 143, 0, 0}}}},
       R"({"domain":"example.org","imapHost":"in.example.net","imapPort":143,"imapSecurity":"starttls",)"
       R"("smtpHost":"smtp.example.org","smtpPort":465,"smtpSecurity":"tls"})"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Filled in member order (statuses, records, asked, on_http), so moving a member of Script
    // breaks this line.
    Script s{tc.statuses, tc.records, {}, {}};
    // The mixed case checks the lower-casing: the script's keys and the wanted settings have the
    // domain in small letters only.
    Json got = autodiscover(Context(), "Someone@Example.ORG", s.lookups());
    EXPECT_EQ(json::dump(got), json::dump(json::parse(tc.want)));
  }
}

TEST(Discovery, ProbesInOrderAndStopsAtTheFirst) {
  Script s;
  // Only the third JMAP host answers but the first CalDAV one does, so the list below has three
  // GETs and a single PROPFIND.
  s.statuses["https://jmap.example.org/.well-known/jmap"] = 200;
  s.statuses["https://example.org/.well-known/caldav"] = 207;
  autodiscover(Context(), "a@b@example.org", s.lookups());
  EXPECT_EQ(s.asked, (std::vector<std::string>{
                         "GET https://example.org/.well-known/jmap", "GET https://mail.example.org/.well-known/jmap",
                         "GET https://jmap.example.org/.well-known/jmap",
                         "PROPFIND https://example.org/.well-known/caldav", "SRV imaps example.org",
                         "SRV imap example.org", "SRV submissions example.org", "SRV submission example.org"}));
}

TEST(Discovery, BadAddresses) {
  for (std::string email : {"", "nobody", "nobody@"}) {
    Script s;
    try {
      autodiscover(Context(), email, s.lookups());
      ADD_FAILURE() << email;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "invalid e-mail address");
    }
    EXPECT_TRUE(s.asked.empty());
  }
}

TEST(Discovery, DomainsThatWouldChangeTheUrlAreNotProbed) {
  // Each domain has a character that plain_host refuses: a colon, a slash, a # or a blank.
  for (std::string email : {"a@evil.example:8443", "a@evil.example/x?", "a@evil.example#", "a@ex ample.org"}) {
    Script s;
    Json got = autodiscover(Context(), email, s.lookups());
    // rfind with position 0 is a starts-with check. The SRV look-ups still go out, because the
    // host check guards only the URLs.
    for (const auto& asked : s.asked) EXPECT_EQ(asked.rfind("SRV ", 0), 0u) << email << ": " << asked;
    EXPECT_FALSE(got.contains("jmapUrl"));
  }
}

TEST(Discovery, UsedUpTimeGivesTheDefaults) {
  Script s;
  // The shared time runs out while the first probe waits (ended here by the
  // caller, so that a loaded machine cannot end it before the probe starts);
  // nothing is asked after it.
  Context parent;
  // The hook runs inside the first probe: cancelling the parent ends the wait on the derived
  // context, the script then throws, and every later step sees the context done and asks nothing.
  s.on_http = [&](const Context& ctx) {
    parent.cancel();
    ctx.wait();
  };
  Json got = autodiscover(parent, "x@example.org", s.lookups());
  EXPECT_EQ(json::dump(got), json::dump(json::parse(kDefaults)));
  EXPECT_EQ(s.asked, std::vector<std::string>{"GET https://example.org/.well-known/jmap"});
}

// A DNS answer with the given SRV records for _imaps._tcp.example.org.
std::vector<unsigned char> srv_message(const std::vector<SrvRecord>& records) {
  // Twelve header bytes. The count of answers goes into one byte, so the helper takes at most 255
  // records.
  std::vector<unsigned char> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<unsigned char>(records.size()),
                                  0,    0,    0,    0};
  // Writes a name as DNS does, with a length byte before each label and a 0 at the end, so org
  // becomes 3, o, r, g, 0.
  auto name = [&](const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
      m.push_back(static_cast<unsigned char>(l.size()));
      m.insert(m.end(), l.begin(), l.end());
    }
    m.push_back(0);
  };
  auto u16 = [&](unsigned v) {
    m.push_back(static_cast<unsigned char>(v >> 8));
    m.push_back(static_cast<unsigned char>(v & 0xff));
  };
  name({"_imaps", "_tcp", "example", "org"});
  u16(33);
  u16(1);
  for (const auto& r : records) {
    m.push_back(0xc0);  // pointer to the question's name
    // The question starts right after the 12 header bytes.
    m.push_back(12);
    u16(33);
    u16(1);
    u16(0);
    u16(300);
    std::vector<std::string> labels;
    std::string t = r.target;
    // The root has no labels, so name() writes just the closing 0 for it.
    if (t != ".") {
      t.pop_back();
      size_t start = 0;
      for (size_t dot; (dot = t.find('.', start)) != std::string::npos; start = dot + 1)
        labels.push_back(t.substr(start, dot - start));
      labels.push_back(t.substr(start));
    }
    // Six bytes of fixed fields and the closing 0, then each label with its length byte:
    // mail.example.net. gives 7 + 5 + 8 + 4 = 24.
    size_t len = 6 + 1;
    for (const auto& l : labels) len += l.size() + 1;
    u16(static_cast<unsigned>(len));
    u16(r.priority);
    u16(r.weight);
    u16(r.port);
    name(labels);
  }
  return m;
}

TEST(Discovery, ParsesServiceRecords) {
  std::vector<SrvRecord> in = {{"mail.example.net.", 993, 10, 5}, {".", 0, 0, 0}};
  auto msg = srv_message(in);
  auto out = parse_srv_answer(msg.data(), static_cast<int>(msg.size()));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].target, "mail.example.net.");
  EXPECT_EQ(out[0].port, 993);
  EXPECT_EQ(out[0].priority, 10);
  EXPECT_EQ(out[0].weight, 5);
  EXPECT_EQ(out[1].target, ".");

  // The last record has 7 data bytes; with 3 cut off, its stated length runs past the end of the
  // message.
  msg.resize(msg.size() - 3);
  EXPECT_THROW(parse_srv_answer(msg.data(), static_cast<int>(msg.size())), Error);
}

TEST(Discovery, OrdersByPriorityThenWeight) {
  // The record with the higher priority number is put first, to show that input order does not win
  // over priority.
  std::vector<SrvRecord> in = {
      {"c.", 1, 20, 1},
      {"a.", 1, 10, 0},
      {"b1.", 1, 10, 1},
      {"b9.", 1, 10, 9},
  };
  struct Case {
    std::uint32_t pick;  // what the random source answers every time
    std::vector<std::string> order;
  };
  // Weight 0 stands first and is taken on 0; otherwise the running sums decide.
  std::vector<Case> cases = {
      {0, {"a.", "b1.", "b9.", "c."}},
      {1, {"b1.", "b9.", "a.", "c."}},
      {2, {"b9.", "b1.", "a.", "c."}},
  };
  for (const auto& tc : cases) {
    // Keeps the fixed answer inside [0, n), as order_srv expects. With pick 1 the sums 0, 1, 10
    // take b1; of a and b9 the sums 0, 9 take b9; a and c then stand alone.
    auto out = order_srv(in, [&](std::uint32_t n) { return std::min(tc.pick, n - 1); });
    std::vector<std::string> got;
    for (const auto& r : out) got.push_back(r.target);
    EXPECT_EQ(got, tc.order) << tc.pick;
  }
}

}  // namespace
}  // namespace corvane::discovery
