/*
 * Stands in for the real desktop by logging text and returning canned answers, touching nothing on
 * the system. Each override goes through record, which appends the call under mu_ and then throws
 * the error armed by fail_next, if there is one. The answer fields are read without the lock, so a
 * test sets them before other threads make calls.
 */
#pragma once
// A Desktop for tests: records every call in order ("open_url https://x")
// and answers from fields the test sets; `fail` makes the next call throw.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/desktop.h"
#include "base/error.h"

namespace corvane::api::testing {

class RecordingDesktop final : public Desktop {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The next call throws this error.
  void fail_next(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

  std::string downloads = "/tmp";
  std::vector<std::string> fonts;
  bool supported = true;
  bool is_default = false;

  void open_url(const std::string& url) override { record("open_url " + url); }
  void open_file(const std::string& path) override { record("open_file " + path); }
  void reveal(const std::string& path) override { record("reveal " + path); }
  // The comma operator runs record first, so an armed error is thrown before the answer is read.
  std::string downloads_dir() override { return record("downloads_dir"), downloads; }
  std::string safe_file_name(const std::string& name) override { return record("safe_file_name " + name), name; }
  // Joins the two without looking at the disk, so the same arguments give the same path.
  std::string unique_path(const std::string& dir, const std::string& name) override {
    record("unique_path " + dir + " " + name);
    return dir + "/" + name;
  }
  bool is_dangerous(const std::string& name) override { return record("is_dangerous " + name), false; }
  void mark_downloaded(const std::string& path) override { record("mark_downloaded " + path); }
  void notify(const std::string& title, const std::string& body) override { record("notify " + title + "|" + body); }
  void set_default_mail() override { record("set_default_mail"); }
  bool default_mail_supported() override { return record("default_mail_supported"), supported; }
  bool is_default_mail() override { return record("is_default_mail"), is_default; }
  std::vector<std::string> installed_fonts() override { return record("installed_fonts"), fonts; }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    // The call is already in calls_ by now, so failed calls are listed too. fail_ is cleared
    // before the throw, so the error is thrown once.
    if (fail_) {
      Error e = std::move(*fail_);
      fail_.reset();
      throw e;
    }
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<Error> fail_;
};

}  // namespace corvane::api::testing
