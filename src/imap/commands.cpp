// The typed mailbox and message commands of Client, built on execute().

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/text.h"
#include "imap/client.h"
#include "imap/utf7.h"

namespace corvane::imap {

namespace {

// Turns typed calls into IMAP command text and the reply's token lines back into mailboxes, select
// results, fetch items or UID lists. Mailboxes are addressed by their raw name, exactly as the
// server spelled it; the decoded form only fills MailboxInfo::name. The uid_ commands act on the
// selected mailbox, so select() has to succeed first. It records the name and message count under
// state_mu_, and the searches pass that count to execute_expecting(). Errors from execute() reach
// the caller, except in list(), whose follow-up queries may fail without losing the mailboxes
// already found.
const Token kNoToken{};

bool first_field_is(const Line& l, std::string_view word) { return iequals(as_string(l.field(0)), word); }

std::string join_flags(const std::vector<std::string>& flags) { return join(flags, " "); }

// Fills in counts in place, using index to get from a raw mailbox name to its position in boxes.
// Lines of other kinds and names not in index are skipped, so a whole mixed reply can be passed
// in.
void apply_status(std::vector<MailboxInfo>& boxes, const std::map<std::string, size_t>& index,
                  const std::vector<Line>& lines) {
  for (const Line& l : lines) {
    if (l.fields.size() < 3 || !first_field_is(l, "STATUS")) continue;
    auto it = index.find(as_string(l.fields[1]));
    if (it == index.end()) continue;
    MailboxInfo& box = boxes[it->second];
    const List& items = as_list(l.fields[2]);
    // Items alternate name and value, as in (MESSAGES 12 UNSEEN 3). The bound i + 1 drops a
    // trailing name that has no value.
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      std::string name = as_string(items[i]);
      if (iequals(name, "MESSAGES")) {
        box.messages = as_number(items[i + 1]);
      } else if (iequals(name, "UNSEEN")) {
        box.unseen = as_number(items[i + 1]);
      }
    }
    box.has_status = true;
  }
}

// Saturates instead of wrapping: "4294967296" gives 4294967295. Empty input or any character that
// is not a digit gives 0.
uint32_t parse_uint32_clamped(std::string_view s) {
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Pinning v one above the 32-bit maximum marks overflow and keeps the next v * 10 far within
    // 64 bits, however many digits follow.
    if (v > std::numeric_limits<uint32_t>::max()) v = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;
  }
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

}  // namespace

bool MailboxInfo::has_attr(std::string_view attr) const {
  for (const auto& a : attributes) {
    if (iequals(a, attr)) return true;
  }
  return false;
}

std::string MailboxInfo::special_use() const {
  for (const auto& a : attributes) {
    std::string l = to_lower(a);
    if (l == "\\junk") return "junk";
    if (l == "\\sent") return "sent";
    if (l == "\\trash") return "trash";
    if (l == "\\drafts") return "drafts";
    if (l == "\\archive") return "archive";
  }
  // Tested after the loop, so a special-use attribute wins over the name. IMAP treats INBOX as
  // case-insensitive.
  if (iequals(raw, "INBOX")) return "inbox";
  return {};
}

// The lookup is exact, so name must be in the upper-case form parse_fetch() stores, such as
// BODY[]. The reference points into this item, or to the shared empty token when the name is
// absent.
const Token& FetchItem::item(const std::string& name) const {
  auto it = items.find(name);
  return it == items.end() ? kNoToken : it->second;
}

// Consumes the line when it is an untagged FETCH. For "* 7 FETCH (UID 12 FLAGS ())" the sequence
// number 7 is field 0 and the name/value list is field 2, which gives uid 12.
std::optional<FetchItem> parse_fetch(Line&& line) {
  if (line.tag != "*" || line.fields.size() < 3 || !iequals(as_string(line.fields[1]), "FETCH")) {
    return std::nullopt;
  }
  FetchItem f;
  f.seq = as_number(line.fields[0]);
  List none;
  List& pairs = line.fields[2].is_list() ? line.fields[2].items : none;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    std::string name = to_upper(as_string(pairs[i]));
    if (size_t p = name.find("BODY.PEEK["); p != std::string::npos) name.replace(p, 10, "BODY[");
    // Cuts the partial-fetch offset but keeps the bracket, so BODY[]<0> is stored as BODY[] and
    // callers need only one key.
    if (size_t p = name.find("]<"); p != std::string::npos) name.resize(p + 1);
    // Moved, not copied: a message source may be hundreds of megabytes.
    f.items[name] = std::move(pairs[i + 1]);
  }
  f.uid = static_cast<uint32_t>(as_number(f.item("UID")));
  f.cut = line.cut;
  return f;
}

// Tests the cheap conditions before copying, so lines that cannot be a FETCH cost no copy.
std::optional<FetchItem> parse_fetch(const Line& line) {
  if (line.tag != "*" || line.fields.size() < 3) return std::nullopt;
  return parse_fetch(Line(line));
}

std::vector<MailboxInfo> Client::list() {
  if (!selected().empty()) noop();

  const bool extended = has("LIST-EXTENDED") || has("IMAP4rev2");
  const bool status_in_list = has("LIST-STATUS") || has("IMAP4rev2");
  std::string command = "LIST \"\" \"*\"";
  if (extended) {
    command += " RETURN (SUBSCRIBED CHILDREN";
    if (has("SPECIAL-USE") || has("IMAP4rev2")) command += " SPECIAL-USE";
    if (status_in_list) command += " STATUS (MESSAGES UNSEEN)";
    command += ")";
  }
  std::vector<Line> lines = execute(command);

  std::vector<MailboxInfo> boxes;
  std::map<std::string, size_t> index;
  for (const Line& l : lines) {
    if (l.tag != "*" || l.fields.size() < 4 || !first_field_is(l, "LIST")) continue;
    MailboxInfo box;
    for (const Token& t : as_list(l.fields[1])) box.attributes.push_back(as_string(t));
    // An extended LIST may report names that have no mailbox behind them; they stay out of both
    // boxes and index.
    if (box.has_attr("\\NonExistent")) continue;
    box.delimiter = as_string(l.fields[2]);
    box.raw = as_string(l.fields[3]);
    box.name = decode_mailbox(box.raw);
    box.subscribed = extended ? box.has_attr("\\Subscribed") : true;
    index[box.raw] = boxes.size();
    boxes.push_back(std::move(box));
  }
  // Runs after the loop because a STATUS line can only be matched once its mailbox is in index.
  apply_status(boxes, index, lines);

  if (!extended) {
    try {
      std::vector<Line> lsub = execute("LSUB \"\" \"*\"");
      // Cleared only after LSUB has returned, so a failed command leaves the earlier value of true
      // in place.
      for (auto& b : boxes) b.subscribed = false;
      for (const Line& l : lsub) {
        if (l.tag != "*" || l.fields.size() < 4 || !first_field_is(l, "LSUB")) continue;
        auto it = index.find(as_string(l.fields[3]));
        if (it != index.end()) boxes[it->second].subscribed = true;
      }
    } catch (const Error&) {
      // Without a subscription list every mailbox counts as subscribed.
    }
  }
  if (!status_in_list) {
    // Costs one round trip for each selectable mailbox. The try sits inside the loop so that one
    // refusal does not stop the rest.
    for (const auto& b : std::vector<MailboxInfo>(boxes)) {
      if (b.has_attr("\\Noselect")) continue;
      try {
        apply_status(boxes, index, execute("STATUS", {b.raw, Raw{"(MESSAGES UNSEEN)"}}));
      } catch (const Error&) {
        // The mailbox simply has no counts.
      }
    }
  }
  return boxes;
}

SelectResult Client::select(std::string_view raw, bool read_only) {
  std::vector<Line> lines;
  try {
    lines = execute(read_only ? "EXAMINE" : "SELECT", {raw});
  } catch (...) {
    std::lock_guard s(state_mu_);
    // A failed SELECT or EXAMINE leaves no mailbox selected on the server, even if one was open
    // before, so the recorded state must go too.
    selected_.clear();
    selected_exists_ = 0;
    throw;
  }
  SelectResult r;
  r.read_only = read_only;
  for (const Line& l : lines) {
    if (l.fields.size() >= 2 && iequals(as_string(l.fields[1]), "EXISTS")) r.exists = as_number(l.fields[0]);
    auto [code, arg] = response_code(l.text);
    // The server may open a mailbox read-only even when SELECT asked for write access.
    if (code == "READ-ONLY") {
      r.read_only = true;
    } else if (code == "UIDVALIDITY") {
      r.uid_validity = static_cast<uint32_t>(as_number(Token::atom(arg)));
    } else if (code == "UIDNEXT") {
      r.uid_next = static_cast<uint32_t>(as_number(Token::atom(arg)));
    }
  }
  std::lock_guard s(state_mu_);
  selected_ = std::string(raw);
  // A negative count is raised to 0 first, since the cast would turn -1 into a huge unsigned
  // value.
  selected_exists_ = static_cast<uint64_t>(std::max<int64_t>(r.exists, 0));
  return r;
}

uint64_t Client::selected_size() {
  std::lock_guard s(state_mu_);
  return selected_exists_;
}

std::string Client::selected() {
  // Waits for a sink fetch in progress, which holds mu_ throughout; selected_size() takes only
  // state_mu_. Keep the order mu_, then state_mu_.
  std::lock_guard lock(mu_);
  std::lock_guard s(state_mu_);
  return selected_;
}

namespace {
// Joins the results of all lines carrying the keyword, as a server may split them. Numbers come
// from l.numbers and from any fields after the keyword.
std::vector<uint32_t> collect_uids(std::vector<Line> lines, std::string_view keyword) {
  std::vector<uint32_t> out;
  for (Line& l : lines) {
    if (l.fields.empty() || !first_field_is(l, keyword)) continue;
    if (out.empty()) {
      out = std::move(l.numbers);
    } else {
      out.insert(out.end(), l.numbers.begin(), l.numbers.end());
    }
    // 0 is not a valid UID.
    std::erase(out, 0u);
    for (size_t i = 1; i < l.fields.size(); ++i) {
      int64_t n = as_number(l.fields[i]);
      if (n > 0) out.push_back(static_cast<uint32_t>(n));
    }
  }
  return out;
}
}  // namespace

std::vector<uint32_t> Client::uid_search(std::string_view criteria, const std::vector<Arg>& args) {
  std::string command = "UID SEARCH ";
  // The charset is needed only when arguments carry text, and IMAP forbids naming one once UTF-8
  // mode is enabled.
  if (!utf8_enabled() && !args.empty()) command += "CHARSET UTF-8 ";
  command.append(criteria);
  return collect_uids(execute_expecting(command, args, selected_size()), "SEARCH");
}

std::vector<uint32_t> Client::uid_sort(std::string_view sort_criteria, std::string_view search_criteria,
                                       const std::vector<Arg>& args) {
  // Unlike SEARCH, SORT requires a charset in its grammar. The parentheses are added here, so
  // callers pass bare sort criteria.
  std::string command = fmt::format("UID SORT ({}) UTF-8 {}", sort_criteria, search_criteria);
  return collect_uids(execute_expecting(command, args, selected_size()), "SORT");
}

std::vector<FetchItem> Client::uid_fetch(std::string_view uid_set, std::string_view items) {
  std::vector<FetchItem> out;
  for (Line& l : execute(fmt::format("UID FETCH {} {}", uid_set, items))) {
    auto f = parse_fetch(std::move(l));
    // Servers may send FETCH lines unasked, for instance on flag changes. Without a UID they
    // cannot be tied to a message and are dropped.
    if (f && f->uid != 0) out.push_back(std::move(*f));
  }
  return out;
}

std::vector<FetchItem> Client::uid_fetch(std::string_view uid_set, std::string_view items, LiteralSink& sink) {
  std::vector<Line> lines;
  {
    // Held from setting the sink to clearing it, so that no other command's literals land in this
    // caller's sink. Hence execute_locked() here.
    std::lock_guard lock(mu_);
    rd_->set_literal_sink(&sink);
    try {
      lines = execute_locked(fmt::format("UID FETCH {} {}", uid_set, items), {}, 0);
    } catch (...) {
      // The sink belongs to the caller and may be gone after the throw, so the reader must not
      // keep its address.
      rd_->set_literal_sink(nullptr);
      throw;
    }
    rd_->set_literal_sink(nullptr);
  }
  std::vector<FetchItem> out;
  for (Line& l : lines) {
    auto f = parse_fetch(std::move(l));
    if (f && f->uid != 0) out.push_back(std::move(*f));
  }
  return out;
}

// An empty flag list still sends "()", which with the op FLAGS clears the flags.
void Client::uid_store(std::string_view uid_set, std::string_view op, const std::vector<std::string>& flags) {
  execute(fmt::format("UID STORE {} {} ({})", uid_set, op, join_flags(flags)));
}

void Client::uid_copy(std::string_view uid_set, std::string_view target_raw) {
  execute(fmt::format("UID COPY {}", uid_set), {target_raw});
}

void Client::uid_move(std::string_view uid_set, std::string_view target_raw) {
  if (has("MOVE") || has("IMAP4rev2")) {
    execute(fmt::format("UID MOVE {}", uid_set), {target_raw});
    return;
  }
  // A failed copy throws before anything is deleted, so the order matters.
  uid_copy(uid_set, target_raw);
  delete_uids(uid_set);
}

void Client::delete_uids(std::string_view uid_set) {
  uid_store(uid_set, "+FLAGS.SILENT", {"\\Deleted"});
  // UID EXPUNGE removes only messages in the set that are already marked \Deleted, which is why
  // the flag is stored first.
  if (has("UIDPLUS") || has("IMAP4rev2")) {
    execute(fmt::format("UID EXPUNGE {}", uid_set));
  } else {
    execute("EXPUNGE");
  }
}

// Writes the local time with its offset. Unix time 0 at offset -12600 becomes "31-Dec-1969
// 20:30:00 -0330".
std::string format_internal_date(const Instant& t) {
  using namespace std::chrono;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  sys_seconds local{seconds(t.unix_seconds() + t.offset_seconds())};
  // floor rounds down before 1970 as well: -12600 seconds falls on day -1 and leaves 73800
  // seconds, a time of day that is not negative.
  sys_days day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  int off = t.offset_seconds();
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:02}-{}-{:04} {:02}:{:02}:{:02} {}{:02}{:02}", static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), sign, off / 3600, (off % 3600) / 60);
}

// Returns the UID the server gave the new message, or 0 if the reply has no usable APPENDUID code.
uint32_t Client::append(std::string_view mailbox_raw, const std::vector<std::string>& flags,
                        const std::optional<Instant>& internal_date, std::string_view message) {
  std::string flag_list = "(" + join_flags(flags) + ")";
  std::string date = internal_date ? "\"" + format_internal_date(*internal_date) + "\"" : std::string();
  // APPEND fixes this order: mailbox, optional flags, optional date, message. Flags and date go as
  // Raw because they already carry their own parentheses or quotes.
  std::vector<Arg> args{mailbox_raw};
  if (!flags.empty()) args.emplace_back(Raw{flag_list});
  if (internal_date) args.emplace_back(Raw{date});
  args.emplace_back(Literal{message});
  for (const Line& l : execute("APPEND", args)) {
    auto [code, arg] = response_code(l.text);
    if (code != "APPENDUID") continue;
    std::vector<std::string> words;
    for (auto& w : split(arg, ' ')) {
      if (!w.empty()) words.push_back(w);
    }
    if (words.size() != 2) continue;
    // The first word is the UIDVALIDITY and the second the UID, so "38505 3955" returns 3955.
    return parse_uint32_clamped(words[1]);
  }
  return 0;
}

// This and the commands below expect raw names, as in MailboxInfo::raw, not decoded ones.
void Client::create(std::string_view raw) { execute("CREATE", {raw}); }

void Client::rename(std::string_view old_raw, std::string_view new_raw) { execute("RENAME", {old_raw, new_raw}); }

void Client::delete_mailbox(std::string_view raw) { execute("DELETE", {raw}); }

void Client::subscribe(std::string_view raw, bool on) { execute(on ? "SUBSCRIBE" : "UNSUBSCRIBE", {raw}); }

// Gives the server a chance to report pending changes, and hands those lines back unparsed.
std::vector<Line> Client::noop() { return execute("NOOP"); }

}  // namespace corvane::imap
