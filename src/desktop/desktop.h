#pragma once
// Operating-system integration: opening links and files, the downloads
// folder, safe file names and downloads, download marks, desktop
// notifications, the default mail application and the installed fonts.
// The functions keep no state between calls and may be called from any
// thread; failures are thrown as corvane::Error and never logged here.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop {

// Opens an http, https or mailto link with the system's handler without
// waiting for it; every other scheme is refused.
void open_url(std::string_view link);
// The form in which open_url hands a link to the system (checked, scheme in
// lower case), or the error open_url would throw.
std::string url_to_open(std::string_view link);

// Opens an existing file with its default application, without waiting.
void open_file(const std::filesystem::path& path);
// Shows the file selected in the file manager (or opens its folder).
void reveal(const std::filesystem::path& path);

// Where downloads go: ~/Downloads, ~/Download or the home folder.
std::filesystem::path downloads_dir();

// A proposed name made safe as one file name on every common file system.
std::string safe_file_name(std::string_view name);
// The first free path for the (made safe) name in dir: "name.ext",
// "name (1).ext", ... "name (999).ext". Creates nothing.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);
// Whether the (made safe) name has an extension of a type that can run code.
bool is_dangerous(std::string_view name);

// Creates the file exclusively with mode 0600 and writes data into it; a
// file that exists already is never touched, and a failed write removes the
// new file again.
void write_new_file(const std::filesystem::path& path, std::string_view data);
// unique_path followed by write_new_file; returns the path written.
std::filesystem::path save_download(const std::filesystem::path& dir, std::string_view name, std::string_view data);

// Marks a saved file as downloaded (the freedesktop origin attribute). A
// file system without extended attributes is not an error.
void mark_downloaded(const std::filesystem::path& path, std::string_view origin_url = {});

// A desktop notification; title and body are clipped first.
void notify(std::string_view title, std::string_view body);
// Trimmed, and cut to limit - 1 characters plus "…" when longer than limit.
std::string clip_text(std::string_view text, size_t limit);
inline constexpr size_t kTitleLimit = 120;
inline constexpr size_t kBodyLimit = 300;

// The default mail application, through the desktop file "corvane.desktop".
inline constexpr std::string_view kDesktopFileName = "corvane.desktop";
void set_default_mail();
bool default_mail_supported();
bool is_default_mail();

// The installed font family names, cleaned and sorted.
std::vector<std::string> installed_fonts();
// Drops unusable names and repeats (without regard to case, the first kept)
// and sorts by lower-case form, then by bytes.
std::vector<std::string> clean_font_families(const std::vector<std::string>& names);

}  // namespace corvane::desktop
