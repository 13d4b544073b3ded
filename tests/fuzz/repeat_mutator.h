// Mutations that look for cost rather than crashes in iCalendar and vCard
// text: a content line (a property, a rule), a whole component from its
// BEGIN to its END, or one item of a comma list, repeated many times in
// place. Half the time libFuzzer's own mutations run instead.
//
// A fuzz entry file defines the mutator with CORVANE_REPEAT_MUTATOR() where
// libFuzzer links (CORVANE_LIBFUZZER); the corpus tests have no mutator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace corvane::fuzz {

struct Piece {
  std::size_t start = 0;
  std::size_t size = 0;
};

// Where lines begin.
inline std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> out{0};
  for (std::size_t i = text.find('\n'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\n', i + 1)) {
    out.push_back(i + 1);
  }
  return out;
}

inline bool starts_with_any_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The line at `start` with its line end; from a BEGIN line, up to and with
// the first END line of the same name.
inline Piece line_or_component(std::string_view text, std::size_t start) {
  auto line_end = [&](std::size_t at) {
    std::size_t nl = text.find('\n', at);
    return nl == std::string_view::npos ? text.size() : nl + 1;
  };
  std::size_t end = line_end(start);
  std::string_view line = text.substr(start, end - start);
  if (starts_with_any_case(line, "BEGIN:")) {
    std::string_view name = line.substr(6);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.remove_suffix(1);
    for (std::size_t at = end; at < text.size(); at = line_end(at)) {
      std::string_view rest = text.substr(at);
      if (starts_with_any_case(rest, "END:") && starts_with_any_case(rest.substr(4), name)) {
        end = line_end(at);
        break;
      }
    }
  }
  return {start, end - start};
}

// One item of a comma list in the line at `start`, with the comma before it.
inline Piece list_item(std::string_view text, std::size_t start, std::minstd_rand& rng) {
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::vector<std::size_t> commas;
  for (std::size_t i = start; i < end; ++i) {
    if (text[i] == ',') commas.push_back(i);
  }
  if (commas.empty()) return {};
  std::size_t from = commas[rng() % commas.size()];
  std::size_t to = text.find_first_of(",;\r\n", from + 1);
  if (to == std::string_view::npos || to > end) to = end;
  return {from, to - from};
}

inline std::size_t repeat_piece(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed) {
  std::minstd_rand rng(seed);
  if (rng() % 2 == 0 || size == 0) return LLVMFuzzerMutate(data, size, max_size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto starts = line_starts(text);
  const std::size_t line = starts[rng() % starts.size()];
  const Piece piece = rng() % 4 == 0 ? list_item(text, line, rng) : line_or_component(text, line);
  if (piece.size == 0 || size + piece.size > max_size) return LLVMFuzzerMutate(data, size, max_size);
  // A few copies, or as many as fit.
  static constexpr std::size_t kTimes[] = {1, 2, 10, 100, 1000, 0};
  const std::size_t room = (max_size - size) / piece.size;
  std::size_t times = kTimes[rng() % std::size(kTimes)];
  times = times == 0 ? room : std::min(times, room);
  const std::size_t at = piece.start + piece.size;
  const std::size_t added = times * piece.size;
  std::memmove(data + at + added, data + at, size - at);
  for (std::size_t k = 0; k < times; ++k) std::memcpy(data + at + k * piece.size, data + piece.start, piece.size);
  return size + added;
}

}  // namespace corvane::fuzz

#define CORVANE_REPEAT_MUTATOR()                                                                             \
  extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, \
                                                 unsigned int seed) {                                        \
    return corvane::fuzz::repeat_piece(data, size, max_size, seed);                                          \
  }
