// The calendar and contact routes: each resolves the account, takes the
// service it needs, calls one operation and announces a change that
// succeeded as "calendar.changed" or "contacts.changed".

#include <date/tz.h>

#include <cctype>
#include <map>

#include "api/account_operations.h"
#include "api/json_io.h"
#include "api/mail_routes.h"
#include "api/pim_routes.h"
#include "api/route_support.h"
#include "api/router.h"
#include "app/errors.h"
#include "app/events.h"
#include "app/manager.h"
#include "app/pim_server.h"
#include "base/text.h"
#include "pim/stores.h"

namespace corvane::api {

namespace pim_body {
// Body of both event routes. The event stays raw JSON, so a change can carry just the fields that
// change; send_scheduling keeps its false when the body does not mention it.
struct EventSave {
  Json event;
  bool send_scheduling = false;
};
CORVANE_JSON_DECLARE(EventSave);
CORVANE_JSON_RECORD(EventSave, json::field("event", &EventSave::event),
                    json::field("sendScheduling", &EventSave::send_scheduling))
struct Blob {
  // Used by both ical routes.
  std::string blob_id;
  // Read by the respond route; the parse route takes no notice of it.
  std::string status;
};
CORVANE_JSON_DECLARE(Blob);
CORVANE_JSON_RECORD(Blob, json::field("blobId", &Blob::blob_id), json::field("status", &Blob::status))
struct BookName {
  std::string name;
};
CORVANE_JSON_DECLARE(BookName);
CORVANE_JSON_RECORD(BookName, json::field("name", &BookName::name))
struct Sharing {
  pim::ShareMap share_with;
};
CORVANE_JSON_DECLARE(Sharing);
CORVANE_JSON_RECORD(Sharing, json::field("shareWith", &Sharing::share_with))
struct Meeting {
  std::string provider;
  std::string subject;
  // Optional, unlike the range in FreeBusy: a meeting may be asked for without times, and the
  // empty values are passed on as such.
  std::optional<Instant> start;
  std::optional<Instant> end;
};
CORVANE_JSON_DECLARE(Meeting);
CORVANE_JSON_RECORD(Meeting, json::field("provider", &Meeting::provider), json::field("subject", &Meeting::subject),
                    json::field("start", &Meeting::start), json::field("end", &Meeting::end))
struct FreeBusy {
  std::vector<std::string> emails;
  Instant from;
  Instant to;
};
CORVANE_JSON_DECLARE(FreeBusy);
CORVANE_JSON_RECORD(FreeBusy, json::field("emails", &FreeBusy::emails), json::field("from", &FreeBusy::from),
                    json::field("to", &FreeBusy::to))
}  // namespace pim_body

namespace {

constexpr std::int64_t kFreeBusyDaySeconds = 86'400;
// 62 days, in seconds: 62 * 86,400 = 5,356,800.
constexpr std::int64_t kMaxFreeBusySpan = 62 * kFreeBusyDaySeconds;
// Inclusive: 500 shares pass, 501 are refused.
constexpr std::size_t kMaxShares = 500;
// Inclusive as well: 30 addresses pass, 31 are refused.
constexpr std::size_t kMaxFreeBusyAddresses = 30;

// Reads the body through a string-keyed map, so the result is an object whatever its values are.
// Starting from Json::object() makes an empty body {} and not null.
Json object_body(Request& req) {
  std::map<std::string, Json> body;
  decode(req, body);
  Json j = Json::object();
  for (auto& [k, v] : body) j[k] = std::move(v);
  return j;
}

// An RFC 5322 address in its bare form only: a dot-atom local part, "@" and
// a dot-atom domain, nothing around it.
bool bare_address(std::string_view s) {
  // Splits at the last "@". An earlier one lands in the local part, where it is no permitted
  // character: "a@b@c" becomes "a@b" and "c" and is refused.
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  auto dot_atom = [](std::string_view part) {
    if (part.empty() || part.front() == '.' || part.back() == '.') return false;
    // The loop below lets through any byte from 0x80 up, so whether those bytes form proper UTF-8
    // has to be settled for the whole part here.
    if (!valid_utf8(part)) return false;
    char prev = 0;
    for (char ch : part) {
      auto c = static_cast<unsigned char>(ch);
      // Spaces, commas, quotes, angle brackets and control characters are not in the set, which is
      // what keeps out display names, lists and line breaks. The unsigned value matters:
      // std::isalnum is undefined for a negative char.
      bool atext =
          c >= 0x80 || std::isalnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(ch) != std::string_view::npos;
      if (ch == '.') {
        // A dot may only stand between two other characters, so "a..b" fails at its second dot.
        if (prev == '.') return false;
      } else if (!atext) {
        return false;
      }
      prev = ch;
    }
    return true;
  };
  return dot_atom(s.substr(0, at)) && dot_atom(s.substr(at + 1));
}

// As the page's decodeURIComponent reads it back.
std::string percent_encoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Unsigned, because a negative char shifted right would index before the start of kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      // High half first: a comma is 0x2C, giving 2 and 12, so "%2C". Text beyond ASCII is encoded
      // byte by byte, "ä" in UTF-8 becoming "%C3%A4".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// The handlers keep d, and one of them r, by reference, so both must live as long as requests are
// served. The wrappers cal, con and pim_ops do the account lookup for a route body and turn it
// into a handler; routes that need more than one service, or that hand the account id to a shared
// operation, look the account up themselves.
void register_pim_routes(Router& r, Deps& d) {
  using Acc = std::shared_ptr<const app::Account>;
  // Gives a route the calendar store of the account in the path. acc is held until the route
  // returns, because the store is reached through the account and must not go away if the account
  // is replaced meanwhile.
  auto cal = [&d](std::function<JsonResult(Request&, pim::CalendarStore&)> route) -> JsonRoute {
    return [&d, route = std::move(route)](Request& req) -> JsonResult {
      Acc acc = account(d, req);
      return route(req, calendars_of(*acc));
    };
  };
  // The same for the contact store.
  auto con = [&d](std::function<JsonResult(Request&, pim::ContactStore&)> route) -> JsonRoute {
    return [&d, route = std::move(route)](Request& req) -> JsonResult {
      Acc acc = account(d, req);
      return route(req, contacts_of(*acc));
    };
  };
  // For operations that need the mail server itself. Offline is tested before support, so an
  // account that is offline gets ErrOffline even when it has no server operations to offer.
  auto pim_ops = [&d](std::function<JsonResult(Request&, app::PimServerOps&)> route) -> JsonRoute {
    return [&d, route = std::move(route)](Request& req) -> JsonResult {
      Acc acc = account(d, req);
      if (acc->offline) throw app::ErrOffline;
      auto* ops = acc->server_ops();
      if (ops == nullptr) throw feature_unsupported();
      return route(req, *ops);
    };
  };

  // ---- calendars ----
  r.json("GET /api/accounts/{acc}/calendars",
         [&d](Request& req) -> JsonResult { return calendar_list(d, req.context(), req.path_value("acc")); });
  // Serves POST and PATCH. The POST pattern has no {cid}, so the id is empty there and the store
  // makes a new calendar; with an id it changes that one. The event is published after the store
  // call, so a save that throws announces nothing.
  auto save_calendar = [&d](Request& req, pim::CalendarStore& s) -> JsonResult {
    const std::string& cid = req.path_value("cid");
    if (!cid.empty()) checked_id("calendar", cid);
    Json body = object_body(req);
    std::string id = s.save_calendar(req.context(), cid, body);
    publish(d, req, app::events::kCalendarChanged);
    return id_answer(id);
  };
  r.json("POST /api/accounts/{acc}/calendars", cal(save_calendar));
  r.json("PATCH /api/accounts/{acc}/calendars/{cid}", cal(save_calendar));
  r.json("DELETE /api/accounts/{acc}/calendars/{cid}", cal([&d](Request& req, pim::CalendarStore& s) -> JsonResult {
           s.delete_calendar(req.context(), path_id(req, "cid", "calendar"));
           publish(d, req, app::events::kCalendarChanged);
           return std::nullopt;
         }));

  // ---- events ----
  // The list as before; an answer cut where its occurrences cannot say so
  // (one that holds none among them) carries the mark in a header.
  // So are the calendars it could not read, their ids (from the server)
  // encoded so that nothing of them can end or fold the header line.
  r.handle("GET /api/accounts/{acc}/occurrences", [&d, &r](Request& req, Response& res) {
    // Filled by the inner handler through references and read once it has written the answer. A
    // plain JSON route could not do this, since it returns a body and has no hold on the headers.
    bool cut = false;
    std::vector<std::string> unread;
    r.json_handler([&](Request& q) -> JsonResult {
      std::vector<std::string> ids;
      std::string list = q.query_value("calendars");
      // Without the parameter the list stays empty instead of being split.
      if (!list.empty()) ids = split(list, ',');
      return occurrences(d, q.context(), q.path_value("acc"), Instant::parse_rfc3339(q.query_value("from")),
                         Instant::parse_rfc3339(q.query_value("to")), q.query_value("tz"), ids, &cut, &unread);
    })(req, res);
    // An error answer carries neither mark.
    if (res.status != 200) return;
    if (cut) res.set_header(kAnswerCutHeader, "1");
    if (!unread.empty()) {
      // Encoded one by one before joining, so that a comma inside an id cannot pass for a
      // separator: "a,b" and "c" give "a%2Cb,c".
      for (auto& id : unread) id = percent_encoded(id);
      res.set_header(kUnreadCalendarsHeader, join(unread, ","));
    }
  });
  r.json("GET /api/accounts/{acc}/events/{eid}", [&d](Request& req) -> JsonResult {
    return calendar_event(d, req.context(), req.path_value("acc"), req.path_value("eid"));
  });
  // Serves POST, where the event id is empty, and PATCH. The result of calendars_of is not used:
  // the call makes an account without calendars fail before its body is read. Nothing is published
  // here; the integration test expects exactly one calendar.changed for a save, and a publish
  // added here would be a second.
  auto save_event_route = [&d](Request& req) -> JsonResult {
    pim_body::EventSave body;
    auto acc = account(d, req);
    calendars_of(*acc);
    decode(req, body);
    return save_event(d, req.context(), req.path_value("acc"), req.path_value("eid"), body.event, body.send_scheduling);
  };
  r.json("POST /api/accounts/{acc}/events", save_event_route);
  r.json("PATCH /api/accounts/{acc}/events/{eid}", save_event_route);
  r.json("DELETE /api/accounts/{acc}/events/{eid}", cal([&d](Request& req, pim::CalendarStore& s) -> JsonResult {
           // Notices to participants are asked for by notify=1 exactly; another value, or none,
           // deletes without them.
           s.delete_event(req.context(), path_id(req, "eid", "event"), req.query_value("notify") == "1");
           publish(d, req, app::events::kCalendarChanged);
           return std::nullopt;
         }));

  // ---- invitations ----
  r.json("POST /api/accounts/{acc}/ical/respond", [&d](Request& req) -> JsonResult {
    // Does by hand what pim_ops does, because it also needs the account's mail service and
    // address.
    Acc acc = account(d, req);
    if (acc->offline) throw app::ErrOffline;
    auto* ops = acc->server_ops();
    // The server's own mail service, whose identities are the user's addresses.
    app::MailBackend* mail = acc->raw_mail ? acc->raw_mail.get() : acc->mail.get();
    if (ops == nullptr || mail == nullptr) throw feature_unsupported();
    pim_body::Blob body;
    decode(req, body);
    // The account's own address goes in first, so the list is not empty even when the identities
    // cannot be read.
    std::vector<std::string> addresses{acc->config.email};
    try {
      for (const auto& ident : mail->identities(req.context())) addresses.push_back(ident.email);
    } catch (...) {
      // Not fatal: the invitation is then answered with the account's address alone.
      d.log.debug("identities not available for an invitation answer", {{"err", current_error()}});
    }
    std::string id = ops->respond_invitation(req.context(), body.blob_id, addresses, body.status);
    publish(d, req, app::events::kCalendarChanged);
    return id_answer(id);
  });
  r.json("POST /api/accounts/{acc}/ical/parse", pim_ops([](Request& req, app::PimServerOps& ops) -> JsonResult {
           pim_body::Blob body;
           decode(req, body);
           // An array from the start, so a blob without events answers [] and not null. Nothing is
           // saved, hence no event.
           Json out = Json::array();
           for (auto& ev : ops.parse_icalendar(req.context(), body.blob_id)) out.push_back(std::move(ev));
           return out;
         }));

  // ---- address books ----
  r.json("GET /api/accounts/{acc}/addressbooks",
         [&d](Request& req) -> JsonResult { return address_book_list(d, req.context(), req.path_value("acc")); });
  // Serves POST and PATCH in the way save_calendar does: an empty bid makes a new book.
  auto save_book = [&d](Request& req, pim::ContactStore& s) -> JsonResult {
    const std::string& bid = req.path_value("bid");
    if (!bid.empty()) checked_id("address book", bid);
    pim_body::BookName body;
    decode(req, body);
    std::string id = s.save_address_book(req.context(), bid, body.name);
    publish(d, req, app::events::kContactsChanged);
    return id_answer(id);
  };
  r.json("POST /api/accounts/{acc}/addressbooks", con(save_book));
  r.json("PATCH /api/accounts/{acc}/addressbooks/{bid}", con(save_book));
  r.json("DELETE /api/accounts/{acc}/addressbooks/{bid}", con([&d](Request& req, pim::ContactStore& s) -> JsonResult {
           s.delete_address_book(req.context(), path_id(req, "bid", "address book"));
           publish(d, req, app::events::kContactsChanged);
           return std::nullopt;
         }));
  r.json("PUT /api/accounts/{acc}/addressbooks/{bid}/sharing",
         pim_ops([&d](Request& req, app::PimServerOps& ops) -> JsonResult {
           const std::string& bid = path_id(req, "bid", "address book");
           pim_body::Sharing body;
           decode(req, body);
           // Checked before the server is asked, so an oversized map changes nothing.
           if (body.share_with.size() > kMaxShares) throw bad_request("too many shares");
           ops.share_address_book(req.context(), bid, body.share_with);
           publish(d, req, app::events::kContactsChanged);
           return std::nullopt;
         }));

  // ---- contacts ----
  r.json_as_text("GET /api/accounts/{acc}/contacts", [&d](Request& req) {
    // The list is handed on as finished text, not as a Json value.
    return contact_list_text(d, req.context(), req.path_value("acc"), req.query_value("addressbook"));
  });
  // As save_event_route: contacts_of is called for its refusal, ahead of reading the body, and the
  // saving is left to the shared operation.
  auto save_contact_route = [&d](Request& req) -> JsonResult {
    auto acc = account(d, req);
    contacts_of(*acc);
    Json body = object_body(req);
    return save_contact(d, req.context(), req.path_value("acc"), req.path_value("cid"), body);
  };
  // One card read whole, for the editor of a card the list cut.
  r.json("GET /api/accounts/{acc}/contacts/{cid}", con([](Request& req, pim::ContactStore& s) -> JsonResult {
           return s.contact(req.context(), path_id(req, "cid", "contact"));
         }));
  r.json("POST /api/accounts/{acc}/contacts", save_contact_route);
  r.json("PATCH /api/accounts/{acc}/contacts/{cid}", save_contact_route);
  r.json("DELETE /api/accounts/{acc}/contacts/{cid}", con([&d](Request& req, pim::ContactStore& s) -> JsonResult {
           s.delete_contact(req.context(), path_id(req, "cid", "contact"));
           publish(d, req, app::events::kContactsChanged);
           return std::nullopt;
         }));

  // ---- online meetings and free/busy ----
  r.json("POST /api/accounts/{acc}/online-meetings", [&d](Request& req) -> JsonResult {
    // Tested before the body is decoded, so an account without meetings gets this answer whatever
    // was sent.
    if (!account(d, req)->meetings) throw bad_request("the account cannot create online meetings");
    pim_body::Meeting body;
    decode(req, body);
    return online_meeting(d, req.context(), req.path_value("acc"), body.provider, body.subject, body.start, body.end);
  });
  r.json("POST /api/accounts/{acc}/availability", [&d](Request& req) -> JsonResult {
    Acc acc = account(d, req);
    // A bare pointer obtained from the account; acc has to stay in scope until the answer is
    // built.
    pim::AvailabilityStore* store = acc->availability_store();
    if (store == nullptr) throw bad_request("the account offers no free/busy information");
    pim_body::FreeBusy body;
    decode(req, body);
    if (body.emails.size() > kMaxFreeBusyAddresses) {
      throw bad_request(fmt::format("at most {} addresses", kMaxFreeBusyAddresses));
    }
    // An empty range, with both ends equal, is refused like a reversed one.
    if (body.to <= body.from || longer_than(body.from, body.to, kMaxFreeBusySpan)) {
      throw bad_request("invalid time range");
    }
    for (const auto& e : body.emails) {
      if (!bare_address(e)) throw bad_request(fmt::format("invalid address {}", quote(e)));
    }
    return json::to_json(store->availability(req.context(), body.emails, body.from, body.to));
  });

  // Called from here so that the one route group in pim_routes.h brings in the settings and
  // directory routes as well.
  register_settings_routes(r, d);
}

}  // namespace corvane::api
