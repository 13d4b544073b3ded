#pragma once
// Stand-in services wait for a client as long as a real service would: on a
// loaded test machine a client can stall for seconds in the middle of an
// upload, and cpp-httplib's five-second defaults would cut it off.

#include <httplib.h>

namespace corvane::testing {

inline void wait_for_slow_clients(httplib::Server& server) {
  server.set_read_timeout(120, 0);
  server.set_write_timeout(120, 0);
  server.set_keep_alive_timeout(30);
}

}  // namespace corvane::testing
