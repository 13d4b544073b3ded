/*
 * Sets the JSON field names of principals and sieve scripts and which fields may be absent.
 */
#include "app/pim_server.h"

#include "base/json.h"

namespace corvane::app {

using json::field;
using json::omit_empty;

// Fields with omit_empty are left out when empty, so readers must take a missing one as empty;
// mayShareWith is written even when false.
CORVANE_JSON_RECORD(Principal, field("id", &Principal::id), field("type", &Principal::type),
                    field("name", &Principal::name), field("email", &Principal::email, omit_empty),
                    field("description", &Principal::description, omit_empty),
                    field("mayShareWith", &Principal::may_share_with))

CORVANE_JSON_RECORD(SieveScript, field("id", &SieveScript::id), field("name", &SieveScript::name),
                    field("isActive", &SieveScript::is_active), field("blobId", &SieveScript::blob_id),
                    field("content", &SieveScript::content, omit_empty),
                    field("truncated", &SieveScript::truncated, omit_empty))

}  // namespace corvane::app
