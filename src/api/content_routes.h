#pragma once
// Handing bytes of a message (or of a file) to the user: saving into the
// Downloads folder, or into a fresh temporary folder to be opened.

#include <string>

#include "api/deps.h"
#include "base/reader.h"

namespace corvane::api {

struct Delivered {
  std::string path;      // the written file
  bool blocked = false;  // not opened because its type is dangerous
};

// Saves data under a free form of name, marks it as downloaded, then shows
// it in the file manager (open false, or a dangerous type) or opens it with
// its default application from a new "corvane-open-" temporary folder, one
// of the account's copies.
Delivered deliver_file(Deps& d, Reader& data, const std::string& name, bool open, const std::string& account);

// Writes data into a new file (mode 0600, never overwriting) under a free
// form of name inside folder; gives its path. A partly written file is removed.
std::string save_stream(Deps& d, const std::string& folder, const std::string& name, Reader& data);

}  // namespace corvane::api
