// MIME parsing and decoding of every part, against GMime 3 in the same run:
// a generated corpus of 1,000 mixed messages (plain, quoted-printable and
// HTML text, nested alternatives, base64 attachments) and one large message
// with four base64 parts. Bytes processed are the raw message bytes.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mail/mime_parse.h"

namespace corvane::mail {
namespace {

// Builds raw messages from seeded generators and times three routes over them: the full parse, the
// walk without a record, and GMime. mixed_message joins the output of words, quoted_printable and
// base64_lines and relies on each piece ending with a line break, so that the next boundary starts
// a line. Both message sets are function statics, built on first use as the wrappers pass them on,
// before the timed loop, and shared read-only. The order of the random draws fixes the corpus: one
// more draw changes everything after it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_lines(std::mt19937& rng, std::size_t bytes) {
  std::string out;
  // Every 3 bytes give 4 characters and every 57 bytes a line of 76 plus its CRLF; the 8 covers
  // what the divisions round off. For 10,000 bytes this reserves 13,332 + 350 + 8 = 13,690, and
  // the text takes 13,688.
  out.reserve(bytes / 3 * 4 + bytes / 57 * 2 + 8);
  std::size_t col = 0;
  for (std::size_t i = 0; i < bytes; i += 3) {
    std::uint32_t v = rng() & 0xFFFFFF;
    // The last group may hold fewer than 3 bytes and is padded to 4 characters: 10,000 bytes leave
    // 1 for it, so it ends in "==".
    std::size_t n = std::min<std::size_t>(3, bytes - i);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
    col += 4;
    if (col == 76) {
      out += "\r\n";
      col = 0;
    }
  }
  if (col) out += "\r\n";
  return out;
}

// The accented letters take two bytes each in UTF-8, which gives the quoted-printable parts
// escapes among plain characters. The modulo in words needs 16 entries here; with fewer it would
// read past the array.
const char* const kWords[] = {"meeting", "Zürich", "quarterly", "report",  "café",   "the",    "and",    "schedule",
                              "budget",  "naïve",  "résumé",    "project", "update", "please", "review", "attached"};

// Appends whole words until the size is reached, so the result overshoots `bytes` a little. Lines
// are measured in bytes and break after the word that takes them past 70, with CRLF in place of
// the space.
std::string words(std::mt19937& rng, std::size_t bytes) {
  std::string out;
  std::size_t line = 0;
  while (out.size() < bytes) {
    std::string w = kWords[rng() % 16];
    out += w;
    line += w.size() + 1;
    if (line > 70) {
      out += "\r\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out + "\r\n";
}

// Quoted-printable of UTF-8 text, soft breaks at 76 columns.
std::string quoted_printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t col = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      col = 0;
      continue;
    }
    std::string piece;
    if (c == '=' || c >= 0x7F || c < 0x20) {
      // The high and low half of the byte as hex digits: é is C3 A9 in UTF-8 and becomes "=C3=A9",
      // one piece per byte.
      piece = {'=', kHex[c >> 4], kHex[c & 15]};
    } else {
      piece = std::string(1, static_cast<char>(c));
    }
    // Stopping at 75 leaves a column for the "=" of the soft break. The piece is tested whole, so
    // an escape is never split: at column 73, "=C3" would reach 76 and moves to the next line.
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  return out;
}

std::string mixed_message(std::mt19937& rng, int n) {
  std::string m =
      "From: \"Ana Müller\" <ana@example.org>\r\nTo: bob@example.org, \"Carl\" <carl@example.net>\r\n"
      "Subject: =?UTF-8?Q?Quartalsbericht_f=C3=BCr?= " +
      std::to_string(n) + "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\nMessage-ID: <m" + std::to_string(n) +
      "@example.org>\r\nMIME-Version: 1.0\r\n";
  const std::string outer = "outer-" + std::to_string(n);
  const std::string alt = "alt-" + std::to_string(n);
  m += "Content-Type: multipart/mixed; boundary=\"" + outer + "\"\r\n\r\nThis is a multipart message.\r\n";
  std::string text = words(rng, 2000 + rng() % 6000);
  m += "--" + outer + "\r\nContent-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n";
  m +=
      "--" + alt + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  m += quoted_printable(text);
  m += "--" + alt + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  m += quoted_printable("<html><body><p>" + text + "</p></body></html>\r\n");
  // Closes the inner multipart, so what follows belongs to the outer one: 0 to 3 PDFs of 10,000 to
  // 79,999 bytes before encoding and, in about a third of the messages, a text attachment.
  m += "--" + alt + "--\r\n";
  int attachments = static_cast<int>(rng() % 4);
  for (int a = 0; a < attachments; ++a) {
    std::size_t size = 10'000 + rng() % 70'000;
    m += "--" + outer + "\r\nContent-Type: application/pdf; name=\"report-" + std::to_string(a) +
         ".pdf\"\r\nContent-Disposition: attachment; filename=\"report-" + std::to_string(a) +
         ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    m += base64_lines(rng, size);
  }
  if (rng() % 3 == 0) {
    m += "--" + outer +
         "\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n" +
         words(rng, 3000);
  }
  return m + "--" + outer + "--\r\n";
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> messages = [] {
    // mt19937 gives the same numbers for a seed on every platform, and so does a plain modulo,
    // unlike the library's distributions; runs therefore compare equal messages.
    std::mt19937 rng(20);
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) out.push_back(mixed_message(rng, i));
    return out;
  }();
  return messages;
}

const std::vector<std::string>& large() {
  static const std::vector<std::string> message = [] {
    std::mt19937 rng(4);
    std::string m =
        "From: a@example.org\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nFour files.\r\n";
    for (int a = 0; a < 4; ++a) {
      m += "--b\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; filename=\"photo" + std::to_string(a) +
           ".jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
      // Each part comes to 5,473,688 characters with its line breaks, about 22 MB for the four.
      // Base64 has no "-", so even the short delimiter "--b" cannot occur inside the data.
      m += base64_lines(rng, 4'000'000);
    }
    return std::vector<std::string>{m + "--b--\r\n"};
  }();
  return message;
}

std::int64_t total_bytes(const std::vector<std::string>& messages) {
  std::int64_t n = 0;
  for (const auto& m : messages) n += static_cast<std::int64_t>(m.size());
  return n;
}

void corvane_parse(benchmark::State& state, const std::vector<std::string>& messages) {
  for (auto _ : state) {
    std::size_t decoded = 0;
    for (const auto& raw : messages) {
      Message m = parse(raw);
      decoded += m.text.size() + m.html.size() + m.attachments.size();
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(messages));
}

// The walk alone: every leaf transfer-decoded, no record built.
void corvane_walk(benchmark::State& state, const std::vector<std::string>& messages) {
  for (auto _ : state) {
    std::size_t decoded = 0;
    for (const auto& raw : messages) {
      auto block = read_header(raw);
      for (const auto& p : walk_parts(block.header, std::string_view(raw).substr(block.body_offset))) {
        decoded += p.body.size();
      }
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(messages));
}

void gmime_decode_part(GMimeObject* /*parent*/, GMimeObject* part, gpointer user) {
  auto* decoded = static_cast<std::size_t*>(user);
  // A text part is also a GMimePart, so this test must come first; otherwise text would take the
  // branch below, which undoes the transfer encoding but does not convert the charset.
  if (GMIME_IS_TEXT_PART(part)) {
    // Text is decoded to UTF-8, as the Corvane record holds it.
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    if (text) *decoded += std::char_traits<char>::length(text);
    g_free(text);
    return;
  }
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return;
  // The content is borrowed from the part and must not be released; the memory stream is created
  // here and takes its byte array with it when unreferenced.
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, out);
  *decoded += g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out))->len;
  g_object_unref(out);
}

void gmime_parse(benchmark::State& state, const std::vector<std::string>& messages) {
  g_mime_init();
  // The raw bytes as byte arrays the streams read without copying.
  std::vector<GByteArray*> arrays;
  for (const auto& m : messages) {
    GByteArray* a = g_byte_array_sized_new(static_cast<guint>(m.size()));
    g_byte_array_append(a, reinterpret_cast<const guint8*>(m.data()), static_cast<guint>(m.size()));
    arrays.push_back(a);
  }
  for (auto _ : state) {
    std::size_t decoded = 0;
    for (GByteArray* a : arrays) {
      GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(a);
      // Keeps the stream from freeing the array along with itself: each iteration reads the same
      // arrays again, and they are released once, after the loop.
      g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      if (message) {
        g_mime_message_foreach(message, gmime_decode_part, &decoded);
        g_object_unref(message);
      }
      g_object_unref(parser);
      g_object_unref(stream);
    }
    benchmark::DoNotOptimize(decoded);
  }
  for (GByteArray* a : arrays) g_byte_array_unref(a);
  state.SetBytesProcessed(state.iterations() * total_bytes(messages));
}

void BM_Corvane_Mixed1000(benchmark::State& s) { corvane_parse(s, corpus()); }
void BM_CorvaneWalk_Mixed1000(benchmark::State& s) { corvane_walk(s, corpus()); }
void BM_GMime_Mixed1000(benchmark::State& s) { gmime_parse(s, corpus()); }
void BM_Corvane_LargeBase64(benchmark::State& s) { corvane_parse(s, large()); }
void BM_GMime_LargeBase64(benchmark::State& s) { gmime_parse(s, large()); }

BENCHMARK(BM_Corvane_Mixed1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorvaneWalk_Mixed1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMime_Mixed1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Corvane_LargeBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMime_LargeBase64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::mail

BENCHMARK_MAIN();
