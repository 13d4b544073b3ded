#pragma once
// What the service learns of messages too large for the raw cache: their
// size from the list, and, once one is opened part by part or its structure
// read for a download, the paths of its leaves, so that its parts are
// fetched alone. The oldest notes go first.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::imapacct {

class LargeMessages {
 public:
  // A few hundred bytes each.
  static constexpr std::size_t kMaxNotes = 4096;

  struct Opened {
    std::int64_t size = 0;
    std::vector<std::string> leaves;  // part paths
    bool single = false;              // the message is one leaf, its body part "1"
  };

  void note_size(const std::string& key, std::int64_t size);
  // The size noted of the message; 0 when none is.
  std::int64_t size(const std::string& key);

  void note_opened(const std::string& key, Opened opened);
  std::optional<Opened> opened(const std::string& key);

 private:
  struct Note {
    std::string key;
    std::int64_t size = 0;
    std::optional<Opened> opened;
  };
  std::list<Note>::iterator find(const std::string& key);
  // Now the newest; made when missing.
  Note& touch(const std::string& key);

  std::mutex mu_;          // guards notes_
  std::list<Note> notes_;  // newest first
};

}  // namespace corvane::imapacct
