#include "backends/imap/service.h"

#include "base/text.h"
#include "backends/imap/convert.h"
#include "backends/imap/ids.h"
#include "backends/imap/refusal.h"
#include "imap/proto.h"
#include "imap/utf7.h"

namespace corvane::imapacct {

Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.imap_addr.empty()) throw Error("IMAP server address is missing");
  log_ = (cfg_.log ? *cfg_.log : default_logger()).with({{"component", "imapacct"}, {"server", cfg_.imap_addr}});
  if (cfg_.uploads) {
    uploads_ = cfg_.uploads;
  } else {
    uploads_ = std::make_shared<mail::UploadStore>(cfg_.upload_dir);
    owns_uploads_ = true;
  }
}

Service::~Service() = default;

std::shared_ptr<Service> make_service(Config cfg) { return std::make_shared<Service>(std::move(cfg)); }

std::unique_ptr<imap::Client> Service::dial(const Context& ctx) {
  imap::DialOptions opts;
  opts.logger = cfg_.log;
  auto c = imap::Client::dial(ctx, cfg_.imap_addr, cfg_.imap_security, cfg_.tls ? &*cfg_.tls : nullptr, opts);
  try {
    c->login(cfg_.username, cfg_.password);
  } catch (const Error& e) {
    try {
      c->logout();
    } catch (const std::exception&) {
    }
    throw wrapf(e, "IMAP login failed: {}", e);
  }
  return c;
}

void Service::with_conn(const Context& ctx, const Op& op) {
  std::lock_guard lock(mu_);
  std::string last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!conn_ || conn_->closed()) {
      conn_.reset();
      conn_ = dial(ctx);
      unselected_ = false;
    }
    try {
      op(*conn_);
      return;
    } catch (const Error& e) {
      if (imap::is_status_error(e) || !conn_->closed()) throw;
      log_.warn("connection lost, reconnecting", {{"err", e}});
      last = e.text();
    }
  }
  // The cause's text shows what went wrong; its chain stays out, so that a
  // broken response does not count as the network going away.
  throw Error("IMAP connection could not be re-established: " + last);
}

void Service::select(imap::Client& c, const std::string& raw) {
  c.select(raw, false);
  unselected_ = false;
}

void Service::ensure_selected(imap::Client& c, const std::string& raw) {
  if (unselected_ || c.selected() != raw) select(c, raw);
}

void Service::unselect_if(imap::Client& c, const std::string& raw) {
  if (unselected_ || c.selected() != raw) return;
  try {
    c.execute("UNSELECT");
    unselected_ = true;
  } catch (const Error&) {
    // A server without UNSELECT keeps the folder selected; the command
    // that follows decides.
  }
}

void Service::test(const Context& ctx) {
  with_conn(ctx, [](imap::Client& c) { c.noop(); });
}

void Service::close() {
  std::lock_guard lock(mu_);
  if (conn_) {
    try {
      conn_->logout();
    } catch (const std::exception&) {
    }
    conn_.reset();
  }
  if (owns_uploads_) {
    try {
      uploads_->clear();
    } catch (const std::exception&) {
    }
  }
}

std::vector<mail::Folder> Service::folders(const Context& ctx) {
  std::vector<imap::MailboxInfo> boxes;
  with_conn(ctx, [&](imap::Client& c) { boxes = c.list(); });
  FolderListing listing = build_folders(boxes);
  std::lock_guard lock(mu_);
  delims_ = std::move(listing.delims);
  roles_ = std::move(listing.roles);
  return std::move(listing.folders);
}

std::optional<std::string> Service::find_role(const Context& ctx, const std::string& role) {
  auto lookup = [&]() -> std::pair<std::string, bool> {
    std::lock_guard lock(mu_);
    if (!roles_) return {{}, false};
    auto it = roles_->find(role);
    return {it == roles_->end() ? std::string() : it->second, true};
  };
  auto [raw, have_map] = lookup();
  if (raw.empty() && !have_map) {
    folders(ctx);
    raw = lookup().first;
  }
  if (raw.empty()) return std::nullopt;
  return raw;
}

std::string Service::role_raw(const Context& ctx, const std::string& role) {
  auto raw = find_role(ctx, role);
  if (!raw) throw errorf("no {} folder found on the IMAP server", role);
  return *raw;
}

std::string Service::child_name(const std::string& parent_raw, const std::string& name) const {
  if (parent_raw.empty()) return name;
  auto it = delims_.find(parent_raw);
  std::string delim = it == delims_.end() ? "/" : it->second;
  return parent_raw + delim + name;
}

// A folder name the server refused (RFC 5530 codes), in plain words; the
// server's answer goes to the log. Other refusals read as those of any change.
Error Service::name_refusal(const imap::StatusError& e, const std::string& name, std::string_view action) const {
  const std::string code = imap::response_code(e.reply()).first;
  if (code != "ALREADYEXISTS" && code != "CANNOT") return change_refusal(e, action, log_);
  log_.info("the server refused a folder name", {{"err", e}});
  if (code == "ALREADYEXISTS") {
    return Error(fmt::format("a folder named {} already exists", quote(name)), ErrorCode::invalid_argument);
  }
  return Error("the server does not accept this folder name", ErrorCode::invalid_argument);
}

std::string Service::create_folder(const Context& ctx, const std::string& name, const std::string& parent_id) {
  if (trim(name).empty()) throw Error("folder name is empty");
  std::string parent_raw = parent_id.empty() ? std::string() : folder_raw(parent_id);
  std::string raw;
  with_conn(ctx, [&](imap::Client& c) {
    raw = child_name(parent_raw, c.mailbox_name(name));
    try {
      c.create(raw);
    } catch (const imap::StatusError& e) {
      throw name_refusal(e, name, fmt::format("create the folder {}", quote(name)));
    }
    c.subscribe(raw, true);
  });
  return folder_id(raw);
}

void Service::rename_folder(const Context& ctx, const std::string& id, const std::string& new_name,
                            const std::optional<std::string>& new_parent_id) {
  std::string raw = folder_raw(id);
  std::optional<std::string> known_delim;
  {
    std::lock_guard lock(mu_);
    if (auto it = delims_.find(raw); it != delims_.end()) known_delim = it->second;
  }
  std::string new_parent = new_parent_id && !new_parent_id->empty() ? folder_raw(*new_parent_id) : std::string();
  with_conn(ctx, [&](imap::Client& c) {
    // A folder not listed yet (just created, say): ask the server for its delimiter.
    std::string delim = known_delim.value_or("");
    if (!known_delim) {
      for (const auto& box : c.list()) {
        if (box.raw == raw) delim = box.delimiter;
      }
    }
    std::string parent = new_parent;
    if (!new_parent_id && !delim.empty()) {
      size_t p = raw.rfind(delim);
      if (p != std::string::npos && p > 0) parent = raw.substr(0, p);
    }
    std::string leaf = new_name.empty() ? leaf_name(raw, delim) : c.mailbox_name(new_name);
    std::string target = child_name(parent, leaf);
    if (target == raw) return;
    // The server renames the subfolders along, but not their subscriptions:
    // carry those over, or the subfolders drop out of the tree.
    std::vector<std::string> subscribed_inferiors;
    if (!delim.empty()) {
      const std::string prefix = raw + delim;
      for (const auto& box : c.list()) {
        if (box.subscribed && box.raw.starts_with(prefix)) subscribed_inferiors.push_back(box.raw.substr(raw.size()));
      }
    }
    unselect_if(c, raw);
    try {
      c.rename(raw, target);
    } catch (const imap::StatusError& e) {
      const std::string old_name = imap::decode_mailbox(leaf_name(raw, delim));
      throw name_refusal(e, new_name.empty() ? leaf : new_name, fmt::format("rename the folder {}", quote(old_name)));
    }
    try {
      c.subscribe(raw, false);
    } catch (const Error&) {
    }
    c.subscribe(target, true);
    for (const auto& rest : subscribed_inferiors) {
      try {
        c.subscribe(raw + rest, false);
      } catch (const Error&) {
      }
      c.subscribe(target + rest, true);
    }
  });
}

void Service::set_folder_subscribed(const Context& ctx, const std::string& id, bool subscribed) {
  std::string raw = folder_raw(id);
  const std::string action = fmt::format("{} the folder {}", subscribed ? "subscribe to" : "unsubscribe from",
                                         quote(imap::decode_mailbox(raw)));
  refused_in_plain_words(action, log_, [&] { with_conn(ctx, [&](imap::Client& c) { c.subscribe(raw, subscribed); }); });
}

namespace {

// Whether the server holds a subscription for exactly this raw name.
bool is_subscribed(imap::Client& c, const std::string& raw) {
  const bool extended = c.has("LIST-EXTENDED") || c.has("IMAP4rev2");
  const std::vector<imap::Line> lines =
      extended ? c.execute("LIST", {"", raw, imap::Raw{"RETURN (SUBSCRIBED)"}}) : c.execute("LSUB", {"", raw});
  const char* word = extended ? "LIST" : "LSUB";
  for (const auto& l : lines) {
    if (l.tag != "*" || l.fields.size() < 4 || !iequals(imap::as_string(l.fields[0]), word)) continue;
    if (imap::as_string(l.fields[3]) != raw) continue;
    if (!extended) return true;
    for (const auto& attr : imap::as_list(l.fields[1])) {
      if (iequals(imap::as_string(attr), "\\Subscribed")) return true;
    }
  }
  return false;
}

bool refused_for_subfolders(const Error& e) {
  const auto* refusal = dynamic_cast<const imap::StatusError*>(&e);
  return refusal != nullptr && imap::response_code(refusal->reply()).first == "HASCHILDREN";
}

}  // namespace

void Service::delete_folder(const Context& ctx, const std::string& id) {
  std::string raw = folder_raw(id);
  with_conn(ctx, [&](imap::Client& c) {
    unselect_if(c, raw);
    bool was_subscribed = false;
    try {
      was_subscribed = is_subscribed(c, raw);
    } catch (const Error& e) {
      if (!imap::is_status_error(e)) throw;
    }
    try {
      c.subscribe(raw, false);
    } catch (const Error& e) {
      if (!imap::is_status_error(e)) throw;
    }
    try {
      c.delete_mailbox(raw);
    } catch (const Error& e) {
      // A refused delete leaves the folder as it was, subscription included.
      if (was_subscribed && imap::is_status_error(e)) {
        try {
          c.subscribe(raw, true);
        } catch (const Error&) {
        }
      }
      if (refused_for_subfolders(e)) {
        throw wrapf(e, "the server does not delete a folder that has subfolders: delete or move them first ({})", e);
      }
      if (const auto* refusal = dynamic_cast<const imap::StatusError*>(&e); refusal && refusal->status() == "NO") {
        const std::string action = fmt::format("delete the folder {}", quote(imap::decode_mailbox(raw)));
        // IMAP never lets the inbox go (RFC 3501, 6.3.4); servers say so without a code.
        if (iequals(raw, "INBOX") && imap::response_code(refusal->reply()).first.empty()) {
          log_.warn("the server refused a change", {{"action", action}, {"err", e}});
          throw Error::wrap(fmt::format("the server refused to {}: the inbox cannot be deleted", action), e,
                            ErrorCode::permission_denied);
        }
        throw change_refusal(*refusal, action, log_);
      }
      throw;
    }
  });
}

std::vector<mail::Quota> Service::quotas(const Context& ctx) {
  std::vector<mail::Quota> out;
  with_conn(ctx, [&](imap::Client& c) {
    out.clear();
    if (!c.has("QUOTA")) return;
    std::vector<imap::Line> lines;
    try {
      lines = c.execute("GETQUOTAROOT", {"INBOX"});
    } catch (const Error&) {
      return;
    }
    out = parse_quotas(lines);
  });
  return out;
}

std::vector<mail::Identity> Service::identities(const Context&) { return cfg_.identities; }

}  // namespace corvane::imapacct
