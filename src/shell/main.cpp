/*
 * Turns the parsed command line into an exit code: 0 for help, version or a normal end, 2 for a
 * bad command line, 1 when run throws.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "build_info.h"
#include "shell/options.h"
#include "shell/startup.h"
#include "shell/window.h"

int main(int argc, char** argv) {
  using namespace corvane::shell;
  ParseResult parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.outcome) {
    case ParseResult::help: std::fputs(usage_text().c_str(), stderr); return 0;
    case ParseResult::error: fmt::print(stderr, "{}\n{}", parsed.problem, usage_text()); return 2;
    case ParseResult::run: break;
  }
  const Options& o = parsed.options;
  if (o.version) {
    fmt::print("Corvane {} ({})\n", corvane::build::version, corvane::build::revision);
    return 0;
  }
  try {
    try {
      run(RunOptions{o.headless, o.debug, o.uidir, o.args});
    } catch (const corvane::Error&) {
      // Passed on unchanged; without this clause the next one would catch it too and rebuild it
      // from its text alone.
      throw;
    } catch (const std::exception& e) {
      throw corvane::Error(e.what());
    }
  } catch (const corvane::Error& err) {
    fmt::print(stderr, "corvane: {}\n", err.what());
    // Flushed first, so the message is out before show_fatal starts.
    std::fflush(stderr);
    show_fatal(err);
    return 1;
  }
  return 0;
}
