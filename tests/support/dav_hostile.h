#pragma once
// A hostile CalDAV/CardDAV/WebDAV server for the DAV stores' bounds: one
// loopback server whose mode says how it misbehaves (a home set of 2,001
// calendars, 2 MB events, cards with 200 KB notes, a folder of 100,001
// entries, an answer of 2,000,001 tiny elements, an answer that trickles,
// one calendar of the given events and one address book of the given card or
// cards, which may be fetched one by one and written);
// in Mode::normal it answers like a small real server. Paths: the principal
// /dav/p/, calendars below /dav/cal/, one address book /dav/card/b/, files
// below /dav/files/.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/dav/bounds.h"
#include "support/dav_fake.h"
#include "webdav/xml.h"

namespace corvane::dav::testing {

using namespace std::chrono_literals;
using webdav::testing::FakeDav;
using webdav::testing::FakeReply;
using webdav::testing::FakeRequest;
using Write = webdav::testing::PieceWriter;

// long_book: an address book listing 100,000 cards whose every multiget
// brings its first card only, with a 15 MB note.
enum class Mode {
  normal,
  many_calendars,
  large_events,
  large_cards,
  long_book,
  many_files,
  small_elements,
  trickle,
  own_objects
};

constexpr std::string_view kMultistatusHead =
    "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
    "xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">";
constexpr std::string_view kMultistatusTail = "</D:multistatus>";
constexpr std::string_view kResponseTail = "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
constexpr std::string_view kEventTail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
constexpr std::string_view kCardTail = "\r\nEND:VCARD\r\n";

inline std::string multistatus(const std::string& responses) {
  return std::string(kMultistatusHead) + responses + std::string(kMultistatusTail);
}

inline std::string response_head(const std::string& href) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>";
}

inline std::string response(const std::string& href, const std::string& props) {
  return response_head(href) + props + std::string(kResponseTail);
}

inline std::string calendars(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += response("/dav/cal/c" + std::to_string(i) + "/",
                    "<D:resourcetype><D:collection/><C:calendar/></D:resourcetype>");
  }
  return multistatus(out);
}

// An event up to its description's text.
inline std::string event_head() {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:u1\r\n"
         "DTSTAMP:20250101T000000Z\r\nDTSTART:20250301T100000Z\r\nDTEND:20250301T110000Z\r\nSUMMARY:Talk\r\n"
         "DESCRIPTION:";
}

// A card up to its note's text.
inline std::string card_head(const std::string& uid) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Ann " + uid + "\r\nNOTE:";
}

// `unit` written `count` times, a block at a time; false once the client has gone.
inline bool write_repeated(const Write& write, std::string_view unit, std::size_t count) {
  constexpr std::size_t kBlockUnits = (1 << 16) / 4;
  std::string block;
  for (std::size_t i = 0; i < std::min(count, kBlockUnits); ++i) block += unit;
  for (std::size_t left = count; left > 0;) {
    const std::size_t n = std::min(left, kBlockUnits);
    if (!write(std::string_view(block).substr(0, n * unit.size()))) return false;
    left -= n;
  }
  return true;
}

// A multistatus answer whose responses are made while the client reads them,
// so that its head goes out at once however large the whole is (a sanitizer
// build on a loaded machine takes minutes to build tens of megabytes first).
// `responses` returns false once the client has gone.
inline FakeReply streamed_multistatus(std::function<bool(const Write&)> responses) {
  FakeReply reply{207, {}, ""};
  reply.pieces = [responses = std::move(responses)](const Write& write) {
    if (write(kMultistatusHead) && responses(write)) write(kMultistatusTail);
  };
  return reply;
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

  // The cards Mode::own_objects serves instead of `card`, as 0.vcf, 1.vcf,
  // ...; set before the first request. Each may be fetched (GET) and
  // written (PUT, counted, changing nothing).
  std::vector<std::string> cards;
  std::atomic<int> card_puts{0};
  std::atomic<int> card_answers{0};  // multigets of these cards written to their end

  std::atomic<Mode> mode{Mode::normal};
  std::atomic<int> requests{0};
  // What Mode::own_objects serves; set before the first request: `events`
  // in one calendar, or when calendar_events is given, one calendar each.
  // Event i of the first calendar is /dav/cal/c0/e<i>.ics, read by GET as
  // stored (with its CRs) and written by PUT, which keeps its count and its
  // size and changes nothing.
  std::vector<std::string> events;
  std::vector<std::vector<std::string>> calendar_events;
  std::string card;
  std::atomic<int> puts{0};
  std::atomic<std::size_t> put_bytes{0};
  std::string url() const { return server_.url(); }

 private:
  FakeReply answer(const FakeRequest& r) {
    ++requests;
    const Mode m = mode.load();
    const std::string& t = r.target;
    if (r.method == "PROPFIND" && t == "/dav/p/") {
      // The principal, so that discovery from /dav/p/ finds both home sets.
      return {207,
              {},
              multistatus(response("/dav/p/",
                                   "<D:current-user-principal><D:href>/dav/p/</D:href></D:current-user-principal>"
                                   "<C:calendar-home-set><D:href>/dav/cal/</D:href></C:calendar-home-set>"
                                   "<CR:addressbook-home-set><D:href>/dav/card/</D:href></CR:addressbook-home-set>"))};
    }
    if (r.method == "PROPFIND" && t == "/dav/cal/") {
      const int n = m == Mode::many_calendars ? static_cast<int>(kMaxCollections) + 1
                    : m == Mode::large_events ? 60
                    : m == Mode::own_objects  ? std::max<int>(1, static_cast<int>(calendar_events.size()))
                                              : 2;
      return {207, {}, calendars(n)};
    }
    if (m == Mode::own_objects && t.starts_with("/dav/cal/c0/e") && t.ends_with(".ics")) {
      const std::string n = t.substr(13, t.size() - 17);
      const std::size_t i =
          n.empty() || n.find_first_not_of("0123456789") != std::string::npos ? events.size() : std::stoul(n);
      if (i >= events.size()) return {404, {}, ""};
      if (r.method == "GET") return {200, {{"ETag", "\"v" + n + "\""}, {"Content-Type", "text/calendar"}}, events[i]};
      if (r.method == "PUT") {
        ++puts;
        put_bytes = r.body.size();
        return {204, {{"ETag", "\"w" + n + "\""}}, ""};
      }
    }
    if (r.method == "REPORT" && t.starts_with("/dav/cal/") && m == Mode::own_objects) {
      const std::vector<std::string>* served = &events;
      if (!calendar_events.empty()) {
        const std::size_t k = std::stoul(t.substr(std::string_view("/dav/cal/c").size()));
        served = &calendar_events.at(k);
      }
      return streamed_multistatus([served, t](const Write& write) {
        const std::vector<std::string>& events = *served;
        for (std::size_t i = 0; i < events.size(); ++i) {
          if (!write(response_head(t + "e" + std::to_string(i) + ".ics") + "<C:calendar-data>" + events[i] +
                     "</C:calendar-data>" + std::string(kResponseTail))) {
            return false;
          }
        }
        return true;
      });
    }
    if (r.method == "REPORT" && t.starts_with("/dav/cal/")) {
      const std::size_t size = m == Mode::large_events ? 2 << 20 : 10;
      return streamed_multistatus([t, size](const Write& write) {
        return write(response_head(t + "e.ics") + "<C:calendar-data>" + event_head()) &&
               write_repeated(write, "x", size) &&
               write(std::string(kEventTail) + "</C:calendar-data>" + std::string(kResponseTail));
      });
    }
    if (r.method == "PROPFIND" && t == "/dav/card/") {
      return {
          207,
          {},
          multistatus(response("/dav/card/b/", "<D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>"))};
    }
    if (r.method == "PROPFIND" && t == "/dav/card/b/") {
      std::string members;
      const int n = m == Mode::large_cards   ? 340
                    : m == Mode::long_book   ? static_cast<int>(webdav::kMaxResponses) - 1
                    : m == Mode::own_objects ? std::max<int>(1, static_cast<int>(cards.size()))
                                             : 2;  // 340: just over the 64 MiB a call may read
      for (int i = 0; i < n; ++i) members += response("/dav/card/b/" + std::to_string(i) + ".vcf", "");
      return {207, {}, multistatus(members)};
    }
    if (r.method == "REPORT" && t == "/dav/card/b/") {
      if (m == Mode::own_objects) {
        return streamed_multistatus([this, hrefs = asked_hrefs(r.body)](const Write& write) {
          for (const auto& h : hrefs) {
            if (!write(response_head(h) + "<CR:address-data>" + own_card(h) + "</CR:address-data>" +
                       std::string(kResponseTail))) {
              return false;
            }
          }
          ++card_answers;
          return true;
        });
      }
      const std::size_t note = m == Mode::large_cards ? 200 << 10 : m == Mode::long_book ? 15 << 20 : 10;
      auto hrefs = asked_hrefs(r.body);
      if (m == Mode::long_book) hrefs.resize(std::min<std::size_t>(hrefs.size(), 1));
      return streamed_multistatus([hrefs = std::move(hrefs), note](const Write& write) {
        for (const auto& h : hrefs) {
          if (!write(response_head(h) + "<CR:address-data>" + card_head(h)) || !write_repeated(write, "x", note) ||
              !write(std::string(kCardTail) + "</CR:address-data>" + std::string(kResponseTail))) {
            return false;
          }
        }
        return true;
      });
    }
    if (m == Mode::own_objects && t.starts_with("/dav/card/b/") && t.ends_with(".vcf")) {
      if (r.method == "GET") return {200, {{"ETag", "\"1\""}, {"Content-Type", "text/vcard"}}, own_card(t)};
      if (r.method == "PUT") {
        ++card_puts;
        return {204, {{"ETag", "\"2\""}}, ""};
      }
    }
    if (r.method == "PROPFIND" && t == "/dav/files/") {
      const std::string own = response("/dav/files/", "<D:resourcetype><D:collection/></D:resourcetype>");
      switch (m) {
        case Mode::many_files:
          return streamed_multistatus([own](const Write& write) {
            if (!write(own)) return false;
            for (std::size_t i = 0; i <= webdav::kMaxResponses; ++i) {
              if (!write("<D:response><D:href>/dav/files/" + std::to_string(i) + "</D:href></D:response>")) {
                return false;
              }
            }
            return true;
          });
        case Mode::small_elements:
          return streamed_multistatus([](const Write& write) {
            return write(response_head("/dav/files/x") + "<D:displayname>") &&
                   write_repeated(write, "<a/>", webdav::kMaxElements + 1) &&
                   write("</D:displayname>" + std::string(kResponseTail));
          });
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

  // The card of Mode::own_objects at the href.
  const std::string& own_card(const std::string& href) const {
    if (cards.empty()) return card;
    const std::size_t slash = href.rfind('/') + 1;
    const std::size_t i = std::strtoul(href.c_str() + slash, nullptr, 10);
    return cards[std::min(i, cards.size() - 1)];
  }

  FakeDav server_;
};

}  // namespace corvane::dav::testing
