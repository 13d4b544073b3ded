// Directory search and online meetings against the Graph stand-in.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backends/exchange/directory.h"
#include "backends/exchange/meetings.h"
#include "support/graph_access.h"
#include "base/json.h"
#include "oauth/oauth.h"
#include "support/ms_fake.h"
#include "support/ms_fake_settings.h"
#include "support/temp_dir.h"

namespace corvane::exchange {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class GraphDirectory : public testing::GraphStandIn {
 protected:
  void SetUp() override {
    GraphStandIn::SetUp();
    log_path = (dir.path() / "log.txt").string();
    log_fd = ::open(log_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    // The debug level lets through the info and warn lines that the tests look for.
    Logger log(std::make_shared<LogSink>(std::vector<int>{log_fd}, LogLevel::debug));
    // One client plays both roles, people and groups, so the requests of all four sources end up
    // in the same log.
    client = graph_client();
    svc = std::make_shared<DirectoryService>(client, client, log);
    svc->set_clock([this] { return now; });
    extra->add_person(R"({"displayName":"Anna Berg","jobTitle":"Boss","department":"Sales",
      "scoredEmailAddresses":[{"address":"anna@example.com"}],"personType":{"class":"Person"}})");
    extra->add_person(R"({"displayName":"Anna's Team","scoredEmailAddresses":[{"address":"team@example.com"}],
      "personType":{"class":"Group","subclass":"UnifiedGroup"}})");
    // Matches by name but has no address, so it must never appear in a result.
    extra->add_person(R"({"displayName":"Anne Nomail","scoredEmailAddresses":[]})");
    // The same address as the first person in other letter case: the duplicate to be removed.
    extra->add_user(R"({"displayName":"Anna Berg, user","mail":"ANNA@example.com"})");
    // Has the term only in its address, which ranks it behind the entries that match by name.
    extra->add_user(R"({"displayName":"Zed","mail":"anna.z@example.com"})");
    // This address and the next are not plausible: one has nothing before the @, the other
    // contains a blank.
    extra->add_user(R"({"displayName":"Bad Anna","mail":"@anna.example.com"})");
    extra->add_user(R"({"displayName":"Spacey Anna","mail":"anna x@example.com"})");
    extra->add_group(R"({"displayName":"anna's group","mail":"group@example.com"})");
    extra->add_contact(R"({"displayName":"Annabel","mail":"annabel@partner.example"})");
    // Leaves only the requests of the test itself in the log.
    fake->clear_log();
  }
  void TearDown() override { ::close(log_fd); }
  // Reads the file from its start, so the text holds the lines of all searches made so far in the
  // test.
  std::string logged() {
    std::ifstream in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sorted because the sources are asked in parallel and the order in which their requests arrive
  // is not fixed.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& l : fake->log()) out.push_back(l.target.substr(0, l.target.find('?')));
    std::sort(out.begin(), out.end());
    return out;
  }

  corvane::testing::TempDir dir;
  std::string log_path;
  int log_fd = -1;
  std::shared_ptr<msgraph::Client> client;
  std::shared_ptr<DirectoryService> svc;
  // The clock given to the service reads this member at each call, so adding minutes here takes
  // effect at once.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST(DirectoryTerm, CleansAndCuts) {
  // The tab and the line break separate words, while the quotes, the backslash and the control
  // character vanish without leaving a gap.
  EXPECT_EQ(directory_term("  a\t\"b\\c\"\r\n  d\x01 "), "a bc d");
  EXPECT_EQ(directory_term(std::string(150, 'x')), std::string(100, 'x'));
  std::string umlauts;
  for (int i = 0; i < 120; ++i) umlauts += "ü";
  // 100 characters of two bytes each: the limit counts characters.
  EXPECT_EQ(directory_term(umlauts).size(), 200u);
  for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{{"a@b", true},
                                                                   {"@b", false},
                                                                   {"a@", false},
                                                                   {"a b@c", false},
                                                                   {"a@b@c", true},
                                                                   {"<a@b>", false},
                                                                   {"ab", false}}) {
    EXPECT_EQ(plausible_address(text), ok) << text;
  }
}

TEST_F(GraphDirectory, MergesRanksAndRemovesDuplicates) {
  auto found = svc->search_directory(Context(), " an\nna ", 20);
  // "an na" matches nothing: the term is sent as given.
  EXPECT_TRUE(found.empty());
  fake->clear_log();
  // Of the nine seeded entries five remain: the person without an address, the duplicate user and
  // the two users with bad addresses drop out.
  found = svc->search_directory(Context(), "anna", 20);
  std::vector<std::string> emails;
  for (auto& e : found) emails.push_back(e.email);
  // People first in Graph's order; then the others by rank and name.
  ASSERT_THAT(emails, ElementsAre("anna@example.com", "team@example.com", "group@example.com",
                                  "annabel@partner.example", "anna.z@example.com"));
  EXPECT_EQ(found[0].name, "Anna Berg");
  EXPECT_EQ(found[0].job_title, "Boss");
  EXPECT_EQ(found[0].department, "Sales");
  EXPECT_EQ(found[1].kind, "group");
  EXPECT_EQ(found[2].kind, "group");
  EXPECT_EQ(found[3].kind, "contact");
  EXPECT_EQ(found[4].kind, "person");
  EXPECT_THAT(paths(), ElementsAre("/contacts", "/groups", "/me/people", "/users"));
  for (auto& l : fake->log()) {
    // The people query takes the bare quoted term; the other three name the properties to search,
    // displayName and mail.
    if (l.target.rfind("/me/people", 0) == 0) {
      EXPECT_THAT(l.target, HasSubstr("$search=%22anna%22&$top=20&$select="));
    } else {
      EXPECT_THAT(l.target, HasSubstr("$search=%22displayName%3Aanna%22%20OR%20%22mail%3Aanna%22&$select=displayName%"
                                      "2Cmail&$top=20&$count=true"));
    }
  }
}

TEST_F(GraphDirectory, ShortTermsAndLimits) {
  EXPECT_TRUE(svc->search_directory(Context(), "a", 10).empty());
  // The quotes are removed before the length is checked, so one character is left, too few for a
  // search.
  EXPECT_TRUE(svc->search_directory(Context(), "\"a\"", 10).empty());
  EXPECT_TRUE(fake->log().empty());
  // A limit of 0 is raised to 1, both in the request and in the merged list.
  auto found = svc->search_directory(Context(), "anna", 0);
  EXPECT_EQ(found.size(), 1u);
  for (auto& l : fake->log()) EXPECT_THAT(l.target, HasSubstr("$top=1"));
  fake->clear_log();
  // The upper end: 80 is lowered to 50.
  svc->search_directory(Context(), "anna", 80);
  for (auto& l : fake->log()) EXPECT_THAT(l.target, HasSubstr("$top=50"));
}

TEST_F(GraphDirectory, RefusedSourcesAreSkippedForAWhile) {
  fake->add_fault({"GET", "/groups", 403});
  fake->add_fault({"GET", "/contacts", 403});
  auto found = svc->search_directory(Context(), "anna", 20);
  // Without the group and the contact, the two people and anna.z remain.
  EXPECT_EQ(found.size(), 3u);
  EXPECT_THAT(logged(), HasSubstr("address book source not permitted, skipping it for a while"));
  fake->clear_log();
  // 14 minutes after the refusal the two sources are still left out.
  now += std::chrono::minutes(14);
  svc->search_directory(Context(), "anna", 20);
  EXPECT_THAT(paths(), ElementsAre("/me/people", "/users"));
  fake->clear_log();
  // Now 16 minutes have passed, more than the 15 of a refusal, so all four are asked again.
  now += std::chrono::minutes(2);
  svc->search_directory(Context(), "anna", 20);
  EXPECT_EQ(paths().size(), 4u);
}

TEST_F(GraphDirectory, FailsOnlyWhenEverySourceFailed) {
  for (const char* p : {"/me/people", "/users", "/groups", "/contacts"}) fake->add_fault({"GET", p, 403});
  try {
    svc->search_directory(Context(), "anna", 20);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrDirectoryDenied));
  }
  fake->clear_log();
  // The refusals are remembered for all four sources, so the search fails without sending a
  // request.
  EXPECT_THROW(svc->search_directory(Context(), "anna", 20), Error);
  EXPECT_TRUE(fake->log().empty());

  // People skipped, users broken otherwise, the rest skipped: the other failure is reported.
  now += std::chrono::minutes(16);
  fake->add_fault({"GET", "/me/people", 403});
  fake->add_fault({"GET", "/users", 400});
  fake->add_fault({"GET", "/groups", 403});
  fake->add_fault({"GET", "/contacts", 403});
  try {
    svc->search_directory(Context(), "anna", 20);
    FAIL();
  } catch (const Error& e) {
    // The refusal of people comes first in order but is replaced by the 400 of users; the refusals
    // after it do not take its place.
    EXPECT_FALSE(is(e, ErrDirectoryDenied));
    EXPECT_TRUE(msgraph::has_status(e, 400));
  }
  EXPECT_THAT(logged(), HasSubstr("address book search failed"));
}

TEST_F(GraphDirectory, OnlineMeetings) {
  MeetingService m(client);
  EXPECT_THAT(m.providers(Context()), ElementsAre("teamsForBusiness"));
  // The offset and the fraction are there on purpose: 10:00:00.750+02:00 must be sent as
  // 08:00:00Z, in UTC and whole seconds.
  Instant start = *Instant::parse_rfc3339("2024-05-01T10:00:00.750+02:00");
  Instant end = *Instant::parse_rfc3339("2024-05-01T11:00:00+02:00");
  // Two blanks followed by 300 letters of two bytes each. The 510 bytes expected below show that
  // the blanks are trimmed before the cut to 255 characters; cutting first would leave fewer
  // letters.
  std::string subject = "  ";
  for (int i = 0; i < 300; ++i) subject += "ä";
  pim::OnlineMeeting made = m.create_online_meeting(Context(), "teamsForBusiness", subject, start, end);
  EXPECT_EQ(made.provider, "teamsForBusiness");
  EXPECT_EQ(made.join_url, "https://teams.example.com/l/meetup-join/1");
  Json sent = json::parse(extra->meetings().at(0));
  EXPECT_EQ(sent["startDateTime"], "2024-05-01T08:00:00Z");
  EXPECT_EQ(sent["endDateTime"], "2024-05-01T09:00:00Z");
  EXPECT_EQ(sent["subject"].get<std::string>().size(), 255u * 2);
  // A subject of blanks alone is sent as an empty string, not refused.
  m.create_online_meeting(Context(), "teamsForBusiness", " \t ", start, end);
  EXPECT_EQ(json::parse(extra->meetings().at(1))["subject"], "");

  fake->clear_log();
  struct Case {
    std::string provider;
    Instant end;
    // The second case uses the start as the end: a meeting of no length is refused too.
    std::string want;
  } refused[] = {{"skypeForBusiness", end, "unsupported online meeting provider \"skypeForBusiness\""},
                 {"teamsForBusiness", start, "the meeting must end after it starts"}};
  for (auto& c : refused) {
    try {
      m.create_online_meeting(Context(), c.provider, "x", start, c.end);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want);
    }
  }
  // Both refusals come before anything is sent.
  EXPECT_TRUE(fake->log().empty());
  // A missing link and one that is not https lead to the same error.
  for (auto url : std::vector<std::optional<std::string>>{std::nullopt, std::string("http://teams.example.com/x")}) {
    extra->set_join_url(url);
    try {
      m.create_online_meeting(Context(), "teamsForBusiness", "x", start, end);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "Microsoft Graph returned no join link for the meeting");
    }
  }
  // A 403 is reported as ErrTeamsDenied with Graph's own message added in brackets, while the 400
  // further down keeps its status and is not taken for a refusal.
  fake->add_fault({"POST", "/me/onlineMeetings", 403});
  try {
    m.create_online_meeting(Context(), "teamsForBusiness", "x", start, end);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrTeamsDenied));
    EXPECT_THAT(e.text(), HasSubstr(ErrTeamsDenied.text() + " (Microsoft Graph: "));
  }
  fake->add_fault({"POST", "/me/onlineMeetings", 400});
  try {
    m.create_online_meeting(Context(), "teamsForBusiness", "x", start, end);
    FAIL();
  } catch (const Error& e) {
    EXPECT_FALSE(is(e, ErrTeamsDenied));
    EXPECT_TRUE(msgraph::has_status(e, 400));
  }
}

}  // namespace
}  // namespace corvane::exchange
