#include "shell/native_keys.h"

#include <array>

namespace corvane::shell {

namespace {

// Control+Q marks messages as read in the page; Quit takes Control+Shift+Q.
constexpr std::array kAccelerators = {
    NativeAccelerator{"app.settings", "<Control>comma"},
    NativeAccelerator{"app.quit", "<Control><Shift>q"},
};

}  // namespace

std::span<const NativeAccelerator> native_accelerators() { return kAccelerators; }

}  // namespace corvane::shell
