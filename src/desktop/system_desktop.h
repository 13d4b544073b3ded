/*
 * Gives code that knows only the abstract interface a way to reach the real desktop, and lets
 * another implementation stand in its place.
 */
#pragma once
// The desktop functions as the API server's Desktop interface.

#include "api/desktop.h"

namespace corvane::desktop {

// Has no data members of its own. Each override must keep the exact signature of the interface, or
// it no longer compiles.
class SystemDesktop final : public api::Desktop {
 public:
  void open_url(const std::string& url) override;
  void open_file(const std::string& path) override;
  void reveal(const std::string& path) override;
  std::string downloads_dir() override;
  std::string safe_file_name(const std::string& name) override;
  std::string unique_path(const std::string& dir, const std::string& name) override;
  bool is_dangerous(const std::string& name) override;
  void mark_downloaded(const std::string& path) override;
  void notify(const std::string& title, const std::string& body) override;
  void set_default_mail() override;
  bool default_mail_supported() override;
  bool is_default_mail() override;
  std::vector<std::string> installed_fonts() override;
};

}  // namespace corvane::desktop
