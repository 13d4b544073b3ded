// The file routes over an account's file store. Paths are the store's: they
// pass through unchanged and the store applies its path rules.

#include <algorithm>

#include "api/account_operations.h"
#include "api/content_routes.h"
#include "api/desktop_routes.h"
#include "api/file_routes.h"
#include "api/json_io.h"
#include "api/mail_routes.h"
#include "api/route_support.h"
#include "api/router.h"
#include "api/upload_body.h"
#include "app/errors.h"
#include "app/events.h"
#include "app/manager.h"
#include "app/pim_server.h"
#include "base/text.h"
#include "files/store.h"
#include "mail/media_type.h"

namespace corvane::api {
namespace {

// 100 << 20 is 104857600 bytes; the attach route shifts it back by 20 to print 100 in its error
// text.
constexpr std::size_t kMaxAttachBytes = std::size_t{100} << 20;
// A request with 1000 paths passes and one with 1001 is refused before anything is deleted.
constexpr std::size_t kMaxDeletePaths = 1000;

}  // namespace

namespace file_body {
// The mkdir route trims name before the store sees it, while dir goes through as sent.
struct Mkdir {
  std::string dir;
  std::string name;
};
CORVANE_JSON_DECLARE(Mkdir);
CORVANE_JSON_RECORD(Mkdir, json::field("dir", &Mkdir::dir), json::field("name", &Mkdir::name))
struct Move {
  std::string from;
  std::string to;
};
CORVANE_JSON_DECLARE(Move);
CORVANE_JSON_RECORD(Move, json::field("from", &Move::from), json::field("to", &Move::to))
struct Delete {
  // The order matters: paths are removed one after the other and a failure leaves the rest
  // untouched.
  std::vector<std::string> paths;
};
CORVANE_JSON_DECLARE(Delete);
CORVANE_JSON_RECORD(Delete, json::field("paths", &Delete::paths))
struct Save {
  std::string path;
  // Stays false when the request leaves the field out.
  bool open = false;
};
CORVANE_JSON_DECLARE(Save);
CORVANE_JSON_RECORD(Save, json::field("path", &Save::path), json::field("open", &Save::open))
struct Attach {
  // The path belongs to the account in the URL; mail_account names the account whose mail receives
  // the file, and the two may differ.
  std::string path;
  std::string mail_account;
};
CORVANE_JSON_DECLARE(Attach);
CORVANE_JSON_RECORD(Attach, json::field("path", &Attach::path), json::field("mailAccount", &Attach::mail_account))
struct FromAttachment {
  // The reverse direction of Attach: mail_account is where the attachment is read, and the account
  // in the URL owns the store it is written to. The name is sanitized by the route before it
  // becomes a file name.
  std::string mail_account;
  std::string message_id;
  std::string part_id;
  std::string name;
  std::string type;
  std::string dir;
};
CORVANE_JSON_DECLARE(FromAttachment);
CORVANE_JSON_RECORD(FromAttachment, json::field("mailAccount", &FromAttachment::mail_account),
                    json::field("messageId", &FromAttachment::message_id),
                    json::field("partId", &FromAttachment::part_id), json::field("name", &FromAttachment::name),
                    json::field("type", &FromAttachment::type), json::field("dir", &FromAttachment::dir))
}  // namespace file_body

namespace {

// Runs one store call and rethrows a failure as bad_request_if_invalid returns it, so a broken
// store rule such as the folder name ".." is answered with 400. Wrap only the store call: account
// and decoding errors are meant to keep their own form. The return type follows fn, so calls
// without a result work too.
template <class F>
auto invalid_as_bad_request(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    throw bad_request_if_invalid(current_error());
  }
}

// Closes the reader on every way out of a scope, exceptions included. It does not own the reader,
// so declare it after the owner: locals are destroyed in reverse order, and the close then happens
// while the reader still exists.
struct ReaderCloser {
  Reader* r;
  ~ReaderCloser() {
    if (r != nullptr) r->close();
  }
};

// A reader that refuses to give more than limit bytes.
class LimitedReader final : public Reader {
 public:
  // Keeps a reference to inner, which must outlive this object, and its own copy of the error to
  // throw.
  LimitedReader(Reader& inner, std::size_t limit, Error too_long)
      : inner_(inner), left_(limit), too_long_(std::move(too_long)) {}
  std::size_t read(char* buf, std::size_t n) override {
    // A read of zero bytes must not reach the probe below, which would consume a byte or throw
    // although nothing was asked for.
    if (n == 0) return 0;
    // With the allowance used up, one more byte tells a stream of exactly limit bytes from a
    // longer one. For a limit of 5, a 5-byte stream gives 5 and then 0, while a 6-byte stream
    // gives 5 and then throws. The caller thus gets an error, never a silently shortened file.
    if (left_ == 0) {
      char probe;
      if (inner_.read(&probe, 1) > 0) throw too_long_;
      return 0;
    }
    // Asking for no more than left_ keeps the unsigned subtraction below from wrapping around.
    std::size_t got = inner_.read(buf, std::min(n, left_));
    left_ -= got;
    return got;
  }
  void close() override { inner_.close(); }

 private:
  Reader& inner_;
  std::size_t left_;
  Error too_long_;
};

using FileRoute = std::function<JsonResult(Request&, const app::Account&, files::Store&)>;

// The account and its file store: not connected 503, marked offline 503,
// no store 400.
std::shared_ptr<const app::Account> files_account_for_request(Deps& d, const Request& req) {
  return files_account(d, req.path_value("acc"));
}

// The media type of a stored file for a mail attachment.
std::string attachment_type(const std::string& stored, const std::string& name) {
  // The stored type wins if it parses, and only its type field is used. Otherwise the file name
  // decides, and a name without a known type gives application/octet-stream.
  if (auto media = mail::parse_media_type(stored, true)) return media->type;
  std::string t = to_lower(mail::type_for_file_name(name));
  return t.empty() ? "application/octet-stream" : t;
}

// Registered as a plain handler because it chooses its own status: a file over the read limit is
// 413, other errors go through err_status. The content is fetched completely before the answer
// starts, so a failure can still become a proper error answer.
void handle_content(Deps& d, Request& req, Response& res) {
  std::string data;
  try {
    // Does not go through files_account_for_request, which would refuse an account marked offline.
    data = file_content(d, req.context(), req.path_value("acc"), req.query_value("path"));
  } catch (...) {
    Error err = current_error();
    write_error(res, is(err, ErrFileTooLarge) ? 413 : d.err_status(err), err);
    return;
  }
  res.text(200, std::move(data), "application/octet-stream");
  // Stored content could be a page with scripts. The generic type above and this sandbox keep a
  // browser that opens the URL directly from running it with the application's origin.
  res.set_header("Content-Security-Policy", "sandbox; default-src 'none'");
  res.set_header("Cache-Control", "no-store");
}

// Deletes in the given order and stops at the first failure. What was
// deleted before it stays deleted: the change is announced and the error
// answer names those paths under "deleted".
void handle_delete(Deps& d, Request& req, Response& res) {
  // Lives outside the try so that the error path can see what was already removed.
  std::vector<std::string> deleted;
  try {
    auto acc = files_account_for_request(d, req);
    file_body::Delete body;
    decode(req, body);
    // Thrown before the first removal, so the error answer has an empty deleted list and no event
    // is published.
    if (body.paths.empty() || body.paths.size() > kMaxDeletePaths) throw bad_request("paths missing");
    for (const auto& p : body.paths) {
      invalid_as_bad_request([&] { acc->files->remove(req.context(), p); });
      // Recorded only after remove has returned, so the path that failed is not in the list.
      deleted.push_back(p);
    }
  } catch (...) {
    Error err = current_error();
    // Published for a partial delete too, since pages showing the folder would otherwise keep the
    // removed files.
    if (!deleted.empty()) publish(d, req, app::events::kFilesChanged);
    Json j = Json::object();
    j["error"] = err.text();
    j["code"] = code_name(err.code());
    j["deleted"] = deleted;
    write_json(res, d.err_status(err), j);
    return;
  }
  publish(d, req, app::events::kFilesChanged);
  write_json(res, 200, std::nullopt);
}

}  // namespace

std::string path_base(std::string_view path) {
  // Must be tested before slashes are stripped: afterwards an empty view means the path had only
  // slashes. So "" gives ".", "///" gives "/", and "/a/b/" becomes "/a/b" and then "b".
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

// The handlers keep d by reference, so it has to outlive the router.
void register_file_routes(Router& r, Deps& d) {
  // Wraps a route so that account and store are resolved anew for each request, before its body is
  // decoded. The local shared pointer keeps both alive until the route returns, even if the
  // manager drops the account meanwhile.
  auto add = [&](std::string_view pattern, FileRoute route) {
    r.json(pattern, [&d, route = std::move(route)](Request& req) -> JsonResult {
      auto acc = files_account_for_request(d, req);
      return route(req, *acc, *acc->files);
    });
  };

  r.json("GET /api/accounts/{acc}/files", [&d](Request& req) -> JsonResult {
    return file_list(d, req.context(), req.path_value("acc"), req.query_value("path"));
  });
  r.handle("GET /api/accounts/{acc}/files/content", [&d](Request& req, Response& res) { handle_content(d, req, res); });

  add("POST /api/accounts/{acc}/files/upload", [&d](Request& req, const app::Account&, files::Store&) -> JsonResult {
    UploadBody body(req);
    return body.send([&](Reader& content) {
      // Only the exact text "1" turns overwriting on; a missing value or "true" leaves it off.
      return upload_file(d, req.context(), req.path_value("acc"), req.query_value("dir"), req.query_value("name"),
                         req.query_value("type"), content, req.query_value("overwrite") == "1");
    });
  });
  add("POST /api/accounts/{acc}/files/mkdir",
      [&d](Request& req, const app::Account&, files::Store& store) -> JsonResult {
        file_body::Mkdir body;
        decode(req, body);
        std::string path =
            invalid_as_bad_request([&] { return store.mkdir(req.context(), body.dir, trim(body.name)); });
        // Comes after the store call, so a failed mkdir announces nothing; move and
        // from-attachment keep the same order.
        publish(d, req, app::events::kFilesChanged);
        return Json{{"path", path}};
      });

  add("POST /api/accounts/{acc}/files/move",
      [&d](Request& req, const app::Account&, files::Store& store) -> JsonResult {
        file_body::Move body;
        decode(req, body);
        invalid_as_bad_request([&] { store.move(req.context(), body.from, body.to); });
        publish(d, req, app::events::kFilesChanged);
        return std::nullopt;
      });

  // Not registered through add, because a failure here must also report the paths already deleted.
  r.handle("POST /api/accounts/{acc}/files/delete", [&d](Request& req, Response& res) { handle_delete(d, req, res); });

  add("POST /api/accounts/{acc}/files/save",
      [&d](Request& req, const app::Account&, files::Store& store) -> JsonResult {
        file_body::Save body;
        decode(req, body);
        files::OpenedFile f = store.open(req.context(), body.path);
        ReaderCloser closer{f.reader.get()};
        // The last path element becomes a file name on the local disk, so it is sanitized first:
        // "/Projects/Report.PDF" is delivered as Report.PDF.
        Delivered out =
            deliver_file(d, *f.reader, sanitize_name(path_base(body.path)), body.open, req.path_value("acc"));
        return Json{{"path", out.path}, {"blocked", out.blocked}};
      });

  add("POST /api/accounts/{acc}/files/attach",
      [&d](Request& req, const app::Account& acc, files::Store& store) -> JsonResult {
        file_body::Attach body;
        decode(req, body);
        // The account that gets the upload; acc is the one that holds the file.
        auto target = d.manager.get(body.mail_account);
        if (!target->mail) throw bad_request("target account has no mail");
        // A file of the mail server itself is referred to, not copied.
        if (app::StoredFileAttacher* server = acc.file_attacher()) {
          app::MailBackend& live = target->raw_mail ? *target->raw_mail : *target->mail;
          // A null result means the server could not refer to the file for this mail backend, and
          // the route goes on to copy the content.
          if (auto up = server->attach_stored(req.context(), live, body.path)) return json::to_json(*up);
        }
        files::OpenedFile f = store.open(req.context(), body.path);
        ReaderCloser closer{f.reader.get()};
        const Error too_large = bad_request(fmt::format("the file is larger than {} MB", kMaxAttachBytes >> 20));
        // Refuses by the reported size before any byte is uploaded. The LimitedReader below counts
        // the bytes really read and throws the same error, so a file that is longer than reported
        // does not get through either.
        if (f.size > static_cast<std::int64_t>(kMaxAttachBytes)) throw too_large;
        std::string name = path_base(body.path);
        LimitedReader content(*f.reader, kMaxAttachBytes, too_large);
        return json::to_json(target->mail->upload(req.context(), name, attachment_type(f.content_type, name), content));
      });

  add("POST /api/accounts/{acc}/files/from-attachment",
      [&d](Request& req, const app::Account&, files::Store& store) -> JsonResult {
        file_body::FromAttachment body;
        decode(req, body);
        auto source = d.manager.get(body.mail_account);
        if (!source->mail) throw bad_request("source account has no mail");
        ReaderPtr data = source->mail->attachment(req.context(), body.message_id, body.part_id, body.name, body.type);
        ReaderCloser closer{data.get()};
        std::string name = sanitize_name(body.name);
        // The last argument turns overwriting off: an existing file of that name is kept and the
        // request is answered with 400.
        std::string path = invalid_as_bad_request(
            [&] { return store.upload(req.context(), body.dir, name, body.type, *data, false); });
        publish(d, req, app::events::kFilesChanged);
        return Json{{"path", path}};
      });
}

}  // namespace corvane::api
