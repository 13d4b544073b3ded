#pragma once
// The window size remembered across runs in "window.json", and the size the
// window reports while it runs.

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace corvane::shell {

struct WindowState {
  std::int64_t width = 1360;
  std::int64_t height = 860;
  bool maximized = false;  // carried along, never applied

  bool usable() const;
  bool operator==(const WindowState&) const = default;
};

inline constexpr const char* kWindowStateFile = "window.json";

// The saved state, or the default (logging a warning for a file that cannot
// be read or holds no usable size).
WindowState load_window_state(const std::filesystem::path& dir);
// Writes the state atomically (mode 0600); refuses a size out of range.
void save_window_state(const std::filesystem::path& dir, const WindowState& state);

// The size reported by the window while it runs.
class WindowTracker {
 public:
  void reset(const WindowState& state);
  // A size report; a usable size is kept only when not maximised.
  void record(std::int64_t width, std::int64_t height, bool maximized);
  struct Snapshot {
    WindowState state;
    bool valid = false;
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;  // guards state_ and valid_
  WindowState state_;
  bool valid_ = false;
};

// Saves the tracked size when it is valid; failures are only logged.
void save_tracked_window_state(const std::filesystem::path& dir, const WindowTracker& tracker);

}  // namespace corvane::shell
