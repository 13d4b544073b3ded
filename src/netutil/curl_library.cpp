#include "netutil/curl_library.h"

#include <dlfcn.h>

#include "base/error.h"

namespace corvane::netutil {

namespace {

// The name of the library's current interface, as a program linked to it records it.
constexpr const char* kCurlLibrary = "libcurl.so.4";

CurlLibrary open_curl() {
  void* handle = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw errorf("http: load {}: {}", kCurlLibrary, why ? why : "not found");
  }
  CurlLibrary lib;
#define CORVANE_CURL_RESOLVE(name)                                                 \
  lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, "curl_" #name)); \
  if (lib.name == nullptr) {                                                       \
    ::dlclose(handle);                                                             \
    throw errorf("http: load {}: no curl_{}", kCurlLibrary, #name);                \
  }
  CORVANE_CURL_FUNCTIONS(CORVANE_CURL_RESOLVE)
#undef CORVANE_CURL_RESOLVE
  // Never closed: handles and callbacks may outlive any one user.
  return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
  static const CurlLibrary lib = open_curl();
  return lib;
}

}  // namespace corvane::netutil
