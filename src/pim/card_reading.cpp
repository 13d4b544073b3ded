#include "pim/card_reading.h"

#include <string_view>

#include "base/json.h"
#include "base/json_object_builder.h"

namespace corvane::pim {

const Error ErrCardTooLarge =
    Error::known(fmt::format("the contact has more than {} values and is too large to change", kMaxWholeCardValues),
                 ErrorCode::too_large);

namespace {

// One entry and the items of every list or map in it, each drawn before it
// is looked into, so that nesting costs what its items do.
bool take_entry(const Json& entry) {
  if (!take_read_value()) return false;
  if (!entry.is_structured()) return true;
  for (const auto& item : entry) {
    if (!take_entry(item)) return false;
  }
  return true;
}

// Keeps the entries of a member that the budget takes; false when any was left.
bool take_member(Json& member) {
  if (!member.is_structured()) return true;
  std::size_t taken = 0;
  for (const auto& entry : member) {
    if (!take_entry(entry)) break;
    ++taken;
  }
  if (taken == member.size()) return true;
  // Rebuilt rather than erased entry by entry, which costs the square of
  // an ordered map's size.
  if (member.is_array()) {
    Json kept = Json::array();
    for (std::size_t i = 0; i < taken; ++i) kept.push_back(std::move(member[i]));
    member = std::move(kept);
  } else {
    json::ObjectBuilder kept;
    std::size_t i = 0;
    for (auto it = member.begin(); it != member.end() && i < taken; ++it, ++i) kept[it.key()] = std::move(*it);
    member = kept.take();
  }
  return false;
}

}  // namespace

void take_card_values(Json& card) {
  if (!card.is_object()) return;
  bool whole = true;
  if (auto name = card.find("name"); name != card.end()) whole = take_member(*name);
  for (auto it = card.begin(); it != card.end(); ++it) {
    if (it.key() == "name") continue;
    if (!take_member(*it)) whole = false;
  }
  if (!whole) card[kCardCut] = true;
}

}  // namespace corvane::pim
