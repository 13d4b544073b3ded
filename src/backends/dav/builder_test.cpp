/*
 * Checks which errors count as a rejected credential: HTTP 401 and 403 do, bare or wrapped, while
 * a server error, a missing resource and a plain text naming the code do not.
 */
#include "backends/dav/builder.h"

#include <gtest/gtest.h>

#include "app/errors.h"
#include "webdav/client.h"

namespace corvane::dav {
namespace {

TEST(DavCredentials, RefusalsOfTheServerAskForANewPassword) {
  const webdav::HTTPError unauthorized("PROPFIND", "https://h/dav/", 401, "");
  const webdav::HTTPError forbidden("PUT", "https://h/dav/a.ics", 403, "");
  const webdav::HTTPError server("GET", "https://h/dav/", 500, "");
  struct Case {
    Error err;
    bool rejected;
  };
  // The wrapped rows prove that the status is found through the chain, as services add their own
  // prefix.
  const Case cases[] = {
      {unauthorized, true},
      {forbidden, true},
      {wrapf(unauthorized, "CalDAV/CardDAV: {}", unauthorized.text()), true},
      {wrapf(forbidden, "WebDAV: {}", forbidden.text()), true},
      {server, false},
      {webdav::ErrResourceNotFound, false},
      {Error("401 in a text only"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected_credential(c.err), c.rejected) << c.err.text();
}

}  // namespace
}  // namespace corvane::dav
