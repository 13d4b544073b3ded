#include "backends/imap/ids.h"

#include <array>

#include "base/error.h"

namespace corvane::imapacct {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string folder_id(std::string_view raw) {
  std::string out;
  out.reserve((raw.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(raw[k])); };
  for (; i + 3 <= raw.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = raw.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string folder_raw(std::string_view id) {
  if (id.size() % 4 == 1) throw Error("invalid folder id");
  std::string out;
  out.reserve(id.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : id) {
    int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) throw Error("invalid folder id");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

std::string message_id(std::string_view raw, uint32_t uid) { return folder_id(raw) + "~" + std::to_string(uid); }

MessageRef parse_message_id(std::string_view id) {
  size_t tilde = id.find('~');
  if (tilde == std::string_view::npos) throw Error("invalid message id");
  MessageRef ref;
  ref.raw = folder_raw(id.substr(0, tilde));
  std::string_view num = id.substr(tilde + 1);
  if (num.empty()) throw Error("invalid message id");
  uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') throw Error("invalid message id");
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xffffffffULL) throw Error("invalid message id");
  }
  if (v == 0) throw Error("invalid message id");
  ref.uid = static_cast<uint32_t>(v);
  return ref;
}

std::string leaf_name(std::string_view name, std::string_view delimiter) {
  if (delimiter.empty()) return std::string(name);
  size_t p = name.rfind(delimiter);
  if (p == std::string_view::npos) return std::string(name);
  return std::string(name.substr(p + delimiter.size()));
}

}  // namespace corvane::imapacct
