// libcurl loaded when the network is first used, not when the program
// starts. Only the time-stamp client, the update and the download of
// recognition data use it, yet linking it makes every start of the program
// map and relocate it and the twenty libraries it pulls in (TLS, SSH, LDAP,
// Kerberos, HTTP/2, IDN, ...). The libcurl calls the program makes are
// defined here, hidden inside the program, and each forwards to the library
// opened on first use; the callers include <curl/curl.h> and call libcurl
// as usual.
//
// Where the library cannot be opened, the calls fail the way libcurl's own
// do when it cannot start: no handle, CURLE_FAILED_INIT, and a text naming
// the cause.
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Curl {
  bool loaded = false;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
};

template <typename F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept open until the process ends: handles may live until then.
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    Curl b;
    b.loaded = bind(lib, "curl_global_init", b.global_init) &&
               bind(lib, "curl_easy_init", b.easy_init) &&
               bind(lib, "curl_easy_cleanup", b.easy_cleanup) &&
               bind(lib, "curl_easy_reset", b.easy_reset) &&
               bind(lib, "curl_easy_setopt", b.easy_setopt) &&
               bind(lib, "curl_easy_getinfo", b.easy_getinfo) &&
               bind(lib, "curl_easy_perform", b.easy_perform) &&
               bind(lib, "curl_easy_strerror", b.easy_strerror) &&
               bind(lib, "curl_free", b.free) &&
               bind(lib, "curl_slist_append", b.slist_append) &&
               bind(lib, "curl_slist_free_all", b.slist_free_all) &&
               bind(lib, "curl_url", b.url) &&
               bind(lib, "curl_url_cleanup", b.url_cleanup) &&
               bind(lib, "curl_url_get", b.url_get) &&
               bind(lib, "curl_url_set", b.url_set);
    if (b.loaded) c = b;
  });
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl& c = curl();
  return c.loaded ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl& c = curl();
  return c.loaded ? c.easy_init() : nullptr;
}

// Handles exist only where the library was loaded.
void curl_easy_cleanup(CURL* handle) {
  if (handle) curl().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (handle) curl().easy_reset(handle);
}

// Every option takes one argument, whose type its number's range names
// (CURLOPTTYPE_*): read as that type and handed on as it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!handle) return CURLE_BAD_FUNCTION_ARGUMENT;
  const Curl& c = curl();
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c.easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c.easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Callback = void (*)();
    rc = c.easy_setopt(handle, option, va_arg(args, Callback));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c.easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = c.easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every piece of information is written through the one pointer given.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!handle) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return curl().easy_getinfo(handle, info, out);
}

CURLcode curl_easy_perform(CURL* handle) {
  if (!handle) return CURLE_BAD_FUNCTION_ARGUMENT;
  return curl().easy_perform(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl& c = curl();
  if (!c.loaded) return "libcurl (libcurl.so.4) konnte nicht geladen werden";
  return c.easy_strerror(code);
}

// Only what the library returned is ever freed here.
void curl_free(void* p) {
  if (p) curl().free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl& c = curl();
  return c.loaded ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list) curl().slist_free_all(list);
}

CURLU* curl_url() {
  const Curl& c = curl();
  return c.loaded ? c.url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (handle) curl().url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part,
                       unsigned int flags) {
  if (!handle) return CURLUE_BAD_HANDLE;
  return curl().url_get(handle, what, part, flags);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part,
                       unsigned int flags) {
  if (!handle) return CURLUE_BAD_HANDLE;
  return curl().url_set(handle, what, part, flags);
}

}  // extern "C"
