/*
 * Sends Exchange Web Services operations as SOAP requests and gives back the parsed response
 * messages. call() wraps the operation, streams the answer through a MimeStream under a size and a
 * node limit, retries after a refused token or a busy server, and parses what is left; one() and
 * all() add the check that turns a failed message into an exception. Each response code gets a
 * marker error in a table shared by the whole process and guarded by a mutex; response_error wraps
 * that marker, and find_response_error later reads the code back from a chain of causes.
 */
#include "ews/client.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/read_gate.h"
#include "base/text.h"
#include "ews/mime_stream.h"
#include "oauth/oauth.h"

namespace corvane::ews {

const Error ErrEWSAccessDenied = Error::known(
    "Exchange Web Services: access denied – EWS may be disabled for this organisation, or the sign-in has to be "
    "renewed");

namespace {

// One identity per response code, so that the code can be found through any
// wrapping.
struct Marker {
  std::string code;
  Error id;
};
std::mutex markers_mu;
std::vector<Marker>& markers() {
  static std::vector<Marker> m;
  return m;
}

// Returns a copy, since the table may move its entries once the lock is released. Asking twice for
// one code gives the same identity while its entry is kept.
Error marker(const std::string& code) {
  std::lock_guard lock(markers_mu);
  for (const auto& m : markers()) {
    if (m.code == code) return m.id;
  }
  // Codes come from the server; keep the table bounded.
  if (markers().size() > 4096) markers().erase(markers().begin());
  markers().push_back({code, Error::known("Exchange Web Services: " + code)});
  return markers().back().id;
}

// Makes different spellings of a tag equal: 0x0E08 and e08 both give 3592. Text that is not wholly
// hexadecimal gives 0.
std::int64_t hex_tag(std::string_view key) {
  std::string k = to_lower(trim_view(key));
  std::string_view v = k;
  if (v.starts_with("0x")) v.remove_prefix(2);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 16);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

}  // namespace

Error response_error(const std::string& code, const std::string& message) {
  std::string text =
      message.empty() ? "Exchange Web Services: " + code : fmt::format("Exchange Web Services: {} ({})", message, code);
  return Error::wrap(std::move(text), marker(code));
}

std::optional<ResponseCode> find_response_error(const Error& err) {
  std::lock_guard lock(markers_mu);
  // Compares identities, not texts, so further wrapping does not hide the code. The lock is held
  // for the whole walk and std::mutex is not recursive, so nothing in here may call marker().
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    for (const auto& m : markers()) {
      if (e->same_identity(m.id)) {
        // The outermost text of the response error carries the message.
        return ResponseCode{m.code, err.text()};
      }
    }
  }
  return std::nullopt;
}

bool is_not_found(const Error& err) {
  auto r = find_response_error(err);
  return r && (r->code == "ErrorItemNotFound" || r->code == "ErrorFolderNotFound");
}

std::string ext_value(const std::vector<ExtendedProperty>& props, std::string_view key) {
  std::int64_t tag = hex_tag(key);
  for (const auto& p : props) {
    // A property with a name is matched by name alone; one without a name by the number of its
    // tag, whatever its spelling.
    if (p.name.empty()) {
      if (hex_tag(p.tag) == tag) return p.value;
    } else if (p.name == key) {
      return p.value;
    }
  }
  return {};
}

std::string Item::ext(std::string_view key) const { return ext_value(extended, key); }
std::string Folder::ext(std::string_view key) const { return ext_value(extended, key); }

std::optional<Error> ResponseMessage::err() const {
  // A warning passes only with NoError; with another code it becomes an error like a failure.
  if (cls == "Success" || (cls == "Warning" && code == "NoError")) return std::nullopt;
  return response_error(code, text);
}

namespace {
// Thrown by the body callback to stop the transfer; call() catches it and reads the reason from
// its flags.
struct Cut {};
}  // namespace

std::chrono::milliseconds backoff(std::string_view header, int attempt) {
  std::string_view h = trim_view(header);
  long long secs = 0;
  auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), secs);
  // Only a plain number of seconds is taken, at most 30, so 120 waits 30 s. An empty header or a
  // date falls through to the square of the attempt: 1, 4, then 9 s.
  if (!h.empty() && ec == std::errc() && p == h.data() + h.size() && secs >= 0) {
    return std::chrono::seconds(std::min<long long>(secs, 30));
  }
  return std::chrono::seconds(static_cast<long long>(attempt) * attempt);
}

std::optional<std::chrono::milliseconds> server_busy(const std::vector<ResponseMessage>& messages) {
  for (const auto& m : messages) {
    if (m.code != "ErrorServerBusy") continue;
    long long ms = 0;
    for (const auto& [name, value] : m.message_xml) {
      if (name != "BackOffMilliseconds") continue;
      std::string_view v = trim_view(value);
      long long n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      ms = ec == std::errc() && p == v.data() + v.size() ? n : 0;
    }
    // A missing or unreadable delay counts as 0 and so waits 1 s; 60000 ms is cut to 30 s.
    return std::chrono::milliseconds(std::clamp<long long>(ms, 1000, 30000));
  }
  return std::nullopt;
}

std::string envelope(Xml& op) {
  const std::string& body = op.str();
  std::string out;
  out.reserve(body.size() + 512);
  out += R"(<?xml version="1.0" encoding="utf-8"?>)";
  out += R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/")";
  out += R"( xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types")";
  out += R"( xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages">)";
  out += R"(<soap:Header><t:RequestServerVersion Version="Exchange2016"/></soap:Header><soap:Body>)";
  out += body;
  out += "</soap:Body></soap:Envelope>";
  return out;
}

Client::Client(netutil::HttpClient hc, std::string url, std::string mailbox, std::shared_ptr<TokenSource> token,
               const Logger& log)
    : hc_(hc ? std::move(hc) : netutil::TLSOptions{}.http_client(std::chrono::seconds(120))),
      url_(url.empty() ? oauth::ews_url() : std::move(url)),
      mailbox_(std::move(mailbox)),
      token_(std::move(token)),
      log_(log.with({{"component", "ews"}})),
      sleep_([](const Context& ctx, std::chrono::milliseconds d) {
        // A wait that ends early throws the context's error, so a cancelled call stops here
        // instead of trying again.
        if (!ctx.sleep_for(d)) throw *ctx.err();
      }) {}

std::shared_ptr<Client> Client::for_mailbox(std::string mailbox) const {
  // The copy shares the token source, so invalidating the token through one client affects the
  // other too.
  auto c = std::make_shared<Client>(*this);
  c->mailbox_ = std::move(mailbox);
  return c;
}

std::vector<ResponseMessage> Client::call(const Context& ctx, Xml& op, std::size_t limit) const {
  // Built once; every attempt sends the same bytes.
  netutil::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.body = envelope(op);
  req.headers.set("Content-Type", "text/xml; charset=utf-8");
  req.headers.set("Accept", "text/xml");
  req.headers.set("X-AnchorMailbox", mailbox_);
  bool invalidated = false;
  // One counter covers every retry, so a 401 uses up an attempt. Busy answers lead to a wait on
  // attempts 1 to 3; a later one goes on to the parser and the caller.
  for (int attempt = 1;; ++attempt) {
    std::string tok = token_->token(ctx);
    req.headers.set("Authorization", "Bearer " + tok);
    std::string got;
    bool cut = false;
    // Message sources are decoded as they come and never join the answer text.
    MimeStream sources;
    std::size_t received = 0;
    req.on_response = [&got, &sources, limit](const netutil::HttpResponse& head) {
      const std::string header = head.headers.get("Content-Length");
      std::string_view cl = trim_view(header);
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      // The length is only a hint from the server, so it is bounded before any memory is set aside
      // for it.
      if (ec == std::errc() && p == cl.data() + cl.size()) {
        sources.expect(std::min(n, limit));
        // One allocation for a large answer instead of repeated growth.
        got.reserve(std::min(n, kAnswerLimit));
      }
    };
    // The nodes are counted as the answer comes, so that one of millions of
    // elements is not read whole before it is refused.
    std::size_t marks = 0;
    bool crowded = false;
    req.on_body = [&](std::string_view chunk) {
      // The inner min keeps the unsigned difference from wrapping. With a limit of 10 and 8
      // received, 2 more bytes fit: a chunk of 3 sets cut, one of exactly 2 stays within the
      // limit.
      std::size_t room = limit - std::min(limit, received);
      std::string_view taken = chunk.substr(0, room);
      if (auto* meter = ctx.meter()) meter->draw(ctx, taken.size());
      received += taken.size();
      sources.feed(taken, got);
      marks += markup_marks(chunk);
      crowded = marks > kMaxAnswerNodes / 2;
      if (chunk.size() > room || crowded) {
        cut = true;
        throw Cut{};
      }
    };
    netutil::HttpResponse resp;
    try {
      resp = hc_.send(ctx, req);
    } catch (const Cut&) {
    }
    if (crowded) {
      throw errorf("Exchange Web Services: the answer has more than {} elements, attributes and texts",
                   kMaxAnswerNodes);
    }
    if (cut) throw errorf("Exchange Web Services: the answer exceeds {} MB", limit >> 20);
    resp.body = std::move(got);
    // Only the first 401 renews the token; a second one is reported as access denied.
    if (resp.status == 401 && !invalidated) {
      token_->invalidate();
      invalidated = true;
      continue;
    }
    if (resp.status == 401 || resp.status == 403) throw ErrEWSAccessDenied;
    if ((resp.status == 429 || resp.status == 503) && attempt <= 3) {
      sleep_(ctx, backoff(resp.headers.get("Retry-After"), attempt));
      continue;
    }
    std::vector<ResponseMessage> msgs = parse_response(resp.body, resp.status);
    attach_sources(msgs, sources.take());
    if (attempt <= 3) {
      if (auto wait = server_busy(msgs)) {
        log_.debug("server busy, retrying", {{"wait", std::chrono::nanoseconds(*wait)}});
        sleep_(ctx, *wait);
        continue;
      }
    }
    return msgs;
  }
}

ResponseMessage Client::one(const Context& ctx, Xml& op) const {
  auto msgs = call(ctx, op);
  if (msgs.empty()) throw Error("Exchange Web Services: empty answer");
  // Looks at the first message only; an operation that yields several belongs in all().
  if (auto e = msgs.front().err()) throw *e;
  return std::move(msgs.front());
}

std::vector<ResponseMessage> Client::all(const Context& ctx, Xml& op) const {
  auto msgs = call(ctx, op);
  for (const auto& m : msgs) {
    // One failed message discards the whole answer; use call() to keep the good ones.
    if (auto e = m.err()) throw *e;
  }
  return msgs;
}

}  // namespace corvane::ews
