// The Microsoft stand-in as a program of its own, for page tests: prints one
// JSON line with its addresses and runs until its standard input closes.
//
// Beside Graph it serves a loopback control service (tests only):
//   POST /seed  {"calendars":[{"name":..}],"events":[{"calendar":name?,..Graph event}],
//                "contacts":[Graph contact]}: stores them in the user's mailbox
//               ("calendar" names a seeded calendar; none: the default one);
//               answers {"calendars":{name:id},"events":[id],"contacts":[id]}
//   GET  /state {"calendars":{id:[event]},"series":{id:{start:change}},
//                "contacts":{id:contact}} for the default calendar, the
//               seeded calendars and the seeded contacts

#include <mutex>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/control_service.h"
#include "support/ms_fake.h"
#include "support/ms_fake_calendar.h"

int main() {
  using Json = nlohmann::json;
  corvane::testing::MsFake fake;
  auto& cal = fake.calendar();

  std::mutex mu;
  std::vector<std::string> calendars{cal.default_calendar()}, contacts;
  httplib::Server control;
  // One request per connection: a kept-alive control connection would hold up the exit.
  control.set_keep_alive_max_count(1);
  control.Post("/seed", [&](const httplib::Request& req, httplib::Response& res) {
    try {
      Json seed = Json::parse(req.body);
      Json out{{"calendars", Json::object()}, {"events", Json::array()}, {"contacts", Json::array()}};
      std::lock_guard lock(mu);
      for (const auto& c : seed.value("calendars", Json::array())) {
        std::string id = cal.add_calendar("", c.at("name").get<std::string>(), c.value("color", "auto"));
        out["calendars"][c["name"].get<std::string>()] = id;
        calendars.push_back(id);
      }
      for (Json e : seed.value("events", Json::array())) {
        std::string in;
        if (e.contains("calendar")) in = out["calendars"].at(e["calendar"].get<std::string>());
        e.erase("calendar");
        out["events"].push_back(cal.add_event("", in, e.dump()));
      }
      for (const auto& c : seed.value("contacts", Json::array())) {
        std::string id = cal.add_contact("", "", c.dump());
        out["contacts"].push_back(id);
        contacts.push_back(id);
      }
      res.set_content(out.dump(), "application/json");
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(e.what(), "text/plain");
    }
  });
  control.Get("/state", [&](const httplib::Request&, httplib::Response& res) {
    Json out{{"calendars", Json::object()}, {"series", Json::object()}, {"contacts", Json::object()}};
    std::lock_guard lock(mu);
    for (const auto& c : calendars) {
      Json list = Json::array();
      for (const auto& id : cal.event_ids(c)) {
        auto text = cal.event(id);
        if (!text) continue;
        Json e = Json::parse(*text);
        if (e.contains("recurrence") && !e["recurrence"].is_null()) out["series"][id] = Json(cal.series_changes(id));
        list.push_back(e);
      }
      out["calendars"][c] = list;
    }
    for (const auto& id : contacts) {
      if (auto text = cal.contact(id)) out["contacts"][id] = Json::parse(*text);
    }
    res.set_content(out.dump(), "application/json");
  });
  corvane::testing::serve_until_stdin_closes(
      control, Json{{"authority", fake.authority()}, {"graph", fake.graph_url()}, {"ca", fake.ca_file()}});
  return 0;
}
