// The stateful JMAP stand-in (calendars, contacts, principals, file nodes,
// sieve) as a program of its own, for page tests. Its mail is a set of empty
// mailboxes. It prints one JSON line with its session URL and the URL of a
// loopback control service, and runs until its standard input closes.
//
// Control service (tests only, never part of the JMAP protocol):
//   POST /seed   {"calendars":[..],"events":[..],"books":[..],"cards":[..],
//                 "nodes":[{..,"content":"text"}]}: stores the objects as
//                 given (ids included) in the user's account
//   GET  /state  {"events":{id:event},"cards":{id:card},"nodes":{id:node}},
//                files with their "content"

#include <httplib.h>

#include "support/control_service.h"
#include "support/jmap_pim_fake.h"

namespace {

using corvane::Json;
using corvane::jmapmail::testing::PimServer;

Json mailboxes() {
  Json list = Json::array();
  const char* roles[][2] = {
      {"inbox", "Inbox"}, {"drafts", "Drafts"}, {"sent", "Sent"}, {"trash", "Trash"}, {"archive", "Archive"}};
  int order = 0;
  for (const auto& r : roles) {
    list.push_back(Json{{"id", std::string("mb-") + r[0]},
                        {"name", r[1]},
                        {"parentId", nullptr},
                        {"role", r[0]},
                        {"sortOrder", ++order},
                        {"totalEmails", 0},
                        {"unreadEmails", 0},
                        {"totalThreads", 0},
                        {"unreadThreads", 0},
                        {"isSubscribed", true},
                        {"myRights", Json{{"mayReadItems", true},
                                          {"mayAddItems", true},
                                          {"mayRemoveItems", true},
                                          {"maySetSeen", true},
                                          {"maySetKeywords", true},
                                          {"mayCreateChild", true},
                                          {"mayRename", true},
                                          {"mayDelete", true},
                                          {"maySubmit", true}}}});
  }
  return list;
}

// The mail methods of an account whose mailboxes are empty.
std::optional<std::pair<std::string, Json>> empty_mail(const std::string& name, const Json& args) {
  const Json acc = args.value("accountId", Json());
  if (name == "Mailbox/get") {
    return std::pair{name,
                     Json{{"accountId", acc}, {"state", "m1"}, {"list", mailboxes()}, {"notFound", Json::array()}}};
  }
  if (name == "Email/query") {
    return std::pair{name, Json{{"accountId", acc},
                                {"queryState", "q1"},
                                {"canCalculateChanges", false},
                                {"position", 0},
                                {"ids", Json::array()},
                                {"total", 0}}};
  }
  if (name == "Email/get") {
    return std::pair{name, Json{{"accountId", acc},
                                {"state", "e1"},
                                {"list", Json::array()},
                                {"notFound", args.value("ids", Json::array())}}};
  }
  if (name == "Identity/get") {
    Json me{{"id", "id1"}, {"name", "Me"}, {"email", "me@example.com"}, {"mayDelete", false}};
    return std::pair{
        name, Json{{"accountId", acc}, {"state", "i1"}, {"list", Json::array({me})}, {"notFound", Json::array()}}};
  }
  if (name == "Quota/get") {
    return std::pair{name,
                     Json{{"accountId", acc}, {"state", "o1"}, {"list", Json::array()}, {"notFound", Json::array()}}};
  }
  return std::nullopt;
}

}  // namespace

int main() {
  PimServer pim;
  pim.server().set_methods([&pim](const std::string& name, const Json& args) {
    if (auto mail = empty_mail(name, args)) return *mail;
    return pim.answer(name, args);
  });

  httplib::Server control;
  // One request per connection: a kept-alive control connection would hold up the exit.
  control.set_keep_alive_max_count(1);
  control.Post("/seed", [&pim](const httplib::Request& req, httplib::Response& res) {
    try {
      Json seed = Json::parse(req.body);
      auto each = [&](const char* key, auto&& add) {
        for (const auto& o : seed.value(key, Json::array())) add(o);
      };
      each("calendars", [&](const Json& o) { pim.add_calendar(PimServer::kMe, o); });
      each("events", [&](const Json& o) { pim.add_event(PimServer::kMe, o); });
      each("books", [&](const Json& o) { pim.add_book(PimServer::kMe, o); });
      each("cards", [&](const Json& o) { pim.add_card(PimServer::kMe, o); });
      each("nodes", [&](Json o) {
        std::string content = o.value("content", "");
        o.erase("content");
        pim.add_node(o, content);
      });
      res.set_content("{}", "application/json");
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(e.what(), "text/plain");
    }
  });
  control.Get("/state", [&pim](const httplib::Request&, httplib::Response& res) {
    Json out = Json::object();
    out["events"] = Json(pim.events(PimServer::kMe));
    out["cards"] = Json(pim.cards(PimServer::kMe));
    Json nodes = Json::object();
    for (auto [id, n] : pim.nodes()) {
      if (n.contains("blobId") && n["blobId"].is_string()) n["content"] = pim.blob(n["blobId"].get<std::string>());
      nodes[id] = n;
    }
    out["nodes"] = nodes;
    res.set_content(out.dump(), "application/json");
  });
  corvane::testing::serve_until_stdin_closes(control, Json{{"session", pim.session_url()}});
  return 0;
}
