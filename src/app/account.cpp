#include "app/account.h"

#include <cctype>

#include "base/crypto.h"

namespace corvane::app {

void Account::close() const {
  if (owns_ctx) ctx.cancel();
  if (mail) {
    try {
      mail->close();
    } catch (...) {  // close never fails by contract; a broken backend must not end the caller
    }
  }
}

std::string Account::current_secret(const std::string& password) const {
  return current_secret_fn ? current_secret_fn() : password;
}

std::string shared_child_id(const std::string& parent_id, const std::string& server_id) {
  bool plain = !server_id.empty() && server_id.size() <= 255;
  for (char c : server_id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') plain = false;
  }
  return parent_id + "~" + (plain ? server_id : "h" + crypto::sha256_hex(server_id).substr(0, 32));
}

}  // namespace corvane::app
