/*
 * Turns a proposed file name into a new file on disk without replacing anything. save_download
 * runs the steps in order: unique_path cleans the name through safe_file_name and looks for a free
 * one, then write_new_file creates the file exclusively and removes it again if writing fails.
 * is_dangerous judges the same cleaned name, so its answer fits the name that would be saved.
 * downloads_dir finds a target folder from the environment and the user database.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file.h"
#include "base/text.h"
#include "desktop/desktop.h"
#include "desktop/desktop_internal.h"

namespace corvane::desktop {

namespace fs = std::filesystem;

using detail::append_utf8;

namespace {

// Leaves room for the " (999)" that unique_path may add within the usual 255-byte limit for a
// name.
constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxExtensionBytes = 20;

constexpr std::array<std::string_view, 24> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// File types that run code when opened on one of the common systems.
constexpr std::array<std::string_view, 75> kDangerousExtensions = {
    ".exe",
    ".com",
    ".bat",
    ".cmd",
    ".scr",
    ".pif",
    ".msi",
    ".msp",
    ".ps1",
    ".psm1",
    ".vbs",
    ".vbe",
    ".js",
    ".jse",
    ".wsf",
    ".wsh",
    ".hta",
    ".cpl",
    ".lnk",
    ".reg",
    ".msc",
    ".chm",
    ".url",
    ".website",
    ".appx",
    ".msix",
    ".appref-ms",
    ".library-ms",
    ".settingcontent-ms",
    ".app",
    ".command",
    ".pkg",
    ".mpkg",
    ".scpt",
    ".workflow",
    ".terminal",
    ".webloc",
    ".inetloc",
    ".jar",
    ".sh",
    ".bash",
    ".zsh",
    ".run",
    ".bin",
    ".appimage",
    ".desktop",
    ".py",
    ".pl",
    ".rb",
    ".application",
    ".gadget",
    ".diagcab",
    ".scf",
    ".inf",
    ".xll",
    ".jnlp",
    ".vb",
    ".ws",
    ".ps1xml",
    ".ps2",
    ".ps2xml",
    ".psc1",
    ".psc2",
    ".psd1",
    ".msh",
    ".msh1",
    ".msh2",
    ".mshxml",
    ".msh1xml",
    ".msh2xml",
    ".pyw",
    ".iso",
    ".img",
    ".vhd",
    ".vhdx",
};

// Invisible characters that change the order in which text is displayed, and so can make an
// extension appear somewhere else in the name.
bool is_directional_mark(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool is_reserved_device_name(const std::string& name) {
  // Only the part before the first dot counts, because Windows reserves these names with an
  // extension too: "con.txt" gives "CON".
  std::string head = to_upper(trim_unicode_space(name.substr(0, name.find('.'))));
  return std::find(kReservedNames.begin(), kReservedNames.end(), head) != kReservedNames.end();
}

// The longest prefix of s of at most n bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s is longer than n, so s[cut] is in range. If that byte continues a character, the cut moves
  // back to where the character starts.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// An empty HOME counts as unset. The result is empty if the user database has no folder either.
std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Writes one to four bytes; U+FFFD becomes EF BF BD. The caller must pass a valid code point, as
// surrogates and values above 0x10FFFF are not checked.
void detail::append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string safe_file_name(std::string_view name) {
  std::string in(name);
  // With both separators made equal, Windows paths are also cut to their last part. A name ending
  // in a separator becomes empty and ends up as "download".
  std::replace(in.begin(), in.end(), '\\', '/');
  if (size_t slash = in.rfind('/'); slash != std::string::npos) in.erase(0, slash + 1);

  std::string mapped;
  mapped.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    size_t len = utf8_sequence_length(in, i);
    // Replaces a single malformed byte and moves on by one, so the valid characters after it
    // survive.
    if (len == 0) {
      append_utf8(mapped, 0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = code_point_at(in, i, len);
    if (cp < 0x20 || cp == 0x7F || cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '|' || cp == '?' ||
        cp == '*') {
      mapped += '_';
    } else if (!is_directional_mark(cp)) {
      mapped.append(in, i, len);
    }
    i += len;
  }

  // Trailing dots and spaces go as well, since Windows drops them: "report. . ." becomes "report".
  // This can empty the name, so the check for that comes after.
  std::string out(trim_unicode_space(mapped));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "download";
  // Done before the length check, so the added underscore counts towards the limit.
  if (is_reserved_device_name(out)) out.insert(0, "_");
  if (out.size() <= kMaxNameBytes) return out;

  std::string ext;
  // The 20 bytes include the dot. A longer ending is not treated as an extension and is cut like
  // the rest of the name.
  if (size_t dot = out.rfind('.'); dot != std::string::npos && out.size() - dot <= kMaxExtensionBytes) {
    ext = out.substr(dot);
  }
  return std::string(utf8_prefix(out, kMaxNameBytes - ext.size())) + ext;
}

// Tries the plain name, then "report (1).pdf" up to "report (999).pdf". The name is free only at
// the moment of the check; nothing reserves it.
fs::path unique_path(const fs::path& dir, std::string_view name) {
  std::string safe = safe_file_name(name);
  size_t dot = safe.rfind('.');
  std::string stem = dot == std::string::npos ? safe : safe.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : safe.substr(dot);
  for (int i = 0; i < 1000; ++i) {
    fs::path candidate = dir / (i == 0 ? safe : fmt::format("{} ({}){}", stem, i, ext));
    struct stat st {};
    // lstat does not follow links, so a dangling one counts as taken. Other errors, such as a
    // denied search, also count as taken, and after 1000 tries end in the exception.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  throw Error("could not find a free file name");
}

bool is_dangerous(std::string_view name) {
  // Cleaning first exposes the real ending: "run.exe. . " is judged as ".exe". Only the last
  // extension is compared.
  std::string safe = safe_file_name(name);
  size_t dot = safe.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = to_lower(safe.substr(dot));
  return std::find(kDangerousExtensions.begin(), kDangerousExtensions.end(), ext) != kDangerousExtensions.end();
}

fs::path downloads_dir() {
  std::string home = home_dir();
  if (home.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  }
  for (const char* name : {"Downloads", "Download"}) {
    fs::path p = fs::path(home) / name;
    if (is_dir(p)) return p;
  }
  return home;
}

void write_new_file(const fs::path& path, std::string_view data) {
  // O_EXCL makes the call fail if anything has the name, even a symbolic link, which closes the
  // gap after unique_path's check. Mode 0600 keeps the file to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw errorf("create {}: {}", path.string(), errno_text(errno));
  // The error number comes in as an argument because close and unlink may change errno before the
  // message is built.
  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return errorf("{} {}: {}", what, path.string(), errno_text(err));
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop continues from where it stopped. An
    // interrupted call is repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Forces the data out to storage, so a delayed write error shows up here and not after success
  // was reported.
  if (::fsync(fd) != 0) throw fail("sync", errno);
  // fail is not used here: it would close the descriptor a second time, and by then the number may
  // belong to another file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw errorf("close {}: {}", path.string(), errno_text(err));
  }
}

fs::path save_download(const fs::path& dir, std::string_view name, std::string_view data) {
  fs::path path = unique_path(dir, name);
  write_new_file(path, data);
  return path;
}

}  // namespace corvane::desktop
