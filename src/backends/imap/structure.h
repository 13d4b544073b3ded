#pragma once
// A message's BODYSTRUCTURE as a tree of entities numbered as the server
// numbers its parts, so that a message can be read part by part.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imap/proto.h"

namespace corvane::imapacct {

struct StructureNode {
  std::string path;         // "1", "2.1"; empty for the top entity
  bool multipart = false;   // as the server reads the entity
  std::int64_t octets = 0;  // a leaf's content, as sent (before transfer decoding)
  std::string encoding;     // a leaf's transfer encoding, lower case
  std::vector<StructureNode> children;
};

// The tree of a BODYSTRUCTURE; nothing when it is malformed or cut, has more
// than max_nodes entities, or nests deeper than max_depth levels below the
// top. An encapsulated message is a leaf.
std::optional<StructureNode> read_structure(const imap::Token& structure, int max_depth, std::size_t max_nodes);

}  // namespace corvane::imapacct
