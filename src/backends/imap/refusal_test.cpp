/*
 * Checks the wording and the error code given to refused changes. A table pairs server answers
 * with what should come out for the action "save the draft", and each row goes through
 * change_refusal as a NO. One log gathers the output of the whole loop and is read after it. A BAD
 * answer comes last, once directly and once through the wrapper that runs a change.
 */
#include "backends/imap/refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/imap_log.h"

namespace corvane::imapacct {
namespace {

// Each kind of refusal reads in plain words with a code of its kind; the
// server's answer stays in the chain and goes to the log.
TEST(ImapRefusal, RefusalsReadInPlainWordsByTheirResponseCode) {
  // reply is the server's text after NO, with its bracketed code if it has one; want is the whole
  // error text.
  struct Case {
    std::string reply;
    std::string want;
    ErrorCode code;
  };
  // The words after a code from the table do not show in the error text. The lower-case row shows
  // that the case of a code does not matter, and the last row that 300 characters are cut to 200
  // and an ellipsis.
  const std::vector<Case> cases = {
      {"[OVERQUOTA] Quota exceeded (mailbox for user is full)",
       "the server refused to save the draft: it has no space left", ErrorCode::insufficient_storage},
      {"[NOPERM] Permission denied", "the server refused to save the draft: this account may not do that",
       ErrorCode::permission_denied},
      {"[CANNOT] Not possible", "the server refused to save the draft: the server does not allow that",
       ErrorCode::permission_denied},
      {"[LIMIT] Too many", "the server refused to save the draft: it would go over a limit the server sets",
       ErrorCode::too_large},
      {"[ALREADYEXISTS] Exists", "the server refused to save the draft: it already exists",
       ErrorCode::invalid_argument},
      {"[NONEXISTENT] Mailbox doesn't exist: Drafts", "the server refused to save the draft: it no longer exists",
       ErrorCode::not_found},
      {"[TRYCREATE] Mailbox doesn't exist: Drafts", "the server refused to save the draft: the folder no longer exists",
       ErrorCode::not_found},
      {"[INUSE] Mailbox is locked", "the server could not save the draft just now; try again later",
       ErrorCode::unavailable},
      {"[UNAVAILABLE] Try later", "the server could not save the draft just now; try again later",
       ErrorCode::unavailable},
      {"[overquota] lower case", "the server refused to save the draft: it has no space left",
       ErrorCode::insufficient_storage},
      // Without a code known here: the server's own words, without the code.
      {"[X-OWN] Drafts are switched off", "the server refused to save the draft: Drafts are switched off",
       ErrorCode::internal},
      {"Drafts are switched off", "the server refused to save the draft: Drafts are switched off", ErrorCode::internal},
      {"", "the server refused to save the draft", ErrorCode::internal},
      {std::string(300, 'x'), "the server refused to save the draft: " + std::string(200, 'x') + "…",
       ErrorCode::internal},
  };
  corvane::testing::TempDir dir;
  imap::testing::CapturedLog log(dir / "log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const imap::StatusError refused("NO", c.reply, "APPEND");
    Error e = change_refusal(refused, "save the draft", log.logger());
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(e.code(), c.code);
    // The result is a new error with its own text, so this looks for the server's status among the
    // errors it wraps.
    EXPECT_TRUE(imap::is_status_error(e));
  }
  // The first row's error text leaves these words out, so finding them here shows that the
  // server's answer was logged.
  EXPECT_NE(log.text().find("Quota exceeded (mailbox for user is full)"), std::string::npos) << log.text();

  // A command the server did not understand is no refusal of the change.
  const imap::StatusError bad("BAD", "Error in IMAP command", "APPEND");
  EXPECT_EQ(change_refusal(bad, "save the draft", log.logger()).text(), bad.text());
  try {
    // Only a StatusError is caught below: had the wrapper turned the answer into a plain Error, it
    // would escape and fail the test.
    refused_in_plain_words("save the draft", log.logger(), [&] { throw bad; });
  } catch (const imap::StatusError& e) {
    EXPECT_EQ(e.status(), "BAD");
  }
}

}  // namespace
}  // namespace corvane::imapacct
