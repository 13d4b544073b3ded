/*
 * Turns a parsed BODYSTRUCTURE token into a tree of StructureNode. read_structure hands the
 * caller's limits to a StructureReader, whose read() calls itself for each part of a multipart. A
 * child joins its parent only after it was read whole, so one failure at any level refuses the
 * entire tree.
 */
#include "backends/imap/structure.h"

#include "base/text.h"

namespace corvane::imapacct {

namespace {

struct StructureReader {
  int max_depth;
  std::size_t max_nodes;
  std::size_t nodes = 0;

  bool read(const imap::Token& t, StructureNode& node, int depth) {
    // nodes is shared by the whole recursion, so max_nodes bounds the full tree, the top included,
    // and not the children of one part.
    if (t.cut || !t.is_list() || t.items.empty() || depth > max_depth || ++nodes > max_nodes) return false;
    const imap::List& items = t.items;
    if (items.front().is_list()) {
      node.multipart = true;
      for (const auto& child : items) {
        if (!child.is_list()) break;  // the subtype and extension data follow the parts
        StructureNode sub;
        // size() does not count this part yet, hence the + 1: the second part inside "2" becomes
        // "2.2".
        sub.path = node.path.empty() ? std::to_string(node.children.size() + 1)
                                     : node.path + "." + std::to_string(node.children.size() + 1);
        if (!read(child, sub, depth + 1)) return false;
        node.children.push_back(std::move(sub));
      }
      return true;
    }
    // type, subtype, parameters, id, description, encoding, size, ...
    if (items.size() < 7 || items[6].is_list()) return false;
    node.encoding = to_lower(trim(imap::as_string(items[5])));
    node.octets = imap::as_number(items[6]);
    // The size must be spelled just as to_string prints it, so "05" is refused even if it reads as
    // 5.
    return node.octets >= 0 && imap::as_string(items[6]) == std::to_string(node.octets);
  }
};

}  // namespace

std::optional<StructureNode> read_structure(const imap::Token& structure, int max_depth, std::size_t max_nodes) {
  StructureReader r{max_depth, max_nodes};
  StructureNode top;
  if (!r.read(structure, top, 0)) return std::nullopt;
  return top;
}

}  // namespace corvane::imapacct
