#pragma once
// The file routes: browsing, reading, uploading, folders, moves, deletes,
// saving to the disk, attaching stored files to mail and storing mail
// attachments.

#include <string>
#include <string_view>

#include "api/deps.h"

namespace corvane::api {

class Router;

void register_file_routes(Router& r, Deps& d);

inline RouteGroup file_routes() {
  return [](Router& r, Deps& d) { register_file_routes(r, d); };
}

// The last element of a store path: trailing slashes dropped; "." for an
// empty path and "/" for one of slashes only.
std::string path_base(std::string_view path);

}  // namespace corvane::api
