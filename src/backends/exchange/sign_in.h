#pragma once
// The interactive Microsoft sign-ins of "exchange" accounts, offered to the
// manager through the type's descriptor: at most four at a time, each kept
// for a while after it ends so that the page can still collect its grant.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/microsoft_sign_in.h"

namespace corvane::oauth {
class Flow;
}

namespace corvane::exchange {

class SignIns : public app::MicrosoftSignIn, public std::enable_shared_from_this<SignIns> {
 public:
  std::pair<std::string, std::string> start(const app::SignInHost& host,
                                            const app::SignInRequestBody& request) override;
  app::SignInStatus status(const Context& ctx, const std::string& id, std::chrono::milliseconds longest) override;
  void cancel(const std::string& id) override;
  std::string grant(const std::string& id) override;
  void forget(const std::string& id) override;

 private:
  std::shared_ptr<oauth::Flow> flow(const std::string& id);

  std::mutex mu_;  // guards flows_
  std::map<std::string, std::shared_ptr<oauth::Flow>> flows_;
};

}  // namespace corvane::exchange
