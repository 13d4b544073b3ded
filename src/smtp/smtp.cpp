/*
 * Submits one message over a single connection and supplies the two authentication mechanisms it
 * can use. send() runs the exchanges before QUIT through step(), which rethrows an Error with text
 * naming the stage. The order matters: EHLO yields the extensions that the STARTTLS check and
 * choose_auth() read, and the upgrade comes before authentication because both mechanisms throw
 * without TLS. One deadline, fixed after the connect, covers the greeting to QUIT.
 */
#include "smtp/smtp.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/text.h"
#include "netutil/socket.h"

namespace corvane::smtp {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 120s;
// Limits the dial alone, so a slow connect does not use up settings.timeout.
constexpr auto kConnectTimeout = 20s;

const Error ErrNoTLS("refusing to send credentials over an unencrypted connection");

// Runs one step; a failure leaves as wrap(cause) with the cause in the chain.
template <typename F, typename W>
void step(F&& run, W&& wrap) {
  // Only Error is caught; an exception of an unrelated type passes through without the stage text.
  try {
    run();
  } catch (const Error& e) {
    throw wrap(e);
  }
}

}  // namespace

std::string local_name_for(const std::optional<std::string>& host_name) {
  // A blank would split the EHLO argument, so such a name is replaced whole: "my box" gives
  // "localhost".
  if (!host_name || host_name->empty() || host_name->find_first_of(" \t") != std::string::npos) return "localhost";
  return *host_name;
}

std::string local_name() {
  // The zeroed buffer and the byte held back from gethostname() keep the name terminated even if
  // it is cut off.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return local_name_for(std::nullopt);
  return local_name_for(std::string(buf));
}

std::unique_ptr<Auth> choose_auth_for(const std::optional<std::string>& auth_params, const Settings& settings) {
  std::string params = auth_params.value_or(std::string());
  // Padding lets a plain search match whole words: " LOGIN PLAIN " contains " PLAIN ", " XPLAIN
  // LOGIN " does not.
  std::string padded = " " + to_upper(params) + " ";
  if (params.empty() || padded.find(" PLAIN ") != std::string::npos) {
    return std::make_unique<PlainAuth>(settings.username, settings.password);
  }
  return std::make_unique<LoginAuth>(settings.username, settings.password);
}

std::unique_ptr<Auth> choose_auth(const Client& client, const Settings& settings) {
  return choose_auth_for(client.extension("AUTH"), settings);
}

PlainAuth::PlainAuth(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {}

Auth::Start PlainAuth::start(const ServerInfo& server) {
  if (!server.tls) throw ErrNoTLS;
  std::string ir;
  // The leading NUL stands for an empty authorization identity. It is appended as a char because
  // the literal "\0" would add nothing. "alice" and "secret" give 1 + 5 + 1 + 6 = 13 bytes.
  ir += '\0';
  ir += username_;
  ir += '\0';
  ir += password_;
  return {"PLAIN", std::move(ir)};
}

std::optional<std::string> PlainAuth::next(std::string_view, bool more) {
  // The initial response already held everything, so there is nothing left to answer with.
  if (more) throw Error("unexpected server challenge");
  return std::nullopt;
}

LoginAuth::LoginAuth(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {}

Auth::Start LoginAuth::start(const ServerInfo& server) {
  if (!server.tls) throw ErrNoTLS;
  return {"LOGIN", std::nullopt};
}

std::optional<std::string> LoginAuth::next(std::string_view challenge, bool more) {
  if (!more) return std::nullopt;
  // The answer depends on the prompt's text, not on the number of calls: "  USER NAME \r\n"
  // becomes "user name" and gets the username.
  std::string prompt = to_lower(trim(challenge));
  if (prompt.size() > 3 && prompt.starts_with("user")) return username_;
  if (prompt.size() > 3 && prompt.starts_with("pass")) return password_;
  throw errorf("unexpected LOGIN prompt {}", quote(prompt));
}

void send(const Context& ctx, std::string_view sender, const std::vector<std::string>& recipients,
          const Settings& settings, std::string_view message) {
  if (recipients.empty()) throw Error("smtp: no recipients");
  // Zero and negative timeouts both select the default.
  auto limit = settings.timeout.count() > 0
                   ? std::chrono::duration_cast<netutil::Connection::Clock::duration>(settings.timeout)
                   : kDefaultTimeout;

  netutil::HostPort hp;
  step([&] { hp = netutil::split_host_port(settings.address); },
       [&](const Error& e) { return wrapf(e, "smtp: invalid address {}: {}", quote(settings.address), e); });

  netutil::TLSConfig tls = settings.tls ? *settings.tls : netutil::TLSConfig();
  // Without a configured name the host part of the address is used, for TLS at connect and for
  // STARTTLS alike.
  if (tls.server_name().empty()) tls = tls.with_server_name(hp.host);

  std::unique_ptr<netutil::Connection> conn;
  netutil::DialOptions dial_options;
  dial_options.connect_timeout = kConnectTimeout;
  step(
      [&] {
        conn =
            netutil::Connection::dial(ctx, settings.address, settings.security == "tls" ? &tls : nullptr, dial_options);
      },
      [&](const Error& e) { return wrapf(e, "smtp: connect {}: {}", settings.address, e); });

  auto deadline = netutil::Connection::Clock::now() + limit;
  // The earlier limit wins. Both deadlines are points in time, so the steps share what is left
  // instead of each getting a full allowance.
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  conn->set_read_deadline(deadline);
  conn->set_write_deadline(deadline);

  // The engine's calls never watch ctx themselves: ending ctx closes the
  // connection, so the step in progress fails with a network error. The hook
  // may still be running when send() returns, hence the weak handle.
  std::shared_ptr<netutil::Connection> shared_conn = std::move(conn);
  std::weak_ptr<netutil::Connection> weak_conn = shared_conn;
  Client client(std::move(shared_conn), hp.host);
  Context::Registration cancel_hook = ctx.on_cancel([weak_conn] {
    if (auto c = weak_conn.lock()) c->close();
  });

  step([&] { client.read_greeting(); },
       [&](const Error& e) {
         client.close();
         return wrapf(e, "smtp: greeting: {}", e);
       });
  step([&] { client.hello(local_name()); }, [&](const Error& e) { return wrapf(e, "smtp: EHLO: {}", e); });

  if (settings.security == "starttls") {
    // There is no fallback to plain: the call ends before credentials or addresses are sent.
    if (!client.extension("STARTTLS")) throw Error("smtp: server does not offer STARTTLS");
    step([&] { client.start_tls(tls); }, [&](const Error& e) { return wrapf(e, "smtp: STARTTLS: {}", e); });
  }

  if (!settings.username.empty()) {
    std::unique_ptr<Auth> mechanism = choose_auth(client, settings);
    step([&] { client.auth(*mechanism); }, [&](const Error& e) { return wrapf(e, "smtp: authentication: {}", e); });
  }

  auto beyond_ascii = [](std::string_view a) {
    // Where char is signed, byte 0xC3 would compare as -61 without the cast and pass for ASCII.
    return std::any_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  bool utf8_envelope = beyond_ascii(sender) || std::any_of(recipients.begin(), recipients.end(), beyond_ascii);
  step([&] { client.mail(sender, utf8_envelope); }, [&](const Error& e) { return wrapf(e, "smtp: MAIL FROM: {}", e); });
  // One refusal throws before DATA, so recipients accepted earlier get nothing either.
  for (const auto& rcpt : recipients) {
    step([&] { client.rcpt(rcpt); },
         [&](const Error& e) { return wrapf(e, "smtp: recipient {} rejected: {}", rcpt, e); });
  }

  step([&] { client.data(); }, [&](const Error& e) { return wrapf(e, "smtp: DATA: {}", e); });
  step([&] { client.write_data(message); }, [&](const Error& e) { return wrapf(e, "smtp: write message: {}", e); });
  step([&] { client.end_data(); }, [&](const Error& e) { return wrapf(e, "smtp: message rejected: {}", e); });

  // The server has accepted the message by now, so an error from here does not mean it was
  // refused. Outside step(), it keeps its own text.
  client.quit();
}

}  // namespace corvane::smtp
