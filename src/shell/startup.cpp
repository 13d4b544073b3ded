/*
 * Brings the program up step by step, waits for the window or a stop signal, and takes everything
 * down again. Stages push shut-down steps onto a list, which unwind() runs after a normal end and
 * after an exception alike. Signals reach ordinary code through a pipe: the handler writes one
 * byte, and a blocked read either ends the headless wait or lets a watcher thread ask the window
 * to quit.
 */
#include "shell/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "api/desktop_routes.h"
#include "shell/account_types.h"
#include "shell/instance.h"
#include "shell/native_text.h"
#include "api/account_routes.h"
#include "api/mail_routes.h"
#include "api/file_routes.h"
#include "api/pim_routes.h"
#include "api/plugin_routes.h"
#include "api/manager_view.h"
#include "api/server.h"
#include "api/temp_copies.h"
#include "app/bus.h"
#include "app/manager.h"
#include "base/context.h"
#include "base/free_memory.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/thread.h"
#include "build_info.h"
#include "config/store.h"
#include "shell/builtin_ui.h"
#include "shell/window.h"
#include "desktop/system_desktop.h"
#include "keyring/store.h"
#include "plugins/manager.h"
#include "shell/plugin_services.h"

namespace corvane::shell {

namespace {

// The headless wait: SIGINT or SIGTERM wakes it through a pipe; both keep
// their default action before and after it.
int wake_fd = -1;

// May interrupt any code, so it does nothing but write(), which is allowed in a signal handler,
// and puts errno back for the code it broke into.
extern "C" void on_stop_signal(int) {
  int saved = errno;
  char c = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &c, 1);
  errno = saved;
}

// Catches SIGINT and SIGTERM from construction on, so that a signal sent
// as soon as the start URL is out is not lost; wait() returns on the first.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(p_, O_CLOEXEC) != 0) throw errorf("create pipe: {}", errno_text(errno));
    // Set before the handlers are installed, so that no signal finds it at -1. As there is one
    // wake_fd, only one StopSignals may exist at a time; run() makes one in either mode.
    wake_fd = p_[1];
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    wake_fd = -1;
    ::close(p_[0]);
    ::close(p_[1]);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void wait() {
    char c;
    // A signal handled on this thread breaks off the read with EINTR, but its byte is in the pipe
    // by then, so the next read returns.
    while (::read(p_[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // Wakes wait() as a signal would.
  void wake() { on_stop_signal(0); }

 private:
  int p_[2] = {-1, -1};
  struct sigaction old_int_ {
  }, old_term_{};
};

// For a windowed run: from before the instance file names this program until
// the window has ended, SIGINT and SIGTERM ask the window to quit, so that a
// signal sent while the window is still being opened (before the toolkit
// takes SIGTERM over) ends the program in order instead of killing it.
class WindowStopSignals {
 public:
  explicit WindowStopSignals(const Logger& log)
      : watcher_("stop-signals", [this, log] {
          for (;;) {
            signals_.wait();
            if (done_) return;
            try {
              request_quit();
            } catch (const Error& e) {
              log.warn("quit on signal", {{"err", e}});
            }
          }
        }) {}
  ~WindowStopSignals() {
    // Set before the wake-up, or the watcher could take it for a signal and wait again.
    done_ = true;
    signals_.wake();
    watcher_.join();
  }
  WindowStopSignals(const WindowStopSignals&) = delete;
  WindowStopSignals& operator=(const WindowStopSignals&) = delete;

 private:
  StopSignals signals_;
  std::atomic<bool> done_{false};
  // Declared last, because its thread uses the two members above, which must be built first.
  OwnedThread watcher_;
};

}  // namespace

void run(const RunOptions& opts) {
  keep_large_blocks_apart();
  // Shut-down steps, run last to first on every way out.
  std::vector<std::function<void()>> undo;
  auto unwind = [&undo] {
    while (!undo.empty()) {
      auto step = std::move(undo.back());
      // Removed before it runs, so a step that throws is not tried twice; the failure is logged
      // and the remaining steps still run.
      undo.pop_back();
      try {
        step();
      } catch (const std::exception& e) {
        default_logger().warn("shut-down step failed", {{"err", e}});
      }
    }
  };

  // Declared outside the try block, because the undo steps hold references to these and also run
  // from the catch block.
  std::filesystem::path dir;
  int log_fd = -1;
  Logger log;
  std::unique_ptr<config::Store> cfg;
  std::shared_ptr<keyring::Store> keys;
  std::unique_ptr<app::Bus> bus;
  std::shared_ptr<app::Manager> manager;
  std::unique_ptr<api::ManagerView> manager_view;
  std::unique_ptr<api::UiFiles> ui;
  std::unique_ptr<plugins::Manager> plugins;
  std::unique_ptr<api::PluginDispatcher> plugin_dispatcher;
  std::unique_ptr<PluginServices> plugin_services;
  desktop::SystemDesktop system_desktop;
  Instance instance;
  std::unique_ptr<api::Server> server;
  std::optional<api::TempCopiesClaim> copies_claim;

  try {
    try {
      dir = config::dir();
    } catch (const Error& e) {
      throw wrapf(e, "locate configuration directory: {}", e);
    }
    try {
      make_private_dirs(dir);
    } catch (const Error& e) {
      throw wrapf(e, "create configuration directory: {}", e);
    }

    // Comes before the configuration and the log are opened, so a start that hands over its links
    // opens neither. Returning without unwind() is fine as no step is registered yet. A headless
    // run does not hand over.
    if (!opts.headless && hand_over(dir, opts.args)) return;

    register_account_records();
    cfg = config::open(dir);

    auto log_path = dir / "corvane.log";
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      throw errorf("open log file: open {}: {}", log_path.string(), errno_text(errno));
    }
    // Pushed first and so run last. After a full windowed start the order is: server shut-down,
    // instance file removed, manager shut-down, startup cancelled, then this step, which releases
    // the server before the objects it was built on.
    undo.push_back([&] {
      // Nothing may write into the descriptor once it is closed.
      server.reset();
      plugin_services.reset();
      plugin_dispatcher.reset();
      plugins.reset();
      manager_view.reset();
      manager.reset();
      set_default_logger(Logger());
      ::close(log_fd);
    });

    std::vector<int> fds{log_fd};
    if (opts.headless || opts.debug) fds.push_back(STDERR_FILENO);
    log = Logger(std::make_shared<LogSink>(fds, opts.debug ? LogLevel::debug : LogLevel::info));
    set_default_logger(log);

    log.info("starting", {{"version", build::version}, {"os", "linux"}, {"config", dir.string()}});
    copies_claim.emplace();

    keys = keyring::open(dir);
    log.info("secret store", {{"store", keys->name()}});

    bus = std::make_unique<app::Bus>();
    manager = app::make_manager(*cfg, *keys, *bus, log);
    register_account_types(*manager);

    Context startup;
    // Captured by value: startup is a local of the try block and is gone when unwind() runs.
    undo.push_back([startup] { startup.cancel(); });

    manager->start(startup);
    undo.push_back([&] { manager->shutdown(); });

    ui = opts.uidir.empty() ? builtin_ui_files() : api::folder_ui_files(opts.uidir);

    plugins = std::make_unique<plugins::Manager>(*cfg, log);

    manager_view = std::make_unique<api::ManagerView>(*manager);
    plugin_dispatcher = std::make_unique<api::PluginDispatcher>(*plugins, [&] { return manager_view->statuses(); });
    plugin_services = std::make_unique<PluginServices>(*plugins, *plugin_dispatcher, *bus, log, build::version);
    std::vector<api::RouteGroup> groups{
        instance.routes(),
        api::account_routes(),
        api::mail_routes(),
        api::pim_routes(),
        api::file_routes(),
        api::desktop_routes(),
        api::plugin_routes(*plugins, plugin_services->host(), *plugin_dispatcher),
    };
    server = std::make_unique<api::Server>(api::Server::Options{
        *manager_view, system_desktop, *ui, log, api::BuildInfo{build::version, build::revision}, std::move(groups)});
    server->deps().language = ui_language();
    std::string start_url = server->listen();

    // Queued before the start URL is printed or opened, so the page finds the mail links at its
    // first request.
    instance.queue_args(opts.args);
    server->deps().on_shutdown.push_back([&] { plugin_services->close(); });
    plugin_services->start(startup);

    // Ends with the try block, so the watcher has been joined before unwind() begins.
    std::optional<WindowStopSignals> window_signals;
    if (!opts.headless) {
      window_signals.emplace(log);
      try {
        // Written after listen(), so that a second start reading the file meets a server that is
        // already listening. A failure is only logged and does not stop this start.
        instance.write_instance_file(dir);
      } catch (const Error& e) {
        log.warn("could not write instance file", {{"err", e}});
      }
      undo.push_back([&] { instance.remove_instance_file(dir); });
    }

    undo.push_back([&] {
      try {
        server->shutdown(Context().with_timeout(std::chrono::seconds(3)));
      } catch (const Error& e) {
        log.warn("API server shut-down", {{"err", e}});
      }
    });

    if (opts.headless) {
      StopSignals stop;
      fmt::print("{}\n", start_url);
      // Standard output is fully buffered on a pipe, so without the flush a reader would get the
      // URL only at the end.
      std::fflush(stdout);
      stop.wait();
    } else {
      open_window(start_url, opts.debug, &instance, dir);
      log.info("window closed, shutting down");
    }
  } catch (...) {
    unwind();
    throw;
  }
  unwind();
}

}  // namespace corvane::shell
