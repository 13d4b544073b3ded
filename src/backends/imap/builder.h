#pragma once
// Registers the IMAP account service as the account manager's builder of
// "imap" accounts.

#include <string>

namespace corvane::app {
class Manager;
}

namespace corvane::imapacct {

// "host:port", the host in square brackets when it holds a ":" (IPv6).
std::string join_host_port(const std::string& host, int port);

void register_imap_builder(app::Manager& manager);

}  // namespace corvane::imapacct
