#include "api/upload_body.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mail/upload_store.h"
#include "support/temp_dir.h"

namespace corvane::api {
namespace {

// An upload whose request ends half-way (the client left, or the server gave
// up on it) must fail where it goes, so that nothing of it is kept: the
// store's file goes at once instead of staying until the program stops.
TEST(UploadBody, ARequestEndingHalfWayFailsTheUploadAndLeavesNoFile) {
  struct Case {
    const char* name;
    bool peer_gone;  // the body ends short; else the request's context ends
  } cases[] = {{"the request ends while the body streams", false}, {"the body ends short", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    corvane::testing::TempDir dir;
    mail::UploadStore store(dir / "uploads");
    Context conn = Context().child();
    Request req;
    req.set_context(conn);
    req.body_source = [&](const Request::BodySink& sink) {
      if (!sink(std::string(64 << 10, 'a'))) return false;
      if (k.peer_gone) return false;
      conn.cancel();
      return sink(std::string(64 << 10, 'b'));
    };
    UploadBody body(req);
    EXPECT_THROW(body.send([&](Reader& content) { return store.put("half.bin", "", content); }), Error);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "uploads"));
  }
}

}  // namespace
}  // namespace corvane::api
