#pragma once
// Bounded fan-out: the work of one call spread over a few threads that all
// end before the call returns.

#include <cstddef>
#include <functional>

namespace corvane {

// Runs work(i) for every i below n, at most `threads` at once (the calling
// thread among them), and returns once every one has ended. The first
// exception that left a work(i) is thrown again after that; the others still run.
void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work);

}  // namespace corvane
