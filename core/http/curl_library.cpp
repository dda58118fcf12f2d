// libcurl's functions that the transport calls, forwarded to the library once it is opened, so
// that a process that sends no https:// request never maps curl and its TLS, Kerberos and LDAP
// libraries.

#include "core/http/curl_library.hpp"

#include <curl/curl.h>

#include <cstdarg>

#include "core/foundation/library.hpp"

namespace vurn_core::http::detail {
namespace {

// The functions with fixed arguments; the three that take a value through "..." are forwarded
// by hand below.
#define VURN_CURL_FUNCTIONS(X)                                                                    \
  X(CURLcode, curl_global_init, (long flags), (flags))                                            \
  X(CURL*, curl_easy_init, (void), ())                                                            \
  X(void, curl_easy_cleanup, (CURL * e), (e))                                                     \
  X(void, curl_easy_reset, (CURL * e), (e))                                                       \
  X(CURLcode, curl_easy_pause, (CURL * e, int bitmask), (e, bitmask))                             \
  X(const char*, curl_easy_strerror, (CURLcode code), (code))                                     \
  X(CURLM*, curl_multi_init, (void), ())                                                          \
  X(CURLMcode, curl_multi_cleanup, (CURLM * m), (m))                                              \
  X(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL * e), (m, e))                              \
  X(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL * e), (m, e))                           \
  X(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left))                            \
  X(CURLMcode, curl_multi_socket_action, (CURLM * m, curl_socket_t s, int ev, int* running),      \
    (m, s, ev, running))                                                                          \
  X(curl_slist*, curl_slist_append, (curl_slist * list, const char* line), (list, line))          \
  X(void, curl_slist_free_all, (curl_slist * list), (list))

enum Function {
  VURN_CURL_FUNCTIONS(VURN_LIBRARY_INDEX) i_curl_easy_setopt,
  i_curl_easy_getinfo,
  i_curl_multi_setopt,
};
constexpr const char* kNames[] = {VURN_CURL_FUNCTIONS(VURN_LIBRARY_NAME) "curl_easy_setopt", "curl_easy_getinfo",
                                  "curl_multi_setopt"};

OnDemandLibrary& library() {
  static OnDemandLibrary lib("libcurl.so.4", "libcurl4", "Sending HTTPS requests", kNames);
  return lib;
}

template <class F>
F function(Function i) {
  return reinterpret_cast<F>(library().address(i));
}

// An option's value as curl reads it: its type follows from the option's number range.
template <class Option, class R, class Handle>
R set_option(R (*set)(Handle*, Option, ...), Handle* h, Option option, va_list ap) {
  const long n = static_cast<long>(option);
  if (n < CURLOPTTYPE_OBJECTPOINT) return set(h, option, va_arg(ap, long));
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return set(h, option, va_arg(ap, void*));
  if (n < CURLOPTTYPE_OFF_T) return set(h, option, va_arg(ap, void (*)()));
  if (n < CURLOPTTYPE_BLOB) return set(h, option, va_arg(ap, curl_off_t));
  return set(h, option, va_arg(ap, void*));
}

}  // namespace

const Result<void, CoreError>& open_curl() { return library().open(); }

}  // namespace vurn_core::http::detail

using namespace vurn_core::http::detail;  // the function indices


VURN_CURL_FUNCTIONS(VURN_LIBRARY_FORWARD)

// curl's declarations give these an enum before the "...": on this ABI it is passed as a plain
// int, and va_start needs only its place.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"

__attribute__((visibility("hidden"))) CURLcode(curl_easy_setopt)(CURL* e, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  const CURLcode r = set_option(function<decltype(&::curl_easy_setopt)>(i_curl_easy_setopt), e, option, ap);
  va_end(ap);
  return r;
}

__attribute__((visibility("hidden"))) CURLMcode(curl_multi_setopt)(CURLM* m, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  const CURLMcode r = set_option(function<decltype(&::curl_multi_setopt)>(i_curl_multi_setopt), m, option, ap);
  va_end(ap);
  return r;
}

// Every piece of information is read through a pointer.
__attribute__((visibility("hidden"))) CURLcode(curl_easy_getinfo)(CURL* e, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return function<decltype(&::curl_easy_getinfo)>(i_curl_easy_getinfo)(e, info, out);
}

#pragma clang diagnostic pop
