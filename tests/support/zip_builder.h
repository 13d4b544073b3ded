/*
 * Has libzip write the entries to a file in a temporary folder, then returns that file's bytes
 * before the folder is removed.
 */
#pragma once
// Builds small ZIP archives in memory for the package tests.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <zip.h>

#include "support/temp_dir.h"

namespace corvane::plugins::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool link = false;  // stored as a symbolic link pointing at data
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  corvane::testing::TempDir dir;
  auto path = dir / "a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t idx;
    // A name such as "lib/" becomes a directory entry, and its data is ignored.
    if (e.name.ends_with("/")) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The final argument 1 below hands the buffer to libzip, which releases it with free(),
      // hence malloc. The extra byte avoids a zero-size request for empty data.
      auto* copy = static_cast<char*>(malloc(e.data.size() + 1));
      std::memcpy(copy, e.data.data(), e.data.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), 1);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
    if (e.link) {
      // Unix keeps the file mode in the upper 16 bits: S_IFLNK | 0777 is 0xA1FF, giving
      // 0xA1FF0000.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  // The archive is written only here, so the source buffers must last until now.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  FILE* f = fopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

}  // namespace corvane::plugins::testing
