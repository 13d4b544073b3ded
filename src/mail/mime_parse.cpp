#include "mail/mime_parse.h"

#include <string.h>  // memmem

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "mail/charset.h"
#include "mail/media_type.h"
#include "mail/transfer_decoding.h"

namespace corvane::mail {

namespace {

constexpr int kMaxDepth = kMaxPartDepth + 1;  // the top entity and the levels below it

// The content of an entity; `truncated` when its closing delimiter never came.
struct Content {
  std::string_view data;
  bool truncated = false;
};

// One body part of a multipart entity.
struct RawPart {
  Header header;
  std::string_view header_text;  // its header block, blank line included
  Content content;
};

// A part may start with the blank line directly (no header fields); its
// header block must end with the blank line.
HeaderBlock read_part_header(std::string_view raw) {
  if (raw.rfind("\r\n", 0) == 0) return HeaderBlock{{}, 2, true};
  if (raw.rfind("\n", 0) == 0) return HeaderBlock{{}, 1, true};
  auto block = read_header(raw);
  if (!block.terminated) throw Error("unexpected end of part header");
  return block;
}

bool is_lwsp(char c) { return c == ' ' || c == '\t'; }

// Splits a multipart body at its delimiters ("--boundary" at the start of a
// line) and hands each part to take in turn, so that only one part's header
// is held at a time. Preamble and epilogue are dropped. The list ends quietly
// at the end of the data, at a malformed delimiter line, or after the final
// delimiter.
template <class Take>
void for_each_part(std::string_view body, std::string_view boundary, Take&& take) {
  const std::string dash = "--" + std::string(boundary);

  // Where a delimiter line starting at `at` ends: after its line break, or
  // npos when the line is not a delimiter. `final` tells "--boundary--".
  auto delimiter_end = [&](std::size_t at, bool& final) -> std::size_t {
    final = false;
    if (body.compare(at, dash.size(), dash) != 0) return std::string_view::npos;
    std::size_t i = at + dash.size();
    if (body.compare(i, 2, "--") == 0) {
      final = true;
      return body.size();
    }
    while (i < body.size() && (is_lwsp(body[i]) || body[i] == '\r')) ++i;
    if (i == body.size()) return i;
    if (body[i] == '\n') return i + 1;
    return std::string_view::npos;
  };

  // The first delimiter: at the very start or at the start of any line.
  std::size_t pos = std::string_view::npos;
  bool final = false;
  for (std::size_t line = 0; line < body.size();) {
    if (auto end = delimiter_end(line, final); end != std::string_view::npos) {
      pos = end;
      break;
    }
    auto nl = body.find('\n', line);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  if (pos == std::string_view::npos || final) return;

  const std::string nl_dash = "\n" + dash;
  while (pos < body.size()) {
    // The part's header; one that does not read ends the list.
    HeaderBlock block;
    try {
      block = read_part_header(body.substr(pos));
    } catch (const Error&) {
      break;
    }
    const std::size_t start = pos + block.body_offset;
    // The next delimiter, possibly right at the start of an empty body.
    std::size_t found = std::string_view::npos;
    std::size_t part_end = start;
    if (delimiter_end(start, final) != std::string_view::npos) found = start;
    for (std::size_t from = start; found == std::string_view::npos;) {
      // memmem skips through the body; find() stops at every line break.
      const void* at = ::memmem(body.data() + from, body.size() - from, nl_dash.data(), nl_dash.size());
      if (at == nullptr) break;
      const auto hit = static_cast<std::size_t>(static_cast<const char*>(at) - body.data());
      if (delimiter_end(hit + 1, final) != std::string_view::npos) {
        found = hit + 1;
        part_end = hit > start && body[hit - 1] == '\r' ? hit - 1 : hit;
        break;
      }
      from = hit + 1;
    }
    const std::string_view header_text = body.substr(pos, block.body_offset);
    if (found == std::string_view::npos) {
      take(RawPart{std::move(block.header), header_text, Content{body.substr(start), true}});
      break;
    }
    take(RawPart{std::move(block.header), header_text, Content{body.substr(start, part_end - start), false}});
    auto next = delimiter_end(found, final);
    if (final) break;
    pos = next;
  }
}

// The media type a leaf is read with.
MediaType leaf_type(const Header& header) {
  auto ct = parse_media_type(header.get("Content-Type"), true);
  if (!ct) ct = MediaType{"text/plain", {{"charset", "us-ascii"}}};
  return std::move(*ct);
}

struct Walker {
  std::vector<ParsedPart> parts;
  bool cut = false;  // entities below the depth limit were left out
  std::size_t keep = SIZE_MAX;
  // Set: the walk only notes where each leaf lies (offsets from raw_start).
  std::vector<PartSpan>* spans = nullptr;
  const char* raw_start = nullptr;

  void walk(const Header& header, std::string_view header_text, Content content, const std::string& path, int depth) {
    if (depth >= kMaxDepth) {
      cut = true;
      return;
    }
    MediaType ct = leaf_type(header);
    if (ct.type.rfind("multipart/", 0) == 0) {
      auto boundary = ct.params.find("boundary");
      if (boundary != ct.params.end() && !boundary->second.empty()) {
        int n = 0;
        for_each_part(content.data, boundary->second, [&](RawPart&& part) {
          ++n;
          std::string child = path.empty() ? std::to_string(n) : path + "." + std::to_string(n);
          walk(part.header, part.header_text, part.content, child, depth + 1);
        });
        return;
      }
    }
    if (spans) {
      spans->push_back(PartSpan{path.empty() ? "1" : path, offset(header_text), header_text.size(),
                                offset(content.data), content.data.size()});
      return;
    }
    leaf(header, std::move(ct), content, path.empty() ? "1" : path);
  }

  std::size_t offset(std::string_view in_raw) const { return static_cast<std::size_t>(in_raw.data() - raw_start); }

  void leaf(const Header& header, MediaType ct, Content content, const std::string& path) {
    ParsedPart p = describe(header, std::move(ct), path);
    const std::string encoding = header.get("Content-Transfer-Encoding");
    const std::string enc = to_lower(trim_view(encoding));
    // A base64 part is measured first: beyond keep once decoded, it is not decoded.
    bool left_out = content.data.size() > keep && enc != "quoted-printable";
    std::size_t measured = content.data.size();
    if (left_out && enc == "base64") {
      measured = base64_decoded_size(content.data);
      left_out = measured > keep;
    }
    DecodeResult decoded;
    if (!left_out) decoded = decode_transfer(encoding, content.data);
    // A part whose transfer encoding is broken keeps what decoded (possibly
    // nothing); one broken leaf never fails the whole message.
    p.body = std::move(decoded.data);
    p.size = static_cast<std::int64_t>(left_out ? measured : p.body.size());
    p.body_left_out = left_out;
    parts.push_back(std::move(p));
  }

  static ParsedPart describe(const Header& header, MediaType ct, const std::string& path) {
    ParsedPart p;
    p.path = path;
    p.content_type = std::move(ct.type);
    p.params = std::move(ct.params);
    auto cd = parse_media_type(header.get("Content-Disposition"), false);
    if (cd) p.disposition = cd->type;
    std::string name;
    if (cd) {
      if (auto it = cd->params.find("filename"); it != cd->params.end()) name = decode_header(it->second);
    }
    if (name.empty()) {
      if (auto it = p.params.find("name"); it != p.params.end()) name = decode_header(it->second);
    }
    p.filename = sanitize_filename(name);
    std::string cid_value = header.get("Content-Id");
    std::string_view cid = cid_value;
    auto strip = [](char c) { return c == '<' || c == '>' || c == ' ' || c == '\t'; };
    while (!cid.empty() && strip(cid.front())) cid.remove_prefix(1);
    while (!cid.empty() && strip(cid.back())) cid.remove_suffix(1);
    p.content_id = std::string(cid);
    return p;
  }
};

struct MediaExtension {
  std::string_view type;
  std::string_view extensions;  // blank-separated
};

// The media-type table for made-up names; a type may know several extensions.
constexpr MediaExtension kMediaExtensions[] = {
    {"application/gzip", ".gz"},
    {"application/ics", ".ics"},
    {"application/json", ".json"},
    {"application/msword", ".doc .dot"},
    {"application/pdf", ".pdf"},
    {"application/pgp-encrypted", ".pgp"},
    {"application/pgp-keys", ".asc .key"},
    {"application/pgp-signature", ".asc .sig"},
    {"application/pkcs7-mime", ".p7c .p7m"},
    {"application/pkcs7-signature", ".p7s"},
    {"application/postscript", ".ai .eps .ps"},
    {"application/rtf", ".rtf"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.oasis.opendocument.presentation", ".odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/vnd.oasis.opendocument.text", ".odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/wasm", ".wasm"},
    {"application/x-7z-compressed", ".7z"},
    {"application/x-tar", ".tar"},
    {"application/xml", ".xml"},
    {"application/zip", ".zip"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".oga .ogg"},
    {"audio/wav", ".wav"},
    {"image/avif", ".avif"},
    {"image/bmp", ".bmp"},
    {"image/gif", ".gif"},
    {"image/heic", ".heic"},
    {"image/jpeg", ".jpeg .jpg"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"image/tiff", ".tif .tiff"},
    {"image/webp", ".webp"},
    {"image/x-icon", ".ico"},
    {"message/delivery-status", ".txt"},
    {"text/calendar", ".ics"},
    {"text/css", ".css"},
    {"text/csv", ".csv"},
    {"text/html", ".htm .html"},
    {"text/javascript", ".js .mjs"},
    {"text/markdown", ".md"},
    {"text/plain", ".txt"},
    {"text/rfc822-headers", ".txt"},
    {"text/vcard", ".vcf"},
    {"text/x-vcard", ".vcf"},
    {"text/xml", ".xml"},
    {"video/mp4", ".mp4"},
    {"video/mpeg", ".mpeg .mpg"},
    {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},
};

std::string extension_for(std::string_view type) {
  for (const auto& e : kMediaExtensions) {
    if (e.type != type) continue;
    auto exts = split(e.extensions, ' ');
    return *std::min_element(exts.begin(), exts.end());
  }
  return ".bin";
}

}  // namespace

std::vector<ParsedPart> walk_parts(const Header& header, std::string_view body, bool* cut, std::size_t keep) {
  Walker w;
  w.keep = keep;
  w.walk(header, {}, Content{body, false}, "", 0);
  if (cut) *cut = w.cut;
  return std::move(w.parts);
}

std::string sanitize_filename(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  }
  std::string out(trim_unicode_space(s));
  if (out == "." || out == "..") return {};
  return out;
}

std::string default_name(std::string_view media_type, std::string_view path) {
  std::string name = "part-" + std::string(path);
  std::replace(name.begin(), name.end(), '.', '-');
  if (media_type == "message/rfc822") return name + ".eml";
  return name + extension_for(to_lower(media_type));
}

Message parse(std::string_view raw) {
  HeaderBlock block;
  try {
    block = read_header(raw);
  } catch (const Error& e) {
    throw wrapf(e, "parse message header: {}", e);
  }
  const Header& h = block.header;
  bool cut = false;
  auto parts = walk_parts(h, raw.substr(block.body_offset), &cut, kMaxBodyText);
  return message_from_parts(h, static_cast<std::int64_t>(raw.size()), std::move(parts), cut);
}

namespace {

bool marked_attachment(const ParsedPart& p) {
  return p.disposition == "attachment" || (!p.filename.empty() && p.disposition != "inline");
}

}  // namespace

bool shown_as_body(const ParsedPart& p) {
  return !marked_attachment(p) && p.filename.empty() &&
         (p.content_type == "text/plain" || p.content_type == "text/html");
}

Message message_from_parts(const Header& h, std::int64_t raw_size, std::vector<ParsedPart> parts, bool cut) {
  Message m;
  for (const auto& f : h.fields()) {
    m.headers.try_emplace(f.name, decode_header(f.value));  // the first value wins
  }
  m.subject = decode_header(h.get("Subject"));
  m.from = parse_address_list(h.get("From"));
  for (auto [list, name, key] : {std::tuple{&m.to, "To", "to"}, {&m.cc, "Cc", "cc"}, {&m.bcc, "Bcc", "bcc"}}) {
    std::vector<std::string> groups;
    *list = parse_address_list(h.get(name), &groups);
    if (!groups.empty()) m.empty_groups[key] = std::move(groups);
  }
  m.reply_to = parse_address_list(h.get("Reply-To"));
  if (auto ids = parse_message_ids(h.get("Message-Id")); !ids.empty()) m.message_id = ids.front();
  m.in_reply_to = parse_message_ids(h.get("In-Reply-To"));
  m.references = parse_message_ids(h.get("References"));
  m.date = parse_date_lenient(h.get("Date"));
  m.size = raw_size;
  m.importance = parse_importance(h.get("Importance"), h.get("X-Priority"));
  if (auto rr = parse_address_list(h.get("Disposition-Notification-To")); !rr.empty())
    m.read_receipt_to = rr.front().email;

  m.incomplete = cut;
  for (auto& p : parts) {
    const bool body = shown_as_body(p);
    // Text beyond the bound in all goes with the attachments.
    const bool fits = !p.body_left_out && m.text.size() + m.html.size() + p.body.size() <= kMaxBodyText;
    if (body && fits && p.content_type == "text/plain") {
      auto charset = p.params.count("charset") ? p.params.at("charset") : std::string();
      if (!m.text.empty()) m.text += "\n\n";
      m.text += decode_charset(charset, p.body);
      continue;
    }
    if (body && fits && p.content_type == "text/html") {
      auto charset = p.params.count("charset") ? p.params.at("charset") : std::string();
      if (!m.html.empty()) m.html += "<hr>";
      m.html += decode_charset(charset, p.body);
      continue;
    }
    std::string().swap(p.body);
    Attachment a;
    a.id = p.path;
    a.name = p.filename.empty() ? default_name(p.content_type, p.path) : p.filename;
    a.type = p.content_type;
    a.size = p.size;
    a.cid = p.content_id;
    a.inline_image = !p.content_id.empty() && !marked_attachment(p) && p.content_type.rfind("image/", 0) == 0;
    if (!a.inline_image) m.has_attachment = true;
    m.attachments.push_back(std::move(a));
  }
  m.preview = make_preview(m.text, m.html);
  return m;
}

std::vector<PartSpan> index_parts(std::string_view raw) {
  HeaderBlock block;
  try {
    block = read_header(raw);
  } catch (const Error& e) {
    throw wrapf(e, "parse message: {}", e);
  }
  std::vector<PartSpan> spans;
  Walker w;
  w.spans = &spans;
  w.raw_start = raw.data();
  w.walk(block.header, raw.substr(0, block.body_offset), Content{raw.substr(block.body_offset), false}, "", 0);
  spans.shrink_to_fit();
  return spans;
}

namespace {

// Whether the part path a comes before b in the walk: number by number, so
// that "2.10" follows "2.9" and "2" comes before "2.1".
bool walks_before(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const std::size_t a_end = std::min(a.find('.'), a.size()), b_end = std::min(b.find('.'), b.size());
    const std::string_view na = a.substr(0, a_end), nb = b.substr(0, b_end);
    if (na.size() != nb.size()) return na.size() < nb.size();
    if (na != nb) return na < nb;
    a.remove_prefix(std::min(a_end + 1, a.size()));
    b.remove_prefix(std::min(b_end + 1, b.size()));
  }
  return a.empty() && !b.empty();
}

}  // namespace

const PartSpan* find_span(const std::vector<PartSpan>& spans, std::string_view path) {
  // The walk lists leaves in path order: a message of many parts is searched
  // by halves, not part by part at each request. A path not found so is
  // looked for in the whole list.
  std::size_t lo = 0, hi = spans.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (walks_before(spans[mid].path, path)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < spans.size() && spans[lo].path == path) return &spans[lo];
  auto it = std::find_if(spans.begin(), spans.end(), [&](const PartSpan& s) { return s.path == path; });
  return it == spans.end() ? nullptr : &*it;
}

ParsedPart extract_span(std::string_view raw, const PartSpan& span) {
  return read_leaf(read_leaf_header(raw.substr(span.header_at, span.header_size)), span.path,
                   raw.substr(span.body_at, span.body_size));
}

Header read_leaf_header(std::string_view text) {
  // A part may start with its blank line.
  if (text.rfind("\n", 0) == 0 || text.rfind("\r\n", 0) == 0) return {};
  return read_header(text).header;
}

ParsedPart read_leaf(const Header& header, const std::string& path, std::string_view content, std::size_t keep) {
  Walker w;
  w.keep = keep;
  w.leaf(header, leaf_type(header), Content{content, false}, path);
  return std::move(w.parts.front());
}

ParsedPart describe_leaf(const Header& header, const std::string& path, std::int64_t decoded_size) {
  ParsedPart p = Walker::describe(header, leaf_type(header), path);
  p.size = decoded_size;
  p.body_left_out = true;
  return p;
}

bool is_multipart(const Header& header) {
  const MediaType ct = leaf_type(header);
  if (ct.type.rfind("multipart/", 0) != 0) return false;
  auto boundary = ct.params.find("boundary");
  return boundary != ct.params.end() && !boundary->second.empty();
}

ParsedPart extract_part(std::string_view raw, std::string_view path) {
  const auto spans = index_parts(raw);
  if (const PartSpan* span = find_span(spans, path)) return extract_span(raw, *span);
  throw errorf("part {} not found", quote(path));
}

}  // namespace corvane::mail
