// The API server end to end: the account manager with the IMAP builder, a
// private Dovecot and aiosmtpd, and every step as an HTTP request the page
// would make, from finding the servers to mail queued while offline.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "support/mail_routes_server.h"
#include "api/account_routes.h"
#include "app/manager.h"
#include "backends/imap/builder.h"
#include "support/dovecot.h"
#include "keyring/file_store.h"
#include "netutil/socket.h"
#include "support/smtpd.h"
#include "support/eventually.h"
#include "support/api_client.h"

namespace corvane::api::testing {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Dovecot;
using corvane::testing::Smtpd;

constexpr const char* kUser = "alice@example.org";

using corvane::testing::eventually;

int port_of(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A PDF-typed attachment is one of the few types shown inline.
const std::string kPdf = "%PDF-1.4\n% not a real document\n";

// The test compares the served attachment with kPdf byte for byte, so the base64 block here and
// that constant have to change together.
std::string message_with_attachment() {
  return "From: Carol <carol@example.org>\r\n"
         "To: alice@example.org\r\n"
         "Subject: Quarterly report\r\n"
         "Date: Thu, 07 Mar 2024 09:05:00 +0100\r\n"
         "Message-ID: <report-1@example.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
         "\r\n"
         "--b1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n"
         "The report is attached.\r\n"
         "--b1\r\n"
         "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "JVBERi0xLjQKJSBub3QgYSByZWFsIGRvY3VtZW50Cg==\r\n"
         "--b1--\r\n";
}

// Runs the real manager and server against private mail servers, with only the discovery lookups
// replaced. The constructor starts everything in order of dependence and the helpers below turn
// each step into an HTTP request, so tests see what the page would see.
class ApiEndToEnd : public ::testing::Test {
 protected:
  ApiEndToEnd() : smtpd_(kUser, Dovecot::kPassword) {
    cfg_ = config::open(cfg_dir_.path());
    keys_ = std::make_unique<keyring::FileStore>(cfg_dir_.path(), [] { return std::optional<std::string>("test"); });
    app::ManagerSettings s;
    s.connect_timeout = 20s;
    s.shutdown_wait = 2s;
    s.upload_dir = cfg_dir_.path() / "uploads";
    // Short probe and retry intervals keep the offline part of the test quick; the connect timeout
    // above stays generous for slow machines.
    s.offline.probe_tick = 50ms;
    s.offline.ping_timeout = 5s;
    s.offline.retry_first = 50ms;
    s.offline.retry_max = 200ms;
    mgr_ = app::make_manager(*cfg_, *keys_, bus_, Logger(), s);
    imapacct::register_imap_builder(*mgr_);
    mgr_->start(Context());
    view_ = std::make_unique<ManagerView>(*mgr_);
    ui_ = embedded_ui_files({{"index.html", "x"}});

    // Service records name the two private servers; no web server answers.
    discovery::DiscoveryLookups lookups;
    lookups.http_status = [](const Context&, const std::string&, const std::string& url) -> int {
      throw errorf("http: {}: no such host", url);
    };
    lookups.srv = [this](const Context&, const std::string& service,
                         const std::string& domain) -> std::vector<discovery::SrvRecord> {
      if (domain == "example.org" && service == "imap") {
        // The target ends in a dot, as a fully qualified name in a service record does; the test
        // expects the host back without it.
        return {{"127.0.0.1.", static_cast<std::uint16_t>(port_of(dovecot_.imap_address())), 0, 0}};
      }
      if (domain == "example.org" && service == "submissions") {
        return {{"127.0.0.1.", static_cast<std::uint16_t>(port_of(smtpd_.address("tls"))), 0, 0}};
      }
      // Only two services of example.org have records. Discovery therefore has to derive STARTTLS
      // from "imap" and TLS from "submissions", with nothing else to fall back on.
      throw errorf("dns: no records for _{}._tcp.{}", service, domain);
    };
    // The lookups are copied into the registering function because the local variable ends with
    // this constructor. The account routes register before the mail routes.
    server_ = std::make_unique<Server>(Server::Options{
        *view_,
        desktop_,
        *ui_,
        Logger(),
        BuildInfo{"1", "c"},
        {[this, lookups](Router& r, Deps& d) { register_account_routes(r, d, lookups); }, mail_routes()}});
    server_->listen();
    // The host carries the real port only once the server listens, so this cannot move above
    // listen().
    port_ = std::stoi(server_->host().substr(server_->host().rfind(':') + 1));
  }

  // The server stops first, since its routes reach the manager through view_; only then may the
  // manager go. Both stop before any member is destroyed.
  ~ApiEndToEnd() override {
    server_->shutdown(Context().with_timeout(30s));  // a loaded machine stops slowly
    mgr_->shutdown();
  }

  httplib::Client client() const {
    httplib::Client c = corvane::testing::api_client(port_, server_->token());
    return c;
  }

  // A JSON request; the answer's status must be want.
  Json call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
            int want = 200) {
    auto c = client();
    std::string text = body ? json::dump(*body) : std::string();
    // Any method other than GET and POST goes out as PUT, and a body given with GET is not sent.
    httplib::Result res = method == "GET"    ? c.Get(path)
                          : method == "POST" ? c.Post(path, text, "application/json")
                                             : c.Put(path, text, "application/json");
    // A function that returns a value cannot use the fatal ASSERT macros, so a missing answer is
    // recorded as a failure and the caller carries on with a null Json. A wrong status is not
    // fatal either: the error's body is still parsed and returned.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return Json();
    }
    EXPECT_EQ(res->status, want) << method << " " << path << ": " << res->body;
    return json::parse(res->body);
  }

  // Gives an empty object for an account that is not listed, so that callers' value() lookups fall
  // back to their defaults instead of throwing while they poll.
  Json status(const std::string& id) {
    for (const auto& s : call("GET", "/api/accounts")) {
      if (s.value("id", "") == id) return s;
    }
    return Json::object();
  }

  // Folder ids are the server's own, so tests find a folder by its role. An empty string means
  // that no folder has it.
  std::string folder_with_role(const std::string& acc, const std::string& role) {
    for (const auto& f : call("GET", "/api/accounts/" + acc + "/folders")) {
      if (f.value("role", "") == role) return f["id"].get<std::string>();
    }
    return {};
  }

  // Sorted, so that comparisons do not depend on the order of the list. An answer without messages
  // gives an empty vector, which a polling caller simply tries again.
  std::vector<std::string> subjects(const std::string& acc, const std::string& folder) {
    Json q = Json::object();
    q["folderId"] = folder;
    q["limit"] = 50;
    Json res = call("POST", "/api/accounts/" + acc + "/messages/query", q);
    std::vector<std::string> out;
    if (res.contains("messages") && res["messages"].is_array()) {
      for (const auto& m : res["messages"]) out.push_back(m["subject"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  int delivered_with_subject(const std::string& subject) {
    int n = 0;
    for (const auto& m : smtpd_.messages()) {
      // The line end is part of the match: "sent online" does not count a message whose subject is
      // "sent online again".
      if (m.content.find("Subject: " + subject + "\r\n") != std::string::npos) ++n;
    }
    return n;
  }

  static Json draft(const std::string& subject) {
    Json d = Json::object();
    d["identityId"] = "default";
    d["from"] = {{"name", "Alice"}, {"email", kUser}};
    // The outer Json::array keeps the recipients a list; the name and email pairs inside it become
    // one object, as they do for "from".
    d["to"] = Json::array({{{"name", "Bob"}, {"email", "bob@example.org"}}});
    d["subject"] = subject;
    d["text"] = "Hello Bob";
    return d;
  }

  // The order of declaration is the order of lifetime. The manager is given the configuration,
  // keys and bus, and the server the view, desktop and page files; members are destroyed from the
  // bottom up, so each of these outlives its user.
  Dovecot dovecot_;
  Smtpd smtpd_;
  corvane::testing::TempDir cfg_dir_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<keyring::Store> keys_;
  app::Bus bus_;
  std::shared_ptr<app::Manager> mgr_;
  std::unique_ptr<ManagerView> view_;
  RecordingDesktop desktop_;
  std::unique_ptr<UiFiles> ui_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// One scenario in which every step builds on the last. The message delivered here is the only one
// the inbox ever holds, and the submission server's messages are counted from the start of the
// test.
TEST_F(ApiEndToEnd, FromDiscoveryToMailQueuedWhileTheServerIsDown) {
  dovecot_.deliver(kUser, message_with_attachment());

  // Finding the servers.
  Json found = call("POST", "/api/autodiscover", Json{{"email", kUser}});
  EXPECT_EQ(found["domain"], "example.org");
  EXPECT_FALSE(found.contains("jmapUrl"));
  EXPECT_EQ(found["imapHost"], "127.0.0.1");
  EXPECT_EQ(found["imapPort"], port_of(dovecot_.imap_address()));
  EXPECT_EQ(found["imapSecurity"], "starttls");
  EXPECT_EQ(found["smtpHost"], "127.0.0.1");
  EXPECT_EQ(found["smtpPort"], port_of(smtpd_.address("tls")));
  EXPECT_EQ(found["smtpSecurity"], "tls");

  // The submission server's self-signed certificate, shown to be trusted.
  Json probe = Json::object();
  probe["host"] = found["smtpHost"];
  // The certificate route is sent the port as text, while discovery answers with a number.
  probe["port"] = std::to_string(found["smtpPort"].get<int>());
  Json cert = call("POST", "/api/certificate", probe);
  EXPECT_EQ(cert["subject"], "CN=localhost");
  EXPECT_EQ(cert["dnsNames"], Json::array({"localhost"}));
  // Fatal, because the refusal expected below depends on this pin belonging to the submission
  // server and no other.
  ASSERT_EQ(cert["sha256"], smtpd_.pinned_tls().pin());

  Json account = Json::object();
  account["type"] = "imap";
  account["name"] = "Alice";
  account["email"] = kUser;
  account["username"] = kUser;
  account["imapHost"] = found["imapHost"];
  account["imapPort"] = found["imapPort"];
  account["imapSecurity"] = found["imapSecurity"];
  account["smtpHost"] = found["smtpHost"];
  account["smtpPort"] = found["smtpPort"];
  account["smtpSecurity"] = found["smtpSecurity"];
  // One tls block covers both connections of the account, which is why a pin taken from the
  // submission server also decides over IMAP.
  account["tls"] = {{"pinnedSha256", cert["sha256"]}};
  Json save = Json::object();
  save["account"] = account;
  save["password"] = Dovecot::kPassword;

  // The pin is the submission server's: IMAP over STARTTLS fails the
  // connection test and nothing is stored.
  {
    // Sent without call(), which would need one exact status; here any status but 200 will do, and
    // the body tells the reason.
    auto c = client();
    auto res = c.Post("/api/accounts", json::dump(save), "application/json");
    ASSERT_TRUE(res);
    EXPECT_NE(res->status, 200);
    EXPECT_NE(res->body.find("pinned fingerprint"), std::string::npos) << res->body;
    // The page knows the refusal by its code.
    EXPECT_EQ(json::parse(res->body).value("code", ""), "certificate_refused") << res->body;
    EXPECT_TRUE(call("GET", "/api/accounts").empty());
  }

  // This Dovecot also takes logins without TLS.
  save["account"]["imapSecurity"] = "none";
  Json saved = call("POST", "/api/accounts", save);
  const std::string id = saved.value("id", "");
  ASSERT_EQ(id.size(), 16u) << saved;
  EXPECT_EQ(saved["imapSecurity"], "none");
  EXPECT_FALSE(saved.contains("password"));
  // The answer to saving does not promise a connection yet, so the test polls before it asks for
  // folders.
  ASSERT_TRUE(eventually([&] { return status(id).value("connected", false); })) << status(id);
  const std::string base = "/api/accounts/" + id;

  // Folders, the message list and one message.
  const std::string inbox = folder_with_role(id, "inbox");
  const std::string sent = folder_with_role(id, "sent");
  ASSERT_FALSE(inbox.empty());
  ASSERT_FALSE(sent.empty());
  Json q = Json::object();
  q["folderId"] = inbox;
  Json list = call("POST", base + "/messages/query", q);
  ASSERT_EQ(list["total"], 1) << list;
  Json summary = list["messages"][0];
  EXPECT_EQ(summary["subject"], "Quarterly report");
  EXPECT_EQ(summary["hasAttachment"], true);
  const std::string mid = summary["id"].get<std::string>();

  Json msg = call("GET", base + "/messages/" + mid);
  EXPECT_EQ(msg["subject"], "Quarterly report");
  EXPECT_NE(msg.value("text", "").find("The report is attached."), std::string::npos) << msg;
  ASSERT_TRUE(msg["attachments"].is_array() && msg["attachments"].size() == 1) << msg;
  Json att = msg["attachments"][0];
  EXPECT_EQ(att["name"], "report.pdf");
  EXPECT_EQ(att["type"], "application/pdf");
  const std::string pid = att["id"].get<std::string>();

  // The part, shown inline and as a download.
  struct PartCase {
    std::string query;
    std::string content_type;
    std::string disposition;
    std::string policy;
  };
  // Shown inline, a PDF goes to the engine's viewer, which runs only outside a sandbox.
  for (const auto& pc : std::vector<PartCase>{
           {"", "application/pdf", "inline; filename=report.pdf",
            "script-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'"},
           {"&download=1", "application/octet-stream", "attachment; filename=report.pdf",
            "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'"},
       }) {
    SCOPED_TRACE(pc.content_type);
    auto c = client();
    auto res =
        c.Get(base + "/messages/" + mid + "/parts/" + pid + "?name=report.pdf&type=application%2Fpdf" + pc.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, kPdf);
    EXPECT_EQ(res->get_header_value("Content-Type"), pc.content_type);
    EXPECT_EQ(res->get_header_value("Content-Disposition"), pc.disposition);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), pc.policy);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }

  // Sending: the message reaches the submission server and the Sent folder.
  call("POST", base + "/send", draft("sent online"));
  // Checked at once: the message must be with the submission server when the send request returns.
  // The copy in Sent may come later and is polled for.
  EXPECT_EQ(delivered_with_subject("sent online"), 1);
  ASSERT_TRUE(eventually([&] { return subjects(id, sent) == std::vector<std::string>{"sent online"}; }))
      << ::testing::PrintToString(subjects(id, sent));
  auto online = smtpd_.messages();
  ASSERT_EQ(online.size(), 1u);
  // These are the recipients of the SMTP envelope, not those of the To header.
  EXPECT_EQ(online[0].meta["rcpt_tos"], Json::array({"bob@example.org"}));

  // The IMAP server goes away: the list comes from the cache, the account
  // turns offline and a message to send waits in the outbox.
  dovecot_.stop();
  EXPECT_EQ(subjects(id, inbox), std::vector<std::string>{"Quarterly report"});
  // The send below has to wait for this state: the submission server is still running, so a
  // message sent earlier could go straight out instead of being queued.
  ASSERT_TRUE(eventually([&] { return status(id).value("offline", false); })) << status(id);
  Json queued = call("POST", base + "/send", draft("written offline"));
  ASSERT_EQ(queued["queued"], true) << queued;
  const std::string outbox_id = queued.value("outboxId", "");
  ASSERT_FALSE(outbox_id.empty());
  Json outbox = call("GET", base + "/outbox");
  ASSERT_EQ(outbox.size(), 1u) << outbox;
  EXPECT_EQ(outbox[0]["id"], outbox_id);
  EXPECT_EQ(outbox[0]["subject"], "written offline");
  EXPECT_EQ(call("GET", base + "/outbox/" + outbox_id)["draft"]["subject"], "written offline");
  EXPECT_EQ(status(id).value("outbox", 0), 1);
  // The submission server is still up, so zero shows that the message was held back, not that it
  // could not be delivered.
  EXPECT_EQ(delivered_with_subject("written offline"), 0);

  // Back again: the outbox is sent by itself, once.
  dovecot_.restart();
  ASSERT_TRUE(eventually([&] {
    Json st = status(id);
    // Both values come from one status answer, so the account is seen online and with an empty
    // outbox at the same moment.
    return !st.value("offline", false) && st.value("outbox", 0) == 0;
  })) << status(id);
  // At least one, not exactly one: a message sent twice must end this wait too and then fail the
  // exact count at the end.
  ASSERT_TRUE(eventually([&] { return delivered_with_subject("written offline") >= 1; }));
  EXPECT_TRUE(call("GET", base + "/outbox").empty());
  // A further flush finds nothing left to send.
  call("POST", base + "/outbox/send");
  // A second copy in Sent would also keep the lists from being equal. Only after this wait are the
  // deliveries counted: one message sent online and one from the outbox make two in all.
  ASSERT_TRUE(eventually([&] {
    return subjects(id, sent) == std::vector<std::string>{"sent online", "written offline"};
  })) << ::testing::PrintToString(subjects(id, sent));
  EXPECT_EQ(delivered_with_subject("written offline"), 1);
  EXPECT_EQ(smtpd_.messages().size(), 2u);
}

}  // namespace
}  // namespace corvane::api::testing
