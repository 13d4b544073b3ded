/*
 * Takes message sources out of an answer while it arrives, so that their base64 never has to be
 * held as text. MimeStream::feed() copies the markup to kept and decodes the text of each
 * MimeContent element through Base64Stream into a Source of its own, leaving the element empty in
 * kept. A chunk may end anywhere, so the state, the unfinished tag or reference and the decoder's
 * bits carry over to the next call. Afterwards attach_sources() gives the sources to the parsed
 * items. Only order and count link the two, so every opened element must leave one entry, even an
 * unreadable one.
 */
#include "ews/mime_stream.h"

#include <algorithm>
#include <charconv>

#include "ews/client.h"

namespace corvane::ews {

namespace {

// A start tag is far shorter; anything longer passes through unread.
constexpr std::size_t kMaxTag = 1024;
// Bounds what is collected of a reference: past this length it is ended without waiting for its
// ";".
constexpr std::size_t kMaxEntity = 12;

std::string_view tag_local_name(std::string_view raw) {
  auto colon = raw.find(':');
  return colon == std::string_view::npos ? raw : raw.substr(colon + 1);
}

// "<t:MimeContent CharacterSet=\"UTF-8\">", with any prefix, not empty.
bool opens_mime_content(std::string_view tag) {
  // End tags, comments and declarations open nothing, and "/>" has no content: treating it as open
  // would decode the markup behind it.
  if (tag.size() < 3 || tag[1] == '/' || tag[1] == '!' || tag[1] == '?' || tag.ends_with("/>")) return false;
  std::string_view name = tag.substr(1, tag.size() - 2);
  name = name.substr(0, name.find_first_of(" \t\r\n/"));
  return tag_local_name(name) == "MimeContent";
}

}  // namespace

// Each character adds six bits to acc_, and four make three bytes: "SGVs" gives "Hel". A quantum
// may be split between calls. After false, bytes already written stay in the output, so the caller
// must discard them.
bool Base64Stream::feed(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (pad_ > 0 && c != '=') return false;
    if (c == '=') {
      // Padding only in the last two places of a quantum.
      if (n_ < 2 || n_ + pad_ >= 4) return false;
      ++pad_;
      continue;
    }
    int v = (*values_)[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    acc_ = acc_ << 6 | static_cast<unsigned>(v);
    if (++n_ == 4) {
      const char bytes[3] = {static_cast<char>(acc_ >> 16 & 0xff), static_cast<char>(acc_ >> 8 & 0xff),
                             static_cast<char>(acc_ & 0xff)};
      out_->append(bytes, 3);
      n_ = 0;
      acc_ = 0;
    }
  }
  return true;
}

bool Base64Stream::finish() {
  // Without padding the text must end on a full quantum; empty text does too.
  if (pad_ == 0) return n_ == 0;
  if (n_ + pad_ != 4) return false;
  // Two characters hold 12 bits, of which the low 4 are dropped for one byte; three hold 18, of
  // which the low 2 are dropped for two bytes. "bG8=" thus ends in "lo".
  if (n_ == 2) {
    out_->push_back(static_cast<char>(acc_ >> 4 & 0xff));
  } else {
    out_->push_back(static_cast<char>(acc_ >> 10 & 0xff));
    out_->push_back(static_cast<char>(acc_ >> 2 & 0xff));
  }
  return true;
}

void MimeStream::end_tag(std::string& kept) {
  kept += tag_;
  if (opens_mime_content(tag_)) {
    sources_.emplace_back();
    blocks_.clear();
    block_.clear();
    // Three bytes for every four of base64 that may follow.
    block_.reserve(expected_ > seen_ ? std::max((expected_ - seen_) / 4 * 3 + 3, std::size_t{64}) : block_size_);
    dec_.emplace(block_);
    state_ = State::content;
  } else {
    state_ = State::text;
  }
  tag_.clear();
}

// "#x3D" and "#61" both become "=", which is decoded like a literal character. A named reference,
// a number not read to its end or one from 0x80 up makes the source invalid, but scanning goes on
// to the end of the element.
void MimeStream::end_entity() {
  // Character references only; a base64 text needs no other.
  std::string_view e = entity_;
  char c = 0;
  bool ok = false;
  if (e.starts_with("#x") || e.starts_with("#X")) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(e.data() + 2, e.data() + e.size(), v, 16);
    ok = e.size() > 2 && ec == std::errc() && p == e.data() + e.size() && v < 0x80;
    c = static_cast<char>(v);
  } else if (e.starts_with("#")) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(e.data() + 1, e.data() + e.size(), v);
    ok = e.size() > 1 && ec == std::errc() && p == e.data() + e.size() && v < 0x80;
    c = static_cast<char>(v);
  }
  if (ok) {
    decode(std::string_view(&c, 1));
  } else {
    sources_.back().valid = false;
  }
  entity_.clear();
  state_ = State::content;
}

void MimeStream::decode(std::string_view text) {
  Source& s = sources_.back();
  while (s.valid && !text.empty()) {
    // Four characters give at most three bytes; a quantum ended may add three.
    if (block_.capacity() - block_.size() < 8) {
      // A full block is set aside instead of grown, which spares copying a large message on each
      // growth.
      blocks_.push_back(std::move(block_));
      block_ = std::string();
      block_.reserve(block_size_);
      dec_->write_to(block_);
    }
    // The piece is sized so that block_ never reallocates: 64 free bytes take 80 characters, at
    // most 60 bytes plus 3 for a quantum begun earlier. The 8 bytes ensured above allow at least 4
    // characters, so the loop always advances.
    const std::size_t n = std::min(text.size(), (block_.capacity() - block_.size() - 3) / 3 * 4);
    if (!dec_->feed(text.substr(0, n))) s.valid = false;
    text.remove_prefix(n);
  }
}

void MimeStream::end_source() {
  Source& s = sources_.back();
  if (s.valid && !dec_->finish()) s.valid = false;
  dec_.reset();
  // The bytes are released, but the entry stays in sources_ so that later sources keep their
  // places.
  if (!s.valid) {
    blocks_.clear();
    std::string().swap(block_);
    return;
  }
  // A single block is moved into the source unless its spare room exceeds an eighth of its size
  // plus 4096 bytes; for 80,000 bytes that is 14,096. Then it is copied and the block freed.
  if (blocks_.empty()) {
    // A block much larger than its source is not kept with it.
    if (block_.capacity() - block_.size() > block_.size() / 8 + 4096) {
      s.bytes = block_;
      std::string().swap(block_);
    } else {
      s.bytes = std::move(block_);
      block_ = std::string();
    }
    return;
  }
  std::size_t total = block_.size();
  for (const auto& b : blocks_) total += b.size();
  s.bytes.reserve(total);
  // Each block is freed once appended, so the two copies do not both stay whole until the end.
  for (auto& b : blocks_) {
    s.bytes += b;
    std::string().swap(b);
  }
  s.bytes += block_;
  blocks_.clear();
  std::string().swap(block_);
}

void MimeStream::feed(std::string_view chunk, std::string& kept) {
  seen_ += chunk.size();
  std::size_t i = 0;
  while (i < chunk.size()) {
    switch (state_) {
      case State::text: {
        std::size_t lt = chunk.find('<', i);
        if (lt == std::string_view::npos) {
          kept.append(chunk.substr(i));
          return;
        }
        kept.append(chunk.substr(i, lt - i));
        tag_ = "<";
        state_ = State::tag;
        i = lt + 1;
        break;
      }
      case State::tag: {
        std::size_t gt = chunk.find('>', i);
        std::size_t end = gt == std::string_view::npos ? chunk.size() : gt + 1;
        tag_.append(chunk.substr(i, end - i));
        i = end;
        if (gt != std::string_view::npos) {
          end_tag(kept);
        } else if (tag_.size() > kMaxTag) {
          // Too long for the tag sought: what was collected goes out unchanged, and the rest
          // follows as text.
          kept += tag_;
          tag_.clear();
          state_ = State::text;
        }
        break;
      }
      case State::content: {
        std::size_t stop = chunk.find_first_of("<&", i);
        std::size_t end = stop == std::string_view::npos ? chunk.size() : stop;
        decode(chunk.substr(i, end - i));
        i = end;
        if (stop == std::string_view::npos) break;
        ++i;
        if (chunk[stop] == '&') {
          state_ = State::entity;
        } else {
          // Any "<" ends the source, and the tag it starts goes to kept. For CDATA the element
          // there is then not empty, which give() notices.
          end_source();
          tag_ = "<";
          state_ = State::tag;
        }
        break;
      }
      case State::entity: {
        std::size_t semi = chunk.find(';', i);
        std::size_t end = semi == std::string_view::npos ? chunk.size() : semi;
        entity_.append(chunk.substr(i, std::min(end - i, kMaxEntity + 1)));
        i = semi == std::string_view::npos ? end : semi + 1;
        if (semi != std::string_view::npos || entity_.size() > kMaxEntity) end_entity();
        break;
      }
    }
  }
}

namespace {

// next is the first source not yet taken, shared by all calls. An item takes as many as it had
// elements and uses the last: with three elements from 0, next becomes 3 and sources[2] is the
// message.
void give(Item& it, std::vector<MimeStream::Source>& sources, std::size_t& next) {
  if (!it.has_mime) return;
  if (sources.size() - next < it.mime_elements) throw Error("more message sources than the answer carried");
  // One message per item, as read in place: that of its last element.
  next += it.mime_elements;
  MimeStream::Source& s = sources[next - 1];
  // Text left in the element (CDATA) means a source the stream did not read whole.
  if (!s.valid || !it.mime.empty() || !it.mime_error.empty()) {
    it.mime.clear();
    it.mime_error = "illegal base64 data";
    return;
  }
  it.mime = std::move(s.bytes);
}

}  // namespace

// Visits items in the order the sources were found, a message's own before those of its root
// folder.
void attach_sources(std::vector<ResponseMessage>& messages, std::vector<MimeStream::Source> sources) {
  std::size_t next = 0;
  try {
    for (auto& m : messages) {
      for (auto& it : m.items) give(it, sources, next);
      if (m.root) {
        for (auto& it : m.root->items) give(it, sources, next);
      }
    }
    // Sources left over mean that the counts disagree and a message may sit on the wrong item, so
    // the whole answer is refused.
    if (next != sources.size()) throw Error("message sources outside of items");
  } catch (const Error& cause) {
    throw wrapf(cause, "Exchange Web Services: invalid answer: {}", cause);
  }
}

}  // namespace corvane::ews
