// The method table of plug-in services.

#include <algorithm>

#include "app/events.h"
#include "api/account_operations.h"
#include "api/json_io.h"
#include "api/plugin_routes.h"
#include "app/bus.h"
#include "base/base64.h"
#include "plugins/manager.h"

namespace corvane::api {

using plugins::RpcError;
using plugins::rpc_errorf;
namespace code = plugins::rpc_code;

// One record serves the whole method table: dispatch fills it once from the request and each
// method picks the members it needs. The other members keep their defaults, so a method sees an
// absent string as empty and an absent limit as 0.
struct PluginDispatcher::Params {
  struct Info {
    std::string text, level, icon;
  };
  struct Meeting {
    std::string provider, subject;
    // Optional, so that a meeting without times is passed on as having none instead of carrying a
    // made-up instant.
    std::optional<Instant> start, end;
  };
  std::string acc, id, path, dir, name, type, content, encoding, from, tz, address_book, text, subject, body, compose;
  bool overwrite = false, error = false;
  // Kept as raw JSON because the shape is checked, if at all, by the method that uses it: "to"
  // must be a string time for calendar.occurrences, while mail.compose accepts whatever JSON it
  // gets. The optional also tells an absent value from a given one.
  std::optional<Json> to, query, event, card, data, changes;
  std::vector<std::string> calendars;
  std::int64_t limit = 0;
  Info info;
  Meeting meeting;
};

// These records tie JSON names to members. A new member needs its entry here as well, or no
// request can set it. The two names may differ, as in addressBook and address_book.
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

// The query as a plug-in may write it. mail_query reads into this record, bounds the values and
// only then converts it to mail::Query, so the limits are applied in one place.
struct MailQuery {
  std::string folder_id, text;
  bool unread_only = false, flagged = false;
  std::int64_t offset = 0, limit = 0;
};
// Used in both directions: to read the plug-in's query and to write the bounded one back to JSON,
// which mail::Query is then read from. The names must therefore suit both readers.
CORVANE_JSON_RECORD(MailQuery, json::field("folderId", &MailQuery::folder_id), json::field("text", &MailQuery::text),
                    json::field("unreadOnly", &MailQuery::unread_only), json::field("flagged", &MailQuery::flagged),
                    json::field("offset", &MailQuery::offset), json::field("limit", &MailQuery::limit))

constexpr std::size_t kMaxFile = 10485760;
// Compared with the size of the dumped JSON text, in bytes. 16777216 / 1048576 gives the 16 shown
// in the error message.
constexpr std::size_t kMaxChanges = 16777216;

// An absent string parameter and an empty one look the same in Params, so both are reported as
// missing.
void need(std::string_view name, const std::string& value) {
  if (value.empty()) throw rpc_errorf(code::invalid_params, "parameter {} missing", quote(name));
}

// An id that the page would place into a route, where "." and ".." climb to
// another route: refused alike.
const std::string& segment(std::string_view name, const std::string& value) {
  // Only the exact values "." and ".." are refused. An empty value passes, so methods that require
  // an id call need first, while the two save methods let an empty id through to the save call.
  if (value == "." || value == "..") throw rpc_errorf(code::invalid_params, "parameter {} is invalid", quote(name));
  return value;
}

// Decides by the dumped text: an object starts with a brace, and even the empty object "{}" has
// two characters. A JSON string that merely contains "{}" is dumped with its quotes and fails, as
// do null, arrays and an absent value.
bool is_object_text(const std::optional<Json>& raw) {
  if (!raw) return false;
  std::string text = json::dump(*raw);
  std::string_view t = trim_view(text);
  return t.size() > 1 && t.front() == '{';
}

// Cuts s to at most n code points without splitting one. For bytes 61 C3 A9 62 and n = 2, i moves
// from 0 to 1, then by 2 to 3, and the result is the first three bytes.
std::string first_code_points(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
    // so 3; 0xF0 >> 3 is 30, so 4. Any other byte counts as one, so the loop always advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence broken off at the end of s can carry i past the size, for example to 2 when s is
  // the single byte C3.
  return s.substr(0, std::min(i, s.size()));
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so C3 A9 counts once, for its
    // lead byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Returns normally when the plug-in may go on and throws permission_denied otherwise. An empty
// perm lets every plug-in through.
void check_permission(const plugins::Plugin& p, std::string_view perm) {
  if (perm.empty()) return;
  // This value is a pattern of the method table, not a permission that is looked up by name: one
  // granted permission ending in ".read", such as "files.read", is enough.
  if (perm == "*.read") {
    for (const auto& g : p.granted) {
      if (g.size() >= 5 && g.ends_with(".read")) return;
    }
    throw RpcError(code::permission_denied, "no read permission granted");
  }
  if (!p.has_permission(std::string(perm)))
    throw rpc_errorf(code::permission_denied, "permission {} missing", quote(perm));
}

// One call of a method: its account (for account methods) is connected and
// offers the capability the method needs.
struct Call {
  // The members are references, some of them to locals of dispatch, so a method must not keep the
  // Call or anything reached through it after it returns.
  const Context& ctx;
  const plugins::Plugin& plugin;
  const PluginDispatcher::Params& p;
  Deps& d;
  plugins::Manager& plugins;
  const std::vector<app::Status>& accounts;

  void publish(std::string type, std::string account, Json data) const {
    d.manager.bus().publish(std::move(type), std::move(account), std::move(data));
  }
};

Json app_info(const Call& c) {
  return Json{{"apiVersion", "1.6"},
              {"version", c.d.build.version},
              {"os", std::string(plugins::platform_os())},
              {"arch", std::string(plugins::platform_arch())}};
}

// The event names the sender from the plug-in's own record and not from the parameters, so a
// plug-in cannot choose which name its toast carries.
Json ui_toast(const Call& c) {
  if (c.p.text.empty() || c.p.text.size() > 500) {
    throw RpcError(code::invalid_params, "text missing or longer than 500 characters");
  }
  c.publish(app::events::kPluginToast, "",
            Json{{"plugin", c.plugin.id}, {"name", c.plugin.name}, {"text", c.p.text}, {"error", c.p.error}});
  return true;
}

Json storage_get(const Call& c) { return json::parse(c.plugins.storage(c.plugin.id)); }

Json storage_set(const Call& c) {
  try {
    // The storage is handed over as JSON text, and storage_get parses it again. Absent data is
    // passed on as the text "null".
    c.plugins.set_storage(c.plugin.id, c.p.data ? json::dump(*c.p.data) : "null");
  } catch (const Error& e) {
    // An Error from the manager is reported as a fault of the request; exceptions of other types
    // pass through unchanged.
    throw RpcError(code::invalid_params, e.text());
  }
  return true;
}

Json accounts_list(const Call& c) {
  // Starts as an array so that the answer is [] and not null when no account is connected.
  Json out = Json::array();
  for (const auto& s : c.accounts) {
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

Json mail_folders_of(const Call& c) { return mail_folders(c.d, c.ctx, c.p.acc); }

// Out-of-range values are adjusted here, not refused: a limit of 0 or -3 becomes 50, 500 becomes
// 200, a negative offset becomes 0, and longer text is cut to 500 code points. Without a query the
// defaults go through the same steps.
Json mail_query(const Call& c) {
  MailQuery q;
  if (c.p.query) {
    try {
      json::read_value(*c.p.query, q, "");
    } catch (const std::exception& e) {
      throw rpc_errorf(code::invalid_params, "query: {}", e.what());
    }
  }
  q.text = first_code_points(q.text, 500);
  if (q.offset < 0) q.offset = 0;
  if (q.limit <= 0) q.limit = 50;
  if (q.limit > 200) q.limit = 200;
  // Read as the route reads its body.
  mail::Query query;
  json::read_value(json::to_json(q), query, "");
  return json::parse(mail_list(c.d, c.ctx, c.p.acc, query));
}

Json mail_get(const Call& c) {
  // Must stand beside the segment call, since segment accepts an empty id.
  need("id", c.p.id);
  return mail_message(c.d, c.ctx, c.p.acc, segment("id", c.p.id));
}

// Nothing is sent from here: the method publishes an event with the draft, and true means that the
// event was published.
Json mail_compose(const Call& c) {
  // "to" may be any JSON, so its size is measured on the dumped text, which includes quotes and
  // brackets. An absent "to" counts as empty and goes into the event as an empty string.
  std::string to = c.p.to ? json::dump(*c.p.to) : std::string();
  if (c.p.subject.size() > 500 || c.p.body.size() > 200000 || to.size() > 20000) {
    throw RpcError(code::invalid_params, "message too large");
  }
  c.publish(
      app::events::kPluginCompose, "",
      Json{{"plugin", c.plugin.id}, {"to", c.p.to ? *c.p.to : Json("")}, {"subject", c.p.subject}, {"body", c.p.body}});
  return true;
}

Json compose_update(const Call& c) {
  need("compose", c.p.compose);
  if (!is_object_text(c.p.changes)) throw RpcError(code::invalid_params, "changes must be an object");
  // Dereferencing changes relies on the check above, which has already refused an absent value.
  if (json::dump(*c.p.changes).size() > kMaxChanges) {
    throw rpc_errorf(code::invalid_params, "changes exceed {} MB", kMaxChanges / 1048576);
  }
  c.publish(app::events::kPluginComposeUpdate, "",
            Json{{"plugin", c.plugin.id}, {"compose", c.p.compose}, {"changes", *c.p.changes}});
  return true;
}

Json calendar_calendars(const Call& c) { return calendar_list(c.d, c.ctx, c.p.acc); }

Json calendar_occurrences(const Call& c) {
  // "to" is raw JSON shared with mail.compose. Anything but a string leaves this text empty, which
  // is not a date-time, so the call ends in the same error as a malformed time.
  std::string to = c.p.to && c.p.to->is_string() ? c.p.to->get<std::string>() : std::string();
  auto from_t = Instant::parse_rfc3339(c.p.from);
  auto to_t = Instant::parse_rfc3339(to);
  if (!from_t || !to_t) throw RpcError(code::invalid_params, "from/to must be RFC 3339 date-times");
  return occurrences(c.d, c.ctx, c.p.acc, from_t, to_t, c.p.tz, c.p.calendars);
}

Json calendar_event_of(const Call& c) {
  need("id", c.p.id);
  return calendar_event(c.d, c.ctx, c.p.acc, segment("id", c.p.id));
}

Json calendar_save_event(const Call& c) {
  // Checked before the dereference below, which needs a value to be present. The id is optional
  // here and only has to pass segment.
  if (!is_object_text(c.p.event)) throw RpcError(code::invalid_params, "event must be a JSCalendar object");
  return save_event(c.d, c.ctx, c.p.acc, segment("id", c.p.id), *c.p.event, false);
}

Json calendar_online_meeting(const Call& c) {
  const auto& m = c.p.meeting;
  return online_meeting(c.d, c.ctx, c.p.acc, m.provider, m.subject, m.start, m.end);
}

Json contacts_address_books(const Call& c) { return address_book_list(c.d, c.ctx, c.p.acc); }

Json contacts_list(const Call& c) { return contact_list(c.d, c.ctx, c.p.acc, c.p.address_book); }

Json contacts_search_directory(const Call& c) {
  // Trimmed before counting, so blanks do not help to reach the minimum: " a " has one code point
  // left and is refused.
  std::string text = trim(c.p.text);
  std::size_t n = code_points(text);
  if (n < 2 || n > 100) throw rpc_errorf(code::invalid_params, "text must have {} to {} characters", 2, 100);
  // An excessive limit is refused, unlike in mail_query. 0 is also the value of an absent limit,
  // so it passes and is handed on as an empty string.
  if (c.p.limit < 0 || c.p.limit > 50) throw rpc_errorf(code::invalid_params, "limit must be 1 to {}", 50);
  return search_directory(c.d, c.ctx, c.p.acc, text, c.p.limit > 0 ? std::to_string(c.p.limit) : std::string());
}

Json contacts_save(const Call& c) {
  if (!is_object_text(c.p.card)) throw RpcError(code::invalid_params, "card must be a JSContact object");
  return save_contact(c.d, c.ctx, c.p.acc, segment("id", c.p.id), *c.p.card);
}

Json reading_pane_set_info(const Call& c) {
  // The table gives this method no capability, so check_account does not run for it and acc has to
  // be required here.
  need("acc", c.p.acc);
  need("id", c.p.id);
  if (c.p.info.text.size() > 300) throw RpcError(code::invalid_params, "text longer than 300 characters");
  // An absent level becomes "info" before the check, so the event always carries one of the four
  // known levels.
  std::string level = c.p.info.level.empty() ? "info" : c.p.info.level;
  if (level != "info" && level != "success" && level != "warning" && level != "error") {
    throw rpc_errorf(code::invalid_params, "unknown level {}", quote(level));
  }
  c.publish(app::events::kPluginReadingPaneInfo, c.p.acc,
            Json{{"plugin", c.plugin.id},
                 {"acc", c.p.acc},
                 {"id", c.p.id},
                 {"info", Json{{"text", c.p.info.text}, {"level", level}, {"icon", c.p.info.icon}}}});
  return true;
}

Json files_list(const Call& c) { return file_list(c.d, c.ctx, c.p.acc, c.p.path.empty() ? "/" : c.p.path); }

Json files_read(const Call& c) {
  need("path", c.p.path);
  std::string bytes = file_content(c.d, c.ctx, c.p.acc, c.p.path);
  if (c.p.encoding.empty() || c.p.encoding == "text") {
    // The content is returned as a JSON string, which has to be valid Unicode. Other bytes are
    // refused instead of altered, and the caller can ask for base64.
    if (!valid_utf8(bytes)) throw RpcError(code::server_error, "the file is not UTF-8 text; use encoding \"base64\"");
    return bytes;
  }
  if (c.p.encoding == "base64") return base64_encode(bytes);
  throw rpc_errorf(code::invalid_params, "unknown encoding {}", quote(c.p.encoding));
}

Json files_write(const Call& c) {
  need("name", c.p.name);
  std::string bytes;
  if (c.p.encoding.empty() || c.p.encoding == "text") {
    bytes = c.p.content;
  } else if (c.p.encoding == "base64") {
    // Padding is required: "YQ==" decodes to the single byte "a", while "YQ" is refused.
    auto decoded = base64_decode(c.p.content, {.padding = Base64Padding::required});
    if (!decoded) throw RpcError(code::invalid_params, "content is not valid base64");
    bytes = std::move(*decoded);
  } else {
    throw rpc_errorf(code::invalid_params, "unknown encoding {}", quote(c.p.encoding));
  }
  // Measured after decoding, so the bound of 10485760 bytes, 10 MB, applies to the file itself and
  // not to its base64 form, which is about a third longer.
  if (bytes.size() > kMaxFile) throw rpc_errorf(code::invalid_params, "content exceeds {} MB", kMaxFile / 1048576);
  // Takes over the bytes, so bytes must not be used below this line; the size check has to come
  // first.
  StringReader content(std::move(bytes));
  return upload_file(c.d, c.ctx, c.p.acc, c.p.dir.empty() ? "/" : c.p.dir, c.p.name, c.p.type, content, c.p.overwrite);
}

// One row of the table. The methods are plain functions that get all their state through Call,
// which lets the table be constexpr.
struct Method {
  std::string_view name;
  std::string_view permission;  // "" none, "*.read" any read permission
  std::string_view capability;  // an account method: the capability its account must offer
  Json (*run)(const Call&);
};

// The one table of the methods services may call; the page's frames get
// the same permission for each (checked against ui/web/js/plugins.js).
constexpr Method kMethods[] = {
    {"app.info", "", "", app_info},
    {"ui.toast", "", "", ui_toast},
    {"storage.get", "", "", storage_get},
    {"storage.set", "", "", storage_set},
    {"accounts.list", "*.read", "", accounts_list},
    {"mail.folders", "mail.read", "mail", mail_folders_of},
    {"mail.query", "mail.read", "mail", mail_query},
    {"mail.get", "mail.read", "mail", mail_get},
    {"mail.compose", "mail.compose", "", mail_compose},
    {"compose.update", "compose.edit", "", compose_update},
    {"calendar.calendars", "calendar.read", "calendars", calendar_calendars},
    {"calendar.occurrences", "calendar.read", "calendars", calendar_occurrences},
    {"calendar.event", "calendar.read", "calendars", calendar_event_of},
    {"calendar.saveEvent", "calendar.write", "calendars", calendar_save_event},
    {"calendar.createOnlineMeeting", "calendar.write", "onlineMeetings", calendar_online_meeting},
    {"contacts.addressBooks", "contacts.read", "contacts", contacts_address_books},
    {"contacts.list", "contacts.read", "contacts", contacts_list},
    {"contacts.searchDirectory", "contacts.read", "directory", contacts_search_directory},
    {"contacts.save", "contacts.write", "contacts", contacts_save},
    {"readingPane.setInfo", "mail.read", "", reading_pane_set_info},
    {"files.list", "files.read", "files", files_list},
    {"files.read", "files.read", "files", files_read},
    {"files.write", "files.write", "files", files_write},
};

// The result points into the constant table and stays valid for the life of the program; null
// means that there is no such method. Names are compared exactly, including case, and the first
// match wins.
const Method* find_method(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The account of an account method: connected and offering the capability.
void check_account(const PluginDispatcher::Params& p, const std::vector<app::Status>& accounts,
                   std::string_view capability) {
  if (p.acc.empty()) throw RpcError(code::invalid_params, "parameter \"acc\" missing");
  // Both conditions are in one test, so an unknown id and a disconnected account give the same
  // error.
  auto found = std::find_if(accounts.begin(), accounts.end(),
                            [&](const app::Status& s) { return s.id == p.acc && s.connected; });
  if (found == accounts.end())
    throw rpc_errorf(code::invalid_params, "unknown or disconnected account {}", quote(p.acc));
  auto c = found->capabilities.find(std::string(capability));
  // A capability listed as false counts the same as one that is not listed.
  if (c == found->capabilities.end() || !c->second) {
    throw rpc_errorf(code::server_error, "the account does not support {}", quote(capability));
  }
}

}  // namespace

// Lists name and permission as they stand in the table, so a caller also meets "" and "*.read" and
// has to treat them as check_permission does. The views refer to string literals and do not
// dangle.
std::vector<std::pair<std::string_view, std::string_view>> plugin_method_permissions() {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& m : kMethods) out.emplace_back(m.name, m.permission);
  return out;
}

// Runs the checks in a fixed order: method, permission, parameters, readiness, account. A plug-in
// without the permission is therefore told so whatever its parameters look like, and no method
// runs before all checks have passed. Errors thrown by the method itself leave through here
// unchanged.
Json PluginDispatcher::dispatch(const Context& ctx, const plugins::Plugin& plugin, const std::string& method,
                                const Json& params) {
  const Method* m = find_method(method);
  if (m == nullptr) throw rpc_errorf(code::method_not_found, "unknown method {}", quote(method));
  check_permission(plugin, m->permission);
  Params p;
  try {
    json::read_value(params, p, "");
  } catch (const std::exception& e) {
    throw rpc_errorf(code::invalid_params, "invalid parameters: {}", e.what());
  }
  // Call holds a reference to the dependencies, so this applies even to methods that do not use
  // them, such as app.info.
  if (!deps_) throw RpcError(code::server_error, "the API is not ready");
  // One snapshot serves both the account check and the method. Without a status source the list is
  // empty: accounts.list then answers [], and methods with a capability fail in check_account.
  auto accounts = statuses_ ? statuses_() : std::vector<app::Status>{};
  if (!m->capability.empty()) check_account(p, accounts, m->capability);
  // p and accounts are locals that the Call refers to; they live until run has returned its
  // result.
  return m->run(Call{ctx, plugin, p, *deps_, plugins_, accounts});
}

}  // namespace corvane::api
