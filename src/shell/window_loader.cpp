// The program's side of the window module: the operations of shell/window.h,
// each opening the module on first use.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/error.h"
#include "shell/window.h"
#include "shell/window_module.h"

namespace corvane::shell {

namespace fs = std::filesystem;

const WindowTable& load_window_module(const fs::path& path) {
  // Every symbol now, so that a module that does not fit the program fails
  // here with the loader's reason rather than later in the UI loop.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw errorf("load window module: {}", why ? why : path.string());
  }
  auto entry = reinterpret_cast<WindowEntry>(::dlsym(handle, kWindowEntry));
  const WindowTable* table = entry ? entry() : nullptr;
  if (table == nullptr || table->abi != kWindowAbi) {
    ::dlclose(handle);
    throw errorf("load window module: {}: not the window module of this program", path.string());
  }
  // Never closed: the toolkit cannot be unloaded from a process.
  return *table;
}

fs::path window_module_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw errorf("load window module: locate the program: {}", ec.message());
  return self.parent_path() / kWindowModuleFile;
}

namespace {

std::mutex module_mu;  // guards module
const WindowTable* module = nullptr;

const WindowTable& window_module() {
  std::lock_guard lock(module_mu);
  if (module == nullptr) module = &load_window_module(window_module_path());
  return *module;
}

}  // namespace

void open_window(const std::string& start_url, bool debug, api::AppEventSink* sink, const fs::path& config_dir) {
  const WindowTable* t;
  try {
    t = &window_module();
  } catch (const Error& e) {
    throw wrapf(e, "open window: {}", e);
  }
  t->open_window(start_url, debug, sink, config_dir);
}

void request_quit() { window_module().request_quit(); }

void url_event(const std::string& url) { window_module().url_event(url); }

void show_fatal(const Error& err) {
  const WindowTable* t = nullptr;
  try {
    t = &window_module();
  } catch (const Error&) {
    return;  // no alert without the module; the error is on standard error already
  }
  t->show_fatal(err);
}

}  // namespace corvane::shell
