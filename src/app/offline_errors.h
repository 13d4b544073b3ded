#pragma once
// Which failures put an account into the offline state. A server whose
// certificate no longer matches the account's pin or trusted roots does
// answer: that is a connection error the user must see, not "offline",
// even where a transport reports it beside its network failures.

#include "base/context.h"
#include "base/error.h"

namespace corvane::app {

// True when a link of the chain is a refused server certificate.
bool is_certificate_refusal(const Error& err);

// is_network_error, without certificate refusals.
bool is_offline_failure(const Error& err);

// Whether the failure of a call made under ctx marks its account offline:
// an offline failure, unless ctx itself ended. The caller's own deadline or
// cancel says nothing about the server, whatever error the call gave for it:
// a time limit of ours passes when the program is starved of CPU as well.
bool marks_offline(const Context& ctx, const Error& err);

// err itself when its chain already holds ErrOffline; otherwise ErrOffline
// with err's text in parentheses (the cause survives as text only).
Error offline_err(const Error& err);

}  // namespace corvane::app
