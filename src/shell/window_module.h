#pragma once
// The window code (GTK 4 and WebKitGTK) is built as a module that sits beside
// the program and is opened only when a window or the start-failure alert is
// wanted, so that -version and -headless never load the toolkit.
//
// The module exports one C function, kWindowEntry, that returns its table.
// The program and the module are built from the same tree; kWindowAbi
// changes whenever the table does, and a module of another ABI is refused.

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane {
class Error;
namespace api {
class AppEventSink;
}
}  // namespace corvane

namespace corvane::shell {

inline constexpr const char* kWindowModuleFile = "corvane-window.so";
inline constexpr const char* kWindowEntry = "corvane_window_table";
inline constexpr std::uint32_t kWindowAbi = 1;

// The operations of shell/window.h, as the module implements them.
struct WindowTable {
  std::uint32_t abi;
  void (*open_window)(const std::string& start_url, bool debug, api::AppEventSink* sink,
                      const std::filesystem::path& config_dir);
  void (*request_quit)();
  void (*url_event)(const std::string& url);
  void (*show_fatal)(const Error& err);
};

using WindowEntry = const WindowTable* (*)();

// Opens the module at `path` and returns its table. Throws Error naming the
// path and the loader's reason when the file is missing or not a module of
// this program.
const WindowTable& load_window_module(const std::filesystem::path& path);

// Where the program looks for the module: beside its own executable.
std::filesystem::path window_module_path();

}  // namespace corvane::shell
