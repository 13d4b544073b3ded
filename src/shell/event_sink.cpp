// The event sink shared by every native callback.

#include <mutex>

#include "api/desktop.h"
#include "shell/window.h"
#include "shell/window_internal.h"

namespace corvane::shell {

namespace {
std::mutex sink_mu;  // guards sink
// While this is null, menu commands and URLs are dropped.
api::AppEventSink* sink = nullptr;
}  // namespace

void set_event_sink(api::AppEventSink* s) {
  std::lock_guard lock(sink_mu);
  sink = s;
}

api::AppEventSink* event_sink() {
  std::lock_guard lock(sink_mu);
  return sink;
}

void menu_command(int command) {
  // The lock is already released when the sink is called, so the sink may call back into these
  // functions without a deadlock; it must stay alive until its call returns.
  api::AppEventSink* s = event_sink();
  if (!s) return;
  if (command == 1) {
    s->show_backstage("options");
  } else if (command == 2) {
    s->show_backstage("about");
  }
}

void deliver_url(const std::string& url) {
  if (api::AppEventSink* s = event_sink()) s->open_urls({url});
}

}  // namespace corvane::shell
