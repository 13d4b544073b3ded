#include <algorithm>

#include <fmt/format.h>

#include "backends/imap/convert.h"
#include "backends/imap/ids.h"
#include "backends/imap/service.h"
#include "backends/imap/structure.h"
#include "base/text.h"
#include "mail/mime_parse.h"
#include "mail/transfer_decoding.h"

namespace corvane::imapacct {

namespace {

// Beyond this many entities a message is read whole: the part requests
// would outgrow a command line.
constexpr std::size_t kMaxStructureNodes = 1000;

// A leaf larger than this is measured as it streams by rather than read
// into memory with the shown parts.
constexpr std::int64_t kMeasuredLeaf = 1 << 20;

// The size of a leaf's content as a whole read gives it, counted as the
// server sends it and kept nowhere: decoded for base64, else its bytes.
class MeasuringSink final : public imap::LiteralSink {
 public:
  explicit MeasuringSink(bool base64) : base64_(base64) {}

  bool begin(uint64_t) override {
    if (started_) return false;
    started_ = true;
    return true;
  }
  void write(std::string_view bytes) override {
    if (base64_) {
      measure_.add(bytes);
    } else {
      bytes_ += bytes.size();
    }
  }

  bool started() const { return started_; }
  std::int64_t size() const { return static_cast<std::int64_t>(base64_ ? measure_.decoded_size() : bytes_); }

 private:
  bool base64_;
  bool started_ = false;
  mail::Base64Measure measure_;
  std::size_t bytes_ = 0;
};

// The answer for uid; nothing when the server sent none (the message is gone).
std::optional<imap::FetchItem> fetch_uid(imap::Client& c, uint32_t uid, const std::string& items) {
  auto answers = c.uid_fetch(std::to_string(uid), items);
  auto it = std::find_if(answers.begin(), answers.end(), [&](const imap::FetchItem& f) { return f.uid == uid; });
  if (it == answers.end()) return std::nullopt;
  return std::move(*it);
}

std::string_view bytes_of(const imap::FetchItem& f, const std::string& name) {
  return imap::as_bytes(f.item(name)).value_or(std::string_view());
}

// The sections of a leaf: the message's own header and body for a message
// that is one leaf.
std::string header_section(const std::string& path) { return path.empty() ? "HEADER" : path + ".MIME"; }
std::string body_section(const std::string& path) { return path.empty() ? "TEXT" : path; }
std::string record_path(const std::string& path) { return path.empty() ? "1" : path; }

// A leaf of the tree with its header as the record reads it.
struct Leaf {
  const StructureNode* node;
  mail::Header header;
};

// The leaves in walk order, their headers read; nothing when the server's
// reading of an entity differs from the record's (multipart or not).
std::optional<std::vector<Leaf>> leaves_of(const StructureNode& top, const mail::Header& top_header,
                                           const imap::FetchItem& headers) {
  std::vector<Leaf> out;
  bool same = true;
  auto visit = [&](auto&& self, const StructureNode& n, mail::Header header) -> void {
    if (!same) return;
    if (mail::is_multipart(header) != n.multipart) {
      same = false;
      return;
    }
    if (!n.multipart) {
      out.push_back(Leaf{&n, std::move(header)});
      return;
    }
    for (const auto& child : n.children) {
      mail::Header h;
      try {
        h = mail::read_leaf_header(bytes_of(headers, "BODY[" + child.path + ".MIME]"));
      } catch (const Error&) {
        same = false;  // the walk would end the list of parts there
        return;
      }
      self(self, child, std::move(h));
    }
  };
  visit(visit, top, top_header);
  if (!same) return std::nullopt;
  return out;
}

// Whether the leaves' contents fit in room bytes, which they use up.
bool fits_in(const StructureNode& n, std::int64_t& room) {
  if (!n.multipart) {
    if (n.octets > room) return false;
    room -= n.octets;
    return true;
  }
  return std::all_of(n.children.begin(), n.children.end(), [&](const StructureNode& c) { return fits_in(c, room); });
}

void add_headers(const StructureNode& n, std::string& items) {
  for (const auto& child : n.children) {
    items += fmt::format(" BODY.PEEK[{}.MIME]", child.path);
    add_headers(child, items);
  }
}

// The size of a leaf as measured above; nothing when the message is gone.
std::optional<std::int64_t> measure_leaf(imap::Client& c, uint32_t uid, const std::string& section, bool base64) {
  MeasuringSink sink(base64);
  auto answers = c.uid_fetch(std::to_string(uid), fmt::format("(UID BODY.PEEK[{}])", section), sink);
  auto it = std::find_if(answers.begin(), answers.end(), [&](const imap::FetchItem& f) { return f.uid == uid; });
  if (it == answers.end()) return std::nullopt;
  // A content sent as a quoted string was kept in its token.
  if (!sink.started()) sink.write(bytes_of(*it, "BODY[" + section + "]"));
  return sink.size();
}

// A large message's header and the leaves of its structure, read before any
// of its content. Filled in place: the leaves point into the tree.
struct Layout {
  imap::FetchItem first;  // flags, size, structure and header
  std::int64_t size = 0;
  std::optional<StructureNode> tree;
  mail::HeaderBlock top;
  std::vector<Leaf> leaves;
};

// False when the message is gone, not over the raw cache's bound, or its
// structure too odd to read part by part.
bool read_layout(imap::Client& c, uint32_t uid, Layout& out) {
  auto first = fetch_uid(c, uid, "(UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])");
  if (!first) return false;
  out.first = std::move(*first);
  out.size = imap::as_number(out.first.item("RFC822.SIZE"));
  if (out.size <= mail::RawCache::kDefaultLargest || out.size > imap::kMaxLiteral || out.first.cut) return false;
  out.tree = read_structure(out.first.item("BODYSTRUCTURE"), mail::kMaxPartDepth, kMaxStructureNodes);
  // Parts that claim more than the whole message are not believed.
  std::int64_t room = out.size;
  if (!out.tree || !fits_in(*out.tree, room)) return false;
  try {
    out.top = mail::read_header(bytes_of(out.first, "BODY[HEADER]"));
  } catch (const Error&) {
    return false;  // the whole fetch reports an unreadable header
  }
  imap::FetchItem headers;
  if (out.tree->multipart) {
    std::string items = "(UID";
    add_headers(*out.tree, items);
    auto got = fetch_uid(c, uid, items + ")");
    if (!got) return false;
    headers = std::move(*got);
  }
  auto leaves = leaves_of(*out.tree, out.top.header, headers);
  if (!leaves) return false;
  out.leaves = std::move(*leaves);
  return true;
}

LargeMessages::Opened opened_of(const Layout& layout) {
  LargeMessages::Opened o;
  o.size = layout.size;
  o.single = !layout.tree->multipart;
  for (const Leaf& leaf : layout.leaves) o.leaves.push_back(record_path(leaf.node->path));
  return o;
}

}  // namespace

std::optional<mail::Message> Service::open_by_parts(const Context& ctx, const std::string& raw, uint32_t uid) {
  std::optional<mail::Message> out;
  std::optional<LargeMessages::Opened> opened;
  with_conn(ctx, [&](imap::Client& c) {
    out.reset();
    opened.reset();
    ensure_selected(c, raw);
    Layout layout;
    if (!read_layout(c, uid, layout)) return;

    // What the record needs of each leaf: its decoded size, or its content
    // when it may be shown or is small. A size is what the server sends,
    // never what its structure claims.
    std::vector<mail::ParsedPart> parts;
    std::vector<std::size_t> need;  // indexes into parts
    for (const Leaf& leaf : layout.leaves) {
      const StructureNode& n = *leaf.node;
      const std::string path = record_path(n.path);
      mail::ParsedPart p = mail::describe_leaf(leaf.header, path, n.octets);
      const std::string enc = to_lower(trim(leaf.header.get("Content-Transfer-Encoding")));
      std::int64_t decoded = n.octets;
      const bool counted = enc != "quoted-printable" && n.octets > kMeasuredLeaf;
      if (counted) {
        auto measured = measure_leaf(c, uid, body_section(n.path), enc == "base64");
        if (!measured) return;
        decoded = *measured;
      }
      if (!counted || (mail::shown_as_body(p) && decoded <= static_cast<std::int64_t>(mail::kMaxBodyText))) {
        need.push_back(parts.size());
      }
      p.size = decoded;
      parts.push_back(std::move(p));
    }
    if (!need.empty()) {
      std::string items = "(UID";
      for (std::size_t i : need) items += fmt::format(" BODY.PEEK[{}]", body_section(layout.leaves[i].node->path));
      items += ")";
      auto third = fetch_uid(c, uid, items);
      if (!third) return;
      for (std::size_t i : need) {
        const Leaf& leaf = layout.leaves[i];
        parts[i] = mail::read_leaf(leaf.header, parts[i].path,
                                   bytes_of(*third, "BODY[" + body_section(leaf.node->path) + "]"), mail::kMaxBodyText);
      }
    }

    mail::Message m = mail::message_from_parts(layout.top.header, layout.size, std::move(parts), false);
    ParsedFlags pf = parse_flags(token_texts(layout.first.item("FLAGS")));
    m.flags = pf.flags;
    m.categories = std::move(pf.categories);
    opened = opened_of(layout);
    out = std::move(m);
  });
  if (opened) large_.note_opened(message_id(raw, uid), std::move(*opened));
  return out;
}

std::optional<LargeMessages::Opened> Service::learn_leaves(const Context& ctx, const std::string& raw, uint32_t uid) {
  std::optional<LargeMessages::Opened> opened;
  with_conn(ctx, [&](imap::Client& c) {
    opened.reset();
    ensure_selected(c, raw);
    Layout layout;
    if (read_layout(c, uid, layout)) opened = opened_of(layout);
  });
  if (opened) large_.note_opened(message_id(raw, uid), *opened);
  return opened;
}

ReaderPtr Service::stream_opened_part(const Context& ctx, const std::string& raw, uint32_t uid,
                                      const LargeMessages::Opened& opened, const std::string& part) {
  if (std::find(opened.leaves.begin(), opened.leaves.end(), part) == opened.leaves.end()) {
    throw errorf("part {} not found", quote(part));
  }
  const std::string path = opened.single ? std::string() : part;
  PartPieces pieces;
  pieces.folder = raw;
  pieces.uid = uid;
  pieces.size = opened.size;
  pieces.section = body_section(path);
  std::string first;
  bool found = false;
  with_conn(ctx, [&](imap::Client& c) {
    found = false;
    ensure_selected(c, raw);
    auto got = fetch_uid(c, uid,
                         fmt::format("(UID RFC822.SIZE BODY.PEEK[{}] BODY.PEEK[{}]<0.{}>)", header_section(path),
                                     pieces.section, kFirstPiece));
    if (!got || imap::as_number(got->item("RFC822.SIZE")) != opened.size) return;
    try {
      const std::string_view header = bytes_of(*got, "BODY[" + header_section(path) + "]");
      const mail::Header h = opened.single ? mail::read_header(header).header : mail::read_leaf_header(header);
      pieces.encoding = h.get("Content-Transfer-Encoding");
    } catch (const Error&) {
      return;
    }
    auto body = got->items.find("BODY[" + pieces.section + "]");
    if (body != got->items.end()) first = imap::as_string(body->second);
    found = true;
  });
  if (!found || first.size() > kFirstPiece) return nullptr;
  // The structure's sizes are not believed: the content ends where the
  // server's answer does.
  pieces.at = first.size();
  pieces.more = first.size() == kFirstPiece;
  return stream_pieces(ctx, std::move(pieces), std::move(first));
}

}  // namespace corvane::imapacct
