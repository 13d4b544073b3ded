/*
 * Passes mail links from a later start of the program to the one already running. The running
 * process writes its address, token and pid to instance.json; hand_over reads them and posts its
 * arguments to /api/activate, whose handler filters them, queues them in pending_ and publishes an
 * event. GET /api/pending then empties that queue. The callback from routes() has to run first,
 * because it sets the deps_ pointer that publishing, logging and writing the file depend on.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "api/json_io.h"
#include "api/router.h"
#include "app/bus.h"
#include "app/events.h"
#include "base/file.h"
#include "base/text.h"

namespace corvane::shell {

std::vector<std::string> filter_args(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const auto& a : args) {
    // substr clips at the end of the text, so anything shorter than seven bytes just fails to
    // match. The size includes the prefix: "mailto:" plus 8184 bytes makes 8191 and stays, one
    // byte more is dropped.
    if (a.size() < 8192 && to_lower(std::string_view(a).substr(0, 7)) == "mailto:") kept.push_back(a);
  }
  return kept;
}

void PendingQueue::push(const std::vector<std::string>& links) {
  std::lock_guard lock(mu_);
  links_.insert(links_.end(), links.begin(), links.end());
}

// Copying out and emptying happen under one lock, so a link pushed from another thread meanwhile
// lands either in this result or in the next one.
std::vector<std::string> PendingQueue::take() {
  std::lock_guard lock(mu_);
  return std::exchange(links_, {});
}

// The pointer is null until the routes callback has run; a call made too early gets an Error
// instead of a null dereference.
api::Deps& Instance::deps() {
  if (!deps_) throw Error("instance routes are not registered");
  return *deps_;
}

void Instance::queue_args(const std::vector<std::string>& args) { pending_.push(filter_args(args)); }

void Instance::open_urls(const std::vector<std::string>& urls) {
  auto kept = filter_args(urls);
  // Queued before the event goes out, so a listener that fetches the pending links on hearing it
  // finds them. The event carries the count of this call, not the queue's length: two links on top
  // of three older ones announce 2.
  pending_.push(kept);
  deps().manager.bus().publish(app::events::kUiActivate, "", Json{{"pending", kept.size()}});
}

void Instance::show_backstage(const std::string& section) {
  if (section == "options" || section == "about") {
    deps().manager.bus().publish(app::events::kUiBackstage, "", Json{{"section", section}});
    return;
  }
  deps().log.warn("unknown backstage section", {{"section", section}});
}

void Instance::write_instance_file(const std::filesystem::path& config_dir) {
  api::Deps& d = deps();
  // The token gets a second start past the server's check on /api/activate; the pid lets
  // remove_instance_file recognise its own file.
  Json j = {{"base", "http://" + d.host}, {"token", d.token}, {"pid", static_cast<long long>(::getpid())}};
  write_file_atomic(config_dir / "instance.json", j.dump(), TempName::suffix);
}

void Instance::remove_instance_file(const std::filesystem::path& config_dir) {
  try {
    auto path = config_dir / "instance.json";
    auto text = read_file_if_exists(path);
    if (!text) return;
    Json j = json::parse(*text);
    // Another process may have replaced the file since it was written, so the pid decides. A
    // missing or non-integer pid counts as foreign and the file stays.
    if (j.is_object() && j.contains("pid") && j["pid"].is_number_integer() &&
        j["pid"].get<long long>() == static_cast<long long>(::getpid())) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } catch (const std::exception&) {
    // Another instance's file, or none that can be read: leave it.
  }
}

namespace {

// Keys match in any case and null counts as absent. Lists under several spellings are joined, so
// {"args":["a"],"ARGS":["b"]} yields both texts. A wrong type throws, and nothing collected so far
// is returned.
std::vector<std::string> string_list(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object()) throw wrapf(api::ErrBadRequest, "{}: invalid JSON: expected an object", api::ErrBadRequest);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!iequals(it.key(), key) || it.value().is_null()) continue;
    if (!it.value().is_array())
      throw wrapf(api::ErrBadRequest, "{}: invalid JSON: {} must be a list", api::ErrBadRequest, key);
    for (const auto& v : it.value()) {
      if (!v.is_string())
        throw wrapf(api::ErrBadRequest, "{}: invalid JSON: {} must hold texts", api::ErrBadRequest, key);
      out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// Unlike string_list, this stops at the first non-null match, and a body that is no object gives
// an empty text, which the notify handler then refuses as a missing title.
std::string string_member(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!iequals(it.key(), key) || it.value().is_null()) continue;
    if (!it.value().is_string())
      throw wrapf(api::ErrBadRequest, "{}: invalid JSON: {} must be a text", api::ErrBadRequest, key);
    return it.value().get<std::string>();
  }
  return {};
}

// Goes by wording: the message must contain the system's text for ENOENT, otherwise the failure is
// treated as any other and logged.
bool missing_file(const Error& e) {
  return std::string_view(e.what()).find(errno_text(ENOENT)) != std::string_view::npos;
}

}  // namespace

api::RouteGroup Instance::routes() {
  using api::JsonResult, api::Request, api::kMaxBodyBytes, api::read_json_body;
  // The handlers keep this and a reference to d, so the Instance and the Deps must both outlive
  // the router.
  return [this](api::Router& r, api::Deps& d) {
    deps_ = &d;
    r.json("POST /api/activate", [this](Request& req) -> JsonResult {
      Json body = read_json_body(req);
      open_urls(body.is_null() ? std::vector<std::string>{} : string_list(body, "args"));
      return std::nullopt;
    });
    r.json("GET /api/pending", [this](Request&) -> JsonResult {
      Json list = Json::array();
      for (auto& link : pending_.take()) list.push_back(std::move(link));
      return list;
    });
    r.json("POST /api/notify", [&d](Request& req) -> JsonResult {
      Json body = read_json_body(req);
      std::string title = string_member(body, "title");
      std::string text = string_member(body, "body");
      // Trimming serves only this check; the desktop gets the title as it was sent.
      if (trim(title).empty()) throw wrapf(api::ErrBadRequest, "{}: title missing", api::ErrBadRequest);
      try {
        d.desktop.notify(title, text);
      } catch (const Error& e) {
        if (!missing_file(e)) d.log.debug("desktop notification failed", {{"err", e}});
      }
      return std::nullopt;
    });
    r.json("GET /api/default-mail", [&d](Request&) -> JsonResult {
      // Where the desktop has no support, is_default_mail is not called at all. If that call
      // fails, the answer is "not the default" rather than an error.
      bool supported = d.desktop.default_mail_supported();
      bool is_default = false;
      if (supported) {
        try {
          is_default = d.desktop.is_default_mail();
        } catch (const Error&) {
        }
      }
      return Json{{"isDefault", is_default}, {"supported", supported}};
    });
    // The body is read and dropped, so its content does not matter. Failing to set the default is
    // reported as a bad request, while failing to read the state back afterwards only gives
    // isDefault false.
    r.json("POST /api/default-mail", [&d](Request& req) -> JsonResult {
      (void)req.read_body(kMaxBodyBytes);
      try {
        d.desktop.set_default_mail();
      } catch (const Error& e) {
        d.log.info("could not become the default mail application", {{"err", e}});
        throw wrapf(api::ErrBadRequest, "{}: {}", api::ErrBadRequest, e);
      }
      bool is_default = false;
      try {
        is_default = d.desktop.is_default_mail();
      } catch (const Error&) {
      }
      return Json{{"isDefault", is_default}, {"supported", true}};
    });
  };
}

// ---- the client side of the hand-over ----

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline (0 when passed).
int left_ms(Clock::time_point deadline) {
  // Rounds down, so 0.6 ms left counts as passed. The result must not be negative, since poll
  // takes a negative timeout as no limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_for_socket(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = left_ms(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    // A signal ended the wait early; the loop works out the remaining time afresh, so
    // interruptions cannot stretch the deadline.
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// POSTs body to 127.0.0.1:port and gives the answer's status (0 for none).
int post_loopback(int port, const std::string& path, const std::string& token, const std::string& body,
                  Clock::time_point deadline) {
  // Non-blocking, so that connecting, sending and receiving all wait in poll, where the shared
  // deadline applies.
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS || !wait_for_socket(s.fd, POLLOUT, deadline)) return 0;
    // A writable socket only says that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 0;
  }
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Corvane-Token: " + token +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < req.size()) {
    // One send may take only part of the request, hence the offset. MSG_NOSIGNAL makes a closed
    // peer an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(s.fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for_socket(s.fd, POLLOUT, deadline)) return 0;
    } else {
      return 0;
    }
  }
  std::string got;
  // Only the status line matters, so reading stops at the first line break, at 4096 bytes or more,
  // or when the peer closes.
  while (got.find("\r\n") == std::string::npos && got.size() < 4096) {
    if (!wait_for_socket(s.fd, POLLIN, deadline)) return 0;
    char buf[1024];
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return 0;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.1 200 OK"
  auto line = std::string_view(got).substr(0, got.find("\r\n"));
  if (line.substr(0, 5) != "HTTP/") return 0;
  // In "HTTP/1.1 200 OK" the space is at 8, so the line needs at least 12 bytes and the code is
  // bytes 9 to 11.
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  auto code = line.substr(sp + 1, 3);
  if (code.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return std::stoi(std::string(code));
}

// The port of a base "http://127.0.0.1:<port>"; 0 when it names anything else.
int loopback_port(const std::string& base) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (base.size() <= prefix.size() || std::string_view(base).substr(0, prefix.size()) != prefix) return 0;
  // Only digits may follow: anything else (user info, another host after
  // "@") could send the token elsewhere.
  auto digits = std::string_view(base).substr(prefix.size());
  // At most five digits keep stoi from overflowing: "99999" still converts and then fails the
  // range check below.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int port = std::stoi(std::string(digits));
  return port >= 1 && port <= 65535 ? port : 0;
}

}  // namespace

bool hand_over(const std::filesystem::path& config_dir, const std::vector<std::string>& args) {
  // One deadline covers connecting, sending and receiving together, not three seconds for each.
  auto deadline = Clock::now() + std::chrono::seconds(3);
  try {
    auto text = read_file_if_exists(config_dir / "instance.json");
    if (!text) return false;
    Json info = json::parse(*text);
    if (!info.is_object()) return false;
    std::string base = info.value("base", std::string());
    std::string token = info.value("token", std::string());
    if (info.contains("pid") && !info["pid"].is_null() && !info["pid"].is_number_integer()) return false;
    int port = loopback_port(base);
    if (port == 0) return false;
    // The token goes into a header line, where a line break would start a header of its own, so
    // control characters end the attempt.
    for (unsigned char c : token) {
      if (c < 0x20 || c == 0x7f) return false;
    }
    auto kept = filter_args(args);
    // Without mail links the request is still sent, with null for the list, so that the running
    // instance is activated.
    Json body = {{"args", kept.empty() ? Json(nullptr) : Json(kept)}};
    return post_loopback(port, "/api/activate", token, body.dump(), deadline) == 200;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane::shell
