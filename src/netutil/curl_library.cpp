#include "netutil/curl_library.h"

#include "base/error.h"
#include "base/library.h"

namespace corvane::netutil {

namespace {

// The name of the library's current interface, as a program linked to it records it.
constexpr const char* kCurlLibrary = "libcurl.so.4";

CurlLibrary open_curl() {
  void* handle;
  try {
    handle = open_library(kCurlLibrary);
  } catch (const Error& e) {
    throw wrapf(e, "http: {}", e);
  }
  CurlLibrary lib;
#define CORVANE_CURL_RESOLVE(name) resolve_function(lib.name, handle, kCurlLibrary, "curl_" #name);
  CORVANE_CURL_FUNCTIONS(CORVANE_CURL_RESOLVE)
#undef CORVANE_CURL_RESOLVE
  return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
  static const CurlLibrary lib = open_curl();
  return lib;
}

}  // namespace corvane::netutil
