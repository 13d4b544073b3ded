// The Graph mail service: uploads, drafts (large ones with attachments
// added one by one, big ones through upload sessions) and sending.

#include <cstring>

#include "backends/exchange/graph_json.h"
#include "backends/exchange/mail_service.h"
#include "backends/exchange/sent_marks.h"
#include "base/base64.h"
#include "mail/address_format.h"
#include "mail/compose.h"

namespace corvane::exchange {

using msgraph::seg;

namespace {

// Turns a draft into MIME text and hands it to Microsoft Graph, to be saved or to be sent. Both
// paths compose the whole message first and measure it: a small one goes up in a single Base64
// POST, a large one becomes a draft without attachments, to which attach adds them in order,
// through upload_chunks when they are big or of unknown size. If an attachment fails, the
// half-built draft is deleted before the error goes on. The earlier stored draft is removed after
// its replacement or the sending has succeeded.
template <class F>
struct SendScopeGuard {
  F fn;
  // Runs on return and on a throw alike. A destructor is implicitly noexcept, so an exception
  // leaving fn would end the program.
  ~SendScopeGuard() { fn(); }
};
template <class F>
SendScopeGuard(F) -> SendScopeGuard<F>;

// Four characters for each started group of three bytes: 4 bytes give 8. A message of 2,625,000
// bytes gives exactly 3,500,000 and still counts as small; one byte more is large.
std::int64_t b64_len(std::size_t n) { return static_cast<std::int64_t>((n + 2) / 3 * 4); }

// Reads exactly n bytes, or fewer at the end of the stream.
std::size_t read_full(Reader& r, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = r.read(buf + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

// The bytes already read, then the rest of the stream.
class PrefixReader : public Reader {
 public:
  PrefixReader(std::string prefix, Reader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (pos_ < prefix_.size()) {
      // A call that reaches the end of the prefix returns short instead of going on into rest_, so
      // callers must loop until a read gives 0.
      std::size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return rest_.read(buf, n);
  }

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
  // Borrowed: the stream must outlive this reader.
  Reader& rest_;
};

}  // namespace

mail::Upload MailService::upload(const Context&, const std::string& name, const std::string& type, Reader& data) {
  return uploads_->put(name, type, data);
}

ReaderPtr MailService::open_upload(const mail::Upload& u) { return app::open_upload(*this, *uploads_, u); }

std::string MailService::compose(const mail::Draft& draft, Instant now) {
  mail::Composed c = mail::compose(
      draft, [this](const mail::Upload& u) { return open_upload(u); }, now);
  return mail::with_bcc(c.raw, draft.bcc);
}

void MailService::post_mime(const Context& ctx, const std::string& path, const std::string& raw, Json* out) {
  std::string b64 = base64_encode(raw);
  netutil::HttpResponse resp = c_->send(ctx, "POST", path, &b64, "text/plain", nullptr);
  // sendMail passes null, so its answer body is left unparsed.
  if (out != nullptr) {
    try {
      *out = msgraph::read_answer(resp.body, &ctx);
    } catch (const Error& e) {
      throw wrapf(e, "Microsoft Graph: invalid answer for {}: {}", path, e);
    }
  }
}

std::string MailService::create_draft(const Context& ctx, const mail::Draft& draft, const std::string& raw) {
  if (b64_len(raw.size()) > kLargeDraft) return create_large_draft(ctx, draft);
  Json out;
  post_mime(ctx, root_ + "/messages", raw, &out);
  return str(out, "id");
}

std::string MailService::create_large_draft(const Context& ctx, const mail::Draft& draft) {
  // The draft goes up as MIME without its attachments, so that its headers
  // (In-Reply-To, References) and both text forms are kept; the attachments
  // follow one by one.
  mail::Draft bare = draft;
  bare.attachments.clear();
  Json out;
  post_mime(ctx, root_ + "/messages", compose(bare, Instant::now()), &out);
  std::string id = str(out, "id");
  // The service writes the names, types and content ids into header lines.
  mail::Draft clean = draft;
  mail::sanitize_draft_headers(clean);
  for (const auto& u : clean.attachments) {
    try {
      attach(ctx, id, !draft.html.empty(), u);
    } catch (const Error& e) {
      try {
        // A new context with its own minute: ctx may be what just expired or was cancelled, and
        // the deletion would then fail with it. A failure here is logged so that the attachment's
        // error still reaches the caller.
        permanent_delete(Context().with_timeout(std::chrono::seconds(60)), {id});
      } catch (const Error& cleanup) {
        log_.warn("could not remove incomplete draft", {{"err", cleanup}});
      }
      throw wrapf(e, "attachment {}: {}", quote(u.name), e);
    }
  }
  return id;
}

void MailService::attach(const Context& ctx, const std::string& message_id, bool has_html, const mail::Upload& u) {
  ReaderPtr r = open_upload(u);
  bool is_inline = has_html && u.inline_image && !u.cid.empty();
  std::string type = u.type.empty() ? "application/octet-stream" : u.type;
  std::int64_t size = u.size;
  std::string content;
  bool have_content = false;
  if (size >= 1 && size <= kInlineAttachment) {
    // One byte over the limit tells a stream of exactly 2,500,000 bytes from a longer one. With 10
    // declared and 2,600,000 present, this reads 2,500,001 and the rest follows below.
    std::string buf(static_cast<std::size_t>(kInlineAttachment) + 1, '\0');
    buf.resize(read_full(*r, buf.data(), buf.size()));
    if (static_cast<std::int64_t>(buf.size()) <= kInlineAttachment) {
      Json att = {{"@odata.type", "#microsoft.graph.fileAttachment"},
                  {"name", u.name},
                  {"contentType", type},
                  {"contentBytes", base64_encode(buf)},
                  {"isInline", is_inline}};
      if (is_inline) att["contentId"] = u.cid;
      c_->call(ctx, "POST", msg_path(message_id) + "/attachments", &att, nullptr);
      return;
    }
    // Longer than declared: the session announces the real length.
    PrefixReader rest(std::move(buf), *r);
    content = read_all(rest);
    have_content = true;
  } else if (size < 1) {
    content = read_all(*r);
    have_content = true;
  }
  // Taken before content is moved into the StringReader below; the session and the chunk ranges
  // must announce this same length.
  if (have_content) size = static_cast<std::int64_t>(content.size());
  Json item = {
      {"attachmentType", "file"}, {"name", u.name}, {"size", size}, {"contentType", type}, {"isInline", is_inline}};
  if (is_inline) item["contentId"] = u.cid;
  Json req = {{"AttachmentItem", item}};
  Json out;
  c_->call(ctx, "POST", msg_path(message_id) + "/attachments/createUploadSession", &req, &out);
  if (have_content) {
    StringReader sr(std::move(content));
    upload_chunks(ctx, str(out, "uploadUrl"), sr, size);
  } else {
    upload_chunks(ctx, str(out, "uploadUrl"), *r, size);
  }
}

void MailService::upload_chunks(const Context& ctx, const std::string& url, Reader& content, std::int64_t size) {
  if (url.rfind("https://", 0) != 0 || url.size() <= std::strlen("https://")) {
    throw Error("invalid upload session URL");
  }
  std::string buf(static_cast<std::size_t>(kChunk), '\0');
  std::int64_t offset = 0;
  while (offset < size) {
    std::int64_t n = std::min<std::int64_t>(size - offset, kChunk);
    std::size_t got = 0;
    try {
      got = read_full(content, buf.data(), static_cast<std::size_t>(n));
    } catch (const Error& e) {
      throw wrapf(e, "read attachment: {}", e);
    }
    if (static_cast<std::int64_t>(got) < n) {
      Error cause("unexpected EOF");
      throw wrapf(cause, "read attachment: {}", cause);
    }
    netutil::HttpRequest req;
    req.method = "PUT";
    req.url = url;
    req.body.assign(buf.data(), static_cast<std::size_t>(n));
    req.headers.set("Content-Type", "application/octet-stream");
    // The end of a range is inclusive: the first chunk of 7,000,000 bytes is 0-3276799/7000000,
    // the last 6553600-6999999/7000000.
    req.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + n - 1, size));
    netutil::HttpResponse resp = c_->http().send(ctx, req);
    if (resp.status < 200 || resp.status > 299) {
      std::string code, message;
      try {
        // A body that is not JSON, or is cut off by this limit, throws and is swallowed below; the
        // error then carries the status with an empty code and message.
        Json j = json::parse(std::string_view(resp.body).substr(0, 65536));
        if (const Json* e = member(j, "error")) {
          code = str(*e, "code");
          message = str(*e, "message");
        }
      } catch (const Error&) {
      }
      throw msgraph::api_error(resp.status, code, message);
    }
    offset += n;
  }
  // A source longer than its declared size would otherwise lose its end.
  char extra = 0;
  std::size_t more = 0;
  try {
    // An overlong source shows up after the last chunk was accepted, so it falls to
    // create_large_draft to delete the draft.
    more = content.read(&extra, 1);
  } catch (const Error& e) {
    throw wrapf(e, "read attachment: {}", e);
  }
  if (more != 0) throw Error("read attachment: the attachment is longer than its declared size");
}

std::string MailService::save_draft(const Context& ctx, const mail::Draft& draft) {
  SendScopeGuard done{[this] { changed(); }};
  std::string raw = compose(draft, Instant::now());
  // The new version is stored first, so a failure up to here leaves the earlier draft as it was.
  std::string id = create_draft(ctx, draft, raw);
  if (!draft.id.empty() && draft.id != id) {
    try {
      permanent_delete(ctx, {draft.id});
    } catch (const Error& e) {
      // 404 means the earlier version is already gone, which is the wanted result.
      if (!msgraph::has_status(e, 404)) log_.warn("could not remove previous draft version", {{"err", e}});
    }
  }
  return id;
}

void MailService::send(const Context& ctx, const mail::Draft& draft) {
  SendScopeGuard done{[this] { changed(); }};
  if (draft.recipients().empty()) throw Error("no recipients");
  Instant now = Instant::now();
  std::string raw = compose(draft, now);
  // Compared with the instant the message was composed at; a send_at that equals it or lies in the
  // past sends at once.
  bool deferred = draft.send_at && *draft.send_at > now;
  bool large = b64_len(raw.size()) > kLargeDraft;
  if (deferred || large) {
    std::string id = create_draft(ctx, draft, raw);
    try {
      if (deferred) {
        // Must be set before the /send call below, which hands the message over. The time is
        // rebuilt from whole seconds, so a fraction is dropped.
        Json mark = {{"singleValueExtendedProperties",
                      Json::array({Json{{"id", "SystemTime 0x3FEF"},
                                        {"value", Instant::from_unix(draft.send_at->unix_seconds()).rfc3339()}}})}};
        c_->call(ctx, "PATCH", msg_path(id), &mark, nullptr);
      }
      c_->call(ctx, "POST", msg_path(id) + "/send", nullptr, nullptr);
    } catch (const Error& e) {
      try {
        permanent_delete(Context().with_timeout(std::chrono::seconds(60)), {id});
      } catch (const Error& cleanup) {
        log_.warn("could not remove unsent message", {{"err", cleanup}});
      }
      // Rethrows the sending error, as the cleanup handler has ended by now.
      throw;
    }
  } else {
    post_mime(ctx, root_ + "/sendMail", raw, nullptr);
  }
  if (!draft.id.empty()) {
    try {
      permanent_delete(ctx, {draft.id});
    } catch (const Error& e) {
      // The message is already out, so a leftover draft is logged; throwing would report a failed
      // sending and invite a second one.
      if (!msgraph::has_status(e, 404)) log_.warn("could not remove draft after sending", {{"err", e}});
    }
  }
  mark_originals(ctx, *this, draft, log_);
}

}  // namespace corvane::exchange
