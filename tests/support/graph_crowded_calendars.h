#pragma once
// A Graph server whose calendars hold more occurrences than an answer
// keeps: each of `calendars` calendars answers its view in `pages` pages of
// 500 events, by start, one every 50 seconds from 1 March 2025 on, and
// remembers the last page asked of it and whether every view was asked by
// start.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "support/hostile_http.h"

namespace corvane::testing {

struct CrowdedCalendars {
  static constexpr int kPerPage = 500;

  CrowdedCalendars(HostileHttp& server, int calendars, int pages, std::size_t subject_bytes = 0) {
    const std::string base = server.url() + "/v1.0";
    server.answer([this, base, calendars, pages, subject_bytes](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v1.0/me/calendars") {
        std::string body = R"({"value":[)";
        for (int c = 0; c < calendars; ++c) body += fmt::format(R"({}{{"id":"c{}","name":"C{}"}})", c ? "," : "", c, c);
        res.set_content(body + "]}", "application/json");
        return;
      }
      const std::string prefix = "/v1.0/me/calendars/c";
      if (!req.path.starts_with(prefix) || !req.path.ends_with("/calendarView")) {
        res.status = 404;
        return;
      }
      const int cal = std::stoi(req.path.substr(prefix.size()));
      const int page = req.has_param("page") ? std::stoi(req.get_param_value("page")) : 0;
      {
        std::lock_guard lock(mu);
        asked[cal] = std::max(asked[cal], page);
        // Later pages follow the first one's link.
        if (page == 0) ordered = ordered && req.get_param_value("$orderby") == "start/dateTime";
      }
      const date::sys_seconds first = date::sys_days{date::year{2025} / 3 / 1};
      const std::string padding(subject_bytes, 's');
      std::string body = R"({"value":[)";
      for (int i = 0; i < kPerPage; ++i) {
        const int n = page * kPerPage + i;
        const auto start = first + std::chrono::seconds(50 * n);
        body += fmt::format(R"({}{{"id":"c{}-{}","subject":"Event {}{}","start":{{"dateTime":"{}","timeZone":"UTC"}},)"
                            R"("end":{{"dateTime":"{}","timeZone":"UTC"}},"type":"singleInstance"}})",
                            i ? "," : "", cal, n, n, padding, date::format("%FT%T", start),
                            date::format("%FT%T", start + std::chrono::seconds(30)));
      }
      body += "]";
      if (page + 1 < pages) {
        body += fmt::format(R"(,"@odata.nextLink":"{}/me/calendars/c{}/calendarView?page={}")", base, cal, page + 1);
      }
      res.set_content(body + "}", "application/json");
    });
  }

  std::mutex mu;
  std::map<int, int> asked;  // the last page asked of each calendar
  bool ordered = true;       // every view was asked by start
};

}  // namespace corvane::testing
