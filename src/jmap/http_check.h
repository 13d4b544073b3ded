#pragma once
// The status check of every HTTP answer of a JMAP server (API calls, the
// session, blob uploads and downloads): the user reads which action failed in
// plain words, the log keeps the server's answer.

#include <string>
#include <string_view>

#include "base/log.h"

namespace corvane::jmap {

// Returns on a 2xx status; throws the authentication failure on 401 and the
// action's refusal (http_refusal) on any other status, logging the body's
// first bytes on log.
void check_http(int status, const std::string& body, std::string_view action, const Logger& log);

}  // namespace corvane::jmap
