/*
 * Changes a JSON target by splitting each patch key at "/", unescaping its segments and walking
 * down from the root, with objects created where none stand. The split comes before the
 * unescaping, so an escaped slash stays inside its segment. The same two steps give the top-level
 * names without applying anything.
 */
#include "pim/patch.h"

#include "base/error.h"
#include "base/json.h"
#include "base/json_object_builder.h"
#include "base/text.h"

namespace corvane::pim {

namespace {

// One pass, so that "~01" stands for "~1" and not for "/".
std::string unescape(const std::string& seg) {
  std::string out;
  out.reserve(seg.size());
  for (std::size_t i = 0; i < seg.size(); ++i) {
    // A "~" at the end or before another character is kept as it is: "a~2" stays "a~2".
    if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
      out += seg[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      out += seg[i];
    }
  }
  return out;
}

}  // namespace

void apply_patch(Json& target, const Json& patch) {
  if (patch.is_null()) return;
  if (!patch.is_object()) throw Error("patch is not an object");
  if (target.is_null()) target = Json::object();
  if (!target.is_object()) throw Error("patch target is not an object");
  for (const auto& [path, value] : patch.items()) {
    std::vector<std::string> segs = split(path, '/');
    Json* node = &target;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      std::string seg = unescape(segs[i]);
      auto it = node->find(seg);
      if (it == node->end() || it->is_null()) {
        Json& created = (*node)[seg];
        created = Json::object();
        node = &created;
      } else if (it->is_object()) {
        node = &*it;
      } else {
        // Reached only before this path has created anything, since below a created object every
        // further member is absent.
        throw errorf("patch {}: {} is not an object", quote(path), quote(seg));
      }
    }
    std::string last = unescape(segs.empty() ? std::string() : segs.back());
    if (value.is_null()) {
      node->erase(last);
    } else {
      json::set_member(*node, last, value);
    }
  }
}

// Repeats are kept: "a/b" and "a/c" give "a" twice.
std::vector<std::string> patched_members(const Json& patch) {
  std::vector<std::string> out;
  if (!patch.is_object()) return out;
  for (const auto& [path, value] : patch.items()) {
    std::vector<std::string> segs = split(path, '/');
    out.push_back(unescape(segs.empty() ? std::string() : segs.front()));
  }
  return out;
}

}  // namespace corvane::pim
