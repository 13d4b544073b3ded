/*
 * Keeps one supervised background program per eligible plug-in. sync() compares the manager's
 * plug-in list with the running set by fingerprint, shuts down what changed or left, and spawns a
 * Service whose run() loop starts, initialises, watches and restarts its process. Page calls and
 * events look a Service up under mu_, then reach its process through running(), which gives
 * nothing until initialisation has succeeded. Two levels of lock are in play: mu_ guards the
 * host's map, and each Service's own mu guards its status and process; where both are held, mu_ is
 * taken first. Shutting down waits for the run() loop to end, so it is done with neither lock
 * held.
 */
#include "plugins/service_host.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <vector>

#include "app/events.h"
#include "base/file.h"
#include "base/json.h"
#include "base/parallel.h"
#include "base/task_group.h"
#include "base/text.h"
#include "plugins/process.h"

namespace corvane::plugins {

namespace {

using namespace std::chrono_literals;
namespace events = app::events;
using Clock = std::chrono::steady_clock;

// Failures older than this are forgotten, so a service that crashes now and then keeps being
// restarted; only more than kMaxFailures inside one window make run() give up.
constexpr auto kFailureWindow = 10min;
constexpr size_t kMaxFailures = 5;
constexpr auto kMaxDelay = 60s;

// Waits until either context has ended. The shared state outlives a callback
// that fires late.
void wait_either(const Context& a, const Context& b) {
  // The flag makes an early signal count: if a context ends before the wait below begins, the
  // predicate is already true and the wait returns at once.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto s = std::make_shared<Signal>();
  auto fire = [s] {
    std::lock_guard lock(s->mu);
    s->fired = true;
    s->cv.notify_all();
  };
  // The registrations must live until the wait is over. They are declared before the lock, so the
  // mutex is released before they are destroyed.
  auto ra = a.on_cancel(fire);
  auto rb = b.on_cancel(fire);
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->fired; });
}

// Any difference in this string makes sync() replace the running service. It covers version,
// program, arguments and granted permissions, so granting one more permission also restarts the
// program. The NUL between arguments keeps {"a b"} distinct from {"a", "b"}.
std::string fingerprint_of(const Plugin& p, const std::string& exe) {
  std::string args;
  for (size_t i = 0; i < p.service->args.size(); ++i) {
    if (i > 0) args += '\0';
    args += p.service->args[i];
  }
  return p.version + '\x01' + exe + '\x01' + args + '\x01' + join(p.granted, ",");
}

Json event_params(const std::string& event, const Json& data) {
  Json params = Json::object();
  params["data"] = data;
  params["event"] = event;
  return params;
}

}  // namespace

// Built once on first use and shared by reference for the life of the program.
const std::map<std::string, UIEvent>& ui_event_table() {
  static const std::map<std::string, UIEvent> table = {
      {events::kReadingPaneMessage, {false, "mail.read"}},
      {events::kReadingPaneClick, {true, "mail.read"}},
      {events::kComposeClick, {true, "compose.edit"}},
  };
  return table;
}

const std::map<std::string, std::string>& service_events() {
  static const std::map<std::string, std::string> table = {
      {events::kMailChanged, "mail.read"},         {events::kMailSent, "mail.read"},
      {events::kCalendarChanged, "calendar.read"}, {events::kContactsChanged, "contacts.read"},
      {events::kFilesChanged, "files.read"},       {events::kAccountsChanged, ""},
      {events::kReadingPaneMessage, "mail.read"},
  };
  return table;
}

// One plug-in's supervised program. It is good for one run: once stop is cancelled it cannot be
// started again, so sync() makes a new Service instead, with its restart count back at 0. It
// points back to the host, which therefore has to outlive the run() loop.
struct ServiceHost::Service {
  ServiceHost* h = nullptr;
  Plugin plugin;
  std::string exe;
  std::string fingerprint;
  Logger log;
  Context stop = Context().child();  // cancelled to ask the service to stop

  std::mutex mu;  // guards status and proc
  ServiceStatus status;
  std::shared_ptr<Process> proc;

  TaskGroup runner;  // runs run() once started

  // Leaves status.restarts alone, so the count survives each change of state.
  void set_status(std::string state, std::string error, long long pid) {
    std::lock_guard lock(mu);
    status.state = std::move(state);
    status.error = std::move(error);
    status.pid = pid;
  }

  // The current process while the service is running.
  std::shared_ptr<Process> running() {
    // The state is checked as well as proc because run() stores the process before initialize has
    // been answered; callers must not reach it that early.
    std::lock_guard lock(mu);
    return status.state == "running" ? proc : nullptr;
  }

  // Cancelling has to come first, since run() goes on restarting until stop ends. Must not be
  // called while holding mu, which run() needs on its way out.
  void shutdown() {
    stop.cancel();
    runner.wait();
  }

  // Makes one attempt to launch the program and throws Error on failure, which run() counts like a
  // crash. Initialisation is a separate step.
  std::shared_ptr<Process> start() {
    auto folder = std::filesystem::absolute(h->m_.dir() / plugin.id);
    auto program = folder / exe;
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw errorf("program {} not found", exe);
    if ((st.st_mode & S_IXUSR) == 0) {
      // The mask drops the file type bits and keeps the existing mode, so 0644 becomes 0744 and
      // 0600 becomes 0700.
      if (::chmod(program.c_str(), (st.st_mode & 07777) | 0700) != 0) {
        Error cause(errno_text(errno));
        throw wrapf(cause, "make {} executable: {}", exe, cause);
      }
    }
    // An Error from here fails the start, whereas initialize_params() tolerates the same failure
    // and sends an empty dataDir.
    auto data_dir = h->m_.service_data_dir(plugin.id);
    ProcessSpec spec;
    spec.program = program;
    spec.args = plugin.service->args;
    spec.workdir = folder;
    spec.env = {{"CORVANE_PLUGIN_ID", plugin.id},
                {"CORVANE_PLUGIN_DATA", data_dir.string()},
                {"CORVANE_API_VERSION", std::string(kApiVersion)}};
    try {
      return Process::start(spec, plugin, &h->d_, h->emit_, log);
    } catch (const Error& e) {
      throw wrapf(e, "start {}: {}", exe, e);
    }
  }

  Json initialize_params() {
    std::string data_dir;
    try {
      data_dir = h->m_.service_data_dir(plugin.id).string();
    } catch (const Error&) {
      // The service learns of the missing folder by its empty name.
    }
    Json info = Json::object();
    info["id"] = plugin.id;
    info["name"] = plugin.name;
    info["version"] = plugin.version;
    Json p = Json::object();
    p["apiVersion"] = std::string(kApiVersion);
    p["arch"] = std::string(platform_arch());
    p["corvaneVersion"] = h->app_version_;
    p["dataDir"] = data_dir;
    p["os"] = std::string(platform_os());
    p["permissions"] = Json::array();
    for (const auto& g : plugin.granted) p["permissions"].push_back(g);
    p["plugin"] = std::move(info);
    return p;
  }

  // Body of the supervising task. Each turn of the loop is one life of the process; a failed
  // start, a failed initialize and an unexpected exit all end up in `failure` and share the
  // back-off below. It returns only after stop has been cancelled.
  void run() {
    std::vector<Clock::time_point> failures;
    while (true) {
      std::optional<Error> failure;
      std::shared_ptr<Process> p;
      try {
        p = start();
      } catch (const Error& e) {
        failure = e;
      }
      if (p) {
        {
          std::lock_guard lock(mu);
          proc = p;
        }
        try {
          p->initialize(initialize_params());
        } catch (const Error& e) {
          failure = e;
          // A program may refuse initialize and keep running, so it is killed first; otherwise the
          // wait for its exit might not end.
          if (!p->exited().done()) p->kill_tree();
          p->exited().wait();
        }
        if (!failure) {
          set_status("running", "", p->pid());
          log.info("service started", {{"pid", static_cast<long long>(p->pid())}, {"version", plugin.version}});
          wait_either(p->exited(), stop);
          // Checked before looking at the exit, so when both contexts have ended the stop wins and
          // no failure is counted.
          if (stop.done()) {
            p->terminate();
            p->join();
            {
              std::lock_guard lock(mu);
              proc = nullptr;
            }
            set_status("stopped", "", 0);
            log.info("service stopped");
            return;
          }
          failure = p->exit_error();
        }
        p->join();
        // This lock ends with the enclosing block, before set_status() below takes the same mutex.
        std::lock_guard lock(mu);
        proc = nullptr;
      }
      // Reached when the stop came during start or initialize; that attempt is not counted as a
      // failure.
      if (stop.done()) {
        return;
      }
      auto now = Clock::now();
      std::erase_if(failures, [&](Clock::time_point t) { return now - t > kFailureWindow; });
      failures.push_back(now);
      // The current failure is already in the list, so the sixth within ten minutes ends the
      // restarts.
      if (failures.size() > kMaxFailures) {
        log.error("service failed repeatedly, giving up", {{"err", failure->text()}});
        set_status("failed", failure->text(), 0);
        // Stays here with the state "failed" until shutdown(). sync() leaves such a service alone
        // while its fingerprint is unchanged.
        stop.wait();
        return;
      }
      // The delay doubles with each failure still in the window: 1, 2, 4, 8, then 16 s for the
      // fifth.
      auto delay = std::min<Clock::duration>(std::chrono::seconds(1) * (1 << (failures.size() - 1)), kMaxDelay);
      log.warn("service ended unexpectedly, restarting",
               {{"err", failure->text()}, {"delay", std::chrono::duration_cast<std::chrono::nanoseconds>(delay)}});
      {
        // Written in one locked step rather than through set_status(), so a reader cannot see the
        // new state with the old restart count.
        std::lock_guard lock(mu);
        status.state = "restarting";
        status.error = failure->text();
        status.pid = 0;
        ++status.restarts;
      }
      if (!stop.sleep_for(delay)) {
        set_status("stopped", "", 0);
        return;
      }
    }
  }
};

namespace {

// Returns when every listed service has ended. Callers release mu_ first, because a program may
// take a while to exit.
void stop_all(const std::vector<std::shared_ptr<ServiceHost::Service>>& list) {
  parallel_for(list.size(), list.size(), [&](std::size_t i) { list[i]->shutdown(); });
}

}  // namespace

ServiceHost::ServiceHost(Manager& manager, Dispatcher& dispatcher, EmitFn emit, Logger log, std::string app_version,
                         std::chrono::milliseconds call_limit)
    : m_(manager),
      d_(dispatcher),
      emit_(std::move(emit)),
      log_(log.with({{"component", "plugin-services"}})),
      app_version_(std::move(app_version)),
      call_limit_(call_limit) {
  // Installed last, when all members the hook uses through `this` have been initialised.
  m_.set_before_replace([this](const std::string& id) { stop_for_replace(id); });
}

ServiceHost::~ServiceHost() {
  // The hook holds `this`, so it is removed before the host is taken apart.
  m_.set_before_replace(nullptr);
  close();
}

// Builds a Service without starting it. The plug-in must have a service with a program for this
// platform, since both are dereferenced unchecked; sync() filters for that.
std::shared_ptr<ServiceHost::Service> ServiceHost::prepare(const Plugin& plugin) {
  auto s = std::make_shared<Service>();
  s->h = this;
  s->plugin = plugin;
  s->exe = *plugin.service->executable_for();
  s->fingerprint = fingerprint_of(plugin, s->exe);
  s->log = log_.with({{"plugin", plugin.id}});
  return s;
}

// Works in two steps under sync_mu_: take out and stop what is outdated, then start what is
// missing. A plug-in's old program has thus ended before its new one starts. Services prepared for
// unchanged plug-ins are simply dropped.
void ServiceHost::sync() {
  std::lock_guard sync_lock(sync_mu_);
  std::map<std::string, std::shared_ptr<Service>> wanted;
  for (const auto& p : m_.list()) {
    if (!p.error.empty() || !p.enabled || !p.service || !p.has_permission("process")) continue;
    if (!p.service->executable_for()) continue;
    wanted[p.id] = prepare(p);
  }
  std::vector<std::shared_ptr<Service>> to_stop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto it = svcs_.begin(); it != svcs_.end();) {
      auto w = wanted.find(it->first);
      if (w == wanted.end() || w->second->fingerprint != it->second->fingerprint) {
        to_stop.push_back(it->second);
        it = svcs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // mu_ is free during the stop, so calls, events and status queries for other plug-ins go on
  // meanwhile.
  stop_all(to_stop);
  std::lock_guard lock(mu_);
  // Tested again because close() may have run while mu_ was free; starting now would leave a
  // service that nobody stops.
  if (closed_) return;
  for (auto& [id, s] : wanted) {
    if (svcs_.count(id) > 0) continue;
    // Needs no s->mu: the Service is not in the map yet and its task has not been spawned.
    s->status.state = "starting";
    svcs_[id] = s;
    // A raw pointer, because a shared_ptr held by the task would let the Service keep itself
    // alive. The places that take a Service out of the map shut it down before letting go of it.
    Service* raw = s.get();
    s->runner.spawn_always([raw] { raw->run(); });
  }
}

std::optional<ServiceStatus> ServiceHost::status(const Plugin& plugin) {
  if (!plugin.service) return std::nullopt;
  if (!plugin.service->executable_for()) {
    return ServiceStatus{"unavailable", fmt::format("no program for {}/{}", platform_os(), platform_arch()), 0, 0};
  }
  // The shared_ptr is copied so that the Service stays valid after mu_ is released, even if sync()
  // removes it meanwhile.
  std::shared_ptr<Service> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = svcs_.find(plugin.id); it != svcs_.end()) s = it->second;
  }
  if (!s) return ServiceStatus{"stopped", "", 0, 0};
  std::lock_guard lock(s->mu);
  return s->status;
}

Json ServiceHost::call(const Context& ctx, const std::string& plugin_id, const std::string& method,
                       const Json& params) {
  // initialize, shutdown and event belong to the host's own talk with the service, so a page may
  // not send them.
  if (!valid_method_name(method) || method == "initialize" || method == "shutdown" || method == "event") {
    throw rpc_errorf(rpc_code::invalid_request, "invalid method name {}", quote(method));
  }
  std::shared_ptr<Service> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = svcs_.find(plugin_id); it != svcs_.end()) s = it->second;
  }
  auto p = s ? s->running() : nullptr;
  if (!p) throw rpc_errorf(rpc_code::not_running, "the service of {} is not running", quote(plugin_id));
  return p->request(ctx.with_timeout(call_limit_), method, params);
}

// Types without an entry in service_events() are dropped. The account argument replaces any
// "account" inside data, and data that is not an object yields a payload with the account alone.
void ServiceHost::event(const std::string& type, const std::string& account, const Json& data) {
  auto it = service_events().find(type);
  if (it == service_events().end()) return;
  const std::string& needed = it->second;
  std::map<std::string, Json> members;  // written in key order
  if (data.is_object()) {
    for (auto m = data.begin(); m != data.end(); ++m) {
      if (m.key() != "account") members[m.key()] = m.value();
    }
  }
  members["account"] = account;
  Json payload = Json::object();
  for (auto& [k, v] : members) payload[k] = std::move(v);
  Json params = event_params(type, payload);

  // Held over the whole loop, with running() taking each Service's mu inside it. Code that holds a
  // Service's mu must therefore not ask for mu_.
  std::lock_guard lock(mu_);
  for (auto& [id, s] : svcs_) {
    bool entitled = false;
    for (const auto& g : s->plugin.granted) {
      // With an empty requirement, "files.read" qualifies but "mail.compose" does not.
      entitled = entitled || (needed.empty() ? g.ends_with(".read") : g == needed);
    }
    if (!entitled) continue;
    if (auto p = s->running()) p->notify("event", params);
  }
}

// Looks at neither service_events() nor the granted permissions; the caller decides who may
// receive the event. If the service is not running, the event is dropped silently.
void ServiceHost::notify_plugin(const std::string& plugin_id, const std::string& event, const Json& data) {
  std::shared_ptr<Service> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = svcs_.find(plugin_id); it != svcs_.end()) s = it->second;
  }
  if (auto p = s ? s->running() : nullptr) p->notify("event", event_params(event, data));
}

// closed_ is set and the map emptied under one lock, so a concurrent sync() cannot add a service
// in between. A second call finds an empty map and stops nothing, which lets the destructor call
// it again.
void ServiceHost::close() {
  std::vector<std::shared_ptr<Service>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, s] : svcs_) all.push_back(s);
    svcs_.clear();
  }
  stop_all(all);
}

// Returns after the program has ended, so its folder can then be swapped. The entry is removed,
// which makes the next sync() start the plug-in afresh.
void ServiceHost::stop_for_replace(const std::string& plugin_id) {
  std::shared_ptr<Service> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = svcs_.find(plugin_id); it != svcs_.end()) {
      s = it->second;
      svcs_.erase(it);
    }
  }
  if (s) s->shutdown();
}

}  // namespace corvane::plugins
