#pragma once
// Hostile servers of the benchmarks, each in a child process. Lists in many
// pages or folders: JMAP queries of 400,000 cards in pages of 62 MB or
// 100,000 events of a month, Graph contacts in 40 folders of 10,000 with
// 5 KB notes, Graph calendars whose events have subjects of 100 KB, and EWS
// mailboxes of folders with 60 KB names or of read messages an unread-only
// search never finds. Books of many accounts at once: a CardDAV book of 340
// cards of 200 KB notes, a JMAP book of one card of 200,000 e-mails, and a
// Graph book of 40 pages of 2 MB beside an ordinary account's.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "server_process.h"
#include "support/dav_hostile.h"
#include "support/ews_fake.h"
#include "support/graph_crowded_calendars.h"
#include "support/hostile_http.h"

namespace corvane::bench {

// A JMAP session of one account with the capability and a get limit.
inline std::string jmap_session(const char* capability, int max_get) {
  return fmt::format(R"({{"capabilities":{{"urn:ietf:params:jmap:core":{{"maxObjectsInGet":{}}},"{}":{{}}}},)"
                     R"("accounts":{{"u1":{{"name":"me","isPersonal":true,"accountCapabilities":{{"{}":{{}}}}}}}},)"
                     R"("primaryAccounts":{{"{}":"u1"}},"apiUrl":"/api/","state":"s1"}})",
                     max_get, capability, capability, capability);
}

// A JMAP server answering a query and its get with `total` objects made by
// `object` (the object's position), in pages of at most the get limit.
inline ServerProcess jmap_paged(const char* capability, const char* type, int max_get, std::int64_t total,
                                std::function<std::string(std::int64_t)> object) {
  return ServerProcess([=](const auto& ready) {
    testing::HostileHttp http;
    http.answer([=](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/.well-known/jmap") {
        res.set_content(jmap_session(capability, max_get), "application/json");
        return;
      }
      const Json calls = json::parse(req.body)["methodCalls"];
      const std::int64_t position = calls[0][1].value("position", std::int64_t{0});
      const std::int64_t limit = std::min<std::int64_t>(calls[0][1].value("limit", max_get), max_get);
      const std::int64_t end = std::min(total, position + limit);
      std::string ids, list;
      for (std::int64_t i = position; i < end; ++i) {
        ids += fmt::format(R"({}"o{}")", i > position ? "," : "", i);
        list += (i > position ? "," : "") + object(i);
      }
      res.set_content(fmt::format(R"({{"methodResponses":[["{}/query",{{"ids":[{}],"total":{},"position":{}}},"{}"],)"
                                  R"(["{}/get",{{"list":[{}]}},"{}"]],"sessionState":"s1"}})",
                                  type, ids, total, position, calls[0][2].get<std::string>(), type, list,
                                  calls[1][2].get<std::string>()),
                      "application/json");
    });
    ready(http.url());
  });
}

// 400,000 JMAP cards in pages of 4,096, each page 62 MB.
inline ServerProcess jmap_card_pages() {
  return jmap_paged("urn:ietf:params:jmap:contacts", "ContactCard", 4'096, 400'000, [](std::int64_t i) {
    return fmt::format(R"({{"id":"o{}","@type":"Card","name":{{"full":"Card {}"}},)"
                       R"("notes":{{"n1":{{"note":"{}"}}}}}})",
                       i, i, std::string(15'000, 'n'));
  });
}

// 100,000 JMAP events in March 2025 in pages of 4,096, each some 12 KB of text.
inline ServerProcess jmap_event_pages() {
  return jmap_paged("urn:ietf:params:jmap:calendars", "CalendarEvent", 4'096, 100'000, [](std::int64_t i) {
    std::string keywords;
    for (int k = 0; k < 100; ++k) keywords += fmt::format(R"({}"k{}":true)", k ? "," : "", k);
    return fmt::format(R"({{"id":"o{}","@type":"Event","calendarIds":{{"cal":true}},"title":"Event {}",)"
                       R"("start":"2025-03-{:02}T{:02}:00:00","timeZone":"Etc/UTC","duration":"PT1H",)"
                       R"("description":"{}","keywords":{{{}}}}})",
                       i, i, i % 28 + 1, i % 24, std::string(10'000, 'd'), keywords);
  });
}

// 40 Graph contact folders of 10,000 contacts each with 5 KB notes, in
// pages of 500.
inline ServerProcess graph_contact_folders() {
  return ServerProcess([](const auto& ready) {
    testing::HostileHttp http;
    const std::string base = http.url() + "/v1.0";
    http.answer([base](const httplib::Request& req, httplib::Response& res) {
      const std::string folders = "/v1.0/me/contactFolders";
      if (req.path == folders) {
        std::string body = R"({"value":[)";
        for (int f = 0; f < 40; ++f)
          body += fmt::format(R"({}{{"id":"f{}","displayName":"Folder {}"}})", f ? "," : "", f, f);
        res.set_content(body + "]}", "application/json");
        return;
      }
      if (!req.path.starts_with(folders + "/f") || !req.path.ends_with("/contacts")) {
        res.set_content(R"({"value":[],"displayName":"Contacts"})", "application/json");
        return;
      }
      const std::string folder = req.path.substr(folders.size() + 1, req.path.size() - folders.size() - 10);
      const int page = req.has_param("page") ? std::stoi(req.get_param_value("page")) : 0;
      const std::string notes(5'000, 'n');
      std::string body = R"({"value":[)";
      for (int i = 0; i < 500; ++i) {
        body += fmt::format(R"({}{{"id":"{}-{}","displayName":"Contact {}","personalNotes":"{}",)"
                            R"("emailAddresses":[{{"address":"c{}@example.com"}}]}})",
                            i ? "," : "", folder, page * 500 + i, i, notes, i);
      }
      body += "]";
      if (page + 1 < 20)
        body += fmt::format(R"(,"@odata.nextLink":"{}/me/contactFolders/{}/contacts?page={}")", base, folder, page + 1);
      res.set_content(body + "}", "application/json");
    });
    ready(http.url());
  });
}

// Graph calendars of 100 KB subjects: 2 calendars of 20 pages of 500 events
// in the month, each page 50 MB.
inline ServerProcess graph_long_subjects() {
  return ServerProcess([](const auto& ready) {
    testing::HostileHttp http;
    testing::CrowdedCalendars calendars(http, 2, 20, 100'000);
    ready(http.url());
  });
}

// An EWS mailbox of 2,000 folders with names of 60 KB.
inline ServerProcess ews_long_folder_names() {
  return ServerProcess([](const auto& ready) {
    testing::EwsFake ews;
    ews.accept_any_token(true);
    const std::string parent = ews.add_folder("Many", "");
    for (int i = 0; i < 2'000; ++i) ews.add_folder(fmt::format("{:05}", i) + std::string(60'000, 'f'), parent);
    ready(ews.url());
  });
}

// An EWS inbox of 30,000 read messages that all match the text "match": an
// unread-only search reads page after page and finds none.
inline ServerProcess ews_read_matches() {
  return ServerProcess([](const auto& ready) {
    testing::EwsFake ews;
    ews.accept_any_token(true);
    const std::string inbox = ews.folder_id("inbox");
    for (int i = 0; i < 30'000; ++i) {
      ews.add_item(inbox,
                   fmt::format("From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: match {}\r\n"
                               "Message-ID: <m{}@example.com>\r\n\r\nread already\r\n",
                               i, i),
                   fmt::format("2024-02-{:02}T{:02}:{:02}:{:02}Z", 1 + i / 3600 % 28, i / 60 % 24, i % 60, i % 60),
                   true);
    }
    ready(ews.url());
  });
}

// ---- books of many accounts ------------------------------------------------------

// A CardDAV book of 340 cards of 200 KB notes: just over what one call may
// read.
inline ServerProcess dav_large_cards() {
  return ServerProcess([](const auto& ready) {
    dav::testing::HostileDav server;
    server.mode = dav::testing::Mode::large_cards;
    ready(server.url());
  });
}

inline std::string many_emails_jscard(int n) {
  std::string out = R"({"@type":"Card","name":{"full":"Many"},"emails":{)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "\"e" + std::to_string(i) + R"(":{"@type":"EmailAddress","address":"a)" + std::to_string(i) +
           R"(@example.com"})";
  }
  return out + R"(},"id":"c1"})";
}

// A JMAP book of one card of 200,000 e-mails.
inline ServerProcess jmap_card_emails() {
  return ServerProcess([](const auto& ready) {
    const std::string cards = "[" + many_emails_jscard(200'000) + "]";
    testing::HostileHttp http;
    http.answer([&cards](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/.well-known/jmap") {
        res.set_content(jmap_session("urn:ietf:params:jmap:contacts", 500), "application/json");
        return;
      }
      const Json calls = json::parse(req.body)["methodCalls"];
      res.set_content(R"({"methodResponses":[["ContactCard/query",{"ids":["c1"],"total":1,"position":0},")" +
                          calls[0][2].get<std::string>() + R"("],["ContactCard/get",{"list":)" + cards + R"(},")" +
                          calls[1][2].get<std::string>() + R"("]],"sessionState":"s1"})",
                      "application/json");
    });
    ready(http.url());
  });
}

// Graph contacts: "/me/contacts" in 40 pages of 2 MB that link on, and an
// ordinary account's under "/ordinary" (two contacts).
inline ServerProcess graph_fat_pages() {
  return ServerProcess([](const auto& ready) {
    testing::HostileHttp http;
    const std::string base = http.url() + "/v1.0";
    http.answer([base](const httplib::Request& req, httplib::Response& res) {
      if (req.path.find("/ordinary/") != std::string::npos) {
        res.set_content(R"({"value":[{"id":"c1","displayName":"Ann Example","emailAddresses":[)"
                        R"({"address":"ann@example.com"}]},{"id":"c2","displayName":"Bob Example"}]})",
                        "application/json");
        return;
      }
      const int page = req.has_param("page") ? std::stoi(req.get_param_value("page")) : 0;
      std::string value;
      for (int i = 0; i < 20; ++i) {
        value += (i > 0 ? "," : "") + std::string(R"({"id":"p)") + std::to_string(page) + "-" + std::to_string(i) +
                 R"(","displayName":"N","personalNotes":")" + std::string(100 << 10, 'n') + "\"}";
      }
      // 40 pages: 80 MB in all.
      const std::string next = page + 1 < 40 ? R"(,"@odata.nextLink":")" + base + req.path.substr(5) +
                                                   "?page=" + std::to_string(page + 1) + "\""
                                             : "";
      res.set_content(R"({"value":[)" + value + "]" + next + "}", "application/json");
    });
    ready(http.url());
  });
}

}  // namespace corvane::bench
