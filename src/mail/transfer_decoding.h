#pragma once
// Content-Transfer-Encoding decoders for message parts.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mail {

struct DecodeResult {
  std::string data;   // what was decoded, also when decoding stopped early
  std::string error;  // empty when the whole input decoded
};

// Standard base64 with padding; every byte outside the alphabet and "=" is
// dropped first. A missing final padding is tolerated; data after padding
// stops decoding with an error.
DecodeResult decode_base64_lenient(std::string_view in);

// The size of what decode_base64_lenient gives for in, without decoding.
std::size_t base64_decoded_size(std::string_view in);

// base64_decoded_size of a content that comes in pieces, kept nowhere.
class Base64Measure {
 public:
  void add(std::string_view piece);
  std::size_t decoded_size() const;

 private:
  std::size_t symbols_ = 0;
  bool ended_ = false;  // a "=" came: what follows is not decoded
};

// RFC 2045 quoted-printable. Lenient: a "=" that starts no escape and bytes
// that should have been escaped are kept as they are; never fails.
std::string decode_quoted_printable(std::string_view in);

// The decoder chosen by the Content-Transfer-Encoding value; any other value
// leaves the content unchanged.
DecodeResult decode_transfer(std::string_view encoding, std::string_view content);

// decode_transfer for a content that comes in pieces: the pieces' outputs
// together are what decode_transfer gives for the whole (its error aside).
// Between pieces it holds a few base64 characters, or the unfinished end of
// a quoted-printable line (a long line is decoded as far as its end cannot
// change it).
class TransferDecoder {
 public:
  explicit TransferDecoder(std::string_view encoding);

  // Appends to out what the piece decodes to.
  void add(std::string_view piece, std::string& out);
  // Appends what the end of the content decodes to; no add follows.
  void finish(std::string& out);

 private:
  enum class Kind { other, base64, quoted_printable };
  void add_base64(std::string_view piece, std::string& out);
  void add_quoted_printable(std::string_view piece, std::string& out);

  Kind kind_ = Kind::other;
  // base64: the values of the unfinished quantum, and after the first "="
  // the first values from that quantum on (only they decide the last bytes).
  std::vector<unsigned char> held_;
  bool padded_ = false;
  std::string line_;  // quoted-printable: the line not yet ended
};

}  // namespace corvane::mail
