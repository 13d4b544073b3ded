// Automatic replies and inbox rules against the Graph stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "backends/exchange/settings.h"
#include "support/graph_access.h"
#include "base/json.h"
#include "oauth/oauth.h"
#include "support/ms_fake.h"
#include "support/ms_fake_settings.h"

namespace corvane::exchange {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class GraphSettings : public testing::GraphStandIn {
 protected:
  void SetUp() override {
    GraphStandIn::SetUp();
    auto client = graph_client();
    svc = std::make_shared<SettingsService>(client, client, "/me");
    fake->clear_log();
  }
  // Method and path of every request after the Graph base, in order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // The query string is cut off; without a "?" find gives npos and the whole target is kept.
    for (auto& l : fake->log()) out.push_back(l.method + " " + l.target.substr(0, l.target.find('?')));
    return out;
  }
  Json replies() { return json::parse(extra->auto_replies()); }

  std::shared_ptr<SettingsService> svc;
};

// Covers a scheduled reply with two different zones, then an always-on reply with leftover dates
// and empty members.
TEST_F(GraphSettings, AutomaticRepliesRead) {
  extra->set_auto_replies(R"({"status":"scheduled","externalAudience":"contactsOnly",
    "scheduledStartDateTime":{"dateTime":"2024-07-01T09:00:00.0000000","timeZone":"Pacific Standard Time"},
    "scheduledEndDateTime":{"dateTime":"2024-07-05T17:30:00.5000000","timeZone":"UTC"},
    "internalReplyMessage":"<html><body><p>Away &amp; out</p></body></html>","externalReplyMessage":""})");
  pim::Vacation v = svc->vacation(Context());
  EXPECT_TRUE(v.is_enabled);
  // Pacific time is seven hours behind UTC in July, so 09:00 reads as 16:00Z.
  EXPECT_EQ(v.from_date, "2024-07-01T16:00:00Z");
  // The half second is dropped on reading.
  EXPECT_EQ(v.to_date, "2024-07-05T17:30:00Z");
  EXPECT_EQ(v.external_audience, "contactsOnly");
  EXPECT_EQ(v.text_body, "Away & out");
  EXPECT_EQ(v.html_body, "<html><body><p>Away &amp; out</p></body></html>");
  EXPECT_EQ(v.external_text_body, "");
  EXPECT_FALSE(v.subject);

  extra->set_auto_replies(R"({"status":"alwaysEnabled","externalAudience":"",
    "scheduledStartDateTime":{"dateTime":"2024-07-01T09:00:00","timeZone":"UTC"},"internalReplyMessage":""})");
  v = svc->vacation(Context());
  EXPECT_TRUE(v.is_enabled);
  // A start date is stored, but the status is not "scheduled", so it is not reported.
  EXPECT_FALSE(v.from_date);
  EXPECT_EQ(v.external_audience, "none");
  // An empty message leaves the HTML unset, while the plain text is set to an empty string.
  EXPECT_FALSE(v.html_body);
  EXPECT_EQ(v.text_body, "");
}

// First a plain text sent to a mailbox with its defaults, then a scheduled reply over messages
// that already have formatting.
TEST_F(GraphSettings, AutomaticRepliesWritten) {
  pim::Vacation v;
  v.is_enabled = true;
  // Exercises all three conversions: the blank line splits paragraphs, the single newline becomes
  // <br>, and the angle brackets are escaped.
  v.text_body = "Back on Monday.\n\nUrgent: call <Bob>\nor Carol";
  svc->set_vacation(Context(), v);
  Json r = replies();
  EXPECT_EQ(r["status"], "alwaysEnabled");
  EXPECT_EQ(r["externalAudience"], "all");  // the mailbox's own stays
  EXPECT_EQ(r["internalReplyMessage"],
            "<html><body><p>Back on Monday.</p>\n<p>Urgent: call &lt;Bob&gt;<br>or Carol</p></body></html>");
  // No external text was given, so the internal message is used for both.
  EXPECT_EQ(r["externalReplyMessage"], r["internalReplyMessage"]);

  // The same text keeps the formatted message; a scheduled reply is sent in UTC.
  extra->set_auto_replies(R"({"status":"disabled","externalAudience":"none",
    "internalReplyMessage":"<div style=\"color:red\"><b>Away</b></div>","externalReplyMessage":"<i>Gone</i>"})");
  v = pim::Vacation{};
  v.is_enabled = true;
  // Trimmed, this equals the text of the stored div, so its styling has to survive.
  v.text_body = " Away ";
  // Differs from the stored "Gone", so the italic message is replaced by a plain paragraph.
  v.external_text_body = "Gone fishing";
  // 10:00 at +02:00 is 08:00 UTC, which is what the request must carry.
  v.from_date = "2024-08-01T10:00:00+02:00";
  v.to_date = "2024-08-02T10:00:00.25Z";
  v.external_audience = "all";
  svc->set_vacation(Context(), v);
  r = replies();
  EXPECT_EQ(r["status"], "scheduled");
  EXPECT_EQ(r["externalAudience"], "all");
  EXPECT_EQ(r["internalReplyMessage"], "<div style=\"color:red\"><b>Away</b></div>");
  EXPECT_EQ(r["externalReplyMessage"], "<html><body><p>Gone fishing</p></body></html>");
  EXPECT_EQ(r["scheduledStartDateTime"], (Json{{"dateTime", "2024-08-01T08:00:00"}, {"timeZone", "UTC"}}));
  // The fraction is kept on writing. The Z is gone because the zone travels in its own member.
  EXPECT_EQ(r["scheduledEndDateTime"], (Json{{"dateTime", "2024-08-02T10:00:00.25"}, {"timeZone", "UTC"}}));
}

// Covers a start without an end, an end before the start, an unreadable date and an unknown
// audience. The second case is switched off and still refused, since dates are checked regardless
// of the status.
TEST_F(GraphSettings, InvalidAutomaticRepliesChangeNothing) {
  struct Case {
    // Filled by position: the enabled flag, start and end come first, and the seventh value is the
    // external audience.
    pim::Vacation v;
    std::string want;
  } cases[] = {
      {{true, std::string("2024-08-01T10:00:00Z"), std::nullopt, {}, {}, {}, "", {}},
       "invalid input: Microsoft 365 needs both a start and an end for a scheduled automatic reply"},
      {{false, std::string("2024-08-02T10:00:00Z"), std::string("2024-08-01T10:00:00Z"), {}, {}, {}, "", {}},
       "invalid input: the automatic reply must end after it starts"},
      {{true, std::string("tomorrow"), {}, {}, {}, {}, "", {}}, "invalid input: invalid time \"tomorrow\""},
      {{true, {}, {}, {}, {}, {}, "everyone", {}}, "invalid input: unknown external audience \"everyone\""},
  };
  for (auto& c : cases) {
    fake->clear_log();
    try {
      svc->set_vacation(Context(), c.v);
      ADD_FAILURE() << c.want;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want);
      EXPECT_TRUE(is(e, pim::ErrInvalidInput));
    }
    // The read is the only request, so the input was refused before the PATCH.
    EXPECT_THAT(calls(), ElementsAre("GET /me/mailboxSettings/automaticRepliesSetting"));
  }
}

// A 403 must turn into the advice to sign in again, with Graph's own error in brackets; a 400 must
// not.
TEST_F(GraphSettings, RefusedChangesAskForPermission) {
  fake->add_fault({"PATCH", "/me/mailboxSettings", 403});
  pim::Vacation v;
  try {
    // A default Vacation is enough: even a switched-off reply is written, so the PATCH runs into
    // the fault.
    svc->set_vacation(Context(), v);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrSettingsDenied));
    EXPECT_THAT(e.text(), HasSubstr(std::string(ErrSettingsDenied.text()) + " (Microsoft Graph: "));
  }
  fake->add_fault({"PATCH", "/me/mailboxSettings", 400});
  try {
    svc->set_vacation(Context(), v);
    FAIL();
  } catch (const Error& e) {
    EXPECT_FALSE(is(e, ErrSettingsDenied));
  }
}

// The first and seventh cases fit the simple form. The others are foreign for one reason each: two
// conditions, an exception, two actions, read-only, no action besides stop, and two texts in one
// condition. The seventh also has an annotation, a false condition and an empty action, none of
// which may be counted.
TEST_F(GraphSettings, RulesReadAsSimpleOrForeign) {
  struct Case {
    std::string json;
    bool foreign;
    std::string field, value, action, target;
    // Expected for foreign rules too: the sixth case is foreign and still reports its stop flag.
    bool stop;
  } cases[] = {
      {R"({"displayName":"a","sequence":1,"isEnabled":true,"conditions":{"senderContains":["boss"]},
          "actions":{"moveToFolder":"folder-1","stopProcessingRules":true}})",
       false, "from", "boss", "move", "folder-1", true},
      {R"({"sequence":2,"conditions":{"subjectContains":["x"],"bodyContains":["y"]},"actions":{"delete":true}})", true,
       "", "", "", "", false},
      {R"({"sequence":3,"conditions":{"subjectContains":["x"]},"exceptions":{"fromAddresses":[{"emailAddress":{"address":"a@b"}}]},"actions":{"delete":true}})",
       true, "", "", "", "", false},
      {R"({"sequence":4,"conditions":{"subjectContains":["x"]},"actions":{"delete":true,"markAsRead":true}})", true, "",
       "", "", "", false},
      {R"({"sequence":5,"isReadOnly":true,"conditions":{"subjectContains":["x"]},"actions":{"delete":true}})", true, "",
       "", "", "", false},
      {R"({"sequence":6,"conditions":{"subjectContains":["x"]},"actions":{"stopProcessingRules":true}})", true, "", "",
       "", "", true},
      {R"({"sequence":7,"conditions":{"@odata.type":"x","recipientContains":["me"],"isAutomaticReply":false},
          "actions":{"forwardTo":[{"emailAddress":{"name":"C","address":"c@example.com"}}],"copyToFolder":""}})",
       false, "to", "me", "forward", "c@example.com", false},
      {R"({"sequence":8,"conditions":{"bodyContains":["a","b"]},"actions":{"permanentDelete":true}})", true, "", "", "",
       "", false},
  };
  for (auto& c : cases) extra->add_rule(c.json);
  auto rules = svc->rules(Context());
  // Stops here on a wrong count, since the loop indexes both lists together.
  ASSERT_EQ(rules.size(), std::size(cases));
  for (size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(cases[i].json);
    EXPECT_EQ(rules[i].foreign, cases[i].foreign);
    EXPECT_EQ(rules[i].field, cases[i].field);
    EXPECT_EQ(rules[i].value, cases[i].value);
    EXPECT_EQ(rules[i].action, cases[i].action);
    EXPECT_EQ(rules[i].target, cases[i].target);
    EXPECT_EQ(rules[i].stop, cases[i].stop);
  }
  // Index 4 is the case with isReadOnly; being foreign alone would not show that the flag was
  // read.
  EXPECT_TRUE(rules[4].read_only);
}

// Checks by the requests sent that an unchanged list costs one read, that reordering and switching
// off are patches, and that only a change of content replaces a rule.
TEST_F(GraphSettings, SavingRulesChangesOnlyWhatDiffers) {
  extra->add_rule(
      R"({"displayName":"one","sequence":1,"isEnabled":true,"conditions":{"subjectContains":["a"]},"actions":{"markAsRead":true}})");
  extra->add_rule(
      R"({"displayName":"two","sequence":2,"isEnabled":true,"conditions":{"senderContains":["b"]},"actions":{"delete":true}})");
  extra->add_rule(
      R"({"displayName":"odd","sequence":3,"isEnabled":false,"conditions":{"subjectContains":["c"],"bodyContains":["d"]},"actions":{"delete":true}})");
  extra->add_rule(
      R"({"displayName":"gone","sequence":4,"isEnabled":true,"conditions":{"subjectContains":["e"]},"actions":{"delete":true}})");
  auto rules = svc->rules(Context());
  fake->clear_log();
  // Same rules in the same order, so nothing is written.
  svc->set_rules(Context(), {rules[0], rules[1], rules[2], rules[3]});
  EXPECT_THAT(calls(), ElementsAre("GET /me/mailFolders/inbox/messageRules"));

  // Swapped, one changed, one removed, the foreign one kept as it is.
  fake->clear_log();
  pim::Rule changed = rules[0];
  changed.value = "new text";
  // "gone" is missing and is deleted first. "odd" moves from 3 to 1 and is patched, "two" stays
  // second and needs no request, and the changed "one" is created at 3 before its old version is
  // deleted.
  svc->set_rules(Context(), {rules[2], rules[1], changed});
  EXPECT_THAT(
      calls(),
      ElementsAre("GET /me/mailFolders/inbox/messageRules", "DELETE /me/mailFolders/inbox/messageRules/" + rules[3].id,
                  "PATCH /me/mailFolders/inbox/messageRules/" + rules[2].id, "POST /me/mailFolders/inbox/messageRules",
                  "DELETE /me/mailFolders/inbox/messageRules/" + rules[0].id));
  auto after = svc->rules(Context());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].id, rules[2].id);
  EXPECT_TRUE(after[0].foreign);
  EXPECT_EQ(after[1].id, rules[1].id);
  EXPECT_EQ(after[2].value, "new text");
  // New content means a new rule, so the id changes; callers cannot keep using the old one.
  EXPECT_NE(after[2].id, rules[0].id);
  // The foreign rule's content was not rewritten.
  EXPECT_THAT(extra->rules()[1], HasSubstr("\"id\":\"" + rules[2].id + "\""));
  EXPECT_THAT(extra->rules()[1], HasSubstr("\"bodyContains\":[\"d\"]"));

  // Switching a rule off only patches it.
  fake->clear_log();
  after[1].enabled = false;
  svc->set_rules(Context(), after);
  auto log = fake->log();
  // The read and a single PATCH.
  ASSERT_EQ(log.size(), 2u);
  // The position is still 2, so the body has the flag and no sequence.
  EXPECT_EQ(json::parse(log[1].body), (Json{{"isEnabled", false}}));
}

// Guards the order of creating before deleting: when the POST fails, the old rule must still be
// there with its id and text.
TEST_F(GraphSettings, AFailedReplacementLosesNoRule) {
  std::string id = extra->add_rule(
      R"({"displayName":"one","sequence":1,"isEnabled":true,"conditions":{"subjectContains":["a"]},"actions":{"markAsRead":true}})");
  auto rules = svc->rules(Context());
  // A change of content is needed to take the replacement path; a changed flag would only be
  // patched.
  rules[0].value = "b";
  fake->add_fault({"POST", "/me/mailFolders/inbox/messageRules", 500, "", 4});
  EXPECT_THROW(svc->set_rules(Context(), rules), Error);
  auto after = svc->rules(Context());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, id);
  EXPECT_EQ(after[0].value, "a");
}

// Each case breaks one check of from_rule, in the order it makes them. Afterwards a valid rule is
// first refused by the server and then accepted.
TEST_F(GraphSettings, InvalidRulesAreRefusedBeforeAnyChange) {
  struct Case {
    // Filled by position: id, name, field, value, action and target.
    pim::Rule r;
    std::string want;
  } cases[] = {
      {{"", "n", "cc", "x", "read"}, "invalid input: unknown rule condition \"cc\""},
      {{"", "n", "from", "  ", "read"}, "invalid input: rule \"n\" has no text to look for"},
      {{"", "n", "from", "x", "move", ""}, "invalid input: rule \"n\" has no folder"},
      {{"", "n", "from", "x", "forward", " bob "}, "invalid input: rule \"n\" has no forwarding address"},
      {{"", "n", "from", "x", "flag"}, "invalid input: rule action \"flag\" is not supported by Microsoft 365"},
  };
  for (auto& c : cases) {
    fake->clear_log();
    try {
      svc->set_rules(Context(), {c.r});
      ADD_FAILURE() << c.want;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want);
    }
    // Not even a read was sent, because rules are converted before the mailbox is asked.
    EXPECT_TRUE(fake->log().empty());
  }
  // Rule changes must report a missing permission the same way as automatic replies do.
  fake->add_fault({"POST", "/me/mailFolders/inbox/messageRules", 403});
  try {
    svc->set_rules(Context(), {pim::Rule{"", "", "from", " boss ", "forward", " c@example.com ", true, true}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrSettingsDenied));
  }
  // The fault was used up by the first attempt, so the same rule now goes through.
  svc->set_rules(Context(), {pim::Rule{"", "", "from", " boss ", "forward", " c@example.com ", true, true}});
  Json made = json::parse(extra->rules().at(0));
  // The name was empty, so the trimmed search text stands in for it.
  EXPECT_EQ(made["displayName"], "boss");
  // First in the list, so the placeholder 0 was replaced by 1.
  EXPECT_EQ(made["sequence"], 1);
  EXPECT_EQ(made["conditions"], (Json{{"senderContains", {"boss"}}}));
  EXPECT_EQ(made["actions"]["forwardTo"][0]["emailAddress"]["address"], "c@example.com");
  EXPECT_EQ(made["actions"]["stopProcessingRules"], true);
  EXPECT_THAT(svc->rule_actions(), ElementsAre("move", "read", "delete", "forward", "discard"));
}

}  // namespace
}  // namespace corvane::exchange
