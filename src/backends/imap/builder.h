#pragma once
// Registers the "imap" account type with the account manager: the IMAP
// account service builds its accounts, whose calendars, contacts and files
// come from the DAV services the record names.

#include <string>

namespace corvane::app {
class Manager;
}

namespace corvane::imapacct {

// "host:port", the host in square brackets when it holds a ":" (IPv6).
std::string join_host_port(const std::string& host, int port);

void register_imap_builder(app::Manager& manager);

}  // namespace corvane::imapacct
