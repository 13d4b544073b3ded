/*
 * Turns a stored message into a standalone HTML page that opens its own print dialog, then hands
 * that page to the desktop. handle_print drives the work: it reads the request, fetches the
 * message, lets embed_cid_images swap image references for inline data, has print_page build the
 * document and write_print_file store it. Later steps use the results of earlier ones, so the
 * images must be embedded before the page is built. The page loads nothing from outside, since its
 * policy admits only data: images, inline styles and one script known by its hash.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "api/desktop_routes.h"
#include "api/json_io.h"
#include "api/mail_routes.h"
#include "api/temp_copies.h"
#include "app/manager.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/markup.h"
#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/reader.h"
#include "base/text.h"
#include "mail/records.h"

namespace corvane::api {

namespace fs = std::filesystem;

namespace {

// The policy in print_page carries the hash of exactly these bytes, and a browser runs the inline
// script only when the hash fits. The script element must therefore hold this text without added
// spaces or line breaks.
constexpr std::string_view kPrintScript = "window.addEventListener('load',function(){window.print()});";
// Limit for one image, counted before base64, which makes the data a third longer: 6 MiB read
// becomes 8 MiB in the page.
constexpr size_t kMaxImageBytes = 8u << 20;

// An entry without a name shows the bare email. The angle brackets around an email are still raw
// here; row in print_page escapes them.
std::string addresses(const std::vector<mail::Address>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += "; ";
    out += a.name.empty() ? a.email : a.name + " <" + a.email + ">";
  }
  return out;
}

// "2024-05-01 14:03" in the computer's local time.
std::string local_time(const Instant& t) {
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds());
  std::tm tm{};
  // An empty result makes print_page leave the date row out.
  if (!::localtime_r(&secs, &tm)) return {};
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 print as 2024-05.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

// Key case is ignored and a null value counts as absent, so callers test just for nullptr. The
// result points into j, which must outlive it.
const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (iequals(it.key(), key) && !it.value().is_null()) return &it.value();
  }
  return nullptr;
}

// An absent member becomes an empty text, while a number, list or object fails the request.
std::string text_of(const Json* v, std::string_view key) {
  if (!v) return {};
  if (!v->is_string())
    throw wrapf(ErrBadRequest, "{}: invalid JSON: {} must be a text", ErrBadRequest, std::string(key));
  return v->get<std::string>();
}

// The label passed in holds the default and is kept when the given one is absent, blank or longer
// than 60 bytes after trimming. Only a value that is not a text is an error.
void pick_label(std::string& label, const Json& labels, std::string_view key) {
  std::string given = trim(text_of(member(labels, key), key));
  if (!given.empty() && given.size() <= 60) label = given;
}

// Covers the ends of quoted and unquoted attribute values and of a CSS url(...), because
// references are found by scanning text, not by parsing the markup.
bool ends_reference(char c) {
  return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '>' || c == ')';
}

std::string read_limited(Reader& r, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // Asking for no more than what is left keeps the result within the limit: with 10 bytes left,
    // at most 10 are requested. A longer source is cut there without a sign to the caller.
    size_t n = r.read(buf, std::min(sizeof buf, limit - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Entries of the print folder older than an hour go; what cannot be read or
// removed stays. Links are removed as links; folders stay.
void cleanup_old(int dir_fd) {
  // closedir also closes the descriptor given to fdopendir, so the listing works on a duplicate
  // and the caller can go on using dir_fd to create its file.
  int fd = ::dup(dir_fd);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::time_t limit = std::time(nullptr) - 3600;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The run lock is kept whatever its age.
    if (name == "." || name == ".." || name == kRunLockName) continue;
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW, type and age would be those of a link's target instead of the
    // link itself.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_mtime < limit) ::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(d);
}

// One random byte gives one digit, by its remainder: byte 137 becomes '7'.
std::string random_digits(size_t n) {
  std::string bytes = random_bytes(n);
  std::string out;
  for (unsigned char b : bytes) out += static_cast<char>('0' + b % 10);
  return out;
}

}  // namespace

// Copies the body piece by piece and replaces each "cid:" reference on the way. With a PNG
// attachment whose cid is logo1, src="cid:logo1" becomes src="data:image/png;base64,..." with the
// quotes untouched. A reference that matches no image attachment is dropped, leaving an empty src.
std::string embed_cid_images(const Context& ctx, app::MailBackend& backend, const mail::Message& msg,
                             const std::string& body) {
  std::map<std::string, const mail::Attachment*> by_cid;
  for (const auto& a : msg.attachments) {
    // When two attachments share a cid, the later one wins. The pointers refer into msg, which
    // stays unchanged during the call.
    if (!a.cid.empty()) by_cid[a.cid] = &a;
  }
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    size_t at = i;
    bool found = false;
    for (; at + 4 <= body.size(); ++at) {
      // The prefix is matched in any case and needs at least one reference character after it, so
      // a bare "cid:" before a quote is copied as it stands.
      if (iequals(std::string_view(body).substr(at, 4), "cid:") && at + 4 < body.size() &&
          !ends_reference(body[at + 4])) {
        found = true;
        break;
      }
    }
    if (!found) {
      out.append(body, i, std::string::npos);
      break;
    }
    out.append(body, i, at - i);
    size_t end = at + 4;
    while (end < body.size() && !ends_reference(body[end])) ++end;
    std::string_view ref = std::string_view(body).substr(at + 4, end - at - 4);
    while (!ref.empty() && (ref.front() == '<' || ref.front() == '>')) ref.remove_prefix(1);
    while (!ref.empty() && (ref.back() == '<' || ref.back() == '>')) ref.remove_suffix(1);
    auto it = by_cid.find(std::string(ref));
    if (it != by_cid.end() && it->second->type.rfind("image/", 0) == 0) {
      const mail::Attachment& a = *it->second;
      try {
        ReaderPtr r = backend.attachment(ctx, msg.id, a.id, a.name, a.type);
        std::string data = read_limited(*r, kMaxImageBytes);
        r->close();
        // Appended only after reading and closing have succeeded, so a failure halfway leaves no
        // partial data in the page.
        out += "data:" + a.type + ";base64," + base64_encode(data);
      } catch (const Error&) {
        // An image that cannot be read is left out; the print goes on.
      }
    }
    // Going on at the ending character, not after it, lets the next round copy the closing quote
    // or bracket.
    i = end;
  }
  return out;
}

// Subject, labels and header values are escaped here, but body goes in as HTML, so a caller with
// plain text must escape it first, as handle_print does.
std::string print_page(const mail::Message& msg, const std::string& body, const PrintLabels& labels) {
  std::string rows;
  auto row = [&rows](const std::string& label, const std::string& value) {
    // A header without a value gets no row, so a message without copies shows no cc line.
    if (value.empty()) return;
    rows += "<tr><th>" + escape_markup(label) + ":</th><td>" + escape_markup(value) + "</td></tr>";
  };
  std::vector<std::string> names;
  for (const auto& a : msg.attachments) {
    // Inline images belong to the body and are not listed as attachments.
    if (!a.inline_image) names.push_back(a.name);
  }
  std::string attachment_names;
  for (const auto& n : names) attachment_names += (attachment_names.empty() ? "" : "; ") + n;
  row(labels.from, addresses(msg.from));
  // A message without a date has nothing true to show here.
  row(labels.sent, msg.date.is_zero() ? std::string() : local_time(msg.date));
  row(labels.to, addresses(msg.to));
  row(labels.cc, addresses(msg.cc));
  row(labels.attachments, attachment_names);

  std::string subject = escape_markup(msg.subject);
  std::string page;
  page += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">";
  // A policy in a meta element governs only what comes after it, so it has to stand before the
  // style, the script and the message body.
  page +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
      "style-src 'unsafe-inline'; script-src 'sha256-" +
      base64_encode(crypto::sha256(kPrintScript)) + "'\">";
  page += "<title>" + subject + "</title>";
  page +=
      "<style>body{font-family:Calibri,\"Segoe UI\",Arial,sans-serif;font-size:11pt;margin:2em}"
      ".hdr{border-bottom:2px solid #000;margin-bottom:1em;padding-bottom:.5em}"
      ".hdr h1{font-size:14pt;margin:0 0 .5em}"
      ".hdr th{text-align:left;vertical-align:top;padding-right:1em;white-space:nowrap}"
      "img{max-width:100%}</style>";
  page += "<script>" + std::string(kPrintScript) + "</script>";
  page += "</head><body><div class=\"hdr\"><h1>" + subject + "</h1><table>" + rows + "</table></div>\n";
  page += body;
  page += "\n</body></html>\n";
  return page;
}

// Returns the full path of a new file that only its owner can read or write. A failure at any step
// is thrown with the path in its text.
std::string write_print_file(const std::string& page) {
  DirFd dir_fd;
  fs::path dir = print_dir(dir_fd);
  cleanup_old(dir_fd.fd);
  for (int attempt = 0;; ++attempt) {
    std::string name = "nachricht-" + random_digits(10) + ".html";
    fs::path path = dir / name;
    // O_EXCL makes an existing name fail instead of being overwritten. Opening relative to dir_fd
    // keeps to the folder that print_dir opened, even if its path is renamed meanwhile.
    int fd = ::openat(dir_fd.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // A taken name is tried again with new digits. Attempts 0 to 99 may repeat; the next
      // collision is thrown, as is any other error at once.
      if (errno == EEXIST && attempt < 100) continue;
      throw errorf("open {}: {}", path.string(), errno_text(errno));
    }
    size_t off = 0;
    while (off < page.size()) {
      // write may take fewer bytes than asked, so off advances by what was written and the loop
      // sends the rest.
      ssize_t n = ::write(fd, page.data() + off, page.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close can change errno, so the cause is saved first.
        int err = errno;
        ::close(fd);
        throw errorf("write {}: {}", path.string(), errno_text(err));
      }
      off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw errorf("close {}: {}", path.string(), errno_text(errno));
    return path.string();
  }
}

JsonResult handle_print(Deps& d, Request& req) {
  auto acc = mail_account(d, req);
  Json body = read_json_body(req);
  std::string body_html = text_of(member(body, "bodyHtml"), "bodyHtml");
  PrintLabels labels;
  if (const Json* l = member(body, "labels")) {
    if (!l->is_object()) throw wrapf(ErrBadRequest, "{}: invalid JSON: labels must be an object", ErrBadRequest);
    pick_label(labels.from, *l, "from");
    pick_label(labels.sent, *l, "sent");
    pick_label(labels.to, *l, "to");
    pick_label(labels.cc, *l, "cc");
    pick_label(labels.attachments, *l, "attachments");
  }
  mail::Message msg = acc->mail->get(req.context(), req.path_value("mid"));
  // A blank bodyHtml falls back to the message's own text, escaped, in a pre element whose
  // pre-wrap keeps line breaks but still wraps long lines.
  std::string content = trim(body_html).empty() ? "<pre style=\"white-space:pre-wrap;font-family:inherit\">" +
                                                      escape_markup(msg.text) + "</pre>"
                                                : body_html;
  content = embed_cid_images(req.context(), *acc->mail, msg, content);
  std::string path = write_print_file(print_page(msg, content, labels));
  // Registered before it is opened, so the file is on record even when the desktop refuses it and
  // the request fails.
  d.copies.add_print_file(path, req.path_value("acc"));
  try {
    d.desktop.open_file(path);
  } catch (const Error& e) {
    throw wrapf(e, "open print view: {}", e);
  }
  return Json{{"path", path}};
}

}  // namespace corvane::api
