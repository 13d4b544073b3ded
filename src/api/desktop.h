#pragma once
// What the API server needs of the desktop shell: the operating-system
// functions its routes call, and the event sink through which the shell
// reaches the server. The shell implements Desktop; the server implements
// AppEventSink. Every operation throws corvane::Error on failure.

#include <string>
#include <vector>

namespace corvane::api {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Hands an http, https or mailto URL to the system; refuses other schemes.
  // Success means only that the opener started.
  virtual void open_url(const std::string& url) = 0;
  // Opens an existing file with its default application, without waiting.
  virtual void open_file(const std::string& path) = 0;
  // Shows the file selected in the file manager, without waiting.
  virtual void reveal(const std::string& path) = 0;
  // The user's downloads folder (never fails, creates nothing).
  virtual std::string downloads_dir() = 0;
  // A wished file name made safe as one file name.
  virtual std::string safe_file_name(const std::string& name) = 0;
  // A free path for the name in the folder ("name (1).ext", ...); creates nothing.
  virtual std::string unique_path(const std::string& dir, const std::string& name) = 0;
  // Whether the name's extension is on the list of dangerous file types.
  virtual bool is_dangerous(const std::string& name) = 0;
  // Marks a saved file as downloaded from elsewhere.
  virtual void mark_downloaded(const std::string& path) = 0;
  // A desktop notification, without waiting.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Makes this program the default mail application.
  virtual void set_default_mail() = 0;
  virtual bool default_mail_supported() = 0;
  virtual bool is_default_mail() = 0;
  // Installed font family names, cleaned and sorted.
  virtual std::vector<std::string> installed_fonts() = 0;
};

// The shell's way into the server, called on the UI thread.
class AppEventSink {
 public:
  virtual ~AppEventSink() = default;
  // URLs handed over by the system (a list of one per URL event).
  virtual void open_urls(const std::vector<std::string>& urls) = 0;
  // The Settings ("options") and About ("about") menu items.
  virtual void show_backstage(const std::string& section) = 0;
};

}  // namespace corvane::api
