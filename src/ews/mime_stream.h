#pragma once
// The message sources of an EWS answer taken out while the answer arrives:
// the base64 text of each MimeContent element is decoded at once and left
// out of the answer text, so that a large message is held neither as base64
// nor in the parsed document, only once as its decoded bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"

namespace corvane::ews {

struct ResponseMessage;

// Standard base64 with padding, fed piece by piece; white space anywhere is
// skipped.
class Base64Stream {
 public:
  explicit Base64Stream(std::string& out) : out_(&out) {}
  // Where the next bytes go.
  void write_to(std::string& out) { out_ = &out; }
  // False on a foreign character or misplaced padding.
  bool feed(std::string_view s);
  // False when the text ended inside a quantum.
  bool finish();

 private:
  std::string* out_;
  const Base64Values* values_ = &base64_values();
  unsigned acc_ = 0;
  int n_ = 0;
  int pad_ = 0;
};

// At least the allocator's largest mapping threshold, so that a freed block
// goes back to the system at once.
inline constexpr std::size_t kMimeBlock = 32u << 20;

class MimeStream {
 public:
  explicit MimeStream(std::size_t block = kMimeBlock) : block_size_(block) {}

  struct Source {
    std::string bytes;
    bool valid = true;
  };

  // The answer's whole length, when the server told it: a source gets room
  // for what is left of it at once instead of growing.
  void expect(std::size_t total) { expected_ = total; }
  // Appends the piece to kept, less the texts of MimeContent elements.
  void feed(std::string_view chunk, std::string& kept);
  // The sources in the order they came.
  std::vector<Source> take() { return std::move(sources_); }

 private:
  enum class State { text, tag, content, entity };
  void end_tag(std::string& kept);
  void end_entity();
  void decode(std::string_view text);
  void end_source();

  State state_ = State::text;
  std::string tag_;
  std::string entity_;
  std::vector<Source> sources_;
  std::optional<Base64Stream> dec_;
  // Without a length told, a source is decoded into blocks joined at its
  // end, each freed once copied: growing one string would hold twice its
  // size while it moves.
  std::string block_;
  std::vector<std::string> blocks_;
  std::size_t block_size_;
  std::size_t expected_ = 0;
  std::size_t seen_ = 0;
};

// Gives the sources, in order, to the items that have a MimeContent element;
// an item whose element kept text of its own gets an unreadable source.
// Throws "Exchange Web Services: invalid answer: …" when their numbers differ.
void attach_sources(std::vector<ResponseMessage>& messages, std::vector<MimeStream::Source> sources);

}  // namespace corvane::ews
