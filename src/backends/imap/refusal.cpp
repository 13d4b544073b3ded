/*
 * Turns a server's NO to a change into an error with readable text and a fitting kind. The
 * response code at the head of the answer picks a sentence from a table; without a match the
 * server's own words follow a general sentence, which stands alone when there are none. The
 * server's error is wrapped, so callers can still find it in the chain.
 */
#include "backends/imap/refusal.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "imap/proto.h"

namespace corvane::imapacct {

namespace {

// Why the server refused, by response code: {} stands for the action.
struct Reason {
  std::string_view code;
  std::string_view text;
  ErrorCode kind;
};

// The texts are formatted at run time with the action as their one argument, so a second {} would
// compile and then throw.
constexpr std::array<Reason, 13> kReasons{{
    {"OVERQUOTA", "the server refused to {}: it has no space left", ErrorCode::insufficient_storage},
    {"LIMIT", "the server refused to {}: it would go over a limit the server sets", ErrorCode::too_large},
    {"NOPERM", "the server refused to {}: this account may not do that", ErrorCode::permission_denied},
    {"CONTACTADMIN", "the server refused to {}: ask the server's administrator", ErrorCode::permission_denied},
    {"PRIVACYREQUIRED", "the server refused to {}: it needs an encrypted connection for that",
     ErrorCode::permission_denied},
    {"CANNOT", "the server refused to {}: the server does not allow that", ErrorCode::permission_denied},
    {"ALREADYEXISTS", "the server refused to {}: it already exists", ErrorCode::invalid_argument},
    {"NONEXISTENT", "the server refused to {}: it no longer exists", ErrorCode::not_found},
    {"TRYCREATE", "the server refused to {}: the folder no longer exists", ErrorCode::not_found},
    {"EXPUNGEISSUED", "the server refused to {}: some of the messages were deleted meanwhile", ErrorCode::conflict},
    {"INUSE", "the server could not {} just now; try again later", ErrorCode::unavailable},
    {"UNAVAILABLE", "the server could not {} just now; try again later", ErrorCode::unavailable},
    {"SERVERBUG", "the server could not {}: it failed on its side", ErrorCode::internal},
}};

// The words the server gave, without the response code, bounded.
std::string server_words(std::string_view reply) {
  constexpr std::size_t kMaxWords = 200;
  if (reply.starts_with('[')) {
    // "[X-OWN] Switched off" leaves " Switched off", trimmed below; a bracket that is not closed
    // leaves no words.
    const auto close = reply.find(']');
    reply = close == std::string_view::npos ? std::string_view() : reply.substr(close + 1);
  }
  std::string words = trim(reply);
  if (words.size() > kMaxWords) {
    // The limit counts bytes. If a three-byte character fills bytes 199 to 201, the cut steps back
    // to 199 and the character is left out whole.
    std::size_t cut = kMaxWords;
    while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    words = words.substr(0, cut) + "…";
  }
  return words;
}

}  // namespace

Error change_refusal(const imap::StatusError& e, std::string_view action, const Logger& log) {
  // This returns a plain Error by value. refused_in_plain_words rethrows such a status itself,
  // which keeps its type.
  if (e.status() != "NO") return e;
  log.warn("the server refused a change", {{"action", action}, {"err", e}});
  const std::string code = imap::response_code(e.reply()).first;
  for (const auto& r : kReasons) {
    if (r.code == code) return Error::wrap(fmt::format(fmt::runtime(r.text), action), e, r.kind);
  }
  const std::string words = server_words(e.reply());
  if (words.empty()) return Error::wrap(fmt::format("the server refused to {}", action), e, ErrorCode::internal);
  // The server's words are an argument and not part of the format, so braces in them print as they
  // are.
  return Error::wrap(fmt::format("the server refused to {}: {}", action, words), e, ErrorCode::internal);
}

}  // namespace corvane::imapacct
