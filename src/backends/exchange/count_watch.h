#pragma once
// How Graph and EWS accounts notice new mail: by the counts of their folders,
// checked again after each interval.

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace corvane::exchange {

// Until ctx ends: takes the folders' fingerprint, calls on_change when it
// differs from the one before, and on_lost when taking it fails (the manager
// decides whether that takes the account offline).
void watch_folder_counts(const Context& ctx, std::chrono::milliseconds interval,
                         const std::function<std::string(const Context&)>& fingerprint,
                         const std::function<void()>& on_change, const std::function<void(const Error&)>& on_lost,
                         const Logger& log);

}  // namespace corvane::exchange
