// The plug-in routes and the files of enabled plug-ins.

#include "api/plugin_routes.h"
#include "app/events.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "api/json_io.h"
#include "api/router.h"
#include "api/ui_files.h"
#include "app/bus.h"
#include "plugins/manager.h"
#include "plugins/service_host.h"

namespace corvane::api {

// Request bodies (outside the unnamed namespace: only read, never written).
namespace plugin_bodies {

struct UiEventBody {
  std::string event, account, plugin;
  Json data;
};
CORVANE_JSON_RECORD(UiEventBody, json::field("event", &UiEventBody::event),
                    json::field("account", &UiEventBody::account), json::field("plugin", &UiEventBody::plugin),
                    json::field("data", &UiEventBody::data))

struct CallBody {
  std::string method;
  Json params;
};
CORVANE_JSON_RECORD(CallBody, json::field("method", &CallBody::method), json::field("params", &CallBody::params))

}  // namespace plugin_bodies

namespace {

using plugin_bodies::CallBody;
using plugin_bodies::UiEventBody;

// Twice the 1024 KB that storage may hold, so a body cut at this size is still over that limit and
// gets refused.
constexpr std::size_t kMaxStorageBody = 2097152;
constexpr std::size_t kMaxArchiveBody = 20971520;

// Puts "bad request: " before the text of e. Being noreturn, it lets plugin_call end its catch
// block without a return value.
[[noreturn]] void throw_bad_request(const std::exception& e) {
  throw wrapf(ErrBadRequest, "{}: {}", ErrBadRequest, e.what());
}

// Runs fn; an error of the plug-in manager or the service host answers 400.
template <class Fn>
auto plugin_call(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw_bad_request(e);
  }
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops at the first character it can't match, so anything after GMT also rejects the
  // date. timegm then reads the fields as UTC, where mktime would apply the local zone.
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// One byte range of a file of the given size; nothing when the header is not
// a single range this server honours.
struct ByteRange {
  std::size_t first = 0, last = 0;
  // False asks for a 416 answer; an empty optional from parse_range instead means the header is
  // ignored and the whole file is sent.
  bool satisfiable = true;
};
std::optional<ByteRange> parse_range(std::string_view header, std::size_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::nullopt;
  std::string_view spec = trim_view(header.substr(unit.size()));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::size_t> {
    s = trim_view(s);
    // At most 18 digits, so the largest value, 999999999999999999, fits in 64 bits and the sum
    // below can't overflow. A longer number makes the header ignored.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  ByteRange r;
  // A suffix range counts from the end: bytes=-2 of 10 bytes gives first 8 and last 9, and
  // bytes=-50 gives the whole file.
  if (trim_view(a).empty()) {
    auto n = number(b);
    if (!n) return std::nullopt;
    // Tested before the subtraction below, since size - 1 would wrap around for an empty file.
    if (*n == 0 || size == 0) return ByteRange{0, 0, false};
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  std::optional<std::size_t> last;
  if (!trim_view(b).empty()) {
    last = number(b);
    if (!last || *last < *first) return std::nullopt;
  }
  // An empty file always ends here, which keeps size - 1 below from wrapping.
  if (*first >= size) return ByteRange{0, 0, false};
  r.first = *first;
  // An end past the file is cut back: 5-100 of 10 bytes becomes 5-9.
  r.last = last ? std::min(*last, size - 1) : size - 1;
  return r;
}

// The media type of a name without a known extension: text when the bytes
// are UTF-8 without control characters, else bytes.
std::string sniff_type(std::string_view head) {
  for (char c : head) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and pass for a control
    // character without this cast.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
  }
  return valid_utf8(head) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

void not_found(Response& res) { res.text(404, "not found"); }

// Finds the file through the manager, reads it whole, sets the headers and then picks 304, 416,
// 206 or 200. Each failure up to the read gives the same 404, so the reply doesn't tell a disabled
// plug-in from a missing file.
void serve_plugin_file(plugins::Manager& m, Request& req, Response& res) {
  plugins::Plugin plugin;
  std::string content;
  struct stat st {};
  std::string path;
  try {
    auto [p, file] = m.file(req.path_value("id"), req.path_value("path"));
    plugin = std::move(p);
    path = file.string();
  } catch (const std::exception&) {
    not_found(res);
    return;
  }
  // stat() follows links: the target must be a regular file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    not_found(res);
    return;
  }
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      not_found(res);
      return;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      not_found(res);
      return;
    }
  }
  // Taken from the request, so a page opened through localhost and one opened through the IP
  // address each get a policy naming their own origin.
  std::string origin = "http://" + req.header("Host");
  res.set_header("Content-Security-Policy", plugin_file_policy(origin, plugin.id, plugin.granted));
  // Clients may store the file but must ask again before each use, which the 304 branch below
  // answers without a body.
  res.set_header("Cache-Control", "no-cache");
  std::string rel = req.path_value("path");
  auto slash = rel.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  std::string type = name.rfind('.') == std::string_view::npos ? "application/octet-stream" : content_type_for(name);
  if (type == "application/octet-stream") type = sniff_type(std::string_view(content).substr(0, 512));
  res.set_header("Content-Type", type);

  // Whole seconds only: an HTTP date has no fractions, and the comparisons below need equal values
  // to match.
  std::time_t mtime = st.st_mtim.tv_sec;
  res.set_header("Last-Modified", http_date(mtime));
  res.set_header("Accept-Ranges", "bytes");
  bool head = req.method == "HEAD";
  if (auto since = parse_http_date(req.header("If-Modified-Since")); since && mtime <= *since) {
    res.status = 304;
    res.headers.erase(std::remove_if(res.headers.begin(), res.headers.end(),
                                     [](const auto& h) { return iequals(h.first, "Content-Type"); }),
                      res.headers.end());
    return;
  }
  std::string range = req.header("Range");
  if (!range.empty()) {
    // A range only of the version the client already holds.
    std::string if_range = req.header("If-Range");
    // Unlike the test above, the date must match exactly. An entity tag in If-Range doesn't parse
    // as a date, so it compares unequal and the whole file is sent.
    bool current = if_range.empty() || parse_http_date(if_range) == std::optional<std::time_t>(mtime);
    auto r = current ? parse_range(range, content.size()) : std::nullopt;
    if (r && !r->satisfiable) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
      res.body.clear();
      return;
    }
    if (r) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" +
                                          std::to_string(content.size()));
      // The ends are inclusive, hence + 1: 2-4 takes three bytes from offset 2. HEAD keeps the
      // headers of a GET and drops the body.
      res.body = head ? std::string() : content.substr(r->first, r->last - r->first + 1);
      return;
    }
  }
  res.status = 200;
  res.body = head ? std::string() : std::move(content);
}

}  // namespace

std::string plugin_file_policy(const std::string& origin, const std::string& plugin_id,
                               const std::vector<std::string>& granted) {
  // The slash at the end matters: in a policy, a path ending in one covers everything below it,
  // while a path without it matches just that one address.
  std::string self = origin + "/plugins/" + plugin_id + "/";
  std::string kit = origin + "/plugin-sdk/";
  std::string connect;
  for (const auto& g : granted) {
    if (!g.starts_with("network:")) continue;
    if (!connect.empty()) connect += ' ';
    connect += "https://" + g.substr(8);
  }
  // 'none' has meaning only as the sole source, so it is filled in after the loop and not used as
  // a starting value.
  if (connect.empty()) connect = "'none'";
  // default-src 'none' blocks the kinds of load not listed after it. The sandbox omits
  // allow-same-origin, so a plug-in's page runs in an opaque origin, apart from the program's own.
  std::vector<std::string> parts{
      "default-src 'none'",
      "script-src " + self + " " + kit,
      "style-src " + self + " " + kit + " 'unsafe-inline'",
      "img-src " + self + " data: blob:",
      "font-src " + self,
      "media-src " + self,
      "connect-src " + connect,
      "frame-ancestors " + origin,
      "form-action 'none'",
      "base-uri 'none'",
      "sandbox allow-scripts",
  };
  return join(parts, "; ");
}

void register_plugin_routes(Router& r, Deps& d, plugins::Manager& m, plugins::ServiceHost& host,
                            PluginDispatcher& dispatcher) {
  dispatcher.bind(d);
  // Handlers copy this small function, but it refers to d, which must outlive the router, as must
  // m and host. They call it after the manager has returned, so a refused change publishes
  // nothing.
  auto changed = [&d] { d.manager.bus().publish(app::events::kPluginsChanged); };

  r.json("GET /api/plugins", [&m, &host](Request&) -> JsonResult {
    auto list = m.list();
    for (auto& p : list) {
      if (p.error.empty() && p.enabled) p.service_status = host.status(p);
    }
    Json out = Json::object();
    out["apiVersion"] = std::string(plugins::kApiVersion);
    out["dir"] = m.dir().string();
    out["plugins"] = json::to_json(list);
    return out;
  });

  r.json("POST /api/plugins/ui-events", [&m, &host](Request& req) -> JsonResult {
    UiEventBody body;
    decode(req, body);
    const auto& table = plugins::ui_event_table();
    auto it = table.find(body.event);
    if (it == table.end()) throw wrapf(ErrBadRequest, "{}: unknown event {}", ErrBadRequest, quote(body.event));
    if (!it->second.targeted) {
      host.event(body.event, body.account, body.data);
      return std::nullopt;
    }
    plugins::Plugin p;
    try {
      p = m.get(body.plugin);
    } catch (const std::exception&) {
      throw wrapf(ErrBadRequest, "{}: plug-in {} is not enabled", ErrBadRequest, quote(body.plugin));
    }
    if (!p.enabled) throw wrapf(ErrBadRequest, "{}: plug-in {} is not enabled", ErrBadRequest, quote(body.plugin));
    if (!p.has_permission(it->second.permission)) {
      throw wrapf(ErrBadRequest, "{}: plug-in {} lacks the permission {}", ErrBadRequest, quote(body.plugin),
                  quote(it->second.permission));
    }
    Json payload = Json::object();
    payload["account"] = body.account;
    if (body.data.is_object()) {
      for (auto e = body.data.begin(); e != body.data.end(); ++e) {
        // The account in the request body wins over one inside data: account a1 with data
        // {"account":"x"} sends a1. Data that isn't an object is dropped.
        if (e.key() != "account") payload[e.key()] = e.value();
      }
    }
    host.notify_plugin(p.id, body.event, payload);
    return std::nullopt;
  });

  r.json("POST /api/plugins/{id}/service/call", [&host](Request& req) -> JsonResult {
    CallBody body;
    decode(req, body);
    return plugin_call([&] { return host.call(req.context(), req.path_value("id"), body.method, body.params); });
  });

  r.json("POST /api/plugins/install", [&m, changed](Request& req) -> JsonResult {
    // One byte more than the limit, so a body that is too long stays distinguishable from one of
    // exactly the limit.
    std::string archive = req.read_body(kMaxArchiveBody + 1);
    auto manifest = plugin_call([&] { return m.install(std::string_view(archive)); });
    changed();
    return json::to_json(manifest);
  });

  r.json("POST /api/plugins/{id}/enable", [&m, changed](Request& req) -> JsonResult {
    plugin_call([&] { m.set_enabled(req.path_value("id"), true); });
    changed();
    return std::nullopt;
  });
  r.json("POST /api/plugins/{id}/disable", [&m, changed](Request& req) -> JsonResult {
    plugin_call([&] { m.set_enabled(req.path_value("id"), false); });
    changed();
    return std::nullopt;
  });
  r.json("DELETE /api/plugins/{id}", [&m, changed](Request& req) -> JsonResult {
    plugin_call([&] { m.uninstall(req.path_value("id")); });
    changed();
    return std::nullopt;
  });

  r.handle("GET /api/plugins/{id}/storage", [&m](Request& req, Response& res) {
    std::string data;
    try {
      data = m.storage(req.path_value("id"));
    } catch (const Error& e) {
      // Written by hand since this handler isn't a JSON one; the message therefore lacks the "bad
      // request: " prefix that plugin_call adds.
      write_error(res, 400, e);
      return;
    }
    res.status = 200;
    res.set_header("Content-Type", "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
    res.body = std::move(data);
  });
  r.json("PUT /api/plugins/{id}/storage", [&m](Request& req) -> JsonResult {
    // Only the first 2 MiB: a longer body then fails the storage limit.
    std::string data = req.read_body(kMaxStorageBody);
    plugin_call([&] { m.set_storage(req.path_value("id"), data); });
    return std::nullopt;
  });

  r.handle("GET /plugins/{id}/{path...}", [&m](Request& req, Response& res) { serve_plugin_file(m, req, res); });
}

}  // namespace corvane::api
