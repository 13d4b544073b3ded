/*
 * Tests saving drafts and sending against running IMAP and SMTP servers. The tests act through the
 * service and then look at the outcome from outside: the messages and logins the SMTP server
 * recorded, the stored bytes read over a separate connection, and the flags on the server.
 * Python's mail parser serves as a second opinion on long headers. Failures are tried before and
 * after submission, since those before it must leave the mailbox alone and those after it must not
 * stop the send.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/reader.h"
#include "support/imap_account_fixture.h"
#include "support/imap_account_servers.h"
#include "support/process.h"
#include "smtp/smtp.h"

namespace corvane::imapacct {
namespace {

using testing::AccountTest;
using testing::caught;
using testing::message;
using testing::text_of;

// The SMTP server accepts the same user name and password as the IMAP account, so one set of
// credentials serves both. A subclass can pass extra settings for the mail server through the
// constructor.
class ImapacctSending : public AccountTest {
 protected:
  explicit ImapacctSending(std::vector<std::string> settings = {})
      : AccountTest(std::move(settings)), smtpd_(kUser, corvane::testing::Dovecot::kPassword) {}

  Config config() override {
    Config c = AccountTest::config();
    c.smtp_addr = smtpd_.address("starttls");
    c.smtp_security = "starttls";
    // The service hands these settings to its SMTP client, so they have to fit the certificate of
    // this SMTP server.
    c.tls = smtpd_.pinned_tls();
    // Not used: without an SMTP user name the IMAP credentials serve SMTP.
    c.smtp_password = "unused";
    return c;
  }

  // The draft has no id and no reply or forward ids, so unless a test adds them, sending it
  // removes and flags nothing.
  mail::Draft draft(const std::string& subject) {
    mail::Draft d;
    d.from = {"Alice", kUser};
    d.to = {{"Bob", "bob@example.org"}};
    d.subject = subject;
    d.text = "Hello Bob";
    return d;
  }

  // The ids come in ascending order, so a test can compare them with the order in which it saved
  // the messages.
  std::vector<std::string> ids_in(const std::string& raw) {
    mail::Query q;
    q.folder_id = folder_id(raw);
    q.ascending = true;
    std::vector<std::string> out;
    for (const auto& m : service().list(Context(), q).messages) out.push_back(m.id);
    return out;
  }

  // The stored bytes, read past the service's cache.
  std::string stored(const std::string& id) {
    MessageRef ref = parse_message_id(id);
    admin().select(ref.raw, true);
    // PEEK leaves the \Seen flag as it is, so looking at the bytes does not disturb a later check
    // of the flags.
    auto items = admin().uid_fetch(std::to_string(ref.uid), "(UID BODY.PEEK[])");
    if (items.empty()) return {};
    return std::string(imap::as_bytes(items[0].item("BODY[]")).value_or(""));
  }

  ::corvane::testing::Smtpd smtpd_;
};

// A draft is not edited on the server: each save appends a new message with a new id and then
// removes the one named by the draft's id.
TEST_F(ImapacctSending, SavesDraftsInPlaceOfThePreviousVersion) {
  Context ctx;
  mail::Draft d = draft("Plan");
  d.bcc = {{"Hidden", "hidden@example.org"}};
  std::string first = service().save_draft(ctx, d);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(parse_message_id(first).raw, "Drafts");
  mail::Message m = service().get(ctx, first);
  EXPECT_EQ(m.subject, "Plan");
  EXPECT_TRUE(m.flags.draft);
  EXPECT_TRUE(m.flags.seen);
  // The Bcc line is expected as the very first line, in front of the composed message.
  EXPECT_TRUE(istarts_with(stored(first), "Bcc: \"Hidden\" <hidden@example.org>\r\n")) << stored(first);

  d.id = first;
  d.text = "second version";
  std::string second = service().save_draft(ctx, d);
  EXPECT_NE(second, first);
  EXPECT_EQ(ids_in("Drafts"), (std::vector<std::string>{second}));
  EXPECT_EQ(trim(service().get(ctx, second).text), "second version");

  // A previous version that cannot be removed is only logged.
  d.id = "no such draft";
  // The draft now names a message that does not exist, so the second version stays beside the
  // third and the save itself still succeeds.
  std::string third = service().save_draft(ctx, d);
  EXPECT_EQ(ids_in("Drafts"), (std::vector<std::string>{second, third}));
  EXPECT_NE(log_.text().find("could not remove previous draft version"), std::string::npos);
}

// Follows one message through all the steps of sending: upload, draft, submission, copy, removal
// of the draft, and the flags on the two originals.
TEST_F(ImapacctSending, SendsKeepsACopyRemovesTheDraftAndMarksTheOriginals) {
  Context ctx;
  // The CSV file is part 2 of this message and is attached to the reply further down without being
  // uploaded.
  const std::string original =
      put("INBOX",
          "From: Carol <carol@example.org>\r\nTo: alice@example.org\r\nSubject: Figures\r\n"
          "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
          "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
          "--b\r\nContent-Type: text/csv; name=\"figures.csv\"\r\nContent-Disposition: attachment; "
          "filename=\"figures.csv\"\r\n\r\nq1,42\r\n--b--\r\n");
  const std::string forwarded = put("INBOX", message("Forward me"));

  StringReader note("note body");
  mail::Upload up = service().upload(ctx, "notes.txt", "", note);
  EXPECT_EQ(up.name, "notes.txt");
  // No type was given on upload, so the general one is expected; 9 is the length of "note body".
  EXPECT_EQ(up.type, "application/octet-stream");
  EXPECT_EQ(up.size, 9);

  mail::Draft d = draft("Re: Figures");
  d.cc = {{"", "carol@example.org"}};
  // Bob is in To already, in lower case. He must be handed to the SMTP server once, although the
  // stored Bcc line still lists him.
  d.bcc = {{"", "BOB@example.org"}, {"Hidden", "hidden@example.org"}};
  d.id = service().save_draft(ctx, d);
  // The first attachment is an upload; the second names a part on the mail server by message id, a
  // bar and the part number.
  d.attachments = {up, mail::Upload{original + "|2", "figures.csv", "text/csv", 0, "", false, ""}};
  d.reply_to_id = original;
  d.forward_of_id = forwarded;
  // A minute ago: a delivery time that has passed is sent at once.
  d.send_at = Instant::from_unix(Instant::now().unix_seconds() - 60);
  service().send(ctx, d);

  auto sent = smtpd_.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].meta.at("mail_from"), kUser);
  EXPECT_EQ(sent[0].meta.at("rcpt_tos"),
            Json::parse(R"(["bob@example.org", "carol@example.org", "hidden@example.org"])"));
  EXPECT_EQ(sent[0].meta.at("login"), kUser);
  EXPECT_EQ(sent[0].meta.at("tls"), true);
  const std::string& content = sent[0].content;
  // Two checks are needed, because a Bcc line at the very start has no line end before it.
  EXPECT_FALSE(istarts_with(content, "Bcc:"));
  EXPECT_EQ(content.find("\r\nBcc:"), std::string::npos);
  EXPECT_NE(content.find("notes.txt"), std::string::npos);
  EXPECT_NE(content.find("figures.csv"), std::string::npos);
  EXPECT_NE(content.find("cTEsNDI"), std::string::npos);  // "q1,42" in base64

  auto copies = ids_in("Sent");
  ASSERT_EQ(copies.size(), 1u);
  std::string copy = stored(copies[0]);
  EXPECT_TRUE(istarts_with(copy, "Bcc: <BOB@example.org>, \"Hidden\" <hidden@example.org>\r\n")) << copy.substr(0, 200);
  // Without its first line, the Bcc, the copy must equal the sent message byte for byte, which
  // also shows that it was composed just once.
  EXPECT_EQ(copy.substr(copy.find("\r\n") + 2), content);
  EXPECT_EQ(server_flags(copies[0]), (std::vector<std::string>{"\\Seen"}));

  EXPECT_TRUE(ids_in("Drafts").empty());
  // The exact list also shows that answering a message does not mark it as read.
  EXPECT_EQ(server_flags(original), (std::vector<std::string>{"\\Answered"}));
  EXPECT_EQ(server_flags(forwarded), (std::vector<std::string>{"$Forwarded"}));
}

// What Python's email package reads from a message: the To addresses
// (name and e-mail) and the References ids.
Json read_by_python(const std::string& raw) {
  // A parser independent of this program, so that an error made alike in its writing and its
  // reading of headers would still show. A missing address header gives an empty list.
  static const char* const kScript = R"(
import email, email.policy, json, sys
m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)
addrs = lambda f: [[a.display_name, a.addr_spec] for a in m[f].addresses] if m[f] else []
print(json.dumps({"to": addrs("To"), "bcc": addrs("Bcc"), "files": [p.get_filename() for p in m.iter_attachments()],
                  "references": str(m["References"]).split(), "subject": str(m["Subject"])}))
)";
  std::string out;
  corvane::testing::RunOptions o;
  o.input = &raw;
  o.output = &out;
  if (corvane::testing::run_program({"/usr/bin/python3", "-c", kScript}, o) != 0) return Json();
  return Json::parse(out);
}

// The longest line of a message's header, line end not counted.
size_t longest_header_line(const std::string& raw) {
  size_t longest = 0;
  // The two extra characters keep the line end of the last header line; the trimming takes off the
  // \r that splitting at \n leaves.
  for (const std::string& line : split(raw.substr(0, raw.find("\r\n\r\n") + 2), '\n')) {
    longest = std::max(longest, trim_view(line).size());
  }
  return longest;
}

// Many named recipients and a deep thread go through a submission server
// that refuses lines over RFC 5321's limit, and arrive whole.
TEST_F(ImapacctSending, LongHeaderLinesPassALineLimitedServer) {
  Context ctx;
  // These settings call the SMTP client directly, with a message that has not gone through
  // composing and is therefore not folded.
  smtp::Settings direct;
  direct.address = smtpd_.address("starttls");
  direct.security = "starttls";
  direct.tls = smtpd_.pinned_tls();
  direct.username = kUser;
  direct.password = corvane::testing::Dovecot::kPassword;
  // The server keeps the limit: a header line of 1,400 characters is refused.
  const std::string long_line =
      "From: <" + std::string(kUser) + ">\r\nX-Long: " + std::string(1400, 'a') + "\r\n\r\nx\r\n";
  // Shows first that the server does refuse long lines; otherwise its accepting the message below
  // would prove nothing.
  EXPECT_NE(text_of([&] { smtp::send(ctx, kUser, {"bob@example.org"}, direct, long_line); }).find("Line too long"),
            std::string::npos);

  mail::Draft d = draft("Re: Plan für das nächste Treffen im großen Saal – bitte vorher lesen und antworten");
  // An empty name, a plain one, one beyond ASCII, one with a comma and one with quotes each have
  // to be written differently in a header. With 45 recipients each form comes up nine times.
  const char* names[] = {"", "Bob Builder", "Zoë Ünal", "Smith, John", "O'Brien \"Bo\" Neil"};
  Json want_to = Json::array();
  d.to.clear();
  for (int i = 0; i < 45; ++i) {
    d.to.push_back({names[i % 5], "person" + std::to_string(i) + "@example.org"});
    want_to.push_back(Json::array({names[i % 5], d.to.back().email}));
  }
  Json want_refs = Json::array();
  for (int i = 0; i < 24; ++i) {
    // With its angle brackets an id is 68 or 69 characters long, so a line of 78 has room for one
    // and the header must fold between ids.
    d.references.push_back("thread-" + std::to_string(i) + "." + std::string(40, 'a' + i % 26) + "@mail.example.org");
    want_refs.push_back("<" + d.references.back() + ">");
  }
  d.in_reply_to = {d.references.back()};
  // An attachment name too long for one line goes in pieces.
  std::string file;
  // 300 characters of three bytes each, with ".txt", make a name of 904 bytes.
  for (int i = 0; i < 300; ++i) file += "\xE6\x96\x87";  // 文
  file += ".txt";
  StringReader content("notes");
  d.attachments = {service().upload(ctx, file, "text/plain", content)};
  // A stored draft carries its Bcc line, folded as well.
  Json want_bcc = Json::array();
  for (int i = 0; i < 20; ++i) {
    d.bcc.push_back({"Hidden Reader Number " + std::to_string(i), "hidden" + std::to_string(i) + "@example.org"});
    want_bcc.push_back(Json::array({d.bcc.back().name, d.bcc.back().email}));
  }
  const std::string draft_id = service().save_draft(ctx, d);
  // 78 characters is the line length the mail format recommends, far below the limit that the
  // server enforces.
  EXPECT_LE(longest_header_line(stored(draft_id)), 78u);
  const Json saved = read_by_python(stored(draft_id));
  EXPECT_EQ(saved.value("bcc", Json()), want_bcc);
  EXPECT_EQ(saved.value("to", Json()), want_to);
  EXPECT_EQ(saved.value("references", Json()), want_refs);
  // Cleared so that the recipients counted below are just the 45 in To.
  d.bcc.clear();
  d.id = draft_id;
  service().send(ctx, d);

  auto sent = smtpd_.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].meta.at("rcpt_tos").size(), 45u);
  auto copies = ids_in("Sent");
  ASSERT_EQ(copies.size(), 1u);
  // The submitted message and the stored copy have to pass the same checks.
  for (const std::string& raw : {sent[0].content, stored(copies[0])}) {
    EXPECT_LE(longest_header_line(raw), 78u) << raw.substr(0, raw.find("\r\n\r\n"));
    const Json python = read_by_python(raw);
    EXPECT_EQ(python.value("to", Json()), want_to) << raw.substr(0, 3000);
    EXPECT_EQ(python.value("references", Json()), want_refs) << raw.substr(0, 3000);
    EXPECT_EQ(python.value("subject", ""), d.subject);
    EXPECT_EQ(python.value("files", Json()), Json::array({file}));
  }
  // The service must also read its own folded headers back into the values they were written from.
  const mail::Message back = service().get(ctx, copies[0]);
  EXPECT_EQ(back.to, d.to);
  EXPECT_EQ(back.references, d.references);
}

// The message being answered does not exist. Marking it as answered comes after submission, so the
// send must succeed and leave one copy whatever comes of the marking.
TEST_F(ImapacctSending, AnsweringAVanishedMessageStillSends) {
  Context ctx;
  mail::Draft d = draft("Re: gone");
  d.reply_to_id = message_id("INBOX", 4242);
  service().send(ctx, d);
  EXPECT_EQ(smtpd_.messages().size(), 1u);
  EXPECT_EQ(ids_in("Sent").size(), 1u);
}

// The server neither creates the Sent mailbox by itself nor gives it a special use, so that no
// folder has the "sent" role.
class ImapacctSendingWithoutSent : public ImapacctSending {
 protected:
  ImapacctSendingWithoutSent()
      : ImapacctSending({"namespace inbox {\n  mailbox Sent {\n    auto = no\n    special_use =\n  }\n}"}) {}
};

TEST_F(ImapacctSendingWithoutSent, SendsWithoutACopy) {
  Context ctx;
  service().send(ctx, draft("no copy"));
  EXPECT_EQ(smtpd_.messages().size(), 1u);
  // Makes sure that the setup works as meant: with a sent folder the check below would say nothing
  // about its absence.
  for (const auto& f : service().folders(ctx)) EXPECT_NE(f.role, "sent") << f.name;
  // Without a sent folder storing is not even tried, so there is no warning either.
  EXPECT_EQ(log_.text().find("could not store copy"), std::string::npos);
}

// Each case fails at or before submission. Nothing may be delivered, copied to the sent folder or
// removed from the drafts.
TEST_F(ImapacctSending, FailuresBeforeSubmissionChangeNothing) {
  Context ctx;
  mail::Draft stays = draft("kept");
  std::string kept = service().save_draft(ctx, stays);

  struct Case {
    std::string what;
    std::function<void(mail::Draft&)> edit;
    std::string want;  // the error text, or its end
  };
  const std::vector<Case> cases = {
      {"no recipients",
       [](mail::Draft& d) {
         // An address of blanks alone does not count as a recipient.
         d.to = {{"", "  "}};
       },
       "no recipients"},
      {"a later delivery time",
       [](mail::Draft& d) { d.send_at = Instant::from_unix(Instant::now().unix_seconds() + 60); },
       "delayed delivery is only supported for JMAP accounts"},
      {"an upload that is gone",
       [](mail::Draft& d) {
         // An id that no upload was given, so opening the attachment fails while the message is
         // composed.
         d.attachments = {mail::Upload{"0123456789abcdef0123456789abcdef", "gone.pdf"}};
       },
       "attachment \"gone.pdf\" is no longer available"},
      {"a refused recipient",
       [](mail::Draft& d) {
         // One refused recipient stops the whole message: Bob in To is accepted, but gets nothing
         // either.
         d.cc = {{"", "reject@example.org"}};
       },
       "smtp: recipient reject@example.org rejected: "},
  };
  for (const auto& c : cases) {
    mail::Draft d = draft(c.what);
    // A send that got through would delete this draft, so its presence at the end shows that the
    // clean-up steps did not run.
    d.id = kept;
    c.edit(d);
    std::string err = text_of([&] { service().send(ctx, d); });
    EXPECT_NE(err.find(c.want), std::string::npos) << c.what << ": " << err;
  }
  EXPECT_TRUE(smtpd_.messages().empty());
  EXPECT_TRUE(ids_in("Sent").empty());
  EXPECT_EQ(ids_in("Drafts"), (std::vector<std::string>{kept}));
}

// The same steps run with both kinds of store: upload, close, then send a draft that has the
// upload attached.
TEST_F(ImapacctSending, CloseClearsOnlyAnUploadStoreOfItsOwn) {
  // The test holds this store itself, so it outlives the service that uses it.
  auto kept = std::make_shared<mail::UploadStore>(scratch_ / "kept");
  struct Case {
    std::string what;
    std::shared_ptr<mail::UploadStore> store;  // null: the service's own
    bool available_after_close;
  };
  const Case cases[] = {{"own store", nullptr, false}, {"the caller's store", kept, true}};
  for (const auto& c : cases) {
    Config cfg = config();
    cfg.uploads = c.store;
    auto svc = make_service(cfg);
    StringReader data("x");
    mail::Upload up = svc->upload(Context(), "a.txt", "text/plain", data);
    mail::Draft d = draft(c.what);
    d.attachments = {up};
    // Sending is still possible after closing, so what differs between the rows is whether the
    // attachment can be opened.
    svc->close();
    auto err = caught([&] { svc->send(Context(), d); });
    if (c.available_after_close) {
      EXPECT_FALSE(err) << c.what << ": " << err->text();
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_NE(err->text().find("attachment \"a.txt\" is no longer available"), std::string::npos) << err->text();
    }
    // Closing a second time is allowed.
    svc->close();
  }
  // The one message comes from the row with the caller's store; the other row failed while
  // composing.
  EXPECT_EQ(smtpd_.messages().size(), 1u);
}

// An SMTP user name switches the password too. The second row uses the IMAP user's own name with a
// wrong SMTP password, so it would pass if the service fell back to the IMAP password.
TEST_F(ImapacctSending, SmtpCredentials) {
  struct Case {
    std::string smtp_user;
    std::string smtp_password;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},           // the IMAP user name and password
      {kUser, "wrong", false},  // the SMTP ones when a name is set
      {kUser, corvane::testing::Dovecot::kPassword, true},
  };
  for (const auto& c : cases) {
    Config cfg = config();
    cfg.smtp_username = c.smtp_user;
    cfg.smtp_password = c.smtp_password;
    auto svc = make_service(cfg);
    auto err = caught([&] { svc->send(Context(), draft("creds")); });
    EXPECT_EQ(!err, c.ok) << c.smtp_user << "/" << c.smtp_password << ": " << (err ? err->text() : "");
    if (err) {
      // The prefix tells a refused login from a failure to connect or a refused recipient.
      EXPECT_TRUE(istarts_with(err->text(), "smtp: authentication: ")) << err->text();
    }
    svc->close();
  }
}

}  // namespace
}  // namespace corvane::imapacct
