/*
 * Runs one plugin service program as a child process and exchanges newline-separated JSON-RPC
 * messages with it over its standard input and output. start() launches the program and four
 * threads: a writer that drains the shared out_ queue, two readers, and a waiter that reaps the
 * program. A request() puts a Slot into pending_, queues its line and sleeps until the reader,
 * through handle(), fills that slot. Requests coming from the program run as tasks in servers_ and
 * answer through the same queue. The end has a fixed order in wait_loop(): out_ is marked ended,
 * the readers finish, ctx_ is cancelled, open slots fail, and exited_ ends last.
 */
#include "plugins/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/file.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/launch.h"
#include "base/text.h"
#include "base/thread.h"

namespace corvane::plugins {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLogText = 2000;
constexpr size_t kMaxEmitData = 65536;
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kErrReadBuffer = 8 * 1024;
constexpr auto kServeTimeout = 60s;
constexpr auto kInitTimeout = 15s;
constexpr auto kShutdownTimeout = 3s;
constexpr auto kExitGrace = 3s;
constexpr auto kOutputGrace = 2s;

// Keys of a decoded message: the exact key first, then one that differs only
// in case (the way record keys are read everywhere else).
constexpr json::KeyMatch kMessageKeys = json::KeyMatch::exact_then_any_case;

const char* kind_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Integers, unsigned integers and floats are separate types in the library and share this one
    // name.
    default: return "number";
  }
}

// A text member: absent or null gives "", another type fails.
std::string text_member(const Json& obj, std::string_view key) {
  const Json* v = json::find_member(obj, key, kMessageKeys);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) throw errorf("json: cannot read {} into field {} of type string", kind_name(*v), quote(key));
  return v->get<std::string>();
}

// A missing result stays null, so a bare {"id":1} counts as a successful answer with a null
// result.
struct Message {
  Json id;  // null when absent
  std::string method;
  Json params;
  Json result;
  std::optional<RpcError> error;
};

// Only a JSON object is accepted. The id is kept with whatever type it has, because a request from
// the program must get the same id back. An "error" of null counts as no error.
Message decode_message(std::string_view line) {
  Json j = json::parse(line);
  if (!j.is_object()) throw errorf("json: cannot read {} as a message", kind_name(j));
  Message m;
  if (const Json* id = json::find_member(j, "id", kMessageKeys)) m.id = *id;
  m.method = text_member(j, "method");
  if (const Json* p = json::find_member(j, "params", kMessageKeys)) m.params = *p;
  if (const Json* r = json::find_member(j, "result", kMessageKeys)) m.result = *r;
  if (const Json* e = json::find_member(j, "error", kMessageKeys); e != nullptr && !e->is_null()) {
    if (!e->is_object()) throw errorf("json: cannot read {} into field \"error\" of type object", kind_name(*e));
    long long code = 0;
    if (const Json* c = json::find_member(*e, "code", kMessageKeys); c != nullptr && !c->is_null()) {
      if (!c->is_number_integer())
        throw errorf("json: cannot read {} into field \"code\" of type integer", kind_name(*c));
      code = c->get<long long>();
    }
    m.error.emplace(static_cast<int>(code), text_member(*e, "message"));
  }
  return m;
}

Json base_message() {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  return m;
}

Json error_object(int code, const std::string& message) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  return e;
}

// An unknown or empty level becomes info; "WARNING" becomes warn, since case is ignored.
LogLevel level_of(std::string_view level) {
  auto l = to_lower(level);
  if (l == "debug") return LogLevel::debug;
  if (l == "warn" || l == "warning") return LogLevel::warn;
  if (l == "error") return LogLevel::error;
  return LogLevel::info;
}

// Waits on cv (with lock held) until pred holds or ctx ends.
template <class Pred>
void wait_or_done(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  while (!pred() && !ctx.done()) cv.wait(lock);
}

// Expects a non-blocking fd. A short write is continued: if 4096 of 10000 bytes go out, the other
// 5904 are tried next. When the pipe is full, it sleeps until there is room or stop_fd becomes
// readable. False means that part of the data may already have been written.
bool write_all_fd(int fd, std::string_view data, int stop_fd) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      // Without this way out, a surviving child that holds the pipe open but does not read it
      // would keep the writer here for good.
      if (fds[1].revents != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Resetting to -1 makes a repeated call harmless, and lets cleanup run over pipes that were never
// opened.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The window opens with the first call, and reopens with the first call made later than interval_
// after that. With 300 per 60 s, call 301 is refused, as is one at exactly 60 s; the next one
// after that starts again at count 1. Refused calls do not prolong the window.
bool Limiter::allow_at(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!start_ || now - *start_ > interval_) {
    start_ = now;
    count_ = 0;
  }
  ++count_;
  return count_ <= n_;
}

std::string truncate_log_text(std::string_view s) {
  if (s.size() <= kMaxLogText) return std::string(s);
  return std::string(s.substr(0, kMaxLogText)) + "…";
}

// ctx_ and exited_ are separate children of a fresh context, so cancelling ctx_ does not end
// exited_. wait_loop() depends on this to end them one after the other.
Process::Process(Plugin plugin, Dispatcher* dispatcher, EmitFn emit, Logger log)
    : plugin_(std::move(plugin)),
      dispatcher_(dispatcher),
      emit_(std::move(emit)),
      log_(std::move(log)),
      ctx_(Context().child()),
      exited_(Context().child()) {}

std::shared_ptr<Process> Process::start(const ProcessSpec& spec, Plugin plugin, Dispatcher* dispatcher, EmitFn emit,
                                        Logger log) {
  // Shared ownership is required from the beginning, because handle() calls shared_from_this().
  std::shared_ptr<Process> p(new Process(std::move(plugin), dispatcher, std::move(emit), std::move(log)));
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, stop[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fds : {in, out, err, stop}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
  };
  // Close-on-exec keeps the parent's pipe ends out of the program. If it inherited the write end
  // of its own input, it would never see the end of that input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(stop, O_CLOEXEC) != 0) {
    // Saved first, because the closes may overwrite errno.
    int e = errno;
    close_all();
    throw Error(errno_text(e));
  }

  LaunchSpec launch_spec{.argv = {spec.program.string()},
                         .env_set = spec.env,
                         .workdir = spec.workdir,
                         .fds = {{0, in[0]}, {1, out[1]}, {2, err[1]}},
                         // A group of its own, so that everything it starts can be killed with it.
                         .new_process_group = true};
  launch_spec.argv.insert(launch_spec.argv.end(), spec.args.begin(), spec.args.end());
  pid_t pid = -1;
  try {
    pid = launch(launch_spec);
  } catch (...) {
    close_all();
    throw;
  }
  // The parent must drop its copies of the child's ends. While it held a write end of out or err
  // itself, the readers would never see end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  // The loops read these fields without a lock, so they must be set before the first thread
  // starts.
  p->pid_ = pid;
  p->stdin_fd_ = in[1];
  p->stdout_fd_ = out[0];
  p->stderr_fd_ = err[0];
  p->stop_r_ = stop[0];
  p->stop_w_ = stop[1];

  // The threads hold a plain pointer and do not keep the object alive; the destructor has to join
  // them before the fields go away.
  Process* self = p.get();
  p->writer_ = OwnedThread("plugin-writer", [self] { self->write_loop(); });
  p->reader_ = OwnedThread("plugin-reader", [self] { self->read_loop(); });
  p->err_reader_ = OwnedThread("plugin-stderr", [self] { self->stderr_loop(); });
  // Started last, because wait_loop() joins reader_ and err_reader_, which must be assigned by
  // then.
  p->waiter_ = OwnedThread("plugin-waiter", [self] { self->wait_loop(); });
  return p;
}

// A program that is still running is killed first, otherwise the join would wait for it to exit by
// itself. The stop pipe is closed only after the join, since the writer and both readers poll it.
Process::~Process() {
  if (waiter_.joinable() && !exited_.done()) kill_tree();
  join();
  close_fd(stop_r_);
  close_fd(stop_w_);
}

// The waiter goes first: it joins the readers, and only the output reader spawns tasks, so
// servers_ can gain no more tasks by the time it is waited for.
void Process::join() {
  if (waiter_.joinable()) {
    waiter_.join();
  }
  if (writer_.joinable()) writer_.join();
  servers_.wait();
}

// Blocks while the queue is full, until there is room, the queue is closed, the program ends or
// ctx ends. Lines are queued whole under the mutex, so messages from different threads do not mix.
void Process::send(const Context& ctx, Json msg) {
  std::string line = json::dump(msg);
  line += '\n';
  // The callback takes the mutex before notifying; otherwise a cancel could fall between the
  // ctx.done() check and the wait below, and the wakeup would be lost.
  auto reg = ctx.on_cancel([q = out_] {
    std::lock_guard lock(q->mu);
    q->cv.notify_all();
  });
  std::unique_lock lock(out_->mu);
  while (true) {
    if (out_->ended) throw RpcError(rpc_code::not_running, "the service is not running");
    if (out_->closed) throw RpcError(rpc_code::not_running, "the service is stopping");
    if (out_->lines.size() < kQueueLines) {
      out_->lines.push_back(std::move(line));
      out_->cv.notify_all();
      return;
    }
    // Reached only when the queue is full: with room, a message is queued even if ctx has already
    // ended.
    if (ctx.done()) throw *ctx.err();
    out_->cv.wait(lock);
  }
}

// The slot is registered before the line is sent, so even an immediate answer finds it. This also
// covers the program's end: wait_loop() marks out_ ended before it calls fail_pending(), so a
// request either fails in send() or has its slot marked as ended.
Json Process::request(const Context& ctx, const std::string& method, const Json& params) {
  auto slot = std::make_shared<Slot>();
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    pending_[id] = slot;
  }
  // Removes the entry on every way out, including a failed send and a timeout. An answer that
  // comes later finds no entry, and handle() drops it.
  struct Unregister {
    Process* p;
    std::int64_t id;
    ~Unregister() {
      std::lock_guard lock(p->mu_);
      p->pending_.erase(id);
    }
  } unregister{this, id};

  Json msg = base_message();
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = params.is_null() ? Json::object() : params;
  send(ctx, std::move(msg));

  auto reg = ctx.on_cancel([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  wait_or_done(ctx, lock, slot->cv, [&] { return slot->answer.filled; });
  // Tested before the context, so an answer that arrives just as ctx ends still wins.
  if (slot->answer.filled) {
    if (slot->answer.ended) throw RpcError(rpc_code::not_running, "the service ended");
    if (slot->answer.error) throw *slot->answer.error;
    return slot->answer.result;
  }
  // wait_loop() cancels ctx_ before it fails the slots, so a wait on a context derived from ctx_
  // can wake up without an answer. Looking at ended here reports the real cause instead of a
  // cancellation.
  lock.unlock();
  {
    std::lock_guard out_lock(out_->mu);
    if (out_->ended) throw RpcError(rpc_code::not_running, "the service ended");
  }
  Error why = *ctx.err();
  if (is(why, ErrDeadlineExceeded)) {
    throw rpc_errorf(rpc_code::server_error, "the service did not answer {} in time", quote(method));
  }
  throw why;
}

// Never waits for room, unlike send(). The text is built before the lock is taken, to hold the
// queue's mutex only briefly.
void Process::notify(const std::string& method, const Json& params) {
  Json msg = base_message();
  msg["method"] = method;
  msg["params"] = params;
  std::string line = json::dump(msg);
  line += '\n';
  std::lock_guard lock(out_->mu);
  if (out_->closed || out_->ended) return;
  if (out_->lines.size() >= kQueueLines) {
    log_.warn("service does not read its input, notification dropped", {{"method", method}});
    return;
  }
  out_->lines.push_back(std::move(line));
  out_->cv.notify_all();
}

void Process::initialize(const Json& params) {
  try {
    request(ctx_.with_timeout(kInitTimeout), "initialize", params);
  } catch (const Error& e) {
    // A program that ended meanwhile is better described by how it ended.
    if (program_ended()) throw exit_error();
    throw wrapf(e, "initialize: {}", e);
  }
}

void Process::terminate() {
  try {
    request(ctx_.with_timeout(kShutdownTimeout), "shutdown", Json::object());
  } catch (const Error&) {
    // Whether it answered or not, it gets its input closed and time to exit.
  }
  {
    std::lock_guard lock(out_->mu);
    // Must come after the shutdown request, because send() refuses new lines once this is set. The
    // writer still sends what is queued and then closes the program's input.
    out_->closed = true;
  }
  out_->cv.notify_all();
  // True here means that the grace ran out before exited_ ended.
  if (exited_.sleep_for(kExitGrace)) {
    log_.warn("service did not exit, killing it");
    kill_tree();
    exited_.wait();
  }
}

// wait_status_ is stored before ended is set, so once this returns true exit_error() reads the
// final status.
bool Process::program_ended() const {
  std::lock_guard lock(out_->mu);
  return out_->ended;
}

// The negative id signals the whole group; the second signal reaches the program even if it has
// moved to another group. Once it is reaped nothing is sent, because the id may belong to another
// process. The check for pid_ <= 0 matters as well: kill() with -1 would signal every process it
// may reach.
void Process::kill_tree() {
  std::lock_guard lock(kill_mu_);
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

// Exit code 3 gives "process ended: exit status 3". Useful only after the program has been reaped:
// before that the status is 0, which reads like a normal exit.
Error Process::exit_error() const {
  int status;
  {
    std::lock_guard lock(kill_mu_);
    status = wait_status_;
  }
  std::string cause;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error("process ended");
    cause = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    cause = "signal: " + to_lower(name ? name : std::to_string(WTERMSIG(status)));
  } else {
    cause = fmt::format("wait status {}", status);
  }
  return Error::wrap("process ended: " + cause, Error(cause));
}

// Takes mu_ and then the slot's mutex. handle() releases mu_ before it locks a slot, so the two
// cannot block each other. Entries stay in the map; each waiting request() erases its own.
void Process::fail_pending() {
  std::lock_guard lock(mu_);
  for (auto& [id, slot] : pending_) {
    std::lock_guard slot_lock(slot->mu);
    if (slot->answer.filled) continue;
    slot->answer.filled = true;
    slot->answer.ended = true;
    slot->cv.notify_all();
  }
}

void Process::write_loop() {
  // A write to a program that has gone raises SIGPIPE on this thread; keep it
  // blocked here so that the write fails instead (the pending signal goes
  // with the thread).
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  std::unique_lock lock(out_->mu);
  while (true) {
    out_->cv.wait(lock, [&] { return !out_->lines.empty() || out_->closed || out_->ended; });
    // After closed the loop goes on until the queue is empty; after ended the remaining lines are
    // dropped.
    if (out_->ended || out_->lines.empty()) break;
    std::string line = std::move(out_->lines.front());
    out_->lines.pop_front();
    // Wakes senders that wait for room. The lock is then released for the write, so a slow program
    // does not keep others from queueing.
    out_->cv.notify_all();
    lock.unlock();
    bool ok = write_all_fd(stdin_fd_, line, stop_r_);
    lock.lock();
    if (!ok) break;
  }
  lock.unlock();
  // This is how the program sees the end of its input. Once started, only this thread uses
  // stdin_fd_, so it needs no lock.
  close_fd(stdin_fd_);
}

bool Process::wait_readable(int fd) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_r_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Stop is tested first and wins over output that is still unread. A hang-up on fd counts as
    // readable, and the read that follows then reports end of file.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Joins chunks into lines, with line carrying an unfinished message over to the next read.
// handle() runs on this thread, so anything that blocks in it also holds up the answers request()
// waits for.
void Process::read_loop() {
  std::vector<char> buf(kReadBuffer);
  std::string line;
  bool discarding = false;
  while (wait_readable(stdout_fd_)) {
    ssize_t n = ::read(stdout_fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (discarding) continue;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty() && !discarding) {
      auto nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      // Checked for unfinished lines too, so line never grows beyond kMaxLine plus one read
      // buffer.
      if (line.size() > kMaxLine) {
        log_.error("service sent an oversized message, stopping it");
        kill_tree();
        discarding = true;
        line.clear();
        line.shrink_to_fit();
        break;
      }
      if (nl == std::string_view::npos) break;
      if (!trim_view(line).empty()) handle(line);
      line.clear();
    }
  }
  // The last message may come without a newline.
  if (!discarding && !trim_view(line).empty()) handle(line);
  {
    std::lock_guard lock(tasks_mu_);
    ++readers_done_;
  }
  tasks_cv_.notify_all();
}

// Empties the error pipe for as long as the program runs, so that it does not block on a full one.
// After a line above kMaxErrLine, logging ends but reading goes on.
void Process::stderr_loop() {
  std::vector<char> buf(kErrReadBuffer);
  std::string line;
  bool discarding = false;
  auto emit_line = [&] {
    auto text = trim_view(line);
    // Blank lines are tested first and use up none of the limit, which is shared with the "log"
    // notifications.
    if (!text.empty() && log_limit_.allow()) log_.info(truncate_log_text(text), {{"source", "stderr"}});
    line.clear();
  };
  while (wait_readable(stderr_fd_)) {
    ssize_t n = ::read(stderr_fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (discarding) continue;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      if (line.size() > kMaxErrLine) {
        discarding = true;
        line.clear();
        break;
      }
      if (nl == std::string_view::npos) break;
      emit_line();
    }
  }
  if (!discarding) emit_line();
  {
    std::lock_guard lock(tasks_mu_);
    ++readers_done_;
  }
  tasks_cv_.notify_all();
}

void Process::wait_loop() {
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the program unreaped, so its id stays taken while this waits without
    // kill_mu_. The waitpid() below then returns at once; waiting there for the whole run would
    // block kill_tree().
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  {
    // Reaped under the lock, so that a kill never reaches a reused process id.
    std::lock_guard lock(kill_mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    wait_status_ = status;
    reaped_ = true;
  }
  {
    std::lock_guard lock(out_->mu);
    out_->ended = true;
  }
  out_->cv.notify_all();
  {
    // A child that keeps the outputs open holds the end back only so long.
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait_for(lock, kOutputGrace, [&] { return readers_done_ == 2; });
  }
  char x = 'x';
  // The byte is never read, so stop_r_ stays readable and stops the writer and both readers alike.
  while (::write(stop_w_, &x, 1) < 0 && errno == EINTR) {
  }
  // The readers must be gone before their descriptors are closed, or they could poll a number that
  // has been reused.
  reader_.join();
  err_reader_.join();
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  // Cancelling ctx_ ends the contexts of requests still being served. exited_ comes last, so
  // whoever waits for it finds the status stored and the open slots failed.
  ctx_.cancel();
  fail_pending();
  exited_.cancel();
}

void Process::answer_error(const Json& id, int code, const std::string& message) {
  Json msg = base_message();
  msg["id"] = id;
  msg["error"] = error_object(code, message);
  try {
    send(ctx_, std::move(msg));
  } catch (const Error&) {
    // The program has ended or is stopping: nobody reads the answer.
  }
}

// Sorts by what is present: method and id is a request, method alone a notification, id alone an
// answer, and neither gets an error reply. A null id counts as absent. An array fails to decode
// and is answered with a parse error.
void Process::handle(std::string_view line) {
  Message m;
  try {
    m = decode_message(line);
  } catch (const Error& e) {
    log_.warn("service sent invalid JSON", {{"err", e.text()}});
    answer_error(nullptr, rpc_code::parse_error, "invalid JSON: " + e.text());
    return;
  }
  bool has_id = !m.id.is_null();
  if (!m.method.empty() && has_id) {
    // Takes a slot only while the count is below the limit, so serving_ never exceeds it. A failed
    // exchange reloads cur and the limit is tested again. With 15 busy the exchange makes it 16;
    // the next request sees 16 and is refused.
    int cur = serving_.load();
    while (cur < kServingSlots && !serving_.compare_exchange_weak(cur, cur + 1)) {
    }
    if (cur >= kServingSlots) {
      answer_error(m.id, rpc_code::too_many_requests,
                   fmt::format("too many concurrent requests (max. {})", kServingSlots));
      return;
    }
    // The task owns a reference, so the Process outlives the requests it is serving.
    auto self = shared_from_this();
    try {
      servers_.spawn_always([self = std::move(self), id = std::move(m.id), method = std::move(m.method),
                             params = std::move(m.params)]() mutable {
        self->serve(std::move(id), std::move(method), std::move(params));
        self->serving_.fetch_sub(1);
      });
    } catch (...) {
      // The task was not started and will not give its slot back itself.
      serving_.fetch_sub(1);
      throw;
    }
    return;
  }
  if (!m.method.empty()) {
    notification(m.method, m.params);
    return;
  }
  if (has_id) {
    // Ids given out by request() are integers, so another type cannot match one.
    if (!m.id.is_number_integer()) return;
    std::int64_t id = m.id.get<std::int64_t>();
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      slot = it->second;
      // Erased together with the lookup, so a second answer with the same id is ignored.
      pending_.erase(it);
    }
    std::lock_guard lock(slot->mu);
    if (slot->answer.filled) return;
    slot->answer.filled = true;
    slot->answer.result = std::move(m.result);
    slot->answer.error = std::move(m.error);
    slot->cv.notify_all();
    return;
  }
  answer_error(nullptr, rpc_code::invalid_request, "neither request nor response");
}

// Turns each outcome of the dispatcher into one answer. The context derives from ctx_, so the work
// is told to stop after 60 s or when the program ends, whichever is first.
void Process::serve(Json id, std::string method, Json params) {
  if (params.is_null()) params = Json::object();
  Json msg = base_message();
  msg["id"] = std::move(id);
  try {
    Context ctx = ctx_.with_timeout(kServeTimeout);
    msg["result"] = dispatcher_->dispatch(ctx, plugin_, method, params);
  } catch (const RpcError& e) {
    // Caught before the general Error so that the RPC code reaches the program unchanged.
    msg["error"] = error_object(e.code(), e.message());
  } catch (const Error& e) {
    // The code the page would get beside the same text.
    msg["error"] = error_object(rpc_code::server_error, e.text());
    msg["error"]["data"] = Json{{"code", std::string(code_name(e.code()))}};
  } catch (const std::exception& e) {
    msg["error"] = error_object(rpc_code::server_error, e.what());
  }
  try {
    // Uses ctx_ and not the 60 s context, so a request that ran out of time can still send its
    // error.
    send(ctx_, std::move(msg));
  } catch (const Error&) {
    // The program has ended; the answer has nowhere to go.
  }
}

// Runs on the output reader's thread, and unknown methods are ignored. An emit_ callback must not
// wait for a request() to this same process: the answer could only be read by the thread it is
// blocking.
void Process::notification(const std::string& method, const Json& params) {
  if (method == "log") {
    std::string level, message;
    try {
      if (!params.is_object()) return;
      level = text_member(params, "level");
      message = text_member(params, "message");
    } catch (const Error&) {
      return;
    }
    if (!log_limit_.allow()) return;
    log_.log(level_of(level), truncate_log_text(message), {{"source", "service"}});
    return;
  }
  if (method == "emit") {
    std::string event;
    Json data;
    bool ok = params.is_object();
    if (ok) {
      try {
        event = text_member(params, "event");
        if (const Json* d = json::find_member(params, "data", kMessageKeys)) data = *d;
      } catch (const Error&) {
        ok = false;
      }
    }
    // The tests run in this order, so data is serialised only for a valid event name. The limit
    // applies to the serialised text: 65536 bytes pass, 65537 do not. Missing data is passed on as
    // null.
    ok = ok && valid_event_name(event) && json::dump(data).size() <= kMaxEmitData;
    if (!ok) {
      log_.warn("service sent an invalid emit notification");
      return;
    }
    if (emit_) emit_(plugin_.id, event, data);
  }
}

}  // namespace corvane::plugins
