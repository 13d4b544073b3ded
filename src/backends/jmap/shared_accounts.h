#pragma once
// The other accounts of a JMAP session that offer mail, opened as children
// of the account on its connection.

#include <memory>
#include <vector>

#include "app/account.h"
#include "jmap/client.h"

namespace corvane::jmapmail {

// The other accounts of the parent's session, over its client (whose
// services log to client_log). Each child gets the parent's record under its
// own id and name, and keeps its mail unless reading its folders fails for a
// reason other than the network. A session that cannot list its accounts
// gives none (logged).
std::vector<std::shared_ptr<app::Account>> shared_accounts(const Context& ctx, const app::Account& parent,
                                                           const jmap::ClientPtr& client, const Logger& client_log,
                                                           const Logger& log);

}  // namespace corvane::jmapmail
