/*
 * Translates between IMAP replies and the program's mail types: mailbox lists become folders,
 * FETCH items summaries and QUOTA lines quotas, while a query becomes search criteria and a sort
 * key. summary_from_fetch joins the smaller parsers for flags, dates, addresses and body structure
 * into one summary. The functions share no state but a constant table of folder names, and address
 * or quota entries of the wrong shape are skipped, so that one odd entry does not cost the rest.
 */
#include "backends/imap/convert.h"

#include <array>
#include <chrono>
#include <set>
#include <utility>

#include "base/text.h"
#include "backends/imap/ids.h"
#include "mail/mime_parse.h"

namespace corvane::imapacct {

namespace {

// Lower case for role names: ASCII plus the Latin-1 capitals (Ü, Ö, Ä ...)
// that the German names use.
std::string lower_name(std::string_view s) {
  std::string out = to_lower(s);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    auto b0 = static_cast<unsigned char>(out[i]);
    auto b1 = static_cast<unsigned char>(out[i + 1]);
    // In UTF-8 the capitals from À to Þ are C3 80 to C3 9E, and their small letters lie 0x20
    // higher in the second byte: Ü is C3 9C and ü is C3 BC. C3 97 is the multiplication sign and
    // has no small form.
    if (b0 == 0xC3 && b1 >= 0x80 && b1 <= 0x9E && b1 != 0x97) {
      out[i + 1] = static_cast<char>(b1 + 0x20);
      ++i;
    }
  }
  return out;
}

// The names must be written in lower case, because build_folders compares them with the result of
// lower_name.
struct RoleNames {
  const char* role;
  std::vector<std::string_view> names;
};

const std::vector<RoleNames>& role_names() {
  static const std::vector<RoleNames> table{
      {"sent", {"sent", "sent items", "sent messages", "gesendet", "gesendete elemente", "gesendete objekte"}},
      {"drafts", {"drafts", "entwürfe", "entwurf"}},
      {"trash",
       {"trash", "deleted items", "deleted messages", "papierkorb", "gelöschte elemente", "gelöschte objekte"}},
      {"junk", {"junk", "spam", "junk e-mail", "junk-e-mail", "junk email"}},
      {"archive", {"archive", "archiv"}},
  };
  return table;
}

}  // namespace

// Roles are given out in two passes over all mailboxes, first by the special use the server
// reports, then by name for the roles still open. In a single pass an unmarked "Sent" listed early
// would take the role from a later "Gesendet" that the server marks as the sent folder.
FolderListing build_folders(const std::vector<imap::MailboxInfo>& boxes) {
  FolderListing out;
  std::set<std::string> listed;
  for (const auto& box : boxes) {
    listed.insert(box.raw);
    out.delims[box.raw] = box.delimiter;
    std::string role = box.special_use();
    // When two mailboxes report the same use, the first one listed keeps the role.
    if (!role.empty() && !out.roles.count(role)) out.roles[role] = box.raw;
  }
  for (const auto& box : boxes) {
    std::string leaf = lower_name(leaf_name(box.name, box.delimiter));
    for (const auto& entry : role_names()) {
      // Leaves a role alone once it is taken, be it by special use or by an earlier mailbox with a
      // fitting name.
      if (out.roles.count(entry.role)) continue;
      for (auto name : entry.names) {
        if (leaf == name) {
          out.roles[entry.role] = box.raw;
          break;
        }
      }
    }
  }
  std::map<std::string, std::string> role_of;
  // One mailbox can hold two roles, say one by its special use and another by its name. emplace
  // keeps the first of them for the folder, while out.roles still has both.
  for (const auto& [role, raw] : out.roles) role_of.emplace(raw, role);

  int64_t j = -1;
  for (const auto& box : boxes) {
    // Counts before the skip below, so a dropped mailbox leaves a gap and the others keep their
    // place in the server's order.
    ++j;
    // A mailbox that cannot be opened is dropped unless it is marked as having children; then it
    // stays as a read-only folder to hold them.
    if (box.has_attr("\\Noselect") && !box.has_attr("\\HasChildren")) continue;
    mail::Folder f;
    f.id = folder_id(box.raw);
    f.name = leaf_name(box.name, box.delimiter);
    if (auto it = role_of.find(box.raw); it != role_of.end()) f.role = it->second;
    f.total = box.messages;
    f.unread = box.unseen;
    // The inbox comes first with 0; the third mailbox listed has j = 2 and gets 12. The table of
    // names has no "inbox", so that role comes only from special_use.
    f.sort_order = f.role == "inbox" ? 0 : j + 10;
    f.subscribed = box.subscribed;
    f.read_only = box.has_attr("\\Noselect");
    f.delimiter = box.delimiter;
    if (!box.delimiter.empty()) {
      size_t p = box.raw.rfind(box.delimiter);
      // With p at 0 the name begins with its delimiter, and the parent's name would be empty.
      if (p != std::string::npos && p > 0) {
        std::string parent = box.raw.substr(0, p);
        // A parent the server did not list gets no id here, and parent_id stays unset.
        if (listed.count(parent)) f.parent_id = folder_id(parent);
      }
    }
    out.folders.push_back(std::move(f));
  }
  return out;
}

// The criteria end in the middle of a search key when there is a text, and args() supplies the
// rest, so the two must be sent together and in this order. For unread mail with "x" they make NOT
// DELETED UNSEEN OR OR SUBJECT x FROM x TO x.
SearchCriteria search_criteria(const mail::Query& q) {
  SearchCriteria s;
  s.criteria = "NOT DELETED";
  if (q.unread_only) s.criteria += " UNSEEN";
  if (q.flagged) s.criteria += " FLAGGED";
  s.text = trim(q.text);
  // OR stands before its two operands in IMAP. The second OR joins SUBJECT and FROM, and the first
  // joins that result with TO, so three fields need two ORs.
  if (!s.text.empty()) s.criteria += " OR OR SUBJECT";
  return s;
}

std::vector<imap::Arg> SearchCriteria::args() const {
  if (text.empty()) return {};
  return {imap::Arg(text), imap::Raw{"FROM"}, imap::Arg(text), imap::Raw{"TO"}, imap::Arg(text)};
}

// Any other sort value means the order of arrival. Without ascending the key is reversed, so the
// default, "REVERSE ARRIVAL", puts the newest message first.
std::string sort_key(const mail::Query& q) {
  std::string key = "ARRIVAL";
  if (q.sort == mail::kSortFrom) key = "FROM";
  if (q.sort == mail::kSortSubject) key = "SUBJECT";
  if (q.sort == mail::kSortSize) key = "SIZE";
  return q.ascending ? key : "REVERSE " + key;
}

ParsedFlags parse_flags(const std::vector<std::string>& flags) {
  ParsedFlags out;
  for (const auto& flag : flags) {
    std::string l = to_lower(flag);
    if (l == "\\seen") {
      out.flags.seen = true;
    } else if (l == "\\flagged") {
      out.flags.flagged = true;
    } else if (l == "\\answered") {
      out.flags.answered = true;
    } else if (l == "$forwarded") {
      out.flags.forwarded = true;
    } else if (l == "\\draft") {
      out.flags.draft = true;
    } else if (!flag.empty() && flag[0] != '\\' && flag[0] != '$') {
      // What is left becomes a category in its original spelling. Names beginning with "\" or "$"
      // that were not recognised above, such as \Recent, belong to the system and are dropped.
      out.categories.push_back(flag);
    }
  }
  return out;
}

std::string keyword(std::string_view category) {
  // RFC 3501 atom-specials, besides spaces and controls.
  return ascii_atom(category, "(){%*\"\\]");
}

std::optional<Instant> parse_internal_date(std::string_view s) {
  // dd-Mon-yyyy hh:mm:ss +hhmm
  if (s.size() != 26) return std::nullopt;
  // Reads n digits at pos and fails on any other character. It does not check the length itself;
  // the test for exactly 26 characters above keeps each position used below inside the string.
  auto digits = [&](size_t pos, size_t n, int& v) {
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  static constexpr std::array<const char*, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zh = 0, zm = 0;
  if (!digits(0, 2, day) || s[2] != '-' || s[6] != '-' || !digits(7, 4, year) || s[11] != ' ' || !digits(12, 2, hour) ||
      s[14] != ':' || !digits(15, 2, minute) || s[17] != ':' || !digits(18, 2, second) || s[20] != ' ' ||
      (s[21] != '+' && s[21] != '-') || !digits(22, 2, zh) || !digits(24, 2, zm)) {
    return std::nullopt;
  }
  std::string mon = to_lower(s.substr(3, 3));
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (mon == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  if (month == 0 || hour > 23 || minute > 59 || second > 59 || zh > 23 || zm > 59) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the month does not have, such as 31 February, which the checks above let through.
  if (!ymd.ok()) return std::nullopt;
  int offset = (zh * 3600 + zm * 60) * (s[21] == '-' ? -1 : 1);
  int64_t local =
      static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
  // The fields give local time, so the offset is taken off to get UTC. "02-Jan-2024 03:04:05
  // +0130" has an offset of 5400 seconds and becomes 01:34:05 UTC, with the offset kept in the
  // Instant.
  return Instant::from_unix(local - offset, 0, offset);
}

std::vector<mail::Address> envelope_addrs(const imap::Token& list) {
  std::vector<mail::Address> out;
  for (const auto& el : imap::as_list(list)) {
    // An ENVELOPE address is a list of four: name, route, mailbox and host. The route, item 1, is
    // not used.
    if (!el.is_list() || el.items.size() < 4) continue;
    std::string host = imap::as_string(el.items[3]);
    // Entries without a host are the markers that open and close an address group; the members
    // between them are ordinary entries and are kept.
    if (host.empty()) continue;
    mail::Address a;
    a.name = mail::decode_header(imap::as_string(el.items[0]));
    a.email = imap::as_string(el.items[2]) + "@" + host;
    out.push_back(std::move(a));
  }
  return out;
}

namespace {
// Searches the nested lists at every depth for the word "attachment" or for a "name" or "filename"
// key. A part with a file name thus counts even if it is marked as inline.
bool structure_has_attachment(const imap::List& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& t = items[i];
    if (t.is_list()) {
      if (structure_has_attachment(t.items)) return true;
      continue;
    }
    std::string s = to_lower(imap::as_string(t));
    if (s == "attachment") return true;
    // Such a word is a parameter's key only if a value follows it, so one at the end of a list
    // does not count.
    if ((s == "name" || s == "filename") && i + 1 < items.size()) return true;
  }
  return false;
}
}  // namespace

bool has_attachment(const imap::Token& structure) { return structure_has_attachment(imap::as_list(structure)); }

std::vector<std::string> token_texts(const imap::Token& list) {
  std::vector<std::string> out;
  for (const auto& t : imap::as_list(list)) out.push_back(imap::as_string(t));
  return out;
}

mail::Summary summary_from_fetch(std::string_view raw, const imap::FetchItem& item) {
  mail::Summary s;
  s.id = message_id(raw, item.uid);
  s.folder_ids = {folder_id(raw)};
  if (const auto& flags = item.item("FLAGS"); flags.is_list()) {
    ParsedFlags pf = parse_flags(token_texts(flags));
    s.flags = pf.flags;
    s.categories = std::move(pf.categories);
  }
  s.size = imap::as_number(item.item("RFC822.SIZE"));
  // The server's arrival date is preferred. The Date of the ENVELOPE is used only when
  // INTERNALDATE is missing or cannot be read.
  bool dated = false;
  if (auto d = parse_internal_date(imap::as_string(item.item("INTERNALDATE")))) {
    s.date = *d;
    dated = true;
  }
  const auto& env = imap::as_list(item.item("ENVELOPE"));
  // A full ENVELOPE has ten fields in fixed order; read here are 0 date, 1 subject, 2 from and 5
  // to. A shorter one is ignored as a whole.
  if (env.size() >= 10) {
    if (!dated) s.date = mail::parse_date_lenient(trim(imap::as_string(env[0])));
    s.subject = mail::decode_header(imap::as_string(env[1]));
    s.from = envelope_addrs(env[2]);
    s.to = envelope_addrs(env[5]);
  }
  s.has_attachment = has_attachment(item.item("BODYSTRUCTURE"));

  std::string importance, priority;
  const auto& header = item.item("BODY[HEADER.FIELDS (IMPORTANCE X-PRIORITY)]");
  std::string block;
  // The header block may be held as bytes or as a string, so both forms are tried.
  if (auto b = imap::as_bytes(header)) {
    block = std::string(*b);
  } else {
    block = imap::as_string(header);
  }
  for (const auto& line : split(block, '\n')) {
    size_t colon = line.find(':');
    // Passes over lines without a colon, such as the empty line that ends the block.
    if (colon == std::string::npos) continue;
    std::string name = trim(std::string_view(line).substr(0, colon));
    std::string value = trim(std::string_view(line).substr(colon + 1));
    if (iequals(name, "Importance")) importance = value;
    if (iequals(name, "X-Priority")) priority = value;
  }
  s.importance = mail::parse_importance(importance, priority);
  s.incomplete = item.cut;
  return s;
}

std::vector<mail::Quota> parse_quotas(const std::vector<imap::Line>& lines) {
  std::vector<mail::Quota> out;
  for (const auto& l : lines) {
    // Other untagged lines, such as QUOTAROOT, may stand among the replies and are passed over.
    if (l.tag != "*" || l.fields.size() < 3 || !iequals(imap::as_string(l.fields[0]), "QUOTA")) continue;
    std::string root = imap::as_string(l.fields[1]);
    const auto& res = imap::as_list(l.fields[2]);
    // Resources come in threes of name, usage and limit; an incomplete group at the end is left
    // out.
    for (size_t i = 0; i + 3 <= res.size(); i += 3) {
      mail::Quota q;
      q.name = to_upper(imap::as_string(res[i]));
      // One root can limit several resources, so the name is part of the id to keep them apart.
      q.id = root + "/" + q.name;
      q.used = imap::as_number(res[i + 1]);
      q.limit = imap::as_number(res[i + 2]);
      // IMAP counts STORAGE in units of 1024 octets: (STORAGE 10 512) gives 10240 used of 524288.
      // Other resources, such as MESSAGE, are plain counts.
      if (q.name == "STORAGE") {
        q.type = "octets";
        q.used *= 1024;
        q.limit *= 1024;
      } else {
        q.type = "count";
      }
      out.push_back(std::move(q));
    }
  }
  return out;
}

}  // namespace corvane::imapacct
