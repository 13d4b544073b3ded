#pragma once
// One running instance per configuration folder: the running one names
// itself in "instance.json", a second start hands its mail links over the
// loopback API and ends. Mail links from the command line, from a second
// start and from the system wait in a queue until the page takes them.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/deps.h"
#include "api/desktop.h"

namespace corvane::api {
class Router;
}  // namespace corvane::api

namespace corvane::shell {

// The texts that are mail links ("mailto:" in any case, below 8192 bytes),
// in their order and spelling; everything else is dropped.
std::vector<std::string> filter_args(const std::vector<std::string>& args);

class PendingQueue {
 public:
  void push(const std::vector<std::string>& links);
  // The whole queue, emptied.
  std::vector<std::string> take();

 private:
  std::mutex mu_;  // guards links_
  std::vector<std::string> links_;
};

// The instance side of the server: the pending links, the shell's event
// sink and the instance routes. Hand routes() to the server; the other
// operations need the server built (they use its bus, token and address).
class Instance final : public api::AppEventSink {
 public:
  // Registers "POST /api/activate", "GET /api/pending", "POST /api/notify"
  // and "GET"/"POST /api/default-mail".
  api::RouteGroup routes();

  // Filters and queues; publishes nothing.
  void queue_args(const std::vector<std::string>& args);
  // Filters and queues, then announces "ui.activate" {pending}.
  void open_urls(const std::vector<std::string>& urls) override;
  // "options" and "about" are announced as "ui.backstage"; others are logged.
  void show_backstage(const std::string& section) override;

  // Writes "instance.json" (base, token, pid) with mode 0600, replacing it.
  void write_instance_file(const std::filesystem::path& config_dir);
  // Removes "instance.json" when it still names this process.
  void remove_instance_file(const std::filesystem::path& config_dir);

  PendingQueue& pending() { return pending_; }

 private:
  api::Deps& deps();
  api::Deps* deps_ = nullptr;
  PendingQueue pending_;
};

// Offers the mail links to the instance named in the folder's
// "instance.json"; true when it answered 200 within 3 s.
bool hand_over(const std::filesystem::path& config_dir, const std::vector<std::string>& args);

}  // namespace corvane::shell
