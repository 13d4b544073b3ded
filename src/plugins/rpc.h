#pragma once
// The parts of the service protocol that other components see: the error
// value with its JSON-RPC code, and the interface through which a service's
// requests reach the API.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace corvane::plugins {

struct Plugin;

namespace rpc_code {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int server_error = -32000;
inline constexpr int permission_denied = -32001;
inline constexpr int too_many_requests = -32002;
inline constexpr int not_running = -32003;
}  // namespace rpc_code

// A JSON-RPC error; its text is the message alone. Throw it as it is (not
// wrapped) from a Dispatcher to send its code to the service.
class RpcError : public Error {
 public:
  RpcError(int code, std::string message) : Error(message), code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

template <typename... Args>
RpcError rpc_errorf(int code, fmt::format_string<Args...> f, Args&&... args) {
  return RpcError(code, fmt::format(f, std::forward<Args>(args)...));
}

// Serves the requests a plug-in's service sends (implemented by the API).
// Returns the result; throws RpcError for protocol-level failures, any other
// Error becomes code -32000 with its text. The context ends after 60 s or
// when the service's program has ended.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Json dispatch(const Context& ctx, const Plugin& plugin, const std::string& method, const Json& params) = 0;
};

// Called for every valid "emit" of a service: plug-in id, event name, data.
using EmitFn = std::function<void(const std::string& plugin_id, const std::string& event, const Json& data)>;

}  // namespace corvane::plugins
