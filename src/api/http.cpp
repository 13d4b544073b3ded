/*
 * Turns a raw target into path and query fields, looks up headers, cookies and query values, reads
 * the body under a limit, and holds an answer as text or as a stream. set_target has to run before
 * the query lookup, which reads raw_query. Both ways of reading the body share one flag, so the
 * source is called at most once.
 */
#include "api/http.h"

#include <utility>

#include "base/text.h"
#include "base/percent_decode.h"

namespace corvane::api {
namespace {

// One flag per thread, so a handler's wish reaches only the listener code on its own thread.
constinit thread_local bool t_give_back = false;

}  // namespace

void give_back_after_answer() { t_give_back = true; }

// Reading clears the flag, so one wish is honoured once and does not carry over to the next
// request.
bool take_give_back() { return std::exchange(t_give_back, false); }

std::optional<std::string> unescape(std::string_view s, bool plus_as_space) {
  return percent_decode(s, {.plus_as_space = plus_as_space});
}

void Request::set_target(std::string t) {
  target = std::move(t);
  auto q = target.find('?');
  escaped_path = target.substr(0, q);
  raw_query = q == std::string::npos ? std::string() : target.substr(q + 1);
  // With a malformed escape the path stays as it was sent, instead of becoming empty.
  path = unescape(escaped_path).value_or(escaped_path);
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!iequals(k, "Cookie")) continue;
    for (const auto& part : split(v, ';')) {
      std::string_view p = trim_view(part);
      // Splits at the first "=", so a value may hold more of them: sid="x=y" gives x=y, without
      // the quotes.
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_view(p.substr(0, eq)) != name) continue;
      std::string_view value = trim_view(p.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Request::query_value(std::string_view name) const {
  for (const auto& part : split(raw_query, '&')) {
    auto eq = part.find('=');
    std::string_view key = std::string_view(part).substr(0, eq);
    auto k = unescape(key, true);
    // A key with a malformed escape is skipped, while a malformed value counts as empty. The first
    // match decides, even if a later one has a value.
    if (!k || *k != name) continue;
    if (eq == std::string::npos) return {};
    return unescape(std::string_view(part).substr(eq + 1), true).value_or(std::string());
  }
  return {};
}

const std::string& Request::path_value(std::string_view name) const {
  static const std::string empty;
  auto it = path_values.find(name);
  return it == path_values.end() ? empty : it->second;
}

bool Request::read_body(const BodySink& sink) {
  if (body_taken_ || !body_source) return true;
  // Set before reading, so a failed read is not tried again; later calls return true without
  // calling the sink.
  body_taken_ = true;
  return body_source(sink);
}

std::string Request::read_body(std::size_t limit, bool* cut) {
  // Bytes past the limit are read and dropped (up to a bound), so that the
  // connection stays usable for the next request.
  constexpr std::size_t kDropLimit = 32u << 20;
  std::string out;
  bool longer = false;
  std::size_t dropped = 0;
  read_body([&](std::string_view chunk) {
    if (!longer) {
      // out never grows beyond limit, so this cannot wrap. With limit 4, "abc" then "def" keeps
      // "abcd" and drops 2 bytes.
      size_t room = limit - out.size();
      if (chunk.size() <= room) {
        out.append(chunk);
        return true;
      }
      out.append(chunk.substr(0, room));
      longer = true;
      chunk.remove_prefix(room);
    }
    dropped += chunk.size();
    return dropped <= kDropLimit;
  });
  if (cut) *cut = longer;
  return out;
}

void Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

void Response::text(int s, std::string b, std::string content_type) {
  status = s;
  set_header("Content-Type", std::move(content_type));
  body = std::move(b);
  // Whichever of text and stream is called last wins, since each clears the other's body.
  streamer = nullptr;
}

void Response::stream(std::string content_type, StreamFn fn, std::int64_t length) {
  set_header("Content-Type", std::move(content_type));
  body.clear();
  streamer = std::move(fn);
  stream_length = length;
}

}  // namespace corvane::api
