// Message content: the source, single parts for the page, and saving a part.
// Mail is outside input: parts are only shown inline for a few passive types,
// always under a sandboxing policy, and everything else is a download.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "api/content_routes.h"
#include "api/json_io.h"
#include "api/mail_routes.h"
#include "api/router.h"
#include "base/file.h"
#include "base/free_memory.h"
#include "base/text.h"
#include "files/store.h"
#include "mail/compose_encoding.h"
#include "mail/media_type.h"
#include "mail/mime_parse.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPartPolicy = "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'";
constexpr const char* kRawPolicy = "sandbox; default-src 'none'";
// A PDF shown inline: the engines' own viewers do not run in a sandbox, and
// WebKit's cannot load the document under default-src 'none'; the part gets
// neither, but no script, plug-in, form or base of its own, and only the
// page may frame it.
constexpr const char* kPdfPolicy =
    "script-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
constexpr std::size_t kMaxRawBytes = std::size_t{256} << 20;
// A transfer this large frees memory worth handing back (a few milliseconds).
constexpr std::size_t kTrimAfter = std::size_t{8} << 20;

const std::set<std::string, std::less<>>& inline_safe() {
  static const std::set<std::string, std::less<>> types = {
      "image/png",    "image/jpeg",      "image/gif",  "image/webp",    "image/bmp",
      "image/x-icon", "application/pdf", "text/plain", "text/calendar",
  };
  return types;
}

// "inline; filename=..." with the name in RFC 2231 form where it needs it;
// a name that cannot be written as a parameter is left out.
std::string disposition(const char* type, const std::string& name) {
  std::string v = mail::format_media_type(type, {{"filename", name}});
  return v.empty() ? std::string(type) : v;
}

// Streams a reader to the answer, at most limit bytes (0: no limit).
Response::StreamFn pump(std::shared_ptr<Reader> data, std::size_t limit, std::function<void(const Error&)> on_fail) {
  return [data = std::move(data), limit, on_fail = std::move(on_fail)](StreamWriter& w) {
    char buf[32 * 1024];
    std::size_t sent = 0;
    try {
      for (;;) {
        std::size_t want = sizeof buf;
        if (limit > 0) {
          if (sent >= limit) break;
          want = std::min(want, limit - sent);
        }
        std::size_t got = data->read(buf, want);
        if (got == 0) break;
        if (!w.write(std::string_view(buf, got))) break;  // the client went away
        sent += got;
      }
    } catch (...) {
      if (on_fail) on_fail(current_error());
    }
    data->close();
    // What a large transfer freed stays with the allocator (its blocks are
    // of the sizes it keeps, in the arenas of the threads that made them):
    // it goes back to the system now, not held by a program that runs all day.
    if (sent >= kTrimAfter) give_free_memory_back();
  };
}

void handle_part(Deps& d, Request& req, Response& res) {
  std::shared_ptr<const app::Account> acc;
  ReaderPtr data;
  std::string name = req.query_value("name");
  std::string type = to_lower(req.query_value("type"));
  try {
    acc = mail_account(d, req);
    data = acc->mail->attachment(req.context(), req.path_value("mid"), req.path_value("pid"), name, type);
  } catch (...) {
    Error err = current_error();
    write_error(res, d.err_status(err), err);
    return;
  }
  res.set_header("Content-Security-Policy", kPartPolicy);
  res.set_header("Cache-Control", "private, max-age=3600");

  auto media = mail::parse_media_type(type, true);
  bool show = media && inline_safe().count(media->type) > 0 && req.query_value("download").empty();
  std::string content_type;
  if (show) {
    content_type = type;
    if (media->type == "text/plain" || media->type == "text/calendar") content_type = media->type + "; charset=utf-8";
    // The type goes out as a header value: anything that could end it is refused.
    if (content_type.find_first_of("\r\n") != std::string::npos) show = false;
  }
  if (show) {
    res.set_header("Content-Disposition", disposition("inline", name));
    if (media->type == "application/pdf") res.set_header("Content-Security-Policy", kPdfPolicy);
  } else {
    content_type = "application/octet-stream";
    res.set_header("Content-Disposition", disposition("attachment", name));
  }
  Logger log = d.log;
  res.status = 200;
  res.stream(content_type, pump(std::shared_ptr<Reader>(std::move(data)), 0, [log](const Error& err) {
               log.debug("attachment transfer aborted", {{"err", err}});
             }));
}

void handle_raw(Deps& d, Request& req, Response& res) {
  ReaderPtr data;
  try {
    auto acc = mail_account(d, req);
    data = acc->mail->raw(req.context(), req.path_value("mid"));
  } catch (...) {
    Error err = current_error();
    write_error(res, d.err_status(err), err);
    return;
  }
  res.set_header("Content-Security-Policy", kRawPolicy);
  std::string content_type = "text/plain; charset=utf-8";
  if (!req.query_value("download").empty()) {
    content_type = "message/rfc822";
    res.set_header("Content-Disposition", "attachment; filename=\"message.eml\"");
  }
  res.status = 200;
  res.stream(content_type, pump(std::shared_ptr<Reader>(std::move(data)), kMaxRawBytes, nullptr));
}

}  // namespace

// Request bodies (named, so that their JSON forms link like any record's).
namespace content_body {
struct SaveRequest {
  std::string name;
  std::string type;
  bool open = false;
};
CORVANE_JSON_DECLARE(SaveRequest);
CORVANE_JSON_RECORD(SaveRequest, json::field("name", &SaveRequest::name), json::field("type", &SaveRequest::type),
                    json::field("open", &SaveRequest::open))
}  // namespace content_body
using content_body::SaveRequest;

std::string save_stream(Deps& d, const std::string& folder, const std::string& name, Reader& data) {
  // A name from a message or a request may carry path elements or control
  // characters; only a clean last element may reach the file system.
  std::string wished = mail::sanitize_filename(name);
  if (wished.empty()) wished = "download";
  std::string path = d.desktop.unique_path(folder, wished);
  fs::path p(path);
  std::string base = p.filename().string();
  files::valid_name(base);
  if (p.parent_path().lexically_normal() != fs::path(folder).lexically_normal()) {
    throw wrapf(files::ErrInvalidPath, "{}: {}", files::ErrInvalidPath, quote(path));
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw errorf("create {}: {}", path, errno_text(errno));
  // On any failure the partly written file goes again.
  auto fail = [&](const std::string& cause) {
    ::close(fd);
    fd = -1;
    ::unlink(path.c_str());
    return errorf("write {}: {}", path, cause);
  };
  try {
    char buf[32 * 1024];
    while (std::size_t got = data.read(buf, sizeof buf)) {
      std::size_t off = 0;
      while (off < got) {
        ssize_t n = ::write(fd, buf + off, got - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail(errno_text(errno));
        off += static_cast<std::size_t>(n);
      }
    }
  } catch (const Error& e) {
    if (fd < 0) throw;
    Error cause = e;
    ::close(fd);
    ::unlink(path.c_str());
    throw wrapf(cause, "write {}: {}", path, cause);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw errorf("write {}: {}", path, errno_text(err));
  }
  return path;
}

Delivered deliver_file(Deps& d, Reader& data, const std::string& name, bool open, const std::string& account) {
  bool dangerous = open && d.desktop.is_dangerous(name);
  std::string folder;
  if (!open || dangerous) {
    folder = d.desktop.downloads_dir();
  } else {
    folder = d.copies.open_folder(account).string();
  }
  std::string path = save_stream(d, folder, name, data);
  try {
    d.desktop.mark_downloaded(path);
  } catch (...) {
    d.log.debug("could not mark download", {{"path", path}, {"err", current_error()}});
  }
  try {
    if (!open || dangerous) {
      d.desktop.reveal(path);
    } else {
      d.desktop.open_file(path);
    }
  } catch (...) {
    d.log.warn("could not launch file manager", {{"err", current_error()}});
  }
  return {path, dangerous};
}

void register_content_routes(Router& r, Deps& d) {
  r.handle("GET /api/accounts/{acc}/messages/{mid}/raw",
           [&d](Request& req, Response& res) { handle_raw(d, req, res); });
  r.handle("GET /api/accounts/{acc}/messages/{mid}/parts/{pid}",
           [&d](Request& req, Response& res) { handle_part(d, req, res); });
  r.json("POST /api/accounts/{acc}/messages/{mid}/parts/{pid}/save", [&d](Request& req) -> JsonResult {
    auto acc = mail_account(d, req);
    SaveRequest body;
    decode(req, body);
    ReaderPtr data =
        acc->mail->attachment(req.context(), req.path_value("mid"), req.path_value("pid"), body.name, body.type);
    Delivered out = deliver_file(d, *data, body.name, body.open, req.path_value("acc"));
    data->close();
    Json j = Json::object();
    j["path"] = out.path;
    j["blocked"] = out.blocked;
    return j;
  });
}

}  // namespace corvane::api
