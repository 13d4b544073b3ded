// The method table of plug-in services.

#include <openssl/evp.h>

#include <map>

#include "api/json_io.h"
#include "api/plugin_routes.h"
#include "api/router.h"
#include "app/bus.h"
#include "plugins/manager.h"

namespace corvane::api {

using plugins::RpcError;
using plugins::rpc_errorf;
namespace code = plugins::rpc_code;

struct PluginDispatcher::Params {
  struct Info {
    std::string text, level, icon;
  };
  struct Meeting {
    std::string provider, subject;
    std::optional<Instant> start, end;
  };
  std::string acc, id, path, dir, name, type, content, encoding, from, tz, address_book, text, subject, body, compose;
  bool overwrite = false, error = false;
  std::optional<Json> to, query, event, card, data, changes;
  std::vector<std::string> calendars;
  std::int64_t limit = 0;
  Info info;
  Meeting meeting;
};

CORVANE_JSON_RECORD(PluginDispatcher::Params::Info, json::field("text", &PluginDispatcher::Params::Info::text),
                    json::field("level", &PluginDispatcher::Params::Info::level),
                    json::field("icon", &PluginDispatcher::Params::Info::icon))
CORVANE_JSON_RECORD(PluginDispatcher::Params::Meeting,
                    json::field("provider", &PluginDispatcher::Params::Meeting::provider),
                    json::field("subject", &PluginDispatcher::Params::Meeting::subject),
                    json::field("start", &PluginDispatcher::Params::Meeting::start),
                    json::field("end", &PluginDispatcher::Params::Meeting::end))
CORVANE_JSON_RECORD(
    PluginDispatcher::Params, json::field("acc", &PluginDispatcher::Params::acc),
    json::field("id", &PluginDispatcher::Params::id), json::field("path", &PluginDispatcher::Params::path),
    json::field("dir", &PluginDispatcher::Params::dir), json::field("name", &PluginDispatcher::Params::name),
    json::field("type", &PluginDispatcher::Params::type), json::field("content", &PluginDispatcher::Params::content),
    json::field("encoding", &PluginDispatcher::Params::encoding),
    json::field("overwrite", &PluginDispatcher::Params::overwrite),
    json::field("from", &PluginDispatcher::Params::from), json::field("to", &PluginDispatcher::Params::to),
    json::field("calendars", &PluginDispatcher::Params::calendars), json::field("tz", &PluginDispatcher::Params::tz),
    json::field("addressBook", &PluginDispatcher::Params::address_book),
    json::field("query", &PluginDispatcher::Params::query), json::field("event", &PluginDispatcher::Params::event),
    json::field("card", &PluginDispatcher::Params::card), json::field("data", &PluginDispatcher::Params::data),
    json::field("text", &PluginDispatcher::Params::text), json::field("limit", &PluginDispatcher::Params::limit),
    json::field("error", &PluginDispatcher::Params::error), json::field("subject", &PluginDispatcher::Params::subject),
    json::field("body", &PluginDispatcher::Params::body), json::field("info", &PluginDispatcher::Params::info),
    json::field("meeting", &PluginDispatcher::Params::meeting),
    json::field("compose", &PluginDispatcher::Params::compose),
    json::field("changes", &PluginDispatcher::Params::changes))

namespace {

struct MailQuery {
  std::string folder_id, text;
  bool unread_only = false, flagged = false;
  std::int64_t offset = 0, limit = 0;
};
CORVANE_JSON_RECORD(MailQuery, json::field("folderId", &MailQuery::folder_id), json::field("text", &MailQuery::text),
                    json::field("unreadOnly", &MailQuery::unread_only), json::field("flagged", &MailQuery::flagged),
                    json::field("offset", &MailQuery::offset), json::field("limit", &MailQuery::limit))

constexpr std::size_t kMaxFile = 10485760;
constexpr std::size_t kMaxChanges = 16777216;

const char* status_text(int status) {
  static const std::map<int, const char*> texts{{300, "Multiple Choices"},
                                                {301, "Moved Permanently"},
                                                {302, "Found"},
                                                {304, "Not Modified"},
                                                {400, "Bad Request"},
                                                {401, "Unauthorized"},
                                                {403, "Forbidden"},
                                                {404, "Not Found"},
                                                {405, "Method Not Allowed"},
                                                {409, "Conflict"},
                                                {412, "Precondition Failed"},
                                                {413, "Request Entity Too Large"},
                                                {415, "Unsupported Media Type"},
                                                {416, "Requested Range Not Satisfiable"},
                                                {422, "Unprocessable Entity"},
                                                {429, "Too Many Requests"},
                                                {500, "Internal Server Error"},
                                                {501, "Not Implemented"},
                                                {502, "Bad Gateway"},
                                                {503, "Service Unavailable"},
                                                {504, "Gateway Timeout"}};
  auto it = texts.find(status);
  return it == texts.end() ? "" : it->second;
}

// Collects a streamed answer.
class BufferWriter final : public StreamWriter {
 public:
  BufferWriter(std::string& out, const Context& ctx) : out_(out), ctx_(ctx) {}
  bool write(std::string_view data) override {
    out_.append(data);
    return !ctx_.done();
  }
  const Context& context() const override { return ctx_; }

 private:
  std::string& out_;
  const Context& ctx_;
};

void need(std::string_view name, const std::string& value) {
  if (value.empty()) throw rpc_errorf(code::invalid_params, "parameter {} missing", quote(name));
}

// A plug-in's id, path or name placed into a route: "." and ".." would climb
// to another route once a path is cleaned.
std::string segment(std::string_view name, const std::string& value) {
  if (value == "." || value == "..") throw rpc_errorf(code::invalid_params, "parameter {} is invalid", quote(name));
  return escape_segment(value);
}

bool is_object_text(const std::optional<Json>& raw) {
  if (!raw) return false;
  std::string text = json::dump(*raw);
  std::string_view t = trim_view(text);
  return t.size() > 1 && t.front() == '{';
}

std::string query_string(const std::map<std::string, std::string>& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += escape_segment(k) + "=" + escape_segment(v);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    bool pad = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
    if (!digit && !pad) return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string first_code_points(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// method -> permission ("" none, "*.read" any read permission).
const std::map<std::string, std::string, std::less<>>& method_table() {
  static const std::map<std::string, std::string, std::less<>> t{
      {"app.info", ""},
      {"ui.toast", ""},
      {"storage.get", ""},
      {"storage.set", ""},
      {"accounts.list", "*.read"},
      {"mail.folders", "mail.read"},
      {"mail.query", "mail.read"},
      {"mail.get", "mail.read"},
      {"mail.compose", "mail.compose"},
      {"compose.update", "compose.edit"},
      {"calendar.calendars", "calendar.read"},
      {"calendar.occurrences", "calendar.read"},
      {"calendar.event", "calendar.read"},
      {"calendar.saveEvent", "calendar.write"},
      {"calendar.createOnlineMeeting", "calendar.write"},
      {"contacts.addressBooks", "contacts.read"},
      {"contacts.list", "contacts.read"},
      {"contacts.searchDirectory", "contacts.read"},
      {"contacts.save", "contacts.write"},
      {"readingPane.setInfo", "mail.read"},
      {"files.list", "files.read"},
      {"files.read", "files.read"},
      {"files.write", "files.write"},
  };
  return t;
}

void check_permission(const plugins::Plugin& p, const std::string& perm) {
  if (perm.empty()) return;
  if (perm == "*.read") {
    for (const auto& g : p.granted) {
      if (g.size() >= 5 && g.ends_with(".read")) return;
    }
    throw RpcError(code::permission_denied, "no read permission granted");
  }
  if (!p.has_permission(perm)) throw rpc_errorf(code::permission_denied, "permission {} missing", quote(perm));
}

}  // namespace

std::string escape_segment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string PluginDispatcher::in_process(const Context& ctx, const std::string& method, const std::string& target,
                                         const std::string* body, const std::string& content_type) const {
  if (!router_ || !deps_) throw RpcError(code::server_error, "the API is not ready");
  Request req;
  req.method = method;
  req.set_target(target);
  req.headers.emplace_back("Host", deps_->host);
  if (body && !content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
  std::string payload = body ? *body : std::string();
  req.body_source = [&payload](const Request::BodySink& sink) { return payload.empty() || sink(payload); };
  req.set_context(ctx);
  Response res;
  router_->serve(req, res);
  std::string out = std::move(res.body);
  if (res.streamer) {
    BufferWriter w(out, ctx);
    res.streamer(w);
  }
  if (res.status < 300) return out;
  std::string text;
  try {
    Json j = json::parse(out);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) text = j["error"].get<std::string>();
  } catch (const Error&) {
  }
  if (text.empty()) text = fmt::format("{} {}: {}", method, target, status_text(res.status));
  throw RpcError(code::server_error, text);
}

std::string PluginDispatcher::account_raw(const Context& ctx, const Params& p, const std::string& cap,
                                          const std::string& method, const std::string& route, const std::string* body,
                                          const std::string& content_type) const {
  if (p.acc.empty()) throw RpcError(code::invalid_params, "parameter \"acc\" missing");
  const app::Status* found = nullptr;
  auto all = statuses_ ? statuses_() : std::vector<app::Status>{};
  for (const auto& s : all) {
    if (s.id == p.acc && s.connected) {
      found = &s;
      break;
    }
  }
  if (!found) throw rpc_errorf(code::invalid_params, "unknown or disconnected account {}", quote(p.acc));
  auto c = found->capabilities.find(cap);
  if (c == found->capabilities.end() || !c->second) {
    throw rpc_errorf(code::server_error, "the account does not support {}", quote(cap));
  }
  return in_process(ctx, method, "/api/accounts/" + escape_segment(p.acc) + route, body, content_type);
}

Json PluginDispatcher::account_call(const Context& ctx, const Params& p, const std::string& cap,
                                    const std::string& method, const std::string& route, const Json* body) const {
  std::string encoded;
  if (body) encoded = json::dump(*body);
  std::string raw = account_raw(ctx, p, cap, method, route, body ? &encoded : nullptr, "application/json");
  return json::parse(raw);
}

Json PluginDispatcher::dispatch(const Context& ctx, const plugins::Plugin& plugin, const std::string& method,
                                const Json& params) {
  auto it = method_table().find(method);
  if (it == method_table().end()) throw rpc_errorf(code::method_not_found, "unknown method {}", quote(method));
  check_permission(plugin, it->second);
  Params p;
  try {
    json::read_value(params, p, "");
  } catch (const std::exception& e) {
    throw rpc_errorf(code::invalid_params, "invalid parameters: {}", e.what());
  }
  return run(ctx, plugin, method, p);
}

Json PluginDispatcher::run(const Context& ctx, const plugins::Plugin& plugin, const std::string& method,
                           const Params& p) const {
  if (!deps_) throw RpcError(code::server_error, "the API is not ready");
  auto publish = [this](std::string type, std::string account, Json data) {
    deps_->manager.bus().publish(std::move(type), std::move(account), std::move(data));
  };

  if (method == "app.info") {
    return Json{{"apiVersion", "1.6"},
                {"version", deps_->build.version},
                {"os", std::string(plugins::platform_os())},
                {"arch", std::string(plugins::platform_arch())}};
  }
  if (method == "ui.toast") {
    if (p.text.empty() || p.text.size() > 500) {
      throw RpcError(code::invalid_params, "text missing or longer than 500 characters");
    }
    publish("plugin.toast", "",
            Json{{"plugin", plugin.id}, {"name", plugin.name}, {"text", p.text}, {"error", p.error}});
    return true;
  }
  if (method == "storage.get") return json::parse(plugins_.storage(plugin.id));
  if (method == "storage.set") {
    try {
      plugins_.set_storage(plugin.id, p.data ? json::dump(*p.data) : "null");
    } catch (const Error& e) {
      throw RpcError(code::invalid_params, e.text());
    }
    return true;
  }
  if (method == "accounts.list") {
    Json out = Json::array();
    for (const auto& s : statuses_ ? statuses_() : std::vector<app::Status>{}) {
      if (!s.connected) continue;
      Json caps = Json::object();
      for (const auto& [k, v] : s.capabilities) caps[k] = v;
      out.push_back(Json{{"id", s.id},
                         {"name", s.name},
                         {"email", s.email},
                         {"type", s.type},
                         {"shared", s.shared},
                         {"capabilities", std::move(caps)}});
    }
    return out;
  }
  if (method == "mail.folders") return account_call(ctx, p, "mail", "GET", "/folders");
  if (method == "mail.query") {
    MailQuery q;
    if (p.query) {
      try {
        json::read_value(*p.query, q, "");
      } catch (const std::exception& e) {
        throw rpc_errorf(code::invalid_params, "query: {}", e.what());
      }
    }
    q.text = first_code_points(q.text, 500);
    if (q.offset < 0) q.offset = 0;
    if (q.limit <= 0) q.limit = 50;
    if (q.limit > 200) q.limit = 200;
    Json body = json::to_json(q);
    return account_call(ctx, p, "mail", "POST", "/messages/query", &body);
  }
  if (method == "mail.get") {
    need("id", p.id);
    return account_call(ctx, p, "mail", "GET", "/messages/" + segment("id", p.id));
  }
  if (method == "mail.compose") {
    std::string to = p.to ? json::dump(*p.to) : std::string();
    if (p.subject.size() > 500 || p.body.size() > 200000 || to.size() > 20000) {
      throw RpcError(code::invalid_params, "message too large");
    }
    publish("plugin.compose", "",
            Json{{"plugin", plugin.id}, {"to", p.to ? *p.to : Json("")}, {"subject", p.subject}, {"body", p.body}});
    return true;
  }
  if (method == "compose.update") {
    need("compose", p.compose);
    if (!is_object_text(p.changes)) throw RpcError(code::invalid_params, "changes must be an object");
    if (json::dump(*p.changes).size() > kMaxChanges) {
      throw rpc_errorf(code::invalid_params, "changes exceed {} MB", kMaxChanges / 1048576);
    }
    publish("plugin.composeUpdate", "", Json{{"plugin", plugin.id}, {"compose", p.compose}, {"changes", *p.changes}});
    return true;
  }
  if (method == "calendar.calendars") return account_call(ctx, p, "calendars", "GET", "/calendars");
  if (method == "calendar.occurrences") {
    std::string to = p.to && p.to->is_string() ? p.to->get<std::string>() : std::string();
    auto from_t = Instant::parse_rfc3339(p.from);
    auto to_t = Instant::parse_rfc3339(to);
    if (!from_t || !to_t) throw RpcError(code::invalid_params, "from/to must be RFC 3339 date-times");
    std::map<std::string, std::string> q{{"from", from_t->rfc3339()}, {"to", to_t->rfc3339()}};
    if (!p.tz.empty()) q["tz"] = p.tz;
    if (!p.calendars.empty()) q["calendars"] = join(p.calendars, ",");
    return account_call(ctx, p, "calendars", "GET", "/occurrences?" + query_string(q));
  }
  if (method == "calendar.event") {
    need("id", p.id);
    return account_call(ctx, p, "calendars", "GET", "/events/" + segment("id", p.id));
  }
  if (method == "calendar.saveEvent") {
    if (!is_object_text(p.event)) throw RpcError(code::invalid_params, "event must be a JSCalendar object");
    Json body{{"event", *p.event}, {"sendScheduling", false}};
    if (!p.id.empty()) return account_call(ctx, p, "calendars", "PATCH", "/events/" + segment("id", p.id), &body);
    return account_call(ctx, p, "calendars", "POST", "/events", &body);
  }
  if (method == "calendar.createOnlineMeeting") {
    Json body{{"provider", p.meeting.provider},
              {"subject", p.meeting.subject},
              {"start", p.meeting.start ? Json(p.meeting.start->rfc3339()) : Json()},
              {"end", p.meeting.end ? Json(p.meeting.end->rfc3339()) : Json()}};
    return account_call(ctx, p, "onlineMeetings", "POST", "/online-meetings", &body);
  }
  if (method == "contacts.addressBooks") return account_call(ctx, p, "contacts", "GET", "/addressbooks");
  if (method == "contacts.list") {
    std::string route = "/contacts";
    if (!p.address_book.empty()) route += "?addressbook=" + escape_segment(p.address_book);
    return account_call(ctx, p, "contacts", "GET", route);
  }
  if (method == "contacts.searchDirectory") {
    std::string text = trim(p.text);
    std::size_t n = code_points(text);
    if (n < 2 || n > 100) throw rpc_errorf(code::invalid_params, "text must have {} to {} characters", 2, 100);
    if (p.limit < 0 || p.limit > 50) throw rpc_errorf(code::invalid_params, "limit must be 1 to {}", 50);
    std::map<std::string, std::string> q{{"q", text}};
    if (p.limit > 0) q["limit"] = std::to_string(p.limit);
    return account_call(ctx, p, "directory", "GET", "/directory?" + query_string(q));
  }
  if (method == "contacts.save") {
    if (!is_object_text(p.card)) throw RpcError(code::invalid_params, "card must be a JSContact object");
    if (!p.id.empty()) return account_call(ctx, p, "contacts", "PATCH", "/contacts/" + segment("id", p.id), &*p.card);
    return account_call(ctx, p, "contacts", "POST", "/contacts", &*p.card);
  }
  if (method == "readingPane.setInfo") {
    need("acc", p.acc);
    need("id", p.id);
    if (p.info.text.size() > 300) throw RpcError(code::invalid_params, "text longer than 300 characters");
    std::string level = p.info.level.empty() ? "info" : p.info.level;
    if (level != "info" && level != "success" && level != "warning" && level != "error") {
      throw rpc_errorf(code::invalid_params, "unknown level {}", quote(level));
    }
    publish("plugin.readingPaneInfo", p.acc,
            Json{{"plugin", plugin.id},
                 {"acc", p.acc},
                 {"id", p.id},
                 {"info", Json{{"text", p.info.text}, {"level", level}, {"icon", p.info.icon}}}});
    return true;
  }
  if (method == "files.list") {
    std::string path = p.path.empty() ? "/" : p.path;
    return account_call(ctx, p, "files", "GET", "/files?path=" + escape_segment(path));
  }
  if (method == "files.read") {
    need("path", p.path);
    std::string bytes =
        account_raw(ctx, p, "files", "GET", "/files/content?path=" + escape_segment(p.path), nullptr, "");
    if (p.encoding.empty() || p.encoding == "text") {
      if (!valid_utf8(bytes)) throw RpcError(code::server_error, "the file is not UTF-8 text; use encoding \"base64\"");
      return bytes;
    }
    if (p.encoding == "base64") return base64_encode(bytes);
    throw rpc_errorf(code::invalid_params, "unknown encoding {}", quote(p.encoding));
  }
  if (method == "files.write") {
    need("name", p.name);
    std::string bytes;
    if (p.encoding.empty() || p.encoding == "text") {
      bytes = p.content;
    } else if (p.encoding == "base64") {
      auto decoded = base64_decode(p.content);
      if (!decoded) throw RpcError(code::invalid_params, "content is not valid base64");
      bytes = std::move(*decoded);
    } else {
      throw rpc_errorf(code::invalid_params, "unknown encoding {}", quote(p.encoding));
    }
    if (bytes.size() > kMaxFile) throw rpc_errorf(code::invalid_params, "content exceeds {} MB", kMaxFile / 1048576);
    std::map<std::string, std::string> q{{"dir", p.dir.empty() ? "/" : p.dir}, {"name", p.name}, {"type", p.type}};
    if (p.overwrite) q["overwrite"] = "1";
    std::string raw =
        account_raw(ctx, p, "files", "POST", "/files/upload?" + query_string(q), &bytes, "application/octet-stream");
    return json::parse(raw);
  }
  throw rpc_errorf(code::method_not_found, "unknown method {}", quote(method));
}

}  // namespace corvane::api
