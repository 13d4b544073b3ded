/*
 * Serves a JMAP session, method calls, uploads, downloads and an event stream from settings that a
 * test may change while the server runs. Handlers run on httplib's threads and share these
 * settings and the request records with the test through one mutex. Where test code is called, for
 * the session gate and the method answers, the handler first copies what it needs and releases the
 * mutex. A method request is recorded, checked against the scripted refusals, then answered call
 * by call, with references resolved against the answers already given in that request.
 */
#pragma once
// A stateful fake JMAP server on loopback for what a real server cannot be
// made to do on demand: changing sessions, error bodies, small limits,
// hostile ids and scripted push streams. Answers are shaped as RFC 8620/8621
// describe them; tests script the method answers.

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fwd.h"
#include "support/patient_server.h"

namespace corvane::jmap::testing {

// A test sets its answers, points the client at session_url() and reads the records back as
// copies. Records grow for the life of the object; only the method requests can be cleared.
class FakeJmap {
 public:
  // Answers one method call: (name, arguments) -> (name, arguments).
  using Method = std::function<std::pair<std::string, Json>(const std::string& name, const Json& args)>;

  FakeJmap() {
    server_.Get("/.well-known/jmap", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++session_fetches_;
      auths_.push_back(req.get_header_value("Authorization"));
      // The answer is fixed when the request arrives, even if it is held.
      res.status = session_status_;
      // The scripted body wins only when it is not empty: set_session_answer(500, "") sends the
      // session object with status 500.
      res.set_content(session_body_.empty() ? session_.dump() : session_body_, "application/json");
      if (session_gate_) {
        auto gate = session_gate_;
        // Held across the gate, the lock would block every setter and getter, including those a
        // test may call before it lets the gate go.
        lock.unlock();
        gate();
      }
    });
    server_.Post("/api/", [this](const httplib::Request& req, httplib::Response& res) {
      // A body that is not JSON throws here, before anything is recorded.
      Json body = Json::parse(req.body);
      std::unique_lock lock(mu_);
      // Recorded ahead of the refusals below, so requests() and calls() also show what was
      // refused.
      requests_.push_back(body);
      auths_.push_back(req.get_header_value("Authorization"));
      // Status 200 selects the method answers; a body or type set together with 200 is not sent.
      if (api_status_ != 200) {
        res.status = api_status_;
        res.set_content(api_body_, api_type_);
        return;
      }
      // With a limit of 3, three calls pass and four are refused as a whole, before any method
      // runs. 0 means no limit.
      if (max_calls_ > 0 && body["methodCalls"].size() > static_cast<size_t>(max_calls_)) {
        res.status = 400;
        res.set_content(Json{{"type", "urn:ietf:params:jmap:error:limit"},
                             {"limit", "maxCallsInRequest"},
                             {"status", 400},
                             {"detail", "too many calls"}}
                            .dump(),
                        "application/problem+json");
        return;
      }
      // Copied under the lock and used without it, so a method may call this object's setters and
      // getters. What it changes here takes effect from the next request.
      Method m = method_;
      std::string state = session_state_;
      const bool resolve = resolve_refs_;
      lock.unlock();
      Json out = Json::array();
      for (const auto& call : body["methodCalls"]) {
        Json args = call[1];
        std::string name = call[0].get<std::string>();
        if (resolve) {
          std::optional<Json> failed;
          // out holds the answers so far, so a call can refer only to earlier calls of the same
          // request.
          args = resolve_references(args, out, failed);
          if (failed) {
            // The error takes the place of this call's answer under the same call id, and the
            // later calls still run.
            out.push_back(Json::array({"error", *failed, call[2]}));
            continue;
          }
        }
        // Without a method function, every call is answered with unknownMethod. A method reports
        // an error of its own by returning the name "error".
        auto [rname, rargs] =
            m ? m(name, args) : std::pair<std::string, Json>{"error", Json{{"type", "unknownMethod"}}};
        out.push_back(Json::array({rname, rargs, call[2]}));
      }
      Json answer = Json::object();
      answer["methodResponses"] = out;
      // This value is set apart from the "state" inside the session object, so a test can announce
      // a changed session without changing the session itself.
      answer["sessionState"] = state;
      res.set_content(answer.dump(), "application/json");
    });
    server_.Post(R"(/upload/([^/]+)/)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (upload_refusal_ != 0) {
        res.status = upload_refusal_;
        res.set_content(upload_refusal_body_, "text/plain");
        return;
      }
      uploads_.push_back({req.matches[1], req.get_header_value("Content-Type"), req.body});
      // The upload is already in the list, so the first one becomes "B1". The answer below derives
      // the same id from the same size, which the lock keeps from moving in between.
      blobs_["B" + std::to_string(uploads_.size())] = req.body;
      Json j{{"accountId", std::string(req.matches[1])},
             {"blobId", "B" + std::to_string(uploads_.size())},
             {"type", req.get_header_value("Content-Type")},
             {"size", req.body.size()}};
      res.set_content(j.dump(), "application/json");
    });
    server_.Get(R"(/download/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // The target keeps the query string, so a test can check how the client filled in the whole
      // URL template.
      downloads_.push_back(req.target);
      if (serve_blobs_) {
        // /download/{accountId}/{blobId}/{name}
        std::string rest = req.matches[1];
        // For "u1/B1/a.txt", a is 2 and b is 5, so the id is the two characters from 3, "B1". If
        // either slash is missing, the lookup counts as not found.
        auto a = rest.find('/');
        auto b = a == std::string::npos ? a : rest.find('/', a + 1);
        auto it = b == std::string::npos ? blobs_.end() : blobs_.find(rest.substr(a + 1, b - a - 1));
        if (it == blobs_.end()) {
          res.status = 404;
          res.set_content("no such blob", "text/plain");
        } else {
          res.set_content(it->second, "application/octet-stream");
        }
        return;
      }
      res.status = download_status_;
      res.set_content(download_body_, "application/octet-stream");
    });
    server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard lock(mu_);
        event_targets_.push_back(req.target);
        ++event_connections_;
        body = event_body_;
        res.status = event_status_;
      }
      // Wakes wait_event_connections once the request is counted, which is before the body is
      // sent. The body is sent whole and the response then ends, so new events need a new
      // connection.
      cv_.notify_all();
      res.set_content(body, "text/event-stream");
    });
    corvane::testing::wait_for_slow_clients(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Needs no lock although the thread is running: clients learn the port only after the
    // constructor returns.
    session_ = default_session();
  }
  ~FakeJmap() {
    server_.stop();
    // The join waits for handlers still at work, so a gate or method that blocks must be released
    // before the object is destroyed.
    thread_.join();
  }
  FakeJmap(const FakeJmap&) = delete;
  FakeJmap& operator=(const FakeJmap&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string session_url() const { return origin() + "/.well-known/jmap"; }

  Json default_session() const {
    Json s = Json::object();
    s["capabilities"] = Json{{"urn:ietf:params:jmap:core", Json{{"maxObjectsInSet", 0}}},
                             {"urn:ietf:params:jmap:mail", Json::object()},
                             {"urn:ietf:params:jmap:submission", Json::object()}};
    s["accounts"] = Json{{"u1", Json{{"name", "me"},
                                     {"isPersonal", true},
                                     {"isReadOnly", false},
                                     {"accountCapabilities", Json{{"urn:ietf:params:jmap:mail", Json::object()}}}}}};
    s["primaryAccounts"] = Json{{"urn:ietf:params:jmap:mail", "u1"}};
    s["username"] = "me";
    // The URLs are relative, so the client has to resolve them against the session URL. Their
    // paths must stay in step with the routes set up in the constructor.
    s["apiUrl"] = "/api/";
    s["downloadUrl"] = "/download/{accountId}/{blobId}/{name}?type={type}";
    s["uploadUrl"] = "/upload/{accountId}/";
    s["eventSourceUrl"] = "/events?types={types}&closeafter={closeafter}&ping={ping}";
    s["state"] = "s1";
    return s;
  }

  // Every setter and getter takes the lock: the server answers on its own threads.
  void set_session(Json s) {
    std::lock_guard lock(mu_);
    session_ = std::move(s);
  }
  Json session() {
    std::lock_guard lock(mu_);
    return session_;
  }
  void set_session_answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    session_status_ = status;
    session_body_ = std::move(body);
  }
  // The gate runs on a server thread at each session fetch, and the answer goes out when it
  // returns. An empty function removes it.
  void set_session_gate(std::function<void()> gate) {
    std::lock_guard lock(mu_);
    session_gate_ = std::move(gate);
  }
  void set_methods(Method m) {
    std::lock_guard lock(mu_);
    method_ = std::move(m);
  }
  void set_api_answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mu_);
    api_status_ = status;
    api_body_ = std::move(body);
    api_type_ = std::move(type);
  }
  void set_session_state(std::string s) {
    std::lock_guard lock(mu_);
    session_state_ = std::move(s);
  }
  void set_download(int status, std::string body) {
    std::lock_guard lock(mu_);
    download_status_ = status;
    download_body_ = std::move(body);
  }
  // Every upload is answered with status and body (0: uploads are stored).
  void refuse_uploads(int status, std::string body) {
    std::lock_guard lock(mu_);
    upload_refusal_ = status;
    upload_refusal_body_ = std::move(body);
  }
  void set_events(int status, std::string body) {
    std::lock_guard lock(mu_);
    event_status_ = status;
    event_body_ = std::move(body);
  }

  // Stateful use: result references in the arguments are resolved before
  // the method sees them (RFC 8620 section 3.7), downloads serve stored
  // blobs, and requests with more calls than max_calls are refused.
  void set_stateful(bool resolve_refs, bool serve_blobs) {
    std::lock_guard lock(mu_);
    resolve_refs_ = resolve_refs;
    serve_blobs_ = serve_blobs;
  }
  void set_max_calls(int n) {
    std::lock_guard lock(mu_);
    max_calls_ = n;
  }
  // Replaces a blob of the same id. Uploads share this map and take the ids "B1", "B2" and so on.
  void put_blob(const std::string& id, std::string data) {
    std::lock_guard lock(mu_);
    blobs_[id] = std::move(data);
  }
  std::optional<std::string> blob(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(id);
    if (it == blobs_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<Json> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The method calls of every request, in order: (name, arguments).
  std::vector<std::pair<std::string, Json>> calls() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& r : requests_) {
      // The arguments are as the client sent them, with "#" references not yet resolved.
      for (const auto& c : r["methodCalls"]) out.emplace_back(c[0].get<std::string>(), c[1]);
    }
    return out;
  }
  void clear_requests() {
    std::lock_guard lock(mu_);
    // Authorization values, uploads, downloads and event targets are kept.
    requests_.clear();
  }
  std::vector<std::string> auths() {
    std::lock_guard lock(mu_);
    return auths_;
  }
  int session_fetches() {
    std::lock_guard lock(mu_);
    return session_fetches_;
  }
  struct Upload {
    std::string account, type, body;
  };
  std::vector<Upload> uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::vector<std::string> downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }
  std::vector<std::string> event_targets() {
    std::lock_guard lock(mu_);
    return event_targets_;
  }
  bool wait_event_connections(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The count runs from construction, so after two connections a test waits for the next with n
    // = 3. The wait releases the mutex, which lets the handler count; the result is false if the
    // limit passes first.
    return cv_.wait_for(lock, limit, [&] { return event_connections_ >= n; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  Json session_;
  int session_status_ = 200;
  std::string session_body_;
  std::function<void()> session_gate_;
  int session_fetches_ = 0;
  Method method_;
  int api_status_ = 200;
  std::string api_body_;
  std::string api_type_;
  std::string session_state_;
  std::vector<Json> requests_;
  std::vector<std::string> auths_;
  std::vector<Upload> uploads_;
  int upload_refusal_ = 0;
  std::string upload_refusal_body_;
  std::vector<std::string> downloads_;
  int download_status_ = 200;
  std::string download_body_;
  int event_status_ = 200;
  std::string event_body_;
  int event_connections_ = 0;
  std::vector<std::string> event_targets_;
  bool resolve_refs_ = false;
  bool serve_blobs_ = false;
  int max_calls_ = 0;
  std::map<std::string, std::string> blobs_;

  // Evaluates a JSON pointer with the "*" array wildcard of RFC 8620.
  static std::optional<Json> pointer(const Json& value, const std::vector<std::string>& tokens, size_t i) {
    // With no tokens left the value itself is the result, so an empty path yields the whole
    // arguments of the earlier answer.
    if (i == tokens.size()) return value;
    const std::string& t = tokens[i];
    if (value.is_array()) {
      // Results that are arrays are joined one level deep: ["m1","m2"] and ["m3"] give
      // ["m1","m2","m3"]. One element that lacks the rest of the path fails the whole lookup,
      // while an empty array gives an empty array.
      if (t == "*") {
        Json out = Json::array();
        for (const auto& e : value) {
          auto r = pointer(e, tokens, i + 1);
          if (!r) return std::nullopt;
          if (r->is_array()) {
            for (auto& x : *r) out.push_back(x);
          } else {
            out.push_back(*r);
          }
        }
        return out;
      }
      char* end = nullptr;
      unsigned long k = std::strtoul(t.c_str(), &end, 10);
      // The empty token needs its own test, since strtoul would read it as index 0. *end rejects
      // "1x", and "-1" wraps to a huge number that the size check rejects.
      if (t.empty() || *end || k >= value.size()) return std::nullopt;
      return pointer(value[k], tokens, i + 1);
    }
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(t);
    if (it == value.end()) return std::nullopt;
    return pointer(*it, tokens, i + 1);
  }

  static Json resolve_references(const Json& args, const Json& done, std::optional<Json>& failed) {
    Json out = Json::object();
    for (auto it = args.begin(); it != args.end(); ++it) {
      const std::string& key = it.key();
      if (key.empty() || key[0] != '#') {
        out[key] = *it;
        continue;
      }
      const Json& r = *it;
      std::optional<Json> value;
      for (const auto& resp : done) {
        // Both the call id and the name must match. A reference to a call that failed therefore
        // fails as well, because its answer bears the name "error".
        if (r.is_object() && resp[2] == r.value("resultOf", "") && resp[0] == r.value("name", "")) {
          std::vector<std::string> tokens;
          std::string path = r.value("path", "");
          size_t pos = 1;
          while (pos <= path.size() && !path.empty()) {
            size_t next = path.find('/', pos);
            std::string tok = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            // "~1" must be replaced before "~0": "~01" then becomes "~1", whereas the other order
            // would go on to make it "/".
            for (size_t p; (p = tok.find("~1")) != std::string::npos;) tok.replace(p, 2, "/");
            for (size_t p; (p = tok.find("~0")) != std::string::npos;) tok.replace(p, 2, "~");
            tokens.push_back(tok);
            if (next == std::string::npos) break;
            pos = next + 1;
          }
          value = pointer(resp[1], tokens, 0);
          break;
        }
      }
      // Either no earlier answer matched or the path led nowhere. The caller drops the partly
      // filled result and answers with the error.
      if (!value) {
        failed = Json{{"type", "invalidResultReference"}};
        return out;
      }
      // The value goes under the plain name, "#ids" as "ids", so the method sees ordinary
      // arguments.
      out[key.substr(1)] = *value;
    }
    return out;
  }
};

}  // namespace corvane::jmap::testing
