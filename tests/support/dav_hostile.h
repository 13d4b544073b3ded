#pragma once
// A hostile CalDAV/CardDAV/WebDAV server for the DAV stores' bounds: one
// loopback server whose mode says how it misbehaves (a home set of 2,001
// calendars, 2 MB events, cards with 200 KB notes, a folder of 100,001
// entries, an answer of 2,000,001 tiny elements, an answer that trickles);
// in Mode::normal it answers like a small real server. Paths: calendars
// below /dav/cal/, one address book /dav/card/b/, files below /dav/files/.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "backends/dav/bounds.h"
#include "support/dav_fake.h"
#include "webdav/xml.h"

namespace corvane::dav::testing {

using namespace std::chrono_literals;
using webdav::testing::FakeDav;
using webdav::testing::FakeReply;
using webdav::testing::FakeRequest;

enum class Mode { normal, many_calendars, large_events, large_cards, many_files, small_elements, trickle };

inline std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
         "xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">" +
         responses + "</D:multistatus>";
}

inline std::string response(const std::string& href, const std::string& props) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

inline std::string calendars(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += response("/dav/cal/c" + std::to_string(i) + "/",
                    "<D:resourcetype><D:collection/><C:calendar/></D:resourcetype>");
  }
  return multistatus(out);
}

inline std::string event(std::size_t description) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:u1\r\n"
         "DTSTAMP:20250101T000000Z\r\nDTSTART:20250301T100000Z\r\nDTEND:20250301T110000Z\r\nSUMMARY:Talk\r\n"
         "DESCRIPTION:" +
         std::string(description, 'x') + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

inline std::string card(const std::string& uid, std::size_t note) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Ann " + uid + "\r\nNOTE:" + std::string(note, 'x') +
         "\r\nEND:VCARD\r\n";
}

// The hrefs a multiget asks for.
inline std::vector<std::string> asked_hrefs(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = body.find("<D:href>", at)) != std::string::npos;) {
    at += 8;
    out.push_back(body.substr(at, body.find('<', at) - at));
  }
  return out;
}

class HostileDav {
 public:
  HostileDav() : server_([this](const FakeRequest& r) { return answer(r); }) {}

  std::atomic<Mode> mode{Mode::normal};
  std::atomic<int> requests{0};
  std::string url() const { return server_.url(); }

 private:
  FakeReply answer(const FakeRequest& r) {
    ++requests;
    const Mode m = mode.load();
    const std::string& t = r.target;
    if (r.method == "PROPFIND" && t == "/dav/cal/") {
      const int n = m == Mode::many_calendars ? static_cast<int>(kMaxCollections) + 1
                    : m == Mode::large_events ? 60
                                              : 2;
      return {207, {}, calendars(n)};
    }
    if (r.method == "REPORT" && t.starts_with("/dav/cal/")) {
      const std::size_t size = m == Mode::large_events ? 2 << 20 : 10;
      return {207, {}, multistatus(response(t + "e.ics", "<C:calendar-data>" + event(size) + "</C:calendar-data>"))};
    }
    if (r.method == "PROPFIND" && t == "/dav/card/") {
      return {
          207,
          {},
          multistatus(response("/dav/card/b/", "<D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>"))};
    }
    if (r.method == "PROPFIND" && t == "/dav/card/b/") {
      std::string members;
      const int n = m == Mode::large_cards ? 340 : 2;  // just over the 64 MiB a call may read
      for (int i = 0; i < n; ++i) members += response("/dav/card/b/" + std::to_string(i) + ".vcf", "");
      return {207, {}, multistatus(members)};
    }
    if (r.method == "REPORT" && t == "/dav/card/b/") {
      std::string cards;
      const std::size_t note = m == Mode::large_cards ? 200 << 10 : 10;
      for (const auto& h : asked_hrefs(r.body)) {
        cards += response(h, "<CR:address-data>" + card(h, note) + "</CR:address-data>");
      }
      return {207, {}, multistatus(cards)};
    }
    if (r.method == "PROPFIND" && t == "/dav/files/") {
      const std::string own = response("/dav/files/", "<D:resourcetype><D:collection/></D:resourcetype>");
      switch (m) {
        case Mode::many_files: {
          std::string all = own;
          for (std::size_t i = 0; i <= webdav::kMaxResponses; ++i) {
            all += "<D:response><D:href>/dav/files/" + std::to_string(i) + "</D:href></D:response>";
          }
          return {207, {}, multistatus(all)};
        }
        case Mode::small_elements: {
          std::string tiny;
          tiny.reserve(4 * (webdav::kMaxElements + 1));
          for (std::size_t i = 0; i <= webdav::kMaxElements; ++i) tiny += "<a/>";
          return {207, {}, multistatus(response("/dav/files/x", "<D:displayname>" + tiny + "</D:displayname>"))};
        }
        case Mode::trickle: {
          FakeReply slow{207, {}, multistatus(own + response("/dav/files/a.txt", ""))};
          slow.trickle = 50ms;
          return slow;
        }
        default: return {207, {}, multistatus(own + response("/dav/files/a.txt", ""))};
      }
    }
    return {404, {}, ""};
  }

  FakeDav server_;
};

}  // namespace corvane::dav::testing
