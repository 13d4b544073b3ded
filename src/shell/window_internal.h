#pragma once
// Shared between the window's portable part and its native glue.

#include <string>

namespace corvane::api {
class AppEventSink;
}

namespace corvane::shell {

void set_event_sink(api::AppEventSink* sink);
// The stored sink, or null while none is stored.
api::AppEventSink* event_sink();
// Passes one handed-over URL to the sink.
void deliver_url(const std::string& url);

}  // namespace corvane::shell
