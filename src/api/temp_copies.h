#pragma once
// Decrypted copies handed to other programs: files opened with the desktop
// (each in its own "corvane-open-" folder in the temporary folder) and print
// views (in the print folder). They live while the program runs: a clean
// stop, the removal of the cache or of their account removes them, and the
// next start removes what a run that did not stop cleanly left.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace corvane::api {

// An open folder, closed on scope exit.
struct DirFd {
  int fd = -1;
  DirFd() = default;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
};

// The print folder, opened into out: "corvane-print" in $XDG_RUNTIME_DIR
// (the user's own runtime folder), else "corvane-print-<uid>" in the
// temporary folder. A name that someone else holds (a link, a foreign or
// open folder) is not used: the print files then go to a new private folder
// made with mkdtemp.
std::filesystem::path print_dir(DirFd& out);

// The file in the print folder that every run holds locked.
inline constexpr char kRunLockName[] = ".running";

// The copies this run made, by account.
class TempCopies {
 public:
  // A new private "corvane-open-" folder for one file of the account.
  std::filesystem::path open_folder(const std::string& account);
  // A print file written for the account.
  void add_print_file(const std::filesystem::path& file, const std::string& account);

  // Removes the account's copies, or every copy of this run.
  void remove_account(const std::string& account);
  void remove_all();

 private:
  std::mutex mu_;
  std::multimap<std::string, std::filesystem::path> made_;  // account → folder or file
};

// Held for the whole run. Runs of one user share the temporary folders: the
// first run to start removes what earlier runs left (files opened with the
// desktop, print views), a run that starts beside a live one leaves them.
class TempCopiesClaim {
 public:
  TempCopiesClaim();
  TempCopiesClaim(const TempCopiesClaim&) = delete;
  TempCopiesClaim& operator=(const TempCopiesClaim&) = delete;
  ~TempCopiesClaim();

 private:
  int lock_fd_ = -1;
};

}  // namespace corvane::api
