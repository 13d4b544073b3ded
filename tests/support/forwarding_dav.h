#pragma once
// A DAV server in front of a real one: every request goes through to it,
// and the test may change the answer on its way back (a refusal, an answer
// cut short), so that the rest of the exchange stays the real server's.

#include <httplib.h>

#include <functional>
#include <string>

#include "support/dav_fake.h"

namespace corvane::webdav::testing {

class ForwardingDav {
 public:
  // Sees each request and the real server's answer, which it may change.
  using Alter = std::function<void(const FakeRequest&, FakeReply&)>;

  ForwardingDav(int upstream_port, Alter alter)
      : upstream_port_(upstream_port),
        alter_(std::move(alter)),
        dav_([this](const FakeRequest& r) { return pass(r); }) {}

  std::string url(const std::string& path = "/") const { return dav_.url() + path; }

 private:
  FakeReply pass(const FakeRequest& r) {
    httplib::Client upstream("127.0.0.1", upstream_port_);
    upstream.set_read_timeout(120, 0);
    httplib::Request req;
    req.method = r.method;
    req.path = r.target;
    req.body = r.body;
    for (const auto& [name, value] : r.headers) {
      if (name != "host" && name != "content-length" && name != "connection" && name != "transfer-encoding" &&
          name != "accept-encoding") {
        req.headers.emplace(name, value);
      }
    }
    FakeReply reply{502, {}, "no answer"};
    if (auto res = upstream.send(req)) {
      reply = FakeReply{res->status, {}, res->body};
      for (const auto& [name, value] : res->headers) {
        const std::string lower = to_lower(name);
        if (lower != "content-length" && lower != "connection" && lower != "transfer-encoding" &&
            lower != "content-encoding") {
          reply.headers.emplace_back(name, value);
        }
      }
    }
    alter_(r, reply);
    return reply;
  }

  int upstream_port_;
  Alter alter_;
  FakeDav dav_;  // last: it calls pass as soon as it runs
};

}  // namespace corvane::webdav::testing
