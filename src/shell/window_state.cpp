/*
 * Loads, saves and tracks the window size. usable() is the one range check: loading answers a
 * failed check with the default state, saving with an error, and the tracker by keeping the size
 * it has. save_tracked_window_state() copies the state under the tracker's lock and writes the
 * file after releasing it, so slow file work does not hold up record().
 */
#include "shell/window_state.h"

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"

namespace corvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMinWidth = 640;
constexpr std::int64_t kMinHeight = 400;
constexpr std::int64_t kMaxSide = 16384;

}  // namespace

CORVANE_JSON_DECLARE(WindowState);
CORVANE_JSON_RECORD(WindowState, json::field("width", &WindowState::width), json::field("height", &WindowState::height),
                    json::field("maximized", &WindowState::maximized, json::omit_empty))

bool WindowState::usable() const {
  // All bounds are inclusive: 640x400 and 16384x16384 pass, 639x700 does not.
  return width >= kMinWidth && width <= kMaxSide && height >= kMinHeight && height <= kMaxSide;
}

WindowState load_window_state(const fs::path& dir) {
  fs::path path = dir / kWindowStateFile;
  std::optional<std::string> data;
  try {
    data = read_file_if_exists(path);
  } catch (const Error& e) {
    default_logger().warn("could not read window state", {{"path", path.string()}, {"err", e}});
    return {};
  }
  // A missing file is an ordinary case and gives the default without a warning.
  if (!data) return {};
  WindowState state{0, 0, false};
  try {
    state = json::decode<WindowState>(*data);
  } catch (const Error& e) {
    default_logger().warn("ignoring invalid window state", {{"path", path.string()}, {"err", e}});
    return {};
  }
  if (!state.usable()) {
    default_logger().warn("ignoring invalid window state", {{"path", path.string()}, {"err", ""}});
    return {};
  }
  return state;
}

void save_window_state(const fs::path& dir, const WindowState& state) {
  // Checked outside the try block, so this error does not get the "write window state: " prefix.
  if (!state.usable()) throw errorf("window size {}x{} out of range", state.width, state.height);
  try {
    write_file_atomic(dir / kWindowStateFile, json::encode(state));
  } catch (const Error& e) {
    throw wrapf(e, "write window state: {}", e);
  }
}

void WindowTracker::reset(const WindowState& state) {
  std::lock_guard lock(mu_);
  state_ = state;
  valid_ = true;
}

void WindowTracker::record(std::int64_t width, std::int64_t height, bool maximized) {
  std::lock_guard lock(mu_);
  // The flag follows every report, even one whose size is dropped: with 1200x800 held, a maximised
  // 1900x1000 leaves 1200x800 and sets the flag.
  state_.maximized = maximized;
  WindowState candidate{width, height, maximized};
  if (!maximized && candidate.usable()) {
    state_.width = width;
    state_.height = height;
    valid_ = true;
  }
}

WindowTracker::Snapshot WindowTracker::snapshot() const {
  std::lock_guard lock(mu_);
  // reset() stores whatever it is given and marks it valid, so the range is tested again here.
  return {state_, valid_ && state_.usable()};
}

void save_tracked_window_state(const fs::path& dir, const WindowTracker& tracker) {
  auto snap = tracker.snapshot();
  if (!snap.valid) return;
  try {
    save_window_state(dir, snap.state);
  } catch (const Error& e) {
    default_logger().warn("could not save window state", {{"err", e}});
    return;
  }
  default_logger().debug("window state saved", {{"width", static_cast<long long>(snap.state.width)},
                                                {"height", static_cast<long long>(snap.state.height)},
                                                {"maximized", snap.state.maximized}});
}

}  // namespace corvane::shell
