// The module's one exported entry: the table of the window operations.

#include "shell/window.h"
#include "shell/window_module.h"

namespace {

const corvane::shell::WindowTable table{
    corvane::shell::kWindowAbi, &corvane::shell::open_window, &corvane::shell::request_quit,
    &corvane::shell::url_event, &corvane::shell::show_fatal,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const corvane::shell::WindowTable* corvane_window_table() {
  return &table;
}
