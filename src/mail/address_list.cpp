// RFC 5322 address lists, strict first (with the usual obsolete forms: empty
// list entries, CFWS between words, a comment as the display name), then
// split by hand when the strict reading fails.

#include <cstring>
#include <optional>

#include "base/text.h"
#include "mail/encoded_word.h"
#include "mail/mime_parse.h"

namespace corvane::mail {

namespace {

bool is_wsp_byte(char c) { return c == ' ' || c == '\t'; }

// atext of RFC 5322, with UTF-8 allowed (RFC 6532); `dot` admits ".".
bool is_atext_byte(unsigned char c, bool dot) {
  if (c == '.') return dot;
  if (c >= 0x80) return true;
  if (c <= 0x20 || c == 0x7f) return false;
  return std::strchr("()<>[]:;@\\,\"", c) == nullptr;
}

// Blanks are left out of the range on purpose: consume_quoted_string tests for them separately.
bool is_qtext(unsigned char c) { return c >= 0x80 || (c >= 33 && c <= 126 && c != '"' && c != '\\'); }

// Carries no detail because the catch sites need none: a failed list is split by hand, and a
// failed piece is kept as raw text or dropped.
struct ParseFailure {};

// The view s_ is itself the read position: consuming a token trims it from the front, so the text
// must outlive the parser. There are two ways to fail. An empty optional lets the caller try
// another form, while ParseFailure gives up the whole reading.
class AddressParser {
 public:
  // empty_groups: where the names of groups without members go, when given.
  AddressParser(std::string_view s, std::vector<std::string>* empty_groups) : s_(s), empty_groups_(empty_groups) {}

  // Each pass adds whatever parse_address returns, which for a group may be several addresses or
  // none. "a@b, ,c@d," gives two entries. A text of nothing but commas throws, because
  // parse_address then finds nothing to read.
  std::vector<Address> parse_list() {
    std::vector<Address> list;
    for (;;) {
      skip_space();
      if (consume(',')) continue;  // empty entries
      auto addrs = parse_address(true);
      list.insert(list.end(), addrs.begin(), addrs.end());
      if (!skip_cfws()) throw ParseFailure{};
      if (empty()) break;
      if (!consume(',')) throw ParseFailure{};
      // Swallows repeated commas after the separator. A trailing comma leaves the view empty and
      // ends the list here; another pass would hand parse_address an empty text, which throws.
      for (;;) {
        skip_space();
        if (!consume(',')) break;
      }
      if (empty()) break;
    }
    return list;
  }

  // Reads one piece of the hand-split list, so the whole text must be used up. A group passes only
  // if it holds exactly one member.
  Address parse_single() {
    auto addrs = parse_address(true);
    if (!skip_cfws() || !empty() || addrs.size() != 1) throw ParseFailure{};
    return addrs.front();
  }

 private:
  bool empty() const { return s_.empty(); }
  char peek() const { return s_.front(); }
  bool consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void skip_space() {
    while (!s_.empty() && (is_wsp_byte(s_.front()) || s_.front() == '\r' || s_.front() == '\n')) s_.remove_prefix(1);
  }

  // The text of a comment whose "(" is consumed; nothing when unclosed.
  std::optional<std::string> consume_comment() {
    // Comments nest, so only the ")" that brings the depth back to zero ends the text. "(a(b)c)"
    // yields "a(b)c", inner brackets included.
    int depth = 1;
    std::string text;
    while (!s_.empty()) {
      char c = s_.front();
      // The backslash is dropped and the next character taken literally, so an escaped bracket
      // does not change the depth.
      if (c == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
        c = s_.front();
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) {
          s_.remove_prefix(1);
          return text;
        }
      }
      text.push_back(c);
      s_.remove_prefix(1);
    }
    return std::nullopt;
  }

  // False means an unclosed comment, and the view is then used up, so callers that ignore the
  // result before a required token still fail on that token.
  bool skip_cfws() {
    skip_space();
    while (consume('(')) {
      if (!consume_comment()) return false;
      skip_space();
    }
    return true;
  }

  // Returns a vector because a group stands for its members. Group members are read with
  // allow_group false, which leaves their ":" unconsumed and makes the "<" test throw, so groups
  // cannot nest.
  std::vector<Address> parse_address(bool allow_group) {
    if (!skip_cfws() || empty()) throw ParseFailure{};
    // addr-spec is the narrower form, so it goes first.
    if (auto spec = consume_addr_spec()) {
      std::string name;
      skip_space();
      // In the old form "a@b (Ann)" the comment supplies the display name. Later comments are left
      // to the caller's skip_cfws.
      if (!empty() && peek() == '(') name = consume_display_name_comment();
      return {Address{std::move(name), std::move(*spec)}};
    }
    std::string name;
    if (peek() != '<') name = consume_phrase();
    skip_cfws();
    if (allow_group && consume(':')) {
      auto group = consume_group_list();
      // Only a group without members has its name recorded; otherwise the members are returned and
      // the group name is dropped.
      if (group.empty() && empty_groups_ != nullptr) empty_groups_->push_back(std::move(name));
      return group;
    }
    if (!consume('<')) throw ParseFailure{};
    auto spec = consume_addr_spec();
    if (!spec || !consume('>')) throw ParseFailure{};
    return {Address{std::move(name), std::move(*spec)}};
  }

  std::vector<Address> consume_group_list() {
    std::vector<Address> group;
    skip_cfws();
    if (consume(';')) {
      skip_cfws();
      return group;
    }
    for (;;) {
      auto addrs = parse_address(false);
      group.insert(group.end(), addrs.begin(), addrs.end());
      if (!skip_cfws()) throw ParseFailure{};
      if (consume(';')) {
        skip_cfws();
        return group;
      }
      if (!consume(',')) throw ParseFailure{};
    }
  }

  // local-part "@" domain, or nothing with the position unchanged.
  std::optional<std::string> consume_addr_spec() {
    // Copying the view is enough to rewind. For "Ann <a@b>" the atom "Ann" is read, no "@"
    // follows, and parse_address can start again at "Ann" as a phrase.
    auto saved = s_;
    auto fail = [&]() -> std::optional<std::string> {
      s_ = saved;
      return std::nullopt;
    };
    skip_space();
    if (empty()) return fail();
    std::optional<std::string> local;
    if (peek() == '"') {
      local = consume_quoted_string();
      // An empty quoted local part is refused. Otherwise the text is used unescaped and without
      // its quotes.
      if (local && local->empty()) return fail();
    } else {
      local = consume_atom(true, false);
    }
    if (!local || !consume('@')) return fail();
    skip_space();
    if (empty()) return fail();
    std::optional<std::string> domain = peek() == '[' ? consume_domain_literal() : consume_atom(true, false);
    if (!domain) return fail();
    return *local + "@" + *domain;
  }

  // `dot` admits "." as a character, and `permissive` also allows it at the ends or doubled.
  // Address parts use the strict form; phrase words use the permissive one, so that an initial
  // such as "J." is accepted. On failure the position is unchanged.
  std::optional<std::string> consume_atom(bool dot, bool permissive) {
    std::size_t i = 0;
    while (i < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i]);
      if (c >= 0x80) {
        auto n = utf8_sequence_length(s_, i);
        if (n == 0) return std::nullopt;  // invalid UTF-8
        i += n;
        continue;
      }
      if (!is_atext_byte(c, dot)) break;
      ++i;
    }
    if (i == 0) return std::nullopt;
    auto atom = s_.substr(0, i);
    if (!permissive && (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string_view::npos)) {
      return std::nullopt;
    }
    s_.remove_prefix(i);
    return std::string(atom);
  }

  std::optional<std::string> consume_quoted_string() {
    // The caller has already seen the opening quote. Progress is kept in `i`, and the view moves
    // only at the closing quote, so a failure consumes nothing.
    std::size_t i = 1;  // past the opening quote
    std::string out;
    bool escaped = false;
    while (i < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i]);
      if (c >= 0x80) {
        auto n = utf8_sequence_length(s_, i);
        if (n == 0) return std::nullopt;
        out.append(s_.substr(i, n));
        i += n;
        escaped = false;
        continue;
      }
      if (escaped) {
        // After a backslash, an ASCII byte must be printable or a blank; control characters make
        // the string invalid.
        if (!(c >= 33 && c <= 126) && !is_wsp_byte(static_cast<char>(c))) return std::nullopt;
        out.push_back(static_cast<char>(c));
        escaped = false;
      } else if (is_qtext(c) || is_wsp_byte(static_cast<char>(c))) {
        out.push_back(static_cast<char>(c));
      } else if (c == '"') {
        s_.remove_prefix(i + 1);
        return out;
      } else if (c == '\\') {
        escaped = true;
      } else {
        return std::nullopt;
      }
      ++i;
    }
    return std::nullopt;  // unclosed
  }

  std::optional<std::string> consume_domain_literal() {
    auto close = s_.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto lit = s_.substr(0, close + 1);
    // Starts past the opening bracket. The ranges leave out codes 91 to 93, which are "[", "\" and
    // "]". The returned literal keeps its outer brackets.
    for (std::size_t i = 1; i < close; ++i) {
      auto c = static_cast<unsigned char>(lit[i]);
      if (!((c >= 33 && c <= 90) || (c >= 94 && c <= 126) || is_wsp_byte(static_cast<char>(c)))) return std::nullopt;
    }
    s_.remove_prefix(close + 1);
    return std::string(lit);
  }

  // 1*word, encoded words decoded and adjacent ones joined without a blank.
  std::string consume_phrase() {
    std::vector<std::string> words;
    bool prev_encoded = false;
    for (;;) {
      // Comments between words are skipped and do not reach the name. Before the first word there
      // is nothing to do, since the caller has already skipped them.
      if (!words.empty() && !skip_cfws()) throw ParseFailure{};
      skip_space();
      if (empty()) break;
      std::optional<std::string> word;
      bool encoded = false;
      if (peek() == '"') {
        word = consume_quoted_string();
        // Encoded words inside quotes break the rules but are common.
        if (word && word->find("=?") != std::string::npos) word = decode_header(*word);
      } else {
        word = consume_atom(true, true);
        if (word) {
          if (auto decoded = decode_encoded_word(*word)) {
            word = std::move(decoded);
            encoded = true;
          }
        }
      }
      // Something that is not a word, such as "<" or ":", ends the phrase and stays in the view
      // for parse_address to judge.
      if (!word) break;
      // Blanks between two encoded words only separate them, so a long name split over several is
      // glued back together. An encoded word next to a plain one keeps its space.
      if (prev_encoded && encoded) {
        words.back() += *word;
      } else {
        words.push_back(std::move(*word));
      }
      prev_encoded = encoded;
    }
    if (words.empty()) throw ParseFailure{};
    return join(words, " ");
  }

  // Splits the comment at blanks so that each word can be decoded by itself. Runs of blanks shrink
  // to one space, and here adjacent encoded words stay separated by a space.
  std::string consume_display_name_comment() {
    consume('(');
    auto comment = consume_comment();
    if (!comment) throw ParseFailure{};
    std::vector<std::string> words;
    std::string cur;
    auto flush = [&] {
      if (cur.empty()) return;
      if (auto decoded = decode_encoded_word(cur)) cur = std::move(*decoded);
      words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      cur.clear();
    };
    for (char c : *comment) {
      if (is_wsp_byte(c)) {
        flush();
      } else {
        cur.push_back(c);
      }
    }
    flush();
    return join(words, " ");
  }

  std::string_view s_;
  std::vector<std::string>* empty_groups_;
};

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<Address> parse_address_list(std::string_view value, std::vector<std::string>* empty_groups) {
  value = trim_view(value);
  if (value.empty()) return {};
  try {
    // Names are collected locally first, so a strict reading that fails halfway leaves the
    // caller's vector untouched.
    std::vector<std::string> groups;
    auto list = AddressParser(value, &groups).parse_list();
    if (empty_groups != nullptr) empty_groups->insert(empty_groups->end(), groups.begin(), groups.end());
    return list;
  } catch (const ParseFailure&) {
  }
  std::vector<Address> out;
  // This split cuts at commas inside quotes too. Each piece then stands alone, so one bad entry
  // does not cost the others.
  for (const auto& piece : split(value, ',')) {
    try {
      out.push_back(AddressParser(piece, nullptr).parse_single());
      continue;
    } catch (const ParseFailure&) {
    }
    auto p = trim_view(piece);
    if (p.find('@') == std::string_view::npos) continue;
    // Last resort for a piece that has an "@" but does not parse: "<a@b@c>" is kept as "a@b@c"
    // with no name.
    out.push_back(Address{"", std::string(trim_chars(p, "<> "))});
  }
  return out;
}

}  // namespace corvane::mail
