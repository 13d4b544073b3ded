#pragma once
// libcurl, opened when first used: it and the libraries it brings are most of
// what the loader binds at a start, and most starts make no request.

#include <curl/curl.h>

namespace corvane::netutil {

#define CORVANE_CURL_FUNCTIONS(X) \
  X(global_init)                  \
  X(free)                         \
  X(easy_init)                    \
  X(easy_cleanup)                 \
  X(easy_reset)                   \
  X(easy_setopt)                  \
  X(easy_getinfo)                 \
  X(easy_perform)                 \
  X(easy_strerror)                \
  X(slist_append)                 \
  X(slist_free_all)               \
  X(share_init)                   \
  X(share_setopt)                 \
  X(share_cleanup)                \
  X(multi_init)                   \
  X(multi_cleanup)                \
  X(multi_setopt)                 \
  X(multi_add_handle)             \
  X(multi_remove_handle)          \
  X(multi_perform)                \
  X(multi_poll)                   \
  X(multi_wakeup)                 \
  X(multi_info_read)              \
  X(url)                          \
  X(url_cleanup)                  \
  X(url_get)                      \
  X(url_set)                      \
  X(url_strerror)

// The functions used, named without their "curl_" prefix; each has the
// library's own type, so that variadic ones are called as they would be.
struct CurlLibrary {
#define CORVANE_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  CORVANE_CURL_FUNCTIONS(CORVANE_CURL_MEMBER)
#undef CORVANE_CURL_MEMBER
};

// Opens the library (base/library.h) on the first call; throws Error when it
// cannot be opened.
const CurlLibrary& curl_library();

}  // namespace corvane::netutil
