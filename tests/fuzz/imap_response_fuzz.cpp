// libFuzzer entry for the IMAP response reader: the first byte picks how
// many bytes each read hands over (so that elements cross buffer refills),
// the rest is the server's byte stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "imap/client.h"
#include "imap/proto.h"

namespace corvane::imap {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "imap response fuzz: %s\n", what);
  std::abort();
}

class Chunked : public ByteSource {
 public:
  Chunked(const std::uint8_t* data, std::size_t size, std::size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  std::size_t read_some(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, chunk_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Every kept element within its limit, every list within the kept depth.
// depth: the token's nesting level (1 for the fields of a line).
void check_token(const Token& t, int depth) {
  if (depth > kMaxDepth + 1) fail("element kept below the depth limit");
  if (t.is_list() && depth > kMaxDepth && !(t.cut && t.items.empty())) fail("list kept below the depth limit");
  if (t.kind != TokenKind::literal && t.text.size() > kMaxElement) fail("element kept over its limit");
  if (t.kind != TokenKind::list && !t.items.empty()) fail("items outside a list");
  if (t.kind == TokenKind::list && t.cut && !t.items.empty()) fail("a cut list kept items");
  for (const auto& i : t.items) check_token(i, depth + 1);
  (void)as_string(t);
  (void)as_number(t);
  (void)as_bytes(t);
}

void run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t chunk = 1 + data[0] % 64;
  Chunked src(data + 1, size - 1, chunk);
  // Bounds small enough for the fuzzer's memory, large enough for its inputs.
  ReaderLimits limits;
  limits.line_bytes = 1 << 20;
  limits.command_bytes = 2 << 20;
  limits.line_tokens = 20000;
  limits.command_tokens = 40000;
  limits.command_lines = 1000;
  Reader r(src, 16 + data[0] % 128, limits);
  r.begin_command();
  std::uint64_t tokens = 0;
  for (int n = 0;; ++n) {
    Line line;
    try {
      line = r.read_line();
    } catch (const Error&) {
      return;  // every failure of the reader is an Error
    }
    if (line.tag.empty()) fail("line without tag");
    if (line.text.size() > kMaxElement) fail("status text kept over its limit");
    if (!line.text.empty() && line.text != trim(line.text)) fail("status text not trimmed");
    bool cut = false;
    for (const auto& f : line.fields) {
      check_token(f, 1);
      cut = cut || f.cut;
    }
    if (cut && !line.cut) fail("cut element on a line not marked cut");
    tokens += line.fields.size();
    if (tokens > limits.command_tokens) fail("more tokens than the command bound");
    if (n >= static_cast<int>(limits.command_lines)) fail("more lines than the command bound");
    (void)response_code(line.text);
    (void)token_text(line.field(1));
    if (auto f = parse_fetch(line); f && f->cut != line.cut) fail("fetch lost the cut mark");
  }
}

}  // namespace
}  // namespace corvane::imap

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::imap::run(data, size);
  return 0;
}
