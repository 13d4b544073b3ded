// Blob upload and download and the push event stream.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/json.h"
#include "base/pipe_reader.h"
#include "base/text.h"
#include "base/thread.h"
#include "jmap/client.h"
#include "jmap/http_check.h"
#include "jmap/state_coalescer.h"

namespace corvane::jmap {

namespace {

// Bytes kept of a successful upload answer, which is expected to be a small JSON object. upload
// reports a longer one as a decode error.
constexpr std::size_t kUploadAnswerLimit = 1u << 20;
constexpr std::size_t kBlobErrorBodyLimit = 4096;
// Bounds a single event stream line and also the unfinished tail that feed holds between chunks,
// so a stream without line breaks cannot grow the buffer without end.
constexpr std::size_t kMaxLine = 4u << 20;
constexpr std::size_t kPipeHigh = 1u << 20;

// Throws for a status outside 200 to 299. A JSON object with a non-empty type is reported by its
// type and detail, another body by its trimmed text. A 401 is thrown as ErrJMAPAuthFailed before
// the body is looked at, so it can be told from other failures.
void check_status(int status, const std::string& body) {
  if (status == 401) throw ErrJMAPAuthFailed;
  if (status >= 200 && status <= 299) return;
  Json j;
  try {
    j = json::parse(body);
  } catch (const Error&) {
  }
  if (j.is_object() && j.contains("type") && j["type"].is_string() && !j["type"].get<std::string>().empty()) {
    std::string detail = j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : "";
    throw Error(fmt::format("jmap: HTTP {}: {} {}", status, j["type"].get<std::string>(), detail));
  }
  throw Error(fmt::format("jmap: HTTP {}: {}", status, trim(body)));
}

// Bytes that stay as they are in an expanded URL. The slash, question mark, hash, percent sign and
// braces are not among them, so a value cannot end its path segment or form a new placeholder.
bool segment_safe(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '$' || c == '&' || c == '+' ||
         c == ':' || c == '=' || c == '@';
}

// Percent-encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes: "a/é"
// gives "a%2F%C3%A9". The test against 0x80 keeps the locale from deciding about high bytes.
std::string escape_segment(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (c < 0x80 && segment_safe(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Resumes the search behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, as an empty one matches everywhere.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// Thrown out of a body callback to end a transfer once enough of the answer is held. It is not an
// Error: the code around send catches it apart and goes on with the status and bytes gathered so
// far.
struct StopReadingBlobAnswer {};

// Announcements with less than this between them are one burst. A real
// server sends a handful per change; a burst of tens of thousands is a
// flood, and reading it all costs seconds of CPU for nothing the page needs.
constexpr auto kPushBurstGap = std::chrono::seconds(1);

// Counts the announcements of the current burst.
class BurstCounter {
 public:
  // False once the burst is longer than the bound.
  bool take() {
    // The gap is measured from the previous announcement, not from the start of the burst, so a
    // steady stream with short gaps stays one burst however long it lasts.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= kPushBurstGap) count_ = 0;
    last_ = now;
    return ++count_ <= Client::kMaxPushBurst;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  std::size_t count_ = 0;
};

// Ends the transfer when a burst passes its bound. watch_stream catches it apart from network
// errors and returns an Error that names the bound.
struct PushFlood {};

}  // namespace

// The order of the map does not matter: escaping turns braces into %7B and %7D, so a value such as
// "{type}" is not taken for a placeholder in a later round. Placeholders without an entry in the
// map stay in the text.
std::string expand_template(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) replace_all(text, "{" + name + "}", escape_segment(value));
  return text;
}

// Cuts the stream into lines across chunk borders. Complete lines go to line() at once, and a tail
// such as "da" of a split "data:" waits in buf_ for the next chunk. The consumed part is erased
// once after the loop, which spares moving the rest for each line.
void EventStreamParser::feed(std::string_view chunk) {
  buf_.append(chunk);
  size_t start = 0;
  for (;;) {
    auto nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view l(buf_.data() + start, nl - start);
    if (l.size() > kMaxLine) throw Error("jmap: event stream line too long");
    // With CRLF line ends, a blank line would otherwise hold one character and not end its event.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    start = nl + 1;
  }
  buf_.erase(0, start);
  if (buf_.size() > kMaxLine) throw Error("jmap: event stream line too long");
}

// Collects fields until a blank line, which hands type and data to the handler and clears both.
// The lines "data: a" and "data: b" arrive as a and b with one line break between them, as the
// last break is cut off. An event without any data line is dropped together with its type.
void EventStreamParser::line(std::string_view l) {
  if (l.empty()) {
    if (!data_.empty()) {
      std::string data = data_.substr(0, data_.size() - 1);
      handler_(type_, data);
    }
    type_.clear();
    data_.clear();
    return;
  }
  if (l[0] == ':') return;
  if (l.rfind("event:", 0) == 0) {
    type_ = trim(l.substr(6));
  } else if (l.rfind("data:", 0) == 0) {
    std::string_view rest = l.substr(5);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    data_.append(rest);
    data_ += '\n';
  }
}

// The body is read from data through a reference, so data must stay alive until send returns. The
// status seen by on_response chooses how much of the answer is kept.
UploadResponse Client::upload(const Context& ctx, const std::string& account_id, const std::string& type,
                              Reader& data) {
  auto s = session(ctx);
  netutil::HttpRequest req;
  req.method = "POST";
  req.url = expand_template(s->upload_url, {{"accountId", account_id}});
  req.headers.set("Content-Type", type.empty() ? "application/octet-stream" : type);
  apply(req);
  req.body_reader = [&data](char* buf, size_t n) { return data.read(buf, n); };
  req.low_speed_time = stall_limit_;
  int status = 0;
  std::string body;
  bool truncated = false;
  req.on_response = [&](const netutil::HttpResponse& head) { status = head.status; };
  req.on_body = [&](std::string_view chunk) {
    std::size_t cap = status >= 200 && status < 300 ? kUploadAnswerLimit : kBlobErrorBodyLimit;
    // What still fits is kept before reading stops: with 4000 bytes of an error text held, a chunk
    // of 200 adds 96.
    if (body.size() + chunk.size() > cap) {
      body.append(chunk.substr(0, cap - body.size()));
      truncated = true;
      throw StopReadingBlobAnswer{};
    }
    body.append(chunk);
  };
  // Large blobs take as long as they take; a stalled transfer still ends.
  auto transfer = http_.with_timeout(std::chrono::milliseconds(0));
  try {
    auto resp = transfer.send(ctx, req);
    status = resp.status;
  } catch (const StopReadingBlobAnswer&) {
  } catch (const Error& e) {
    throw wrapf(e, "jmap: upload: {}", e);
  }
  check_http(status, body, "store the file", log_);
  try {
    // A success answer cut at its limit is refused here instead of being parsed in part.
    if (truncated) throw Error("unexpected end of JSON input");
    Json j = json::parse(body);
    if (!j.is_object()) throw Error("upload answer is not a JSON object");
    UploadResponse r;
    // An absent or mistyped member gives an empty string, not an error.
    auto get = [&](const char* k) {
      return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
    };
    r.account_id = get("accountId");
    r.blob_id = get("blobId");
    r.type = get("type");
    if (j.contains("size") && j["size"].is_number_integer()) r.size = j["size"].get<std::int64_t>();
    return r;
  } catch (const Error& e) {
    throw wrapf(e, "jmap: decode upload response: {}", e);
  }
}

// Returns as soon as the answer's head is in, while the body may still be arriving through the
// pipe. A failure before the head and an error status are thrown from here; a later failure arises
// inside the transfer function given to the reader.
std::pair<ReaderPtr, std::string> Client::download(const Context& ctx, const std::string& account_id,
                                                   const std::string& blob_id, const std::string& name,
                                                   const std::string& type) {
  auto s = session(ctx);
  netutil::HttpRequest req;
  req.url = expand_template(s->download_url, {{"accountId", account_id},
                                              {"blobId", blob_id},
                                              {"name", name.empty() ? "download" : name},
                                              {"type", type.empty() ? "application/octet-stream" : type}});
  apply(req);
  req.low_speed_time = stall_limit_;
  // The answer's head and an error answer's body, published to the reader by the pipe.
  struct Head {
    int status = 0;
    std::string content_type;
    std::string error_body;
  };
  // Shared with the callbacks because the transfer can go on after this function has returned.
  auto head = std::make_shared<Head>();
  auto pipe = std::make_shared<BytePipe>(kPipeHigh);
  Context transfer_ctx = ctx.child();
  req.on_response = [head, pipe](const netutil::HttpResponse& answer) {
    // The head is filled in before ready(), which lets the waiting caller read it.
    head->status = answer.status;
    head->content_type = answer.headers.get("Content-Type");
    pipe->ready();
  };
  req.on_body = [head, pipe, transfer_ctx](std::string_view chunk) {
    if (head->status < 200 || head->status > 299) {
      head->error_body.append(
          chunk.substr(0, kBlobErrorBodyLimit - std::min(kBlobErrorBodyLimit, head->error_body.size())));
      if (head->error_body.size() >= kBlobErrorBodyLimit) throw StopReadingBlobAnswer{};
      return;
    }
    pipe->write(transfer_ctx, chunk);
  };
  auto transfer = http_.with_timeout(std::chrono::milliseconds(0));
  auto reader = std::make_unique<PipeReader>(pipe, transfer_ctx, [transfer, transfer_ctx, req = std::move(req)] {
    try {
      transfer.send(transfer_ctx, req);
    } catch (const StopReadingBlobAnswer&) {
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      // Other exceptions become an Error, because the code that unpacks an early failure below
      // catches that type alone.
      throw Error(e.what());
    }
  });
  if (!pipe->wait_ready()) {
    // This text stands when the transfer ended without a head and without an exception.
    Error early("no answer");
    if (auto err = pipe->wait_finished()) {
      try {
        std::rethrow_exception(err);
      } catch (const Error& e) {
        early = e;
      }
    }
    throw wrapf(early, "jmap: download: {}", early);
  }
  if (head->status < 200 || head->status > 299) {
    // Until the transfer has finished, it may still be appending to the error text read on the
    // next line.
    pipe->wait_finished();
    check_http(head->status, head->error_body, "send the file", log_);
  }
  return {std::move(reader), head->content_type};
}

// To be set before watch starts, as watch copies the first delay once at its beginning.
void Client::set_watch_delays(std::chrono::milliseconds first, std::chrono::milliseconds ceiling) {
  watch_first_ = first;
  watch_ceiling_ = ceiling;
}

Error Client::watch_once(
    const Context& ctx, const std::vector<std::string>& types,
    const std::function<void(const std::map<std::string, std::map<std::string, std::string>>&)>& cb) {
  bool delivered = false;
  return watch_stream(ctx, types, cb, delivered);
}

// Runs one event stream connection until it ends and returns the reason, which is an Error even
// when the server just closes the stream. delivered is set here but not cleared, so the caller
// starts it at false. cb runs inside the body callback, so a slow one holds up reading.
Error Client::watch_stream(
    const Context& ctx, const std::vector<std::string>& types,
    const std::function<void(const std::map<std::string, std::map<std::string, std::string>>&)>& cb, bool& delivered) {
  SessionPtr s;
  try {
    s = session(ctx);
  } catch (const Error& e) {
    return e;
  }
  if (s->event_source_url.empty()) return Error("server has no event source");
  std::string url = s->event_source_url;
  // Asks the server to keep the stream open after an event and to ping at 60 second intervals. An
  // empty type list becomes *, which stands for all types.
  replace_all(url, "{closeafter}", "no");
  replace_all(url, "{ping}", "60");
  replace_all(url, "{types}", types.empty() ? "*" : join(types, ","));
  netutil::HttpRequest req;
  req.url = url;
  req.headers.set("Accept", "text/event-stream");
  apply(req);
  int status = 0;
  std::string error_body;
  BurstCounter burst;
  EventStreamParser parser([&](const std::string& type, const std::string& data) {
    delivered = true;  // a ping too: the stream works
    // An event without a name counts as a state event. Other names, such as ping, stop here and do
    // not count towards the burst.
    if (!type.empty() && type != "state") return;
    if (!burst.take()) throw PushFlood{};
    // Filled completely before cb runs, so a malformed entry drops the whole event, including the
    // changes read before it.
    std::map<std::string, std::map<std::string, std::string>> changed;
    try {
      Json j = json::parse(data);
      if (!j.is_object()) throw Error("push event is not a JSON object");
      if (auto it = j.find("changed"); it != j.end()) {
        if (!it->is_object()) throw Error("push event has no changed map");
        for (auto& [acc, m] : it->items()) {
          if (!m.is_object()) throw Error("push event changed entry is not an object");
          for (auto& [t, st] : m.items()) {
            if (!st.is_string()) throw Error("push event state is not a string");
            changed[acc][t] = st.get<std::string>();
          }
        }
      }
    } catch (const nlohmann::json::exception& e) {
      log_.debug("ignoring malformed push event", {{"err", e.what()}});
      return;
    } catch (const Error& e) {
      log_.debug("ignoring malformed push event", {{"err", e}});
      return;
    }
    if (!changed.empty()) cb(changed);
  });
  req.on_response = [&](const netutil::HttpResponse& head) {
    status = head.status;
    if (status >= 200 && status <= 299) log_.debug("event source connected", {{"url", url}});
  };
  req.on_body = [&](std::string_view chunk) {
    if (status < 200 || status > 299) {
      error_body.append(chunk.substr(0, kBlobErrorBodyLimit - std::min(kBlobErrorBodyLimit, error_body.size())));
      if (error_body.size() >= kBlobErrorBodyLimit) throw StopReadingBlobAnswer{};
      return;
    }
    parser.feed(chunk);
    ctx.check();
  };
  auto stream = http_.with_timeout(std::chrono::milliseconds(0));
  try {
    auto resp = stream.send(ctx, req);
    status = resp.status;
  } catch (const StopReadingBlobAnswer&) {
  } catch (const PushFlood&) {
    return errorf("jmap: event source: more than {} announcements in one burst", kMaxPushBurst);
  } catch (const Error& e) {
    return e;
  }
  try {
    check_status(status, error_body);
  } catch (const Error& e) {
    return e;
  }
  // A good status without further events, such as a 204, ends here too.
  return Error("EOF", NetKind::unexpected_eof);
}

// Learns the current states without fetching records: an empty ids list makes a /get answer carry
// its state and no objects, while a null list would ask for all of them. The result has the shape
// of a push event's changes: account, type, state.
std::map<std::string, std::map<std::string, std::string>> Client::poll_states(const Context& ctx) {
  const std::string account = account_id(ctx, kMail);
  auto req = new_request({kCore, kMail});
  std::map<std::string, std::string> calls;
  for (const char* type : {"Mailbox", "Email"}) {
    calls[type] = req.add(std::string(type) + "/get", Json{{"accountId", account}, {"ids", Json::array()}});
  }
  req.send(ctx);
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const auto& [type, call] : calls) {
    Json r;
    req.result(call, &r);
    if (auto it = r.find("state"); it != r.end() && it->is_string()) out[account][type] = it->get<std::string>();
  }
  return out;
}

// Blocks until ctx is done. A stream that delivered something is reopened after the delay;
// otherwise the states are polled and the stream is tried again after poll_interval_. Both sources
// feed merged, which the deliver thread runs.
void Client::watch(const Context& ctx, const std::vector<std::string>& types,
                   const std::function<void(const std::map<std::string, std::map<std::string, std::string>>&)>& cb) {
  StateCoalescer merged(push_window_, cb);
  const Context delivering = ctx.child();
  // Declared after merged and delivering, which it uses by reference, so it is destroyed before
  // them on each return.
  OwnedThread deliver(
      "jmap-deliver", [&] { merged.run(delivering); }, [&] { delivering.cancel(); });
  auto delay = watch_first_;
  std::optional<std::map<std::string, std::map<std::string, std::string>>> polled;
  while (!ctx.done()) {
    bool delivered = false;
    Error err = watch_stream(
        ctx, types, [&](const StateCoalescer::Changes& c) { merged.add(c); }, delivered);
    if (ctx.done()) return;
    if (delivered) {
      // States polled before a working stream are stale, so a later poll starts from a new
      // baseline.
      polled.reset();
      log_.warn("event source disconnected", {{"err", err}, {"retry", std::chrono::nanoseconds(delay)}});
      if (!ctx.sleep_for(delay)) return;
      if (delay < watch_ceiling_) delay *= 2;
      continue;
    }
    // An event source that answers nothing (204, an error, a stream closed
    // at once) would never announce new mail: ask for the states instead,
    // and try the event source again after each interval.
    if (!polled) log_.warn("event source delivers nothing, checking for changes instead", {{"err", err}});
    try {
      auto now = poll_states(ctx);
      // The first poll just sets the baseline. Later ones report what differs: with Email at s1
      // before and s2 now, and Mailbox unchanged, Email alone is added. A type the last poll
      // lacked reads as an empty state and so counts as changed.
      if (polled) {
        std::map<std::string, std::map<std::string, std::string>> changed;
        for (const auto& [account, states] : now) {
          for (const auto& [type, state] : states) {
            auto a = polled->find(account);
            if (a == polled->end() || a->second[type] != state) changed[account][type] = state;
          }
        }
        if (!changed.empty()) merged.add(changed);
      }
      // A failed poll throws before this line and keeps the old baseline, so the next successful
      // poll still finds the change.
      polled = std::move(now);
    } catch (const Error& e) {
      if (ctx.done()) return;
      log_.debug("change check failed", {{"err", e}});
    }
    if (!ctx.sleep_for(poll_interval_)) return;
  }
}

}  // namespace corvane::jmap
