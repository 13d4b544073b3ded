/*
 * Wraps dlopen and dlsym so that a null result becomes an Error naming the file and, for a lookup,
 * the function.
 */
#include "base/library.h"

#include <dlfcn.h>

#include "base/error.h"

namespace corvane {

void* open_library(const char* file) {
  // RTLD_NOW makes unresolved functions fail here instead of at their first call.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw errorf("load {}: {}", file, why ? why : "not found");
  }
  return handle;
}

void* library_function(void* library, const char* file, const char* name) {
  void* f = ::dlsym(library, name);
  if (f == nullptr) throw errorf("load {}: no {}", file, name);
  return f;
}

}  // namespace corvane
