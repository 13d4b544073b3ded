/*
 * Turns a draft into the raw bytes of a MIME message. compose cleans a copy of the draft, appends
 * the headers to one buffer, sorts the attachments and builds a tree of nodes, which Writer then
 * walks depth first, appending to that same buffer. The nodes point at uploads inside the copy, so
 * it must live until the walk ends. Bcc recipients are not written by compose; with_bcc puts them
 * in front of a finished message. Problems with an attachment surface as exceptions, and the
 * partly built message is then discarded.
 */
#include "mail/compose.h"

#include <map>
#include <memory>

#include "base/error.h"
#include "base/random.h"
#include "mail/address_format.h"
#include "mail/compose_encoding.h"
#include "mail/media_type.h"
#include "mail/mime_parse.h"

namespace corvane::mail {

namespace {

// One entity of the MIME tree being written: a multipart node when it has
// children, else an attachment leaf when it has an upload, else a text leaf.
struct Node {
  // Stays empty for an upload leaf, whose type is worked out in write_upload.
  std::string content_type;
  std::map<std::string, std::string> params;  // of a text leaf
  std::string text;
  // Not owned: it points at an element of the draft's attachments.
  const Upload* upload = nullptr;
  std::vector<Node> children;
};

Node text_leaf(std::string type, std::string text) {
  Node n;
  n.content_type = std::move(type);
  n.params = {{"charset", "utf-8"}};
  n.text = std::move(text);
  return n;
}

Node upload_leaf(const Upload& u) {
  Node n;
  n.upload = &u;
  return n;
}

Node multipart(std::string type, std::vector<Node> children) {
  Node n;
  n.content_type = std::move(type);
  n.children = std::move(children);
  return n;
}

// Every header line passes here: sanitised and folded; an empty value
// writes no line. The subject is free text, whose quotes mean nothing.
void set_header(std::string& buf, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  buf.append(name);
  buf.push_back(':');
  buf.append(fold_header_value(name, sanitize_header(value), name != "Subject"));
  buf.append("\r\n");
}

// The ids a and b give "<a> <b>". An empty list gives an empty string, for which set_header writes
// no line.
std::string bracket_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return "";
  std::string out = "<";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.append("> <");
    out.append(ids[i]);
  }
  out.push_back('>');
  return out;
}

// Builds from the inside out: text, then alternative, related and mixed, adding a layer only when
// it has something to hold. A plain draft without attachments stays a single text leaf.
// inline_uploads are used only inside the HTML branch, so the caller must pass none when there is
// no HTML.
Node new_node(const Draft& draft, const std::vector<const Upload*>& inline_uploads,
              const std::vector<const Upload*>& others) {
  std::string plain = draft.text;
  if (plain.empty() && !draft.html.empty()) plain = html_to_text(draft.html);
  Node root = text_leaf("text/plain", std::move(plain));
  if (!draft.html.empty()) {
    std::vector<Node> alt;
    // Plain text comes first because the parts of multipart/alternative run from simplest to
    // preferred, and readers pick the last one they can show.
    alt.push_back(std::move(root));
    alt.push_back(text_leaf("text/html", draft.html));
    root = multipart("multipart/alternative", std::move(alt));
    if (!inline_uploads.empty()) {
      std::vector<Node> related;
      // The body goes first, since multipart/related takes its first part as the root unless told
      // otherwise.
      related.push_back(std::move(root));
      for (const Upload* u : inline_uploads) related.push_back(upload_leaf(*u));
      root = multipart("multipart/related", std::move(related));
    }
  }
  if (!others.empty()) {
    std::vector<Node> mixed;
    mixed.push_back(std::move(root));
    for (const Upload* u : others) mixed.push_back(upload_leaf(*u));
    root = multipart("multipart/mixed", std::move(mixed));
  }
  return root;
}

class Writer {
 public:
  Writer(std::string& buf, const AttachmentOpener& open, const RandomHex& random)
      : buf_(buf), open_(open), random_(random) {}

  void write(const Node& node) {
    if (!node.children.empty()) {
      write_multipart(node);
    } else if (node.upload != nullptr) {
      write_upload(*node.upload);
    } else {
      write_text(node);
    }
  }

 private:
  void write_multipart(const Node& node) {
    // Every multipart draws its own boundary, so nested ones do not end each other. The "=_" start
    // cannot occur in quoted-printable or base64 text.
    std::string boundary = "=_corvane_" + random_(12);
    std::map<std::string, std::string> params = {{"boundary", boundary}};
    // Names the type of the root part; new_node wraps only a multipart/alternative in a related
    // node, so the value is fixed.
    if (node.content_type == "multipart/related") params["type"] = "multipart/alternative";
    set_header(buf_, "Content-Type", format_media_type(node.content_type, params, true));
    buf_.append("\r\n");
    for (const Node& child : node.children) {
      buf_.append("--").append(boundary).append("\r\n");
      write(child);
      // This line break belongs to the delimiter that follows, which has to start on a new line.
      buf_.append("\r\n");
    }
    buf_.append("--").append(boundary).append("--\r\n");
  }

  void write_text(const Node& node) {
    set_header(buf_, "Content-Type", format_media_type(node.content_type, node.params, true));
    set_header(buf_, "Content-Transfer-Encoding", "quoted-printable");
    buf_.append("\r\n");
    buf_.append(encode_quoted_printable(normalize_newlines(node.text)));
    buf_.append("\r\n");
  }

  void write_upload(const Upload& upload) {
    const std::string name = quote(upload.name);
    // Checked only once an attachment is reached, so a message without any can be composed without
    // an opener.
    if (!open_) throw errorf("compose: no content source for attachment {}", name);
    ReaderPtr stream;
    try {
      stream = open_(upload);
    } catch (...) {
      Error e = current_error();
      throw wrapf(e, "open attachment {}: {}", name, e);
    }
    if (!stream) throw errorf("compose: no content source for attachment {}", name);

    std::string type = "application/octet-stream";
    std::map<std::string, std::string> params;
    auto parsed = parse_media_type(upload.type, /*require_subtype=*/true);
    // The declared type is used only if it parses and is not multipart, because the content is
    // sent as one opaque base64 body. Otherwise the part is application/octet-stream without the
    // declared parameters.
    if (parsed && !parsed->type.starts_with("multipart/")) {
      type = parsed->type;
      params = parsed->params;
      params.erase("boundary");
    }
    std::string filename = sanitize_filename(upload.name);
    if (filename.empty()) filename = "attachment";
    // Replaces any name given in the upload's own type, so that Content-Type and
    // Content-Disposition agree.
    params["name"] = filename;

    set_header(buf_, "Content-Type", format_media_type(type, params, true));
    set_header(buf_, "Content-Disposition",
               format_media_type(upload.inline_image ? "inline" : "attachment", {{"filename", filename}}, true));
    if (!upload.cid.empty()) set_header(buf_, "Content-ID", "<" + upload.cid + ">");
    set_header(buf_, "Content-Transfer-Encoding", "base64");
    buf_.append("\r\n");

    try {
      Base64LineWriter encoder(buf_);
      char chunk[4096];
      while (std::size_t got = stream->read(chunk, sizeof chunk)) encoder.write(std::string_view(chunk, got));
      // Closed inside the try so that a failure while finishing the encoding is reported with the
      // attachment's name too.
      encoder.close();
    } catch (...) {
      Error e = current_error();
      throw wrapf(e, "encode attachment {}: {}", name, e);
    }
    stream->close();
    buf_.append("\r\n");
  }

  std::string& buf_;
  const AttachmentOpener& open_;
  const RandomHex& random_;
};

}  // namespace

// Returned without angle brackets, which compose adds for the header. The last "@" is used because
// a local part may contain one itself; with no domain after it, "localhost" stands in.
std::string new_message_id(std::string_view sender_email, const RandomHex& random) {
  std::string_view domain;
  if (size_t at = sender_email.rfind('@'); at != std::string_view::npos) domain = sender_email.substr(at + 1);
  if (domain.empty()) domain = "localhost";
  return random(16) + "@" + std::string(domain);
}

std::string new_message_id(std::string_view sender_email) {
  return new_message_id(sender_email, [](std::size_t n) { return random_hex(n); });
}

Composed compose(const Draft& original, const AttachmentOpener& open, const Instant& send_time,
                 const RandomHex& random) {
  if (original.from.email.empty()) throw Error("compose: sender address missing");
  // Sanitising changes the draft, so it works on a copy and leaves the caller's untouched.
  Draft draft = original;
  sanitize_draft_headers(draft);
  Composed out;
  out.message_id = new_message_id(draft.from.email, random);

  std::string& buf = out.raw;
  set_header(buf, "Date", format_message_date(send_time));
  set_header(buf, "From", format_address(draft.from));
  set_header(buf, "To", format_address_list(draft.to));
  set_header(buf, "Cc", format_address_list(draft.cc));
  set_header(buf, "Reply-To", format_address_list(draft.reply_to));
  set_header(buf, "Subject", encode_header_value(draft.subject));
  set_header(buf, "Message-ID", "<" + out.message_id + ">");
  set_header(buf, "In-Reply-To", bracket_ids(draft.in_reply_to));
  set_header(buf, "References", bracket_ids(draft.references));
  // Any other importance value writes neither header.
  if (draft.importance == "low") {
    set_header(buf, "Importance", "low");
    set_header(buf, "X-Priority", "5");
  } else if (draft.importance == "high") {
    set_header(buf, "Importance", "high");
    set_header(buf, "X-Priority", "1");
  }
  if (draft.read_receipt) set_header(buf, "Disposition-Notification-To", format_address(draft.from));
  set_header(buf, "MIME-Version", "1.0");
  set_header(buf, "User-Agent", "Corvane");

  // Inline images belong with the HTML that shows them; without HTML, or
  // without a content id to refer to, they travel as attachments.
  std::vector<const Upload*> inline_uploads;
  std::vector<const Upload*> others;
  // Must stay a reference: the pointers stored below have to refer to the draft's own elements,
  // not to a loop copy.
  for (const Upload& u : draft.attachments) {
    if (u.inline_image && !u.cid.empty() && !draft.html.empty()) {
      inline_uploads.push_back(&u);
    } else {
      others.push_back(&u);
    }
  }
  // No blank line has been written yet, so the root node's Content-Type joins the headers above,
  // and the writer then ends the header block.
  Writer(buf, open, random).write(new_node(draft, inline_uploads, others));
  return out;
}

Composed compose(const Draft& draft, const AttachmentOpener& open, const Instant& send_time) {
  return compose(draft, open, send_time, [](std::size_t n) { return random_hex(n); });
}

// Puts the header in front of the raw bytes and leaves them as they are. The addresses go through
// the same cleaning as a draft's, using an otherwise empty Draft.
std::string with_bcc(std::string_view raw, const std::vector<Address>& bcc) {
  if (bcc.empty()) return std::string(raw);
  Draft clean;
  clean.bcc = bcc;
  sanitize_draft_headers(clean);
  const std::string list = format_address_list(clean.bcc);
  // If cleaning leaves nothing to print, an empty Bcc header is still written.
  std::string out = list.empty() ? "Bcc: \r\n" : "Bcc:" + fold_header_value("Bcc", list) + "\r\n";
  out.append(raw);
  return out;
}

}  // namespace corvane::mail
