#pragma once
// The window's own key accelerators. The page's shortcut list wins: no
// accelerator may take a key combination that the page uses.

#include <span>
#include <string_view>

namespace corvane::shell {

struct NativeAccelerator {
  std::string_view action;  // the application action, "app.quit"
  std::string_view accel;   // in the toolkit's accelerator syntax
};

std::span<const NativeAccelerator> native_accelerators();

}  // namespace corvane::shell
