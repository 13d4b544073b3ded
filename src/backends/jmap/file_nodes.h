#pragma once
// The file store of a "jmap" account over the server's FileNode objects:
// a cache of every node, brought up to date with FileNode/changes before
// each operation, resolves the slash-separated paths locally.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "app/pim_server.h"
#include "files/store.h"
#include "jmap/client.h"
#include "mail/records.h"

namespace corvane::jmapmail {

class FileNodeService : public files::Store, public app::StoredFileAttacher {
 public:
  explicit FileNodeService(jmap::ClientPtr client);

  const jmap::ClientPtr& client() const { return client_; }
  // The first full load; its error means the store is not usable.
  void test(const Context& ctx);

  void remove(const Context& ctx, const std::string& path) override;
  std::vector<files::File> list(const Context& ctx, const std::string& folder) override;
  std::string mkdir(const Context& ctx, const std::string& parent, const std::string& name) override;
  void move(const Context& ctx, const std::string& from, const std::string& to) override;
  files::OpenedFile open(const Context& ctx, const std::string& path) override;
  std::string upload(const Context& ctx, const std::string& folder, const std::string& name,
                     const std::string& content_type, Reader& content, bool overwrite) override;
  // A mail attachment that refers to the stored file's blob; nothing is copied.
  mail::Upload attachment(const Context& ctx, const std::string& path);
  // attachment() when the mail service speaks through this store's client.
  std::optional<mail::Upload> attach_stored(const Context& ctx, app::MailBackend& mail,
                                            const std::string& path) override;

  // Tests: rounds of changes before a full reload is preferred.
  void set_change_rounds(int n) { change_rounds_ = n; }

  struct Node {
    std::string id;
    std::string parent;  // empty: directly under the root
    std::string type;    // "Directory" or "File"
    std::string name;
    std::string blob_id;
    std::int64_t size = 0;
    std::string media_type;
    std::string modified;
  };

 private:
  void sync_locked(const Context& ctx);
  void load_all(const Context& ctx);
  void apply_changes(const Context& ctx);
  // nullptr for the root.
  const Node* resolve(const std::string& path) const;
  const Node* child(const std::string& folder_id, const std::string& name) const;
  std::string folder(const std::string& path) const;
  std::pair<Node, std::string> file(const Context& ctx, const std::string& path);
  void set(const Context& ctx, const std::string& acc, Json args, const std::string& name);

  jmap::ClientPtr client_;
  int change_rounds_ = 50;
  std::mutex mu_;  // guards acc_, state_, nodes_; held over synchronisation
  std::string acc_;
  std::string state_;
  std::map<std::string, Node> nodes_;
};

}  // namespace corvane::jmapmail
