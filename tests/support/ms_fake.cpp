/*
 * Plays Microsoft sign-in and the Graph mail service on loopback: one HTTP listener for sign-in
 * and Graph calls, one HTTPS listener for attachment uploads. A Graph call is logged, matched
 * against injected faults and checked for a live token, then offered to the test's routes, and
 * lastly passed through handle_graph to mailbox. Tokens, folders, messages and upload sessions
 * share State's non-recursive mutex, which the request handlers take and the mailbox helpers
 * expect to be held. Sign-in has a fixed order: authorize stores a code, the token request spends
 * it, and the access token it returns opens Graph.
 */
#include "support/ms_fake.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/instant.h"
#include "mail/mime_parse.h"
#include "support/ms_fake_calendar.h"
#include "support/patient_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "base/text.h"

namespace corvane::testing {

using J = nlohmann::ordered_json;

namespace {

// Base64 in two forms: url picks the alphabet with - and _ and leaves out the padding, as code
// challenges and id tokens need. The single byte "M" (0x4D) gives the indexes 19 and 16, so "TQ=="
// in the standard form and "TQ" in the url form.
std::string b64(std::string_view in, bool url) {
  static const char* std_a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url_a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? url_a : std_a;
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because size is unsigned and the subtraction
  // would wrap for inputs shorter than two bytes.
  while (i + 2 < in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
    i += 3;
  }
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {a[v >> 18 & 63], a[v >> 12 & 63]};
    if (!url) out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63]};
    if (!url) out += "=";
  }
  return out;
}

// Strict standard base64 with padding; nothing on any fault.
std::optional<std::string> unb64(std::string_view in) {
  // Padded base64 comes in groups of four. Empty input passes and decodes to an empty string,
  // which is not the same as nullopt.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=' && i + 2 >= in.size()) {
      ++pad;
      continue;
    } else
      return std::nullopt;
    // Nothing but further padding may follow a '=', so "TQ=A" is refused although its '=' stands
    // in an allowed place.
    if (pad) return std::nullopt;
    // acc is not cleared between bytes. Bits already written shift out at the top of the unsigned
    // value or are masked by 0xff below. For "TQ==" acc becomes 19 * 64 + 16 = 1232 with 12 bits,
    // and 1232 >> 4 is 77, "M".
    acc = acc << 6 | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char(acc >> bits & 0xff));
    }
  }
  return out;
}

// plus is set for query strings and form bodies, where '+' means a space; in a path it stays a
// plus. A '%' with fewer than two characters after it is kept as it stands.
std::string pct_decode(std::string_view s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (plus && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Iterates as unsigned char, because isalnum must not be given a negative value and bytes above
// 0x7F have to print as two hex digits. "$top" becomes "%24top", which pct_decode turns back.
std::string pct_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(char(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// An empty needle is found in every text, so a search for nothing keeps the whole list.
bool icontains(const std::string& hay, const std::string& needle) {
  return to_lower(hay).find(to_lower(needle)) != std::string::npos;
}

// Not random: the ids come from a counter, so they repeat from run to run when calls come in the
// same order. Multiplying by an odd constant spreads the counter over the leading digits, which
// matters because callers keep just a prefix. The first call with n = 8 gives "9e3779b9". Past 24
// digits the text is repeated to fill n.
std::string rand_hex(size_t n) {
  static std::atomic<unsigned long> counter{1};
  unsigned long c = counter.fetch_add(1);
  std::string s = fmt::format("{:016x}{:08x}", c * 0x9E3779B97F4A7C15ull, unsigned(c));
  while (s.size() < n) s += s;
  return s.substr(0, n);
}

struct Target {
  std::vector<std::string> segs;
  std::vector<std::pair<std::string, std::string>> params;
  // Returns the first value for the name, and an empty string when it is absent; has() tells an
  // absent parameter from an empty one.
  std::string param(const std::string& k) const {
    for (const auto& [a, b] : params) {
      if (a == k) return b;
    }
    return {};
  }
  bool has(const std::string& k) const {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == k; });
  }
};

// Splits before decoding, so an encoded slash or ampersand inside an id or value does not cut it
// in two. Empty segments are dropped: "/me/messages/?$top=5" gives the segments me and messages
// and the pair $top, 5.
Target parse_target(std::string_view t) {
  Target out;
  std::string_view path = t, query;
  if (size_t q = t.find('?'); q != std::string_view::npos) {
    path = t.substr(0, q);
    query = t.substr(q + 1);
  }
  size_t i = 0;
  // The loop runs once more when i equals the size, which handles a trailing slash or an empty
  // path; i then moves one past the end and the loop stops.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.segs.push_back(pct_decode(path.substr(i, j - i), false));
    i = j + 1;
  }
  i = 0;
  while (i < query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view kv = query.substr(i, j - i);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos)
      out.params.emplace_back(pct_decode(kv, true), "");
    else
      out.params.emplace_back(pct_decode(kv.substr(0, eq), true), pct_decode(kv.substr(eq + 1), true));
    i = j + 1;
  }
  return out;
}

// An answer that does not depend on the HTTP library, so that a single call and one part of a
// batch can come from the same code.
struct Resp {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string type = "application/json";
};

Resp json_resp(int status, const J& j) { return Resp{status, {}, j.dump(), "application/json"}; }
Resp graph_err(int status, const std::string& code, const std::string& msg) {
  return json_resp(status, J{{"error", J{{"code", code}, {"message", msg}}}});
}

J addr_json(const std::string& name, const std::string& address) {
  return J{{"emailAddress", J{{"name", name}, {"address", address}}}};
}

}  // namespace

// The date goes into the header as given, unchecked; the received time of a stored message is set
// separately. With an attachment the message gains a second part, data.bin, whose 27 bytes encode
// to 36 characters.
std::string sample_mime(const std::string& subject, const std::string& from, const std::string& to,
                        bool with_attachment, const std::string& date) {
  std::string id = rand_hex(16);
  std::string h = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: " + date +
                  "\r\nMessage-ID: <" + id + "@example.com>\r\nMIME-Version: 1.0\r\n";
  if (!with_attachment) {
    return h + "Content-Type: text/plain; charset=utf-8\r\n\r\nHello from " + from + ".\r\nSecond line.\r\n";
  }
  return h +
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\nSee the attached file.\r\n--b1\r\nContent-Type: application/octet-stream; "
         "name=\"data.bin\"\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         b64("attachment-bytes-0123456789", false) + "\r\n--b1--\r\n";
}

// Lives on the heap behind s_, so the request handlers can keep a reference to it for as long as
// the listeners run. mu guards what requests and tests both change; base and tls_base are set
// before the listener threads start and are then just read.
struct MsFake::State {
  MsFake* owner = nullptr;
  std::mutex mu;
  httplib::Server http;
  // Created late, since its constructor loads the certificate files that have to be generated
  // first.
  std::unique_ptr<httplib::SSLServer> https;
  std::thread t1, t2;
  TempDir dir;
  std::string base, tls_base;

  User user;
  // Seconds an access token lasts from its issue. A change touches tokens issued afterwards, not
  // those already in access.
  std::int64_t lifetime = 3600;
  // Whether a refresh also hands out a new refresh token. The one that was used stays valid either
  // way.
  bool rotate = true;
  std::set<std::string> refresh_tokens;
  // Access token to its expiry, on the steady clock so that a change of the system time cannot
  // expire or revive a token.
  std::map<std::string, std::chrono::steady_clock::time_point> access;
  // What the authorize request stated. The token request must repeat the redirect and client and
  // prove the challenge; the scope is kept but not compared.
  struct Code {
    std::string challenge, redirect, client, scope;
  };
  std::map<std::string, Code> codes;
  // Error and subcode for the next authorize request, which uses them up.
  std::optional<std::pair<std::string, std::string>> deny;
  int token_requests = 0;
  std::vector<std::string> scopes;

  std::map<std::string, Folder> folders;  // id -> folder
  // Creation order, since the map sorts by id. Both must hold the same ids: code that walks this
  // list reads folders[id], which would create an empty folder for an id the map no longer has.
  std::vector<std::string> folder_order;
  std::map<std::string, Message> msgs;
  // Storage order of msgs, under the same rule: add to both and remove from both.
  std::vector<std::string> msg_order;
  std::vector<Sent> sent;
  // Upper limit on $top. A small value forces clients to follow next links.
  int page_size = 1000;
  // Lower-case addresses of other mailboxes the user may open. They show the same folders and
  // messages as the user's own.
  std::set<std::string> shared;
  // An attachment upload in progress. att.bytes grows with each accepted chunk, and its length is
  // also the offset where the next one must begin; size is the total announced at the start.
  struct Session {
    std::string message;
    Attachment att;
    std::int64_t size = 0;
  };
  std::map<std::string, Session> sessions;

  std::vector<Fault> faults;
  std::vector<Route> routes;
  std::vector<Logged> log;
  MsFakeCalendar pim;

  // ---- mailbox helpers (mu held) ----
  std::string root_id() {
    for (auto& [id, f] : folders) {
      if (f.well_known == "msgfolderroot") return id;
    }
    return {};
  }
  // Accepts an id, matched exactly, or a well-known name in any case, so "Inbox" and "inbox" both
  // work. Returns an empty string for what it does not know; callers turn that into a 404 where
  // the name came from a request.
  std::string resolve_folder(const std::string& x) {
    if (folders.count(x)) return x;
    for (auto& [id, f] : folders) {
      if (!f.well_known.empty() && to_lower(f.well_known) == to_lower(x)) return id;
    }
    return {};
  }
  // Checks neither the parent nor whether the name is taken. The request handlers look for
  // duplicates first, so that they can answer with a conflict.
  std::string new_folder(const std::string& name, const std::string& parent, const std::string& wk, bool hidden) {
    Folder f;
    f.id = "AAMkF" + rand_hex(12);
    f.name = name;
    f.parent = parent;
    f.well_known = wk;
    f.hidden = hidden;
    folders[f.id] = f;
    folder_order.push_back(f.id);
    return f.id;
  }
  // Derives the fields Graph shows from the raw message and leaves folder, received time and read
  // state to the caller. Bcc recipients are not copied, which is why sending looks for that header
  // in the raw text.
  void fill_from_mime(Message& m) {
    mail::Message p = mail::parse(m.raw);
    m.subject = p.subject;
    if (!p.from.empty()) {
      m.from_name = p.from[0].name;
      m.from_address = p.from[0].email;
    }
    m.to.clear();
    for (auto& a : p.to) m.to.emplace_back(a.name, a.email);
    m.cc.clear();
    for (auto& a : p.cc) m.cc.emplace_back(a.name, a.email);
    // A reply takes the id of the message it answers, so the two share a conversation: a message
    // with id a gives conv-a, and so does a reply whose In-Reply-To starts with a. A reply to that
    // reply gets the middle message's id instead.
    m.conversation_id = "conv-" + (p.in_reply_to.empty() ? p.message_id : p.in_reply_to[0]);
    if (!p.importance.empty()) m.importance = p.importance;
    m.body_type = "text";
    m.body = p.text;
    m.attachments.clear();
    // Parsing yields just the size here, so the bytes are filler of the right length. The real
    // content is still served from raw.
    for (auto& a : p.attachments)
      m.attachments.push_back({a.name, a.type, std::string(a.size, 'x'), a.inline_image, a.cid});
  }
  std::string put_message(Message m) {
    if (m.id.empty()) m.id = "AAMkM" + rand_hex(20);
    msg_order.push_back(m.id);
    // std::move is merely a cast, so m.id is still intact when the key is looked up; the move
    // happens in the assignment itself. Afterwards m is spent, so the id is returned from
    // msg_order.
    msgs[m.id] = std::move(m);
    return msg_order.back();
  }
  // A message stored as MIME comes back byte for byte, whatever fields were patched later. Others
  // are built from their fields, with the user as sender when none was set and without the Bcc
  // recipients.
  std::string mime_of(const Message& m) {
    if (!m.raw.empty()) return m.raw;
    auto list = [](const std::vector<std::pair<std::string, std::string>>& v) {
      std::string s;
      for (auto& [n, a] : v) s += (s.empty() ? "" : ", ") + (n.empty() ? a : "\"" + n + "\" <" + a + ">");
      return s;
    };
    std::string h = "From: " + (m.from_address.empty() ? user.mail : m.from_address) + "\r\n";
    if (!m.to.empty()) h += "To: " + list(m.to) + "\r\n";
    if (!m.cc.empty()) h += "Cc: " + list(m.cc) + "\r\n";
    h += "Subject: " + m.subject + "\r\nMessage-ID: <" + m.id + "@fake>\r\nMIME-Version: 1.0\r\n";
    std::string ctype = m.body_type == "html" ? "text/html" : "text/plain";
    // Without attachments a single part will do; the multipart form below needs its boundary
    // closed at the end.
    if (m.attachments.empty()) return h + "Content-Type: " + ctype + "; charset=utf-8\r\n\r\n" + m.body + "\r\n";
    std::string out = h + "Content-Type: multipart/mixed; boundary=\"fb\"\r\n\r\n--fb\r\nContent-Type: " + ctype +
                      "; charset=utf-8\r\n\r\n" + m.body + "\r\n";
    for (auto& a : m.attachments) {
      out += "--fb\r\nContent-Type: " + a.content_type + "\r\nContent-Disposition: attachment; filename=\"" + a.name +
             "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64(a.bytes, false) + "\r\n";
    }
    return out + "--fb--\r\n";
  }
  // Sends the full set of fields whatever $select asks for. The sender is left out when there is
  // none, and extended properties appear only when $expand names them.
  J msg_json(const Message& m, const Target& t) {
    J j;
    j["id"] = m.id;
    j["conversationId"] = m.conversation_id;
    j["parentFolderId"] = m.folder;
    j["subject"] = m.subject;
    j["bodyPreview"] = m.body.substr(0, 255);
    if (!m.from_address.empty()) j["from"] = addr_json(m.from_name, m.from_address);
    J to = J::array();
    for (auto& [n, a] : m.to) to.push_back(addr_json(n, a));
    j["toRecipients"] = to;
    j["receivedDateTime"] = m.received;
    j["hasAttachments"] = !m.attachments.empty();
    j["isRead"] = m.is_read;
    j["isDraft"] = m.is_draft;
    j["importance"] = m.importance;
    j["categories"] = m.categories;
    j["flag"] = J{{"flagStatus", m.flag_status}};
    std::string expand = to_lower(t.param("$expand"));
    if (!expand.empty()) {
      J props = J::array();
      // $expand is not parsed: a property is included when its id occurs somewhere in the text,
      // ignoring case.
      for (auto& [id, v] : m.ext) {
        if (expand.find(to_lower(id)) != std::string::npos) props.push_back(J{{"id", id}, {"value", v}});
      }
      // Exchange spells the size tag without its leading zero.
      if (expand.find("0x0e08") != std::string::npos) {
        // Computed from the same text that $value serves, so the announced size agrees with the
        // download.
        props.push_back(J{{"id", "Integer 0xe08"}, {"value", std::to_string(mime_of(m).size())}});
      }
      if (!props.empty()) j["singleValueExtendedProperties"] = props;
    }
    return j;
  }
  // Counts are worked out from the maps on each call, so moving or deleting needs no bookkeeping.
  // Just direct children and the folder's own messages count, not those of subfolders.
  J folder_json(const Folder& f, const Target& t) {
    int children = 0, total = 0, unread = 0;
    for (auto& [id, g] : folders) {
      if (g.parent == f.id) ++children;
    }
    for (auto& [id, m] : msgs) {
      if (m.folder == f.id) {
        ++total;
        if (!m.is_read) ++unread;
      }
    }
    J j{{"id", f.id},
        {"displayName", f.name},
        {"parentFolderId", f.parent},
        {"childFolderCount", children},
        {"totalItemCount", total},
        {"unreadItemCount", unread},
        {"isHidden", f.hidden}};
    std::string expand = to_lower(t.param("$expand"));
    J props = J::array();
    for (auto& [id, v] : f.ext) {
      if (expand.find(to_lower(id)) != std::string::npos) props.push_back(J{{"id", id}, {"value", v}});
    }
    if (!props.empty()) j["singleValueExtendedProperties"] = props;
    return j;
  }
  // Repeats the request with one parameter replaced, or appended if it was missing, so that
  // filters and sort order carry over to the next page. $top=2 on the first page gives
  // ?%24top=2&%24skip=2. segs must include the mailbox prefix, or the link would lead elsewhere.
  std::string next_link(const std::vector<std::string>& segs, const Target& t, const std::string& key, int value) {
    std::string url = base + "/v1.0";
    for (auto& s : segs) url += "/" + pct_encode(s);
    std::string q;
    bool set = false;
    for (auto& [k, v] : t.params) {
      std::string val = v;
      if (k == key) {
        val = std::to_string(value);
        set = true;
      }
      q += (q.empty() ? "?" : "&") + pct_encode(k) + "=" + pct_encode(val);
    }
    if (!set) q += (q.empty() ? "?" : "&") + pct_encode(key) + "=" + std::to_string(value);
    return url + q;
  }
  // Cuts one page out of the full list. With five items and $top=2 the pages start at 0, 2 and 4;
  // the last holds one item and has no link, because 4 + 2 is not below 5. @odata.count is the
  // length of the whole list, not of the page.
  template <class T, class F>
  J page(const std::vector<T>& items, const std::vector<std::string>& segs, const Target& t, F to_json,
         const std::string& skip_key = "$skip") {
    int top = t.has("$top") ? std::stoi(t.param("$top")) : 10;
    // The cap applies to the default of 10 as well, so a page size of 3 works for clients that
    // send no $top.
    top = std::min(top, page_size);
    int skip = t.has(skip_key) ? std::stoi(t.param(skip_key)) : 0;
    J value = J::array();
    for (int i = skip; i < int(items.size()) && i < skip + top; ++i) value.push_back(to_json(items[size_t(i)]));
    J j;
    if (t.param("$count") == "true") j["@odata.count"] = items.size();
    j["value"] = value;
    if (skip + top < int(items.size())) j["@odata.nextLink"] = next_link(segs, t, skip_key, skip + top);
    return j;
  }

  Resp handle_graph(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& ctype);
  Resp handle_token(const httplib::Request& req);
  Resp mailbox(const std::string& method, const std::vector<std::string>& s, const Target& t, const std::string& body,
               const std::string& ctype);
};

// Answers the two grants a client uses, code and refresh token. Takes mu itself, so the caller
// must not hold it.
Resp MsFake::State::handle_token(const httplib::Request& req) {
  // A form body is written like a query string; the leading '?' makes the parser treat it as one,
  // with '+' read as a space.
  Target t = parse_target("?" + req.body);
  std::lock_guard lock(mu);
  // Counted and recorded before the checks, so refused requests show up in token_requests and
  // token_scopes too.
  ++token_requests;
  scopes.push_back(t.param("scope"));
  auto bad = [](const std::string& code, const std::string& desc) {
    return json_resp(400, J{{"error", code},
                            {"error_description", desc + "\r\nTrace ID: 0000\r\nCorrelation ID: 1111"},
                            {"error_codes", J::array({70000})}});
  };
  if (t.param("client_id").empty()) return bad("invalid_request", "AADSTS900144: client_id missing.");
  std::string grant = t.param("grant_type");
  if (grant == "authorization_code") {
    auto it = codes.find(t.param("code"));
    if (it == codes.end()) return bad("invalid_grant", "AADSTS70008: The provided authorization code is invalid.");
    Code c = it->second;
    // Spent before it is checked, so a code works once even if the verifier or redirect turns out
    // wrong. The copy above is needed because the erase ends the stored one.
    codes.erase(it);
    unsigned char dig[SHA256_DIGEST_LENGTH];
    std::string v = t.param("code_verifier");
    SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), dig);
    // The PKCE check: the url-form base64 of the verifier's SHA-256 must equal the challenge from
    // the authorize request. The 32 digest bytes give 43 characters without padding.
    if (b64(std::string_view(reinterpret_cast<char*>(dig), sizeof dig), true) != c.challenge) {
      return bad("invalid_grant", "AADSTS501481: The Code_Verifier does not match the code_challenge.");
    }
    if (t.param("redirect_uri") != c.redirect || t.param("client_id") != c.client) {
      return bad("invalid_grant", "AADSTS50148: redirect_uri or client_id mismatch.");
    }
  } else if (grant == "refresh_token") {
    if (!refresh_tokens.count(t.param("refresh_token"))) {
      return bad("invalid_grant", "AADSTS700082: The refresh token has expired due to inactivity.");
    }
  } else {
    return bad("unsupported_grant_type", "AADSTS70003: unsupported grant type.");
  }
  std::string at = "at-" + rand_hex(24);
  // A lifetime of zero gives a token that is already expired at its first use, since the check
  // asks for an expiry later than now.
  access[at] = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  J j{{"token_type", "Bearer"}, {"scope", t.param("scope")}, {"expires_in", lifetime}, {"access_token", at}};
  // A sign-in always yields a refresh token; a refresh yields a new one only while rotation is on.
  if (grant == "authorization_code" || rotate) {
    std::string rt = "rt-" + rand_hex(24);
    refresh_tokens.insert(rt);
    j["refresh_token"] = rt;
  }
  if (grant == "authorization_code") {
    // Claims of the signed-in user, placed in the middle of the usual three dot-separated parts.
    // The header says no algorithm and the last part is a fixed text, so a client can read this
    // token but not verify it.
    J claims{{"tid", user.tenant}, {"preferred_username", user.upn}, {"name", user.display_name}};
    j["id_token"] = b64(R"({"alg":"none"})", true) + "." + b64(claims.dump(), true) + ".sig";
  }
  return json_resp(200, j);
}

// Splits a batch into its parts, or passes a single call on. Must be entered without mu: it locks
// for each part or for the one call, and the mutex cannot be taken twice by one thread.
Resp MsFake::State::handle_graph(const std::string& method, const std::string& target, const std::string& body,
                                 const std::string& ctype) {
  Target t = parse_target(target);
  const auto& s = t.segs;
  if (s.empty()) return graph_err(404, "BadRequest", "Resource not found for the segment ''.");
  if (s[0] == "$batch" && method == "POST") {
    J in;
    try {
      in = J::parse(body);
    } catch (...) {
      return graph_err(400, "BadRequest", "Invalid batch payload format.");
    }
    if (!in.contains("requests") || in["requests"].size() > 20) {
      return graph_err(400, "BadRequest", "Number of batch requests exceeds the limit of 20.");
    }
    J out = J::array();
    for (auto& r : in["requests"]) {
      std::string m = r.value("method", "GET");
      std::string url = r.value("url", "");
      // Written back to text, so that mailbox can parse a part's body just as it parses that of a
      // plain request.
      std::string b = r.contains("body") ? r["body"].dump() : std::string();
      std::string ct;
      if (r.contains("headers")) {
        for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it) {
          if (to_lower(it.key()) == "content-type") ct = it.value().get<std::string>();
        }
      }
      // Such a part fails on its own with a 400 while the others go on. It is neither logged nor
      // matched against faults.
      if (!b.empty() && ct.empty()) {
        J e{{"id", r.value("id", "")},
            {"status", 400},
            {"body", J{{"error", J{{"code", "BadRequest"}, {"message", "Content-Type header missing"}}}}}};
        out.push_back(e);
        continue;
      }
      // Logged without an authorization, which belongs to the enclosing request; the last field
      // marks the entry as part of a batch.
      Logged l{m, url, "", ct, "", "", "", b, true};
      Resp res;
      std::optional<Fault> hit;
      {
        std::lock_guard lock(mu);
        log.push_back(l);
        // Faults that only delay, with status 0, are passed over here and keep their count. A part
        // that is hit never reaches the mailbox, so it changes nothing there.
        for (auto& f : faults) {
          if (f.times > 0 && (f.method.empty() || f.method == m) && url.find(f.path_contains) != std::string::npos &&
              f.status != 0) {
            --f.times;
            hit = f;
            break;
          }
        }
      }
      if (hit) {
        res = graph_err(hit->status, hit->status == 429 ? "TooManyRequests" : "ServiceUnavailable", "injected");
        if (!hit->retry_after.empty()) res.headers["Retry-After"] = hit->retry_after;
      } else {
        // Locked anew for each part, so another request may run between two parts; a batch is not
        // one atomic step.
        std::lock_guard lock(mu);
        Target it = parse_target(url);
        if (it.segs.empty())
          res = graph_err(400, "BadRequest", "bad url");
        else
          res = mailbox(m, it.segs, it, b, ct);
      }
      J e{{"id", r.value("id", "")}, {"status", res.status}};
      J hs = J::object();
      for (auto& [k, v] : res.headers) hs[k] = v;
      if (!res.body.empty()) hs["Content-Type"] = res.type;
      e["headers"] = hs;
      // JSON answers are nested as objects. Others, such as a message's source, cannot be, and
      // travel as a base64 string.
      if (!res.body.empty()) {
        try {
          e["body"] = J::parse(res.body);
        } catch (...) {
          e["body"] = b64(res.body, false);
        }
      }
      out.push_back(e);
    }
    std::reverse(out.begin(), out.end());  // the service answers in any order
    return json_resp(200, J{{"responses", out}});
  }
  std::lock_guard lock(mu);
  return mailbox(method, s, t, body, ctype);
}

// Serves one call on the mailbox with mu held. s0 has at least one segment, which both callers
// check, and includes the me or users prefix.
Resp MsFake::State::mailbox(const std::string& method, const std::vector<std::string>& s0, const Target& t,
                            const std::string& body, const std::string& ctype) {
  // The calendar part sees each call first, and an answer from it is final; what it declines
  // continues as a mail request.
  if (auto r = pim.handle(method, s0, t.params, body, user.mail, user.display_name, base + "/v1.0")) {
    return Resp{r->status, {}, r->body, "application/json"};
  }
  std::vector<std::string> s = s0;
  // The mailbox root.
  size_t r = 0;
  if (s[0] == "me") {
    r = 1;
  } else if (s[0] == "users" && s.size() >= 2) {
    // The user's own address and shared ones pass, compared in lower case. Others get a 403 rather
    // than a 404.
    if (to_lower(s[1]) != to_lower(user.mail) && !shared.count(to_lower(s[1]))) {
      return graph_err(403, "ErrorAccessDenied", "Access is denied.");
    }
    r = 2;
  } else {
    return graph_err(400, "BadRequest", "Resource not found for the segment '" + s[0] + "'.");
  }
  // From here on p is the path without the mailbox: /me/messages and /users/someone/messages both
  // become messages. s keeps the prefix for next links.
  std::vector<std::string> p(s.begin() + long(r), s.end());
  auto nf = [] { return graph_err(404, "ErrorItemNotFound", "The specified object was not found in the store."); };
  // Stays null unless the content type says JSON. Bodies sent as text/plain are base64 MIME and
  // are decoded where they are used.
  J in;
  if (!body.empty() && ctype.find("json") != std::string::npos) {
    try {
      in = J::parse(body);
    } catch (...) {
      return graph_err(400, "BadRequest", "Unable to read JSON request payload.");
    }
  }
  if (p.empty()) {
    if (method != "GET") return graph_err(405, "BadRequest", "method");
    return json_resp(200, J{{"id", user.id},
                            {"displayName", user.display_name},
                            {"mail", user.mail.empty() ? J(nullptr) : J(user.mail)},
                            {"userPrincipalName", user.upn}});
  }
  std::vector<std::string> segs(s.begin(), s.end());
  if (p[0] == "mailFolders") {
    if (p.size() == 1) {
      if (method == "GET") {
        std::vector<Folder> top;
        std::string root = root_id();
        for (auto& id : folder_order) {
          // Lists the root's direct children in creation order, hidden ones included.
          if (folders[id].parent == root && folders[id].well_known != "msgfolderroot") top.push_back(folders[id]);
        }
        return json_resp(200, page(top, segs, t, [&](const Folder& f) { return folder_json(f, t); }));
      }
      if (method == "POST") {
        std::string name = in.value("displayName", "");
        for (auto& [id, f] : folders) {
          // Names must differ among folders of one parent and are compared with case; the same
          // name under another parent is fine.
          if (f.parent == root_id() && f.name == name) return graph_err(409, "ErrorFolderExists", "exists");
        }
        std::string id = new_folder(name, root_id(), "", false);
        return json_resp(201, folder_json(folders[id], t));
      }
    }
    std::string fid = resolve_folder(p[1]);
    if (fid.empty()) return nf();
    Folder& f = folders[fid];
    if (p.size() == 2) {
      if (method == "GET") return json_resp(200, folder_json(f, t));
      if (method == "PATCH") {
        if (in.contains("displayName")) f.name = in["displayName"];
        if (in.contains("singleValueExtendedProperties")) {
          for (auto& e : in["singleValueExtendedProperties"]) f.ext[e["id"]] = e["value"];
        }
        return json_resp(200, folder_json(f, t));
      }
      if (method == "DELETE") {
        // A plain delete just moves the folder under Deleted Items. It keeps its id, subfolders
        // and messages; permanentDelete is what removes them.
        f.parent = resolve_folder("deleteditems");
        return Resp{204, {}, "", ""};
      }
    }
    if (p.size() == 3 && p[2] == "permanentDelete" && method == "POST") {
      // Collects the folder and everything below it before erasing anything. The list grows while
      // it is walked: for A holding B holding C it goes from A to A, B to A, B, C. The index is
      // needed because push_back may move the elements.
      std::vector<std::string> gone{fid};
      for (size_t i = 0; i < gone.size(); ++i) {
        for (auto& [id, g] : folders) {
          if (g.parent == gone[i]) gone.push_back(id);
        }
      }
      for (auto& id : gone) {
        folders.erase(id);
        std::erase(folder_order, id);
        for (auto it = msgs.begin(); it != msgs.end();) {
          if (it->second.folder == id) {
            // The order list goes first, because it->first is gone once the map entry is erased.
            // The map's erase returns the next entry, so the loop must not advance by itself.
            std::erase(msg_order, it->first);
            it = msgs.erase(it);
          } else {
            ++it;
          }
        }
      }
      return Resp{204, {}, "", ""};
    }
    if (p.size() == 3 && p[2] == "move" && method == "POST") {
      std::string dest = resolve_folder(in.value("destinationId", ""));
      if (dest.empty()) return nf();
      // Only the parent changes: messages refer to the folder by its id and subfolders to it as
      // their parent, so they come along.
      f.parent = dest;
      return json_resp(201, folder_json(f, t));
    }
    if (p.size() == 3 && p[2] == "childFolders") {
      if (method == "GET") {
        std::vector<Folder> kids;
        for (auto& id : folder_order) {
          if (folders[id].parent == fid) kids.push_back(folders[id]);
        }
        return json_resp(200, page(kids, segs, t, [&](const Folder& g) { return folder_json(g, t); }));
      }
      if (method == "POST") {
        std::string name = in.value("displayName", "");
        for (auto& [id, g] : folders) {
          if (g.parent == fid && g.name == name) return graph_err(409, "ErrorFolderExists", "exists");
        }
        std::string id = new_folder(name, fid, "", false);
        return json_resp(201, folder_json(folders[id], t));
      }
    }
    if (p.size() == 3 && p[2] == "messages" && method == "GET") {
      std::vector<Message> list;
      for (auto& id : msg_order) {
        if (msgs[id].folder == fid) list.push_back(msgs[id]);
      }
      std::string search = t.param("$search");
      if (!search.empty()) {
        // Refused by presence, so even $skip=0 fails. Search results therefore page through
        // $skiptoken; a next link with $skip would be turned down here.
        if (t.has("$skip") || t.has("$orderby") || t.has("$filter")) {
          return graph_err(400, "ErrorInvalidUrlQuery", "$search cannot be combined with $skip, $orderby or $filter");
        }
        std::string q = search;
        // The client sends the phrase in quotes; they and the blanks around the words would
        // otherwise have to occur in the message.
        if (q.size() >= 2 && q.front() == '"' && q.back() == '"') q = q.substr(1, q.size() - 2);
        while (!q.empty() && q.front() == ' ') q.erase(0, 1);
        while (!q.empty() && q.back() == ' ') q.pop_back();
        std::erase_if(list, [&](const Message& m) {
          return !(icontains(m.subject, q) || icontains(m.body, q) || icontains(m.from_address, q) ||
                   icontains(m.from_name, q));
        });
        return json_resp(200, page(
                                  list, segs, t, [&](const Message& m) { return msg_json(m, t); }, "$skiptoken"));
      }
      // Not a real filter parser: two known conditions are looked for as text and both apply when
      // both occur. Other conditions have no effect on the list.
      std::string filter = t.param("$filter");
      if (filter.find("isRead eq false") != std::string::npos) {
        std::erase_if(list, [](const Message& m) { return m.is_read; });
      }
      if (filter.find("flag/flagStatus eq 'flagged'") != std::string::npos) {
        std::erase_if(list, [](const Message& m) { return m.flag_status != "flagged"; });
      }
      std::string order = t.param("$orderby");
      // A filter is accepted only together with a sort by received time. Leaving the order out is
      // refused as well, so a client has to send both.
      if (!filter.empty() && order.rfind("receivedDateTime", 0) != 0) {
        return graph_err(400, "InefficientFilter", "The restriction or sort order is too complex for this operation.");
      }
      if (!order.empty()) {
        bool asc = order.size() > 4 && order.substr(order.size() - 4) == " asc";
        std::string key = order.substr(0, order.find(' '));
        // Equal keys keep their storage order. Received times are compared as text, so they need
        // one common form, such as 2024-01-02T10:00:00Z, to sort by time. Keys other than subject
        // and sender name also sort by received time.
        std::stable_sort(list.begin(), list.end(), [&](const Message& a, const Message& b) {
          std::string x, y;
          if (key == "subject")
            x = to_lower(a.subject), y = to_lower(b.subject);
          else if (key == "from/emailAddress/name")
            x = to_lower(a.from_name), y = to_lower(b.from_name);
          else
            x = a.received, y = b.received;
          return asc ? x < y : x > y;
        });
      }
      return json_resp(200, page(list, segs, t, [&](const Message& m) { return msg_json(m, t); }));
    }
    return graph_err(400, "BadRequest", "Unsupported folder request");
  }
  if (p[0] == "sendMail" && method == "POST") {
    // Sending takes the whole message as base64 in a text/plain body. It is recorded for the test
    // in sent, and a read copy goes to Sent Items.
    auto raw = unb64(body);
    if (!raw || ctype.rfind("text/plain", 0) != 0)
      return graph_err(400, "ErrorMimeContentInvalidBase64String", "Invalid base64 string for MIME content.");
    Message m;
    m.raw = *raw;
    fill_from_mime(m);
    m.folder = resolve_folder("sentitems");
    m.is_read = true;
    m.received = Instant::now().in_utc().rfc3339();
    mail::Message parsed = mail::parse(*raw);
    sent.push_back(Sent{*raw, parsed.message_id, {}});
    put_message(std::move(m));
    return Resp{202, {}, "", ""};
  }
  if (p[0] != "messages") return graph_err(400, "BadRequest", "Unsupported request");
  if (p.size() == 1 && method == "POST") {
    Message m;
    // A draft arrives either as base64 MIME, which is kept as raw, or as JSON fields, which leave
    // raw empty; mime_of and send tell the two kinds apart by that.
    if (ctype.rfind("text/plain", 0) == 0) {
      auto raw = unb64(body);
      if (!raw) return graph_err(400, "ErrorMimeContentInvalidBase64String", "Invalid base64 string for MIME content.");
      m.raw = *raw;
      fill_from_mime(m);
    } else {
      m.subject = in.value("subject", "");
      if (in.contains("body")) {
        m.body_type = to_lower(in["body"].value("contentType", "text"));
        m.body = in["body"].value("content", "");
      }
      auto rl = [&](const char* k, std::vector<std::pair<std::string, std::string>>& v) {
        if (!in.contains(k)) return;
        for (auto& e : in[k])
          v.emplace_back(e["emailAddress"].value("name", ""), e["emailAddress"].value("address", ""));
      };
      rl("toRecipients", m.to);
      rl("ccRecipients", m.cc);
      rl("bccRecipients", m.bcc);
      rl("replyTo", m.reply_to);
      if (in.contains("from")) {
        m.from_name = in["from"]["emailAddress"].value("name", "");
        m.from_address = in["from"]["emailAddress"].value("address", "");
      }
      // The defaults are what a client gets when it leaves these fields out.
      m.importance = in.value("importance", "normal");
      m.read_receipt = in.value("isReadReceiptRequested", false);
    }
    m.folder = resolve_folder("drafts");
    m.is_draft = true;
    m.is_read = true;
    m.received = Instant::now().in_utc().rfc3339();
    std::string id = put_message(std::move(m));
    // The draft was moved into the map, so it is read back by the id that put_message chose.
    return json_resp(201, msg_json(msgs[id], t));
  }
  if (p.size() < 2) return graph_err(400, "BadRequest", "Unsupported request");
  auto it = msgs.find(p[1]);
  if (it == msgs.end()) return nf();
  // A reference into the map, so the changes below take effect at once. It stays valid when other
  // messages are added and ends when this one is erased.
  Message& m = it->second;
  if (p.size() == 2) {
    if (method == "GET") return json_resp(200, msg_json(m, t));
    if (method == "PATCH") {
      if (in.contains("isRead")) m.is_read = in["isRead"];
      if (in.contains("flag")) m.flag_status = in["flag"].value("flagStatus", "notFlagged");
      if (in.contains("categories")) m.categories = in["categories"].get<std::vector<std::string>>();
      if (in.contains("singleValueExtendedProperties")) {
        // Adds or overwrites the named properties and leaves others alone. They are shown again on
        // request through $expand, and handed to sent when a draft goes out.
        for (auto& e : in["singleValueExtendedProperties"]) m.ext[e["id"]] = e["value"];
      }
      return json_resp(200, msg_json(m, t));
    }
    if (method == "DELETE") {
      // Moves the message to Deleted Items under the same id, even if it is there already;
      // permanentDelete removes it.
      m.folder = resolve_folder("deleteditems");
      return Resp{204, {}, "", ""};
    }
  }
  if (p.size() == 3 && p[2] == "$value" && method == "GET") return Resp{200, {}, mime_of(m), "message/rfc822"};
  if (p.size() == 3 && (p[2] == "move" || p[2] == "copy") && method == "POST") {
    std::string dest = resolve_folder(in.value("destinationId", ""));
    if (dest.empty()) return nf();
    if (p[2] == "move") {
      m.folder = dest;
      return json_resp(201, msg_json(m, t));
    }
    Message c = m;
    // An empty id makes put_message create a new one. The rest of the copy, including flags and
    // extended properties, equals the source.
    c.id.clear();
    c.folder = dest;
    std::string id = put_message(std::move(c));
    return json_resp(201, msg_json(msgs[id], t));
  }
  if (p.size() == 3 && p[2] == "permanentDelete" && method == "POST") {
    // Must come before the map's erase, which destroys m and its id.
    std::erase(msg_order, m.id);
    msgs.erase(it);
    return Resp{204, {}, "", ""};
  }
  if (p.size() == 3 && p[2] == "send" && method == "POST") {
    // Sending clears the draft mark, so sending the same message twice fails the second time.
    if (!m.is_draft) return graph_err(400, "ErrorInvalidOperation", "Only drafts can be sent.");
    // Bcc recipients of a MIME draft are not in m.bcc, so a Bcc header is looked for in the raw
    // text, at the start of a line or of the whole message.
    if (m.to.empty() && m.cc.empty() && m.bcc.empty() && m.raw.find("\nBcc:") == std::string::npos &&
        m.raw.rfind("Bcc:", 0) != 0) {
      return graph_err(400, "ErrorInvalidRecipients", "At least one recipient is not valid.");
    }
    m.is_draft = false;
    m.folder = resolve_folder("sentitems");
    // A draft built from fields is recorded under its own id, a MIME draft under the Message-ID it
    // carries.
    sent.push_back(Sent{mime_of(m), m.raw.empty() ? m.id : mail::parse(m.raw).message_id, m.ext});
    return Resp{202, {}, "", ""};
  }
  if (p.size() >= 3 && p[2] == "attachments" && method == "POST") {
    if (p.size() == 3) {
      auto bytes = unb64(in.value("contentBytes", ""));
      if (!bytes || in.value("@odata.type", "") != "#microsoft.graph.fileAttachment") {
        return graph_err(400, "ErrorInvalidRequest", "bad attachment");
      }
      // The limit of 3 MiB, 3145728 bytes, counts the decoded content, not the longer base64 text.
      // Larger files have to go through an upload session.
      if (bytes->size() > 3 * 1024 * 1024) return graph_err(413, "ErrorRequestEntityTooLarge", "too large");
      m.attachments.push_back({in.value("name", ""), in.value("contentType", ""), *bytes, in.value("isInline", false),
                               in.value("contentId", "")});
      return json_resp(201, J{{"id", "att-" + rand_hex(8)}});
    }
    // Only opens the session: the message gets its attachment when the last byte has arrived. The
    // URL points to the HTTPS listener, and "0-" asks for the data from its beginning.
    if (p.size() == 4 && p[3] == "createUploadSession") {
      const J& a = in["AttachmentItem"];
      std::string sid = rand_hex(16);
      Session ses;
      ses.message = m.id;
      ses.size = a.value("size", std::int64_t(0));
      ses.att = {a.value("name", ""), a.value("contentType", ""), "", a.value("isInline", false),
                 a.value("contentId", "")};
      sessions[sid] = ses;
      return json_resp(201, J{{"uploadUrl", tls_base + "/upload/" + sid}, {"nextExpectedRanges", J::array({"0-"})}});
    }
  }
  return graph_err(400, "BadRequest", "Unsupported message request");
}

// The order matters: the certificate before the HTTPS server, the handlers and ports before the
// threads, and the base addresses before a request can read them. The sample mailbox is filled
// last.
MsFake::MsFake() : s_(std::make_unique<State>()) {
  State& st = *s_;
  st.owner = this;
  // The HTTPS listener of upload sessions needs a certificate its client trusts.
  std::string cert = (st.dir.path() / "cert.pem").string(), key = (st.dir.path() / "key.pem").string();
  RunOptions quiet;
  quiet.quiet = true;
  int rc =
      run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                   "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert},
                  quiet);
  if (rc != 0) throw std::runtime_error("openssl req failed");
  st.https = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());

  // Catch-all routes rather than the pre-routing hook, which runs before the body is read.
  auto graph = [&st](const httplib::Request& req, httplib::Response& res) {
    Resp out;
    std::string target = req.target;
    if (target.rfind("/login/", 0) == 0) {
      Target t = parse_target(target);
      // Matches five segments ending in authorize, as in /login/common/oauth2/v2.0/authorize;
      // those in between are not checked. There is no page to click through: the answer redirects
      // at once, with a code or with the ordered denial.
      if (t.segs.size() == 5 && t.segs[4] == "authorize" && req.method == "GET") {
        std::string redirect = t.param("redirect_uri");
        std::string q;
        {
          std::lock_guard lock(st.mu);
          if (st.deny) {
            q = "error=" + pct_encode(st.deny->first) +
                "&error_description=" + pct_encode("AADSTS65004: User declined to consent.") +
                "&error_subcode=" + pct_encode(st.deny->second);
            st.deny.reset();
          } else {
            std::string code = "code-" + rand_hex(24);
            st.codes[code] = {t.param("code_challenge"), redirect, t.param("client_id"), t.param("scope")};
            // Only S256 is supported. "?" cannot come out of the base64 encoding, so the later
            // exchange of this code is bound to fail.
            if (t.param("code_challenge_method") != "S256") st.codes[code].challenge = "?";
            q = "code=" + pct_encode(code);
          }
        }
        res.status = 302;
        // The slash is added here, so the client names its redirect without one. state goes back
        // unchanged, which lets the client match the answer to its request.
        res.set_header("Location", redirect + "/?" + q + "&state=" + pct_encode(t.param("state")));
        return;
      }
      if (t.segs.size() == 5 && t.segs[4] == "token" && req.method == "POST") {
        out = st.handle_token(req);
        res.status = out.status;
        res.set_content(out.body, out.type.c_str());
        return;
      }
      res.status = 404;
      return;
    }
    if (target.rfind("/v1.0/", 0) != 0) {
      res.status = 404;
      return;
    }
    // Drops the five characters of "/v1.0" and keeps the slash, so logs, faults and routes see
    // paths such as /me/messages.
    target = target.substr(5);
    // Logged before the token and fault checks, so rejected calls are visible to the test as well.
    // Sign-in requests returned earlier and are not in the log.
    Logged l{req.method,
             target,
             req.get_header_value("Authorization"),
             req.get_header_value("Content-Type"),
             "",
             req.get_header_value("Prefer"),
             req.get_header_value("Accept"),
             req.body,
             false};
    std::optional<Fault> hit;
    bool authorized = false;
    {
      std::lock_guard lock(st.mu);
      st.log.push_back(l);
      for (auto& f : st.faults) {
        bool batch = target.rfind("/$batch", 0) == 0;
        bool wants_batch = f.path_contains.rfind("/$batch", 0) == 0;
        // A fault for the batch call itself must start with /$batch. One with another or an empty
        // path is left for the parts, or the enclosing request would use it up. The first match
        // with times left wins.
        if (f.times > 0 && batch == wants_batch && (f.method.empty() || f.method == req.method) &&
            target.find(f.path_contains) != std::string::npos) {
          --f.times;
          hit = f;
          break;
        }
      }
      std::string auth = l.authorization;
      if (auth.rfind("Bearer ", 0) == 0) {
        auto it = st.access.find(auth.substr(7));
        // Unknown and expired tokens are treated alike. Expired entries stay in the map until
        // expire_access_tokens clears it.
        authorized = it != st.access.end() && it->second > std::chrono::steady_clock::now();
      }
    }
    // Slept without the lock, so that a slow answer holds up just its own request.
    if (hit && hit->delay.count() > 0) std::this_thread::sleep_for(hit->delay);
    // A bad token outranks a fault with a status: the client gets the 401, and the matching fault
    // has still been counted down.
    if (!authorized) {
      out = graph_err(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.");
    } else if (hit && hit->status != 0) {
      out = graph_err(hit->status, hit->status == 429 ? "TooManyRequests" : "ServiceUnavailable",
                      "The service is busy, please retry later.");
      if (!hit->retry_after.empty()) out.headers["Retry-After"] = hit->retry_after;
    } else {
      std::vector<Route> routes;
      {
        std::lock_guard lock(st.mu);
        // Copied so that the routes run without the lock. A route may then call the fake's own
        // methods, which take it.
        routes = st.routes;
      }
      std::optional<Reply> own;
      if (!routes.empty()) {
        Request r{req.method, target, req.body, {}};
        // Lower-case names let a route look headers up without caring how the client wrote them.
        for (const auto& [k, v] : req.headers) r.headers[to_lower(k)] = v;
        for (const auto& route : routes) {
          // The assignment is meant: routes are asked in the order they were added, and the first
          // that returns a reply ends the search. If none does, the mailbox answers.
          if ((own = route(r))) break;
        }
      }
      if (own)
        out = Resp{own->status, {}, own->body, "application/json"};
      else
        out = st.handle_graph(req.method, target, req.body, req.get_header_value("Content-Type"));
    }
    res.status = out.status;
    for (auto& [k, v] : out.headers) res.set_header(k, v);
    if (!out.body.empty()) res.set_content(out.body, out.type.c_str());
  };
  st.http.Get(".*", graph);
  st.http.Post(".*", graph);
  st.http.Put(".*", graph);
  st.http.Patch(".*", graph);
  st.http.Delete(".*", graph);

  // Takes the chunks of an upload session. mu is held throughout, so chunks cannot overlap, and
  // the log entry has an empty body instead of the chunk's bytes.
  auto upload = [&st](const httplib::Request& req, httplib::Response& res) {
    Target t = parse_target(req.target);
    std::lock_guard lock(st.mu);
    st.log.push_back(Logged{req.method, req.target, req.get_header_value("Authorization"),
                            req.get_header_value("Content-Type"), req.get_header_value("Content-Range"), "", "",
                            std::string(), false});
    auto fail = [&](int status, const std::string& msg) {
      Resp r = graph_err(status, "InvalidRequest", msg);
      res.status = r.status;
      res.set_content(r.body, "application/json");
      return;
    };
    if (t.segs.size() != 2 || t.segs[0] != "upload" || req.method != "PUT") return fail(404, "no such session");
    // The upload URL is itself the permission, so a client that sends its token along is told off.
    if (req.has_header("Authorization")) return fail(401, "upload URLs take no Authorization header");
    auto it = st.sessions.find(t.segs[1]);
    if (it == st.sessions.end()) return fail(404, "no such session");
    auto& ses = it->second;
    std::string range = req.get_header_value("Content-Range");
    long long a = -1, b = -1, total = -1;
    if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", &a, &b, &total) != 3) return fail(400, "bad Content-Range");
    // Chunks must follow each other without gap or overlap, and agree with the announced total.
    // For ten bytes, "bytes 0-3/10" needs four bytes of body and the next chunk must start at 4. A
    // refused chunk leaves the session as it was.
    if (total != ses.size || a != (long long)ses.att.bytes.size() || b < a || b >= total ||
        (long long)req.body.size() != b - a + 1) {
      return fail(400, "range does not continue the upload");
    }
    ses.att.bytes += req.body;
    if ((long long)ses.att.bytes.size() == ses.size) {
      auto m = st.msgs.find(ses.message);
      // The message may have been deleted during the upload; the bytes are then dropped and the
      // client still gets its 201. This must come before the erase below, which ends ses.
      if (m != st.msgs.end()) m->second.attachments.push_back(ses.att);
      st.sessions.erase(it);
      res.status = 201;
      return;
    }
    res.status = 200;
    res.set_content(J{{"nextExpectedRanges", J::array({std::to_string(ses.att.bytes.size()) + "-"})}}.dump(),
                    "application/json");
  };
  st.https->Put(".*", upload);
  // POST is routed here too, so that a wrong method is logged and gets the handler's own 404.
  st.https->Post(".*", upload);
  // 512 MiB for Graph calls. The 64 MiB on the upload side limits one chunk, not the whole
  // attachment.
  st.http.set_payload_max_length(512ull << 20);
  st.https->set_payload_max_length(64ull << 20);
  wait_for_slow_clients(st.http);
  wait_for_slow_clients(*st.https);
  // The system picks free ports, so several fakes can run side by side. A failed bind gives no
  // positive port.
  port_ = st.http.bind_to_any_port("127.0.0.1");
  tls_port_ = st.https->bind_to_any_port("127.0.0.1");
  if (port_ <= 0 || tls_port_ <= 0) throw std::runtime_error("fake could not listen");
  st.base = "http://127.0.0.1:" + std::to_string(port_);
  st.tls_base = "https://127.0.0.1:" + std::to_string(tls_port_);
  // Listening blocks until stop is called, hence a thread for each server.
  st.t1 = std::thread([&st] { st.http.listen_after_bind(); });
  st.t2 = std::thread([&st] { st.https->listen_after_bind(); });
  reset_mailbox();
}

// Both threads must have ended before State is destroyed, since the listeners and their handlers
// work on it.
MsFake::~MsFake() {
  s_->http.stop();
  s_->https->stop();
  s_->t1.join();
  s_->t2.join();
}

// Sign-in and Graph share the HTTP listener, which tells them apart by the /login/ and /v1.0/
// prefixes.
std::string MsFake::authority() const { return s_->base + "/login"; }
std::string MsFake::graph_url() const { return s_->base + "/v1.0"; }
std::string MsFake::resource() const { return s_->base; }

MsFakeCalendar& MsFake::calendar() {
  std::lock_guard lock(s_->mu);
  // Set again on each call, so a user changed through set_user reaches the calendar the next time
  // it is fetched.
  s_->pim.set_owner(s_->user.mail, s_->user.display_name);
  return s_->pim;
}
std::string MsFake::ca_file() const { return (s_->dir.path() / "cert.pem").string(); }

void MsFake::set_user(const User& u) {
  std::lock_guard lock(s_->mu);
  s_->user = u;
}
MsFake::User MsFake::user() {
  std::lock_guard lock(s_->mu);
  return s_->user;
}
// Gives a test a working refresh token without going through the sign-in.
std::string MsFake::issue_refresh_token() {
  std::lock_guard lock(s_->mu);
  std::string rt = "rt-" + rand_hex(24);
  s_->refresh_tokens.insert(rt);
  return rt;
}
void MsFake::set_token_lifetime(std::int64_t seconds) {
  std::lock_guard lock(s_->mu);
  s_->lifetime = seconds;
}
void MsFake::set_rotation(bool rotate) {
  std::lock_guard lock(s_->mu);
  s_->rotate = rotate;
}
// Forgets the access tokens, so the next call gets a 401. Refresh tokens survive, and a client can
// recover with one.
void MsFake::expire_access_tokens() {
  std::lock_guard lock(s_->mu);
  s_->access.clear();
}
// Access tokens already issued go on working until they expire; the next refresh is what fails.
void MsFake::revoke_refresh_tokens() {
  std::lock_guard lock(s_->mu);
  s_->refresh_tokens.clear();
}
void MsFake::deny_next_sign_in(const std::string& error, const std::string& subcode) {
  std::lock_guard lock(s_->mu);
  s_->deny = std::make_pair(error, subcode);
}
int MsFake::token_requests() {
  std::lock_guard lock(s_->mu);
  return s_->token_requests;
}
std::vector<std::string> MsFake::token_scopes() {
  std::lock_guard lock(s_->mu);
  return s_->scopes;
}

// Rebuilds folders, messages and the sent list, and nothing else: tokens, faults, routes, the log
// and shared mailboxes stay. The new folders and messages get new ids, so ids fetched earlier no
// longer match.
void MsFake::reset_mailbox() {
  State& st = *s_;
  std::lock_guard lock(st.mu);
  st.folders.clear();
  st.folder_order.clear();
  st.msgs.clear();
  st.msg_order.clear();
  st.sent.clear();
  // Created first, because the other folders need its id as their parent.
  std::string root = st.new_folder("Top of Information Store", "", "msgfolderroot", false);
  st.new_folder("Inbox", root, "inbox", false);
  st.new_folder("Drafts", root, "drafts", false);
  st.new_folder("Sent Items", root, "sentitems", false);
  st.new_folder("Deleted Items", root, "deleteditems", false);
  st.new_folder("Junk Email", root, "junkemail", false);
  st.new_folder("Archive", root, "archive", false);
  // A hidden folder without a well-known name, so it can be found by its id or in a listing.
  st.new_folder("Conversation History", root, "", true);
  std::string inbox = st.resolve_folder("inbox");
  const char* subjects[] = {"Quarterly report", "Lunch on Friday", "Invoice 42"};
  for (int i = 0; i < 3; ++i) {
    Message m;
    m.raw = sample_mime(subjects[i], i == 1 ? "Bob Builder <bob@example.com>" : "Carol <carol@example.com>",
                        "Alice Example <alice@example.com>", i == 2,
                        fmt::format("Mon, 0{} Jan 2024 10:00:00 +0000", i + 1));
    st.fill_from_mime(m);
    m.folder = inbox;
    // Matches the Date header above. The third message is thus the newest and the one with an
    // attachment; the second and third are unread.
    m.received = fmt::format("2024-01-0{}T10:00:00Z", i + 1);
    m.is_read = i == 0;
    st.put_message(std::move(m));
  }
}

std::string MsFake::folder_id(const std::string& wk) {
  std::lock_guard lock(s_->mu);
  return s_->resolve_folder(wk);
}
std::string MsFake::add_folder(const std::string& name, const std::string& parent, bool hidden) {
  std::lock_guard lock(s_->mu);
  // A given parent must be an id: unlike in requests, well-known names are not resolved here. An
  // empty one means the root.
  return s_->new_folder(name, parent.empty() ? s_->root_id() : parent, "", hidden);
}
std::string MsFake::add_message(const std::string& folder, const std::string& raw, const std::string& received,
                                bool read) {
  std::lock_guard lock(s_->mu);
  Message m;
  m.raw = raw;
  s_->fill_from_mime(m);
  // Also expects an id, for which folder_id translates a well-known name. The received time is
  // stored as given and should have the form the sort relies on.
  m.folder = folder;
  m.received = received;
  m.is_read = read;
  return s_->put_message(std::move(m));
}
std::optional<MsFake::Message> MsFake::message(const std::string& id) {
  std::lock_guard lock(s_->mu);
  auto it = s_->msgs.find(id);
  if (it == s_->msgs.end()) return std::nullopt;
  // A copy, so it shows the message at this moment and does not follow later requests.
  return it->second;
}
std::vector<MsFake::Message> MsFake::messages_in(const std::string& folder) {
  std::lock_guard lock(s_->mu);
  std::vector<Message> out;
  for (auto& id : s_->msg_order) {
    if (s_->msgs[id].folder == folder) out.push_back(s_->msgs[id]);
  }
  return out;
}
std::optional<MsFake::Folder> MsFake::folder(const std::string& id) {
  std::lock_guard lock(s_->mu);
  auto it = s_->folders.find(id);
  if (it == s_->folders.end()) return std::nullopt;
  return it->second;
}
std::vector<MsFake::Folder> MsFake::folders() {
  std::lock_guard lock(s_->mu);
  std::vector<Folder> out;
  // Includes the root and hidden folders, which makes it wider than what a client's top-level
  // listing shows.
  for (auto& id : s_->folder_order) out.push_back(s_->folders[id]);
  return out;
}
std::vector<MsFake::Sent> MsFake::sent() {
  std::lock_guard lock(s_->mu);
  return s_->sent;
}
void MsFake::set_page_size(int n) {
  std::lock_guard lock(s_->mu);
  s_->page_size = n;
}
void MsFake::share_mailbox(const std::string& address) {
  std::lock_guard lock(s_->mu);
  // Stored in lower case because mailbox lowers the requested address before it looks here.
  s_->shared.insert(to_lower(address));
  s_->pim.add_person({address, address});  // its calendars and contacts
}
void MsFake::add_route(Route route) {
  std::lock_guard lock(s_->mu);
  s_->routes.push_back(std::move(route));
}

void MsFake::add_fault(const Fault& f) {
  // Stored as a copy whose times count down, so the caller's own fault does not change. Earlier
  // faults are matched first.
  std::lock_guard lock(s_->mu);
  s_->faults.push_back(f);
}
void MsFake::clear_faults() {
  std::lock_guard lock(s_->mu);
  s_->faults.clear();
}
std::vector<MsFake::Logged> MsFake::log() {
  std::lock_guard lock(s_->mu);
  return s_->log;
}
void MsFake::clear_log() {
  // Empties the request log only; the token request count and recorded scopes are kept apart from
  // it and go on.
  std::lock_guard lock(s_->mu);
  s_->log.clear();
}

}  // namespace corvane::testing
