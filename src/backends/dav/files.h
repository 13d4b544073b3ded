#pragma once
// The file store of an account's WebDAV folder: its paths are rooted at the
// folder URL ("/" is the folder itself).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "base/log.h"
#include "files/store.h"
#include "netutil/http_client.h"
#include "webdav/client.h"

namespace corvane::dav {

class FileService : public files::Store {
 public:
  // Throws the URL errors of the WebDAV client; opens no connection.
  FileService(const netutil::HttpClient& hc, std::string_view folder_url, webdav::Credentials creds,
              const Logger* log = nullptr);

  // Throws the request's error, or "<folder path> is not a WebDAV folder".
  void test(const Context& ctx) const;

  void remove(const Context& ctx, const std::string& path) override;
  std::vector<files::File> list(const Context& ctx, const std::string& folder) override;
  std::string mkdir(const Context& ctx, const std::string& parent, const std::string& name) override;
  void move(const Context& ctx, const std::string& from, const std::string& to) override;
  files::OpenedFile open(const Context& ctx, const std::string& path) override;
  std::string upload(const Context& ctx, const std::string& folder, const std::string& name,
                     const std::string& content_type, Reader& content, bool overwrite) override;

  const std::string& root() const { return root_; }

  // The server path of a store path; throws ErrInvalidPath for a path with
  // a "." or ".." segment or one that decodes to such a segment or to a
  // "/" inside a segment.
  std::string href(std::string_view path) const;
  // The store path of a server path below the root.
  std::string rel(std::string_view server_path) const;

 private:
  webdav::Client c_;
  std::string root_;
  Logger log_;
};

// valid_name, and also refused: a name that percent-decodes to ".", ".."
// or to text with "/" or "\" in it.
void valid_dav_name(std::string_view name);

// An HTTP date in any of its three forms; nothing when it is none of them.
std::optional<Instant> parse_http_date(std::string_view text);

}  // namespace corvane::dav
