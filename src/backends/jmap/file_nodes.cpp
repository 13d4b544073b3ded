/*
 * Presents the server's flat set of FileNode objects as a tree of paths. Each operation takes the
 * lock, brings the cached nodes up to date and resolves its path to node ids there. What it needs
 * is copied out, and transfers and FileNode/set calls run after the lock is released. Writes do
 * not touch the cache: the next operation's synchronisation brings them in as changes.
 */
#include "backends/jmap/file_nodes.h"

#include <nlohmann/json.hpp>

#include "backends/jmap/json_fields.h"
#include "backends/jmap/mail_service.h"
#include "base/text.h"

namespace corvane::jmapmail {

using jmap::kFileNode;

namespace {

const Json& properties() {
  static const Json p = Json::array({"id", "parentId", "@type", "name", "blobId", "size", "mediaType", "modified"});
  return p;
}

// A null parentId reads as an empty string, so nodes at the top level have parent "". The lookups
// rely on this.
FileNodeService::Node node_of(const Json& o) {
  FileNodeService::Node n;
  n.id = str(o, "id");
  n.parent = str(o, "parentId");
  n.type = str(o, "@type");
  n.name = str(o, "name");
  n.blob_id = str(o, "blobId");
  n.size = num(o, "size");
  n.media_type = str(o, "mediaType");
  n.modified = str(o, "modified");
  return n;
}

// Nodes of other types stay in the cache but are hidden from listings and path lookups.
bool listed_type(const FileNodeService::Node& n) { return n.type == "Directory" || n.type == "File"; }

// A name that cannot be one path segment ("a/b", "..") would make its listed
// path name another node; such nodes are neither listed nor resolved.
bool usable_name(const std::string& name) {
  try {
    files::valid_name(name);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// The way back from the cache's form: an empty parent id must be sent as null, which places the
// node at the top level.
Json nullable(const std::string& id) { return id.empty() ? Json(nullptr) : Json(id); }

// Joins "/Docs" and "new.txt" to "/Docs/new.txt", and the root and "a.bin" to "/a.bin" without a
// doubled slash.
std::string join_rel(const std::string& folder, const std::string& name) {
  std::string base;
  try {
    base = files::clean(folder);
  } catch (const Error&) {
    base = "/";
  }
  return base == "/" ? "/" + name : base + "/" + name;
}

// "/Docs/sub2" gives "/Docs". "/New" has its only slash at position 0 and gives "/", not an empty
// string.
std::string parent_dir(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : cleaned.substr(0, slash);
}

std::string last_element(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

}  // namespace

FileNodeService::FileNodeService(jmap::ClientPtr client) : client_(std::move(client)) {}

void FileNodeService::test(const Context& ctx) {
  std::lock_guard lock(mu_);
  sync_locked(ctx);
}

// The caller must hold mu_. An empty state_ means nothing was loaded yet, so all nodes are
// fetched; later calls ask only for changes. Only cannotCalculateChanges falls through to a full
// load, other errors reach the caller.
void FileNodeService::sync_locked(const Context& ctx) {
  if (acc_.empty()) acc_ = client_->account_id(ctx, kFileNode);
  if (!state_.empty()) {
    try {
      apply_changes(ctx);
      return;
    } catch (const jmap::MethodError& e) {
      if (e.type() != "cannotCalculateChanges") throw;
    }
  }
  load_all(ctx);
}

// Null ids ask for all nodes. The new map is filled on the side and swapped in together with its
// state, so an answer that list_of() refuses leaves the old cache and state matching each other.
void FileNodeService::load_all(const Context& ctx) {
  auto req = client_->new_request({kFileNode});
  auto g = req.add("FileNode/get", Json{{"accountId", acc_}, {"ids", nullptr}, {"properties", properties()}});
  req.send(ctx);
  Json a;
  req.result(g, &a);
  std::map<std::string, Node> fresh;
  for (const auto& o : list_of(a)) {
    auto n = node_of(o);
    fresh[n.id] = std::move(n);
  }
  nodes_ = std::move(fresh);
  state_ = str(a, "state");
}

// Each round sends three calls in one request: the changes, and two gets that take their ids from
// the created and updated lists by back reference. This saves a second round trip.
void FileNodeService::apply_changes(const Context& ctx) {
  for (int round = 0; round < change_rounds_; ++round) {
    auto req = client_->new_request({kFileNode});
    auto c = req.add("FileNode/changes", Json{{"accountId", acc_}, {"sinceState", state_}, {"maxChanges", 1000}});
    auto g1 = req.add("FileNode/get", Json{{"accountId", acc_},
                                           {"#ids", jmap::ref(c, "FileNode/changes", "/created")},
                                           {"properties", properties()}});
    auto g2 = req.add("FileNode/get", Json{{"accountId", acc_},
                                           {"#ids", jmap::ref(c, "FileNode/changes", "/updated")},
                                           {"properties", properties()}});
    req.send(ctx);
    Json ca, a1, a2;
    req.result(c, &ca);
    req.result(g1, &a1);
    req.result(g2, &a2);
    for (const Json* a : {&a1, &a2}) {
      for (const auto& o : list_of(*a)) {
        auto n = node_of(o);
        nodes_[n.id] = std::move(n);
      }
    }
    // Erasing comes after storing, so an id that appears in both ends up gone.
    for (const auto& id : strings(ca, "destroyed")) nodes_.erase(id);
    // Moves on with each round, so nodes_ and state_ still belong together if a later round fails.
    // With 1000 changes a round and 50 rounds, at most 50,000 changes are followed.
    state_ = str(ca, "newState");
    if (!boolean(ca, "hasMoreChanges")) return;
  }
  // Running out of rounds is reported with the same error type the server uses, which makes
  // sync_locked() turn to a full load.
  throw jmap::MethodError("FileNode/changes", "cannotCalculateChanges", "");
}

// The pointer leads into nodes_, so it is good only while the lock is held and no synchronisation
// runs. Should two siblings share a name, the one with the lower id is found.
const FileNodeService::Node* FileNodeService::child(const std::string& folder_id, const std::string& name) const {
  for (const auto& [id, n] : nodes_) {
    if (n.parent == folder_id && n.name == name && listed_type(n) && usable_name(n.name)) return &n;
  }
  return nullptr;
}

// Walks down from the root one segment at a time, matching each name among the children of the
// node found before. The same rule on lifetime holds as for child().
const FileNodeService::Node* FileNodeService::resolve(const std::string& path) const {
  const std::string cleaned = files::clean(path);
  const Node* cur = nullptr;
  for (const auto& seg : split(cleaned.substr(1), '/')) {
    // For the root the cleaned path is "/", nothing is left after the slash, and cur stays null.
    if (seg.empty()) continue;
    if (cur && cur->type != "Directory") throw errorf("{}: not a folder", parent_dir(cleaned));
    const Node* next = child(cur ? cur->id : std::string(), seg);
    if (!next) throw wrapf(files::ErrFileNotFound, "{}: {}", cleaned, files::ErrFileNotFound);
    cur = next;
  }
  return cur;
}

// Returns "" for the root, which is exactly the parent value of the top-level nodes, so callers
// can compare or send it without a special case.
std::string FileNodeService::folder(const std::string& path) const {
  const Node* n = resolve(path);
  if (!n) return {};
  if (n->type != "Directory") throw wrapf(files::ErrInvalidPath, "invalid path: {} is not a folder", n->name);
  return n->id;
}

// Returns a copy of the node and the account id, so that callers can go on once the lock is gone.
std::pair<FileNodeService::Node, std::string> FileNodeService::file(const Context& ctx, const std::string& path) {
  std::lock_guard lock(mu_);
  sync_locked(ctx);
  const Node* n = resolve(path);
  if (!n || n->type != "File") throw wrapf(files::ErrInvalidPath, "invalid path: {} is not a file", path);
  return {*n, acc_};
}

std::vector<files::File> FileNodeService::list(const Context& ctx, const std::string& folder_path) {
  std::vector<files::File> out;
  {
    std::lock_guard lock(mu_);
    sync_locked(ctx);
    const std::string id = folder(folder_path);
    const std::string base = files::clean(folder_path);
    for (const auto& [_, n] : nodes_) {
      if (n.parent != id || !listed_type(n) || !usable_name(n.name)) continue;
      files::File f;
      f.path = join_rel(base, n.name);
      f.name = n.name;
      f.is_dir = n.type == "Directory";
      f.size = n.size;
      // A time that does not parse leaves the field at its default instead of failing the listing.
      if (auto t = Instant::parse_rfc3339(n.modified)) f.modified = *t;
      f.content_type = n.media_type;
      // A JMAP blob never changes under its id, so a different blob id means different content.
      f.etag = n.blob_id;
      out.push_back(std::move(f));
    }
  }
  files::sort(out);
  return out;
}

files::OpenedFile FileNodeService::open(const Context& ctx, const std::string& path) {
  auto [n, acc] = file(ctx, path);
  // The lock was released when file() returned, so a slow download does not hold up other
  // operations.
  auto [body, type] = client_->download(ctx, acc, n.blob_id, n.name, n.media_type);
  files::OpenedFile f;
  f.reader = std::move(body);
  f.content_type = n.media_type.empty() ? type : n.media_type;
  f.size = n.size;
  return f;
}

mail::Upload FileNodeService::attachment(const Context& ctx, const std::string& path) {
  auto [n, acc] = file(ctx, path);
  mail::Upload u;
  u.id = n.blob_id;
  u.name = n.name;
  u.type = n.media_type.empty() ? "application/octet-stream" : n.media_type;
  u.size = n.size;
  u.source_account = acc;
  return u;
}

// Checks the name and the target under the lock first, so that a refused upload fails before any
// content is read or sent. Then the content goes up as a blob, and last a node is created or
// changed to refer to it.
std::string FileNodeService::upload(const Context& ctx, const std::string& folder_path, const std::string& name,
                                    const std::string& content_type, Reader& content, bool overwrite) {
  files::valid_name(name);
  std::string folder_id, replace, acc;
  {
    std::lock_guard lock(mu_);
    sync_locked(ctx);
    folder_id = folder(folder_path);
    if (const Node* existing = child(folder_id, name)) {
      // A folder is never replaced, not even with overwrite set.
      if (existing->type == "Directory" || !overwrite) throw errorf("a file named {} already exists", quote(name));
      replace = existing->id;
    }
    acc = acc_;
  }
  const std::string type = content_type.empty() ? "application/octet-stream" : content_type;
  auto up = client_->upload(ctx, acc, type, content);
  // Replacing changes only the blob and media type of the existing node, which keeps its id, name
  // and place.
  if (!replace.empty()) {
    set(ctx, acc, Json{{"update", Json{{replace, Json{{"blobId", up.blob_id}, {"mediaType", type}}}}}}, name);
  } else {
    set(ctx, acc,
        Json{{"create", Json{{"f", Json{{"@type", "File"},
                                        {"parentId", nullable(folder_id)},
                                        {"name", name},
                                        {"blobId", up.blob_id},
                                        {"mediaType", type}}}}}},
        name);
  }
  return join_rel(folder_path, name);
}

// Does not look for an existing node of that name: the server refuses it as alreadyExists, and
// set() turns that into the same text upload() uses.
std::string FileNodeService::mkdir(const Context& ctx, const std::string& parent, const std::string& name) {
  files::valid_name(name);
  std::string folder_id, acc;
  {
    std::lock_guard lock(mu_);
    sync_locked(ctx);
    folder_id = folder(parent);
    acc = acc_;
  }
  set(ctx, acc,
      Json{{"create", Json{{"d", Json{{"@type", "Directory"}, {"parentId", nullable(folder_id)}, {"name", name}}}}}},
      name);
  return join_rel(parent, name);
}

// Moving and renaming are one update of parent and name. The folder part of the target must
// already exist, its last segment becomes the new name.
void FileNodeService::move(const Context& ctx, const std::string& from, const std::string& to) {
  const std::string target = files::clean(to);
  // The root has no last element; "/" is put in its place so that the error from valid_name()
  // shows what was asked for.
  const std::string new_name = target == "/" ? "/" : last_element(target);
  files::valid_name(new_name);
  std::string node_id, parent_id, acc;
  {
    std::lock_guard lock(mu_);
    sync_locked(ctx);
    const Node* n = resolve(from);
    if (!n) throw Error("the root folder cannot be moved");
    node_id = n->id;
    parent_id = folder(parent_dir(target));
    // Climbs from the new parent to the root looking for the moved node. For "/Docs" to
    // "/Docs/sub/Docs" it visits sub, then Docs, and refuses. The limit of 256 steps ends the
    // climb if the cached parents form a loop.
    std::string walk = parent_id;
    for (int step = 0; step < 256 && !walk.empty(); ++step) {
      if (walk == node_id) throw wrapf(files::ErrInvalidPath, "invalid path: a folder cannot be moved into itself");
      auto it = nodes_.find(walk);
      if (it == nodes_.end()) break;
      walk = it->second.parent;
    }
    acc = acc_;
  }
  set(ctx, acc, Json{{"update", Json{{node_id, Json{{"parentId", nullable(parent_id)}, {"name", new_name}}}}}},
      new_name);
}

void FileNodeService::remove(const Context& ctx, const std::string& path) {
  std::string node_id, acc;
  {
    std::lock_guard lock(mu_);
    sync_locked(ctx);
    const Node* n = resolve(path);
    if (!n) throw Error("the root folder cannot be deleted");
    node_id = n->id;
    acc = acc_;
  }
  set(ctx, acc, Json{{"destroy", Json::array({node_id})}, {"onDestroyRemoveChildren", true}},
      last_element(files::clean(path)));
}

// Runs without the lock, on values copied out before. The name serves only for the error text.
void FileNodeService::set(const Context& ctx, const std::string& acc, Json args, const std::string& name) {
  args["accountId"] = acc;
  auto req = client_->new_request({kFileNode});
  auto id = req.add("FileNode/set", std::move(args));
  req.send(ctx);
  Json a;
  req.result(id, &a);
  auto r = jmap::parse_set_response(a);
  for (const auto* errors : {&r.not_created, &r.not_updated, &r.not_destroyed}) {
    if (errors->empty()) continue;
    // The callers here each send a single object, so the first error is the one that concerns it.
    const jmap::SetError& e = errors->begin()->second;
    if (e.type == "alreadyExists") throw errorf("a file named {} already exists", quote(name));
    throw Error(e.text());
  }
}

std::optional<mail::Upload> FileNodeService::attach_stored(const Context& ctx, app::MailBackend& mail,
                                                           const std::string& path) {
  auto* jmap_mail = dynamic_cast<MailService*>(&mail);
  // The blob can be referred to only through the same client, so another backend type or another
  // JMAP client yields no value instead of an error.
  if (jmap_mail == nullptr || jmap_mail->client() != client_) return std::nullopt;
  return attachment(ctx, path);
}

}  // namespace corvane::jmapmail
