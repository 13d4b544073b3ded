#pragma once
// One started service program and the JSON-RPC traffic with it: an
// outgoing queue with its writer, readers for standard output and standard
// error, a waiter that reaps the program, and the tasks that serve the
// program's own requests.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"  // internal header: only the component's own .cpp files include it
#include "base/log.h"
#include "base/task_group.h"
#include "base/thread.h"
#include "plugins/manager.h"
#include "plugins/rpc.h"

namespace corvane::plugins {

// A fixed window that allows n records per interval.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  Limiter(int n, Clock::duration interval) : n_(n), interval_(interval) {}
  bool allow() { return allow_at(Clock::now()); }
  bool allow_at(Clock::time_point now);

 private:
  std::mutex mu_;  // guards start_ and count_
  const int n_;
  const Clock::duration interval_;
  std::optional<Clock::time_point> start_;
  int count_ = 0;
};

// The first 2000 bytes and "…" for longer texts.
std::string truncate_log_text(std::string_view s);

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path workdir;
  std::vector<std::pair<std::string, std::string>> env;  // added last, replacing same names
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  static constexpr size_t kQueueLines = 256;
  static constexpr int kServingSlots = 16;
  static constexpr size_t kMaxLine = 16777216;
  static constexpr size_t kMaxErrLine = 65536;

  // Starts the program in a process group of its own; throws the system's
  // error when it cannot be started.
  static std::shared_ptr<Process> start(const ProcessSpec& spec, Plugin plugin, Dispatcher* dispatcher, EmitFn emit,
                                        Logger log);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Sends "initialize" with the given params (15 s); throws "initialize: <cause>",
  // or the exit error when the program ended meanwhile.
  void initialize(const Json& params);
  // A request of the system; returns the result or throws RpcError/Error.
  Json request(const Context& ctx, const std::string& method, const Json& params);
  // Queued only when there is room at once.
  void notify(const std::string& method, const Json& params);
  // "shutdown" (3 s), input closed, 3 s to exit, then the group is killed.
  void terminate();
  void kill_tree();
  // Whether the program has ended (its outputs may still be read).
  bool program_ended() const;

  // Ends once the program has ended and its outputs are done.
  const Context& exited() const { return exited_; }
  // "process ended" or "process ended: <exit result>".
  Error exit_error() const;
  // Waits until every task of this process has ended (after exited()).
  void join();

 private:
  struct Answer {
    bool filled = false;
    bool ended = false;
    Json result;
    std::optional<RpcError> error;
  };
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    Answer answer;
  };

  Process(Plugin plugin, Dispatcher* dispatcher, EmitFn emit, Logger log);

  void send(const Context& ctx, Json msg);
  void fail_pending();
  void write_loop();
  void read_loop();
  void stderr_loop();
  void wait_loop();
  void handle(std::string_view line);
  void notification(const std::string& method, const Json& params);
  void serve(Json id, std::string method, Json params);
  void answer_error(const Json& id, int code, const std::string& message);
  bool wait_readable(int fd);  // false once the readers are told to stop

  const Plugin plugin_;
  Dispatcher* const dispatcher_;
  const EmitFn emit_;
  const Logger log_;
  Context ctx_;     // ends when the program has ended
  Context exited_;  // ends when the program has ended and its outputs are done
  Limiter log_limit_{300, std::chrono::seconds(60)};
  std::atomic<int> serving_{0};

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int stop_r_ = -1;  // readable once the readers must give up
  int stop_w_ = -1;

  mutable std::mutex kill_mu_;  // guards reaped_ and wait_status_; held while signalling
  bool reaped_ = false;
  int wait_status_ = 0;

  // The outgoing lines; shared with cancel callbacks that may outlive a wait.
  struct OutQueue {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool closed = false;
    bool ended = false;  // the program has been reaped
  };
  const std::shared_ptr<OutQueue> out_ = std::make_shared<OutQueue>();

  std::mutex mu_;  // guards next_id_ and pending_
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_;

  TaskGroup servers_;    // the requests being served
  std::mutex tasks_mu_;  // guards readers_done_
  std::condition_variable tasks_cv_;
  int readers_done_ = 0;

  OwnedThread writer_, reader_, err_reader_, waiter_;
};

}  // namespace corvane::plugins
