#pragma once
// The encodings an outgoing message is written in: quoted-printable text,
// base64 in lines of 76 characters, RFC 2045 header parameters and the
// RFC 5322 date. Kept apart from the composer so each can be checked alone.

#include <map>
#include <string>
#include <string_view>

#include "base/instant.h"

namespace corvane::mail {

// Every CR LF pair and lone CR become LF, then every LF becomes CR LF.
std::string normalize_newlines(std::string_view text);

// RFC 2045 quoted-printable of text: lines of at most 76 characters with soft
// breaks, the text's line breaks written as CR LF, "=" and bytes outside
// printable ASCII as "=XX", a blank or tab before a line break encoded.
std::string encode_quoted_printable(std::string_view text);

// Streams bytes into standard base64 (with padding) written to `out` in lines
// of 76 characters joined by CR LF; no break after the last line.
class Base64LineWriter {
 public:
  explicit Base64LineWriter(std::string& out) : out_(out) {}
  void write(std::string_view bytes);
  // Writes what is pending, with padding. Call once at the end.
  void close();

 private:
  void emit(std::string_view chars);

  std::string& out_;
  unsigned char pending_[3] = {};
  size_t npending_ = 0;
  size_t column_ = 0;
};

// A media type with parameters in RFC 2045 form: the type in lower case and
// "; name=value" per parameter in name order, the value quoted when it is not
// a token and written as name*=utf-8''%XX… when it holds bytes outside
// printable ASCII. Empty when the type or a parameter name is not a token.
// For a mail header (in_pieces), a value too long for one header line is
// written as RFC 2231 continuations; HTTP knows none (RFC 6266).
std::string format_media_type(std::string_view type, const std::map<std::string, std::string>& params,
                              bool in_pieces = false);

// "Mon, 02 Jan 2006 15:04:05 -0700" at the instant's own offset.
std::string format_message_date(const Instant& t);

}  // namespace corvane::mail
