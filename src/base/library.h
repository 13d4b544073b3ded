#pragma once
// System libraries opened when first used instead of at every start: the
// loader binds every symbol of every library a program is linked to, and
// libraries that only some features need cost each start the most.

namespace corvane {

// Opens a library by its fixed file name (e.g. "libcurl.so.4") through the
// loader's usual search; never closed. Throws Error with the loader's reason.
void* open_library(const char* file);

// The address of a function of a library from open_library (or of one of its
// own libraries); throws Error when there is none.
void* library_function(void* library, const char* file, const char* name);

// Sets a function pointer of a table to the library's function of that name.
template <typename Function>
void resolve_function(Function& f, void* library, const char* file, const char* name) {
  f = reinterpret_cast<Function>(library_function(library, file, name));
}

}  // namespace corvane
