/*
 * Turns the argument list into an outcome, the option values and the remaining arguments. The loop
 * takes one option a turn, strips its dashes, splits off a value after "=" and returns at the
 * first help request or error, with the options read so far still in the result. Only a run
 * outcome fills args.
 */
#include "shell/options.h"

#include <string_view>

namespace corvane::shell {

namespace {

// A switch given a value ("-debug=false").
bool parse_switch(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return *out = false, true;
  }
  // Here *out keeps its old value; the caller reports the bad text.
  return false;
}

}  // namespace

std::string usage_text() {
  return "Usage of corvane:\n"
         "  -debug\n"
         "    \tverbose logging and web inspector\n"
         "  -headless\n"
         "    \tdo not open a window; print the UI URL (development)\n"
         "  -uidir string\n"
         "    \tserve the UI from this directory instead of the embedded files (development)\n"
         "  -version\n"
         "    \tprint version and exit\n";
}

ParseResult parse_options(const std::vector<std::string>& argv) {
  ParseResult r;
  size_t i = 0;
  for (; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One or two dashes mean the same; a third stays in body, so "---x" leaves "-x" and is refused
    // below.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.outcome = ParseResult::error;
      r.problem = "bad flag syntax: " + std::string(a);
      return r;
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits, so "-uidir=/x=y" gives the value "/x=y".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      r.outcome = ParseResult::help;
      return r;
    }
    bool* sw = name == "debug"      ? &r.options.debug
               : name == "headless" ? &r.options.headless
               : name == "version"  ? &r.options.version
                                    : nullptr;
    if (sw) {
      if (!has_value) {
        *sw = true;
      } else if (!parse_switch(value, sw)) {
        r.outcome = ParseResult::error;
        r.problem = "invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name);
        return r;
      }
    } else if (name == "uidir") {
      if (!has_value) {
        if (i + 1 >= argv.size()) {
          r.outcome = ParseResult::error;
          r.problem = "flag needs an argument: -uidir";
          return r;
        }
        // The next argument is taken whatever it looks like: "-uidir -debug" sets the folder to
        // "-debug" and leaves debug off.
        value = argv[++i];
      }
      r.options.uidir = std::string(value);
    } else {
      r.outcome = ParseResult::error;
      r.problem = "flag provided but not defined: -" + std::string(name);
      return r;
    }
  }
  // Here i stands at the first argument not consumed: past "--" if there was one, argv.size() if
  // all were options.
  r.options.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  return r;
}

}  // namespace corvane::shell
