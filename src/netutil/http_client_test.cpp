/*
 * Checks how error_code_for_status maps an HTTP status to an ErrorCode: 409 and 412 share
 * conflict, while 404, 500, 503 and 400 all end as internal.
 */
#include "netutil/http_client.h"

#include <gtest/gtest.h>

namespace corvane::netutil {
namespace {

TEST(ErrorCodeForStatus, CredentialsPermissionsConflictsSpaceAndTheRest) {
  struct Case {
    int status;
    ErrorCode code;
  };
  for (auto c : std::vector<Case>{{401, ErrorCode::unauthenticated},
                                  {403, ErrorCode::permission_denied},
                                  {507, ErrorCode::insufficient_storage},
                                  {413, ErrorCode::too_large},
                                  {409, ErrorCode::conflict},
                                  {412, ErrorCode::conflict},
                                  {404, ErrorCode::internal},
                                  {500, ErrorCode::internal},
                                  {503, ErrorCode::internal},
                                  {400, ErrorCode::internal}}) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed status tells which row
    // failed.
    EXPECT_EQ(error_code_for_status(c.status), c.code) << c.status;
  }
}

}  // namespace
}  // namespace corvane::netutil
