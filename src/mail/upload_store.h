#pragma once
// Attachments the user uploads while writing a message, kept as files
// "upload-<id>" in one folder until the message is saved or sent. The ids
// become Upload ids of a draft and are read back when composing.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/reader.h"
#include "mail/records.h"

namespace corvane::mail {

class UploadStore {
 public:
  // Creates the folder and its parents (mode 0700); an empty folder means
  // $TMPDIR, or "/tmp" when that is empty. Throws
  // "create upload directory: <cause>".
  explicit UploadStore(std::filesystem::path dir);
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Streams the content into a new file (created exclusively, mode 0600) and
  // gives its Upload: a new id, the name, the media type
  // ("application/octet-stream" when empty) and the bytes written. A failed
  // write leaves no file behind. Throws "store upload: <cause>".
  Upload put(std::string_view name, std::string_view media_type, Reader& content);

  // The stored upload of an id this store wrote, opened for reading; nothing
  // for an id it does not know. Throws the error of opening a known id.
  std::optional<ReaderPtr> open(std::string_view id);

  // Deletes every file this store wrote and forgets their ids.
  void clear();

  // True for the form of the ids this store hands out: 32 lower-case
  // hexadecimal digits.
  static bool valid_id(std::string_view id);

 private:
  std::filesystem::path dir_;
  std::mutex mu_;  // guards files_
  std::map<std::string, std::filesystem::path, std::less<>> files_;
};

}  // namespace corvane::mail
