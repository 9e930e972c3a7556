// libcurl's functions as the engine calls them, taken from the library the
// first time one is called rather than linked at start: libcurl brings some
// twenty-five libraries of its own (TLS, Kerberos, LDAP, SSH...), whose
// loading and set-up would otherwise come before the window shows. The first
// client is made once the window is on screen, so that is when it loads.
//
// Only the functions Quillmint calls are here; a new one fails the link until
// it is added. The library is opened with its symbols kept to itself, so
// nothing else in the process binds to it by accident. Without the library
// every call fails as libcurl's own do when out of resources (no handle, an
// error code), and the reason goes to the error stream once.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

// The variadic functions name an enum as their last fixed parameter, as
// libcurl's own definitions do; the argument after it is found the same way
// on the ABIs built for.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

constexpr const char* kLibrary = "libcurl.so.4";
constexpr const char* kNotLoaded = "the HTTP library (libcurl.so.4) could not be loaded";

// The variadic ones are called with the one argument they take, read here
// by the option's type as libcurl itself reads it.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free_memory;
};

template <typename F>
bool take(void* library, const char* name, F*& slot) {
  slot = reinterpret_cast<F*>(dlsym(library, name));
  return slot != nullptr;
}

Curl open_curl() {
  Curl c{};
  void* const library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "Quillmint: %s: %s\n", kNotLoaded, dlerror());
    return c;
  }
  const bool whole =
      take(library, "curl_global_init", c.global_init) && take(library, "curl_easy_init", c.easy_init) &&
      take(library, "curl_easy_setopt", c.easy_setopt) &&
      take(library, "curl_easy_perform", c.easy_perform) &&
      take(library, "curl_easy_getinfo", c.easy_getinfo) && take(library, "curl_easy_reset", c.easy_reset) &&
      take(library, "curl_easy_cleanup", c.easy_cleanup) &&
      take(library, "curl_easy_strerror", c.easy_strerror) &&
      take(library, "curl_share_init", c.share_init) && take(library, "curl_share_setopt", c.share_setopt) &&
      take(library, "curl_share_cleanup", c.share_cleanup) &&
      take(library, "curl_slist_append", c.slist_append) &&
      take(library, "curl_slist_free_all", c.slist_free_all) && take(library, "curl_url", c.url) &&
      take(library, "curl_url_set", c.url_set) && take(library, "curl_url_get", c.url_get) &&
      take(library, "curl_url_cleanup", c.url_cleanup) && take(library, "curl_free", c.free_memory);
  if (!whole) {
    std::fprintf(stderr, "Quillmint: %s: %s\n", kNotLoaded, dlerror());
    dlclose(library);
    return Curl{};
  }
  return c;
}

// Null members when the library could not be loaded. Loaded once, by the
// first caller on whatever thread; the others wait for it.
const Curl& curl() {
  static const Curl loaded = open_curl();
  return loaded;
}

bool loaded() { return curl().free_memory != nullptr; }

// The classes of option numbers (CURLOPTTYPE_*), by which libcurl reads the
// argument.
enum class Argument { number, pointer, function, offset };

Argument argument_of(int option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return Argument::number;
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return Argument::pointer;
  if (option < CURLOPTTYPE_OFF_T) return Argument::function;
  if (option < CURLOPTTYPE_BLOB) return Argument::offset;
  return Argument::pointer;  // a struct curl_blob*
}

using AnyFunction = void (*)();

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return loaded() ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return loaded() ? curl().easy_init() : nullptr; }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!loaded()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result = CURLE_OK;
  switch (argument_of(option)) {
    case Argument::number: result = curl().easy_setopt(handle, option, va_arg(args, long)); break;
    case Argument::pointer: result = curl().easy_setopt(handle, option, va_arg(args, void*)); break;
    case Argument::function: result = curl().easy_setopt(handle, option, va_arg(args, AnyFunction)); break;
    case Argument::offset: result = curl().easy_setopt(handle, option, va_arg(args, curl_off_t)); break;
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  return loaded() ? curl().easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every piece of information is written through the one pointer given.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!loaded()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* const out = va_arg(args, void*);
  va_end(args);
  return curl().easy_getinfo(handle, info, out);
}

void curl_easy_reset(CURL* handle) {
  if (loaded()) curl().easy_reset(handle);
}

void curl_easy_cleanup(CURL* handle) {
  if (loaded()) curl().easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) { return loaded() ? curl().easy_strerror(code) : kNotLoaded; }

CURLSH* curl_share_init() { return loaded() ? curl().share_init() : nullptr; }

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (!loaded()) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode result = CURLSHE_BAD_OPTION;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: result = curl().share_setopt(share, option, va_arg(args, int)); break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: result = curl().share_setopt(share, option, va_arg(args, AnyFunction)); break;
    case CURLSHOPT_USERDATA: result = curl().share_setopt(share, option, va_arg(args, void*)); break;
    default: break;
  }
  va_end(args);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return loaded() ? curl().share_cleanup(share) : CURLSHE_INVALID;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return loaded() ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (loaded()) curl().slist_free_all(list);
}

CURLU* curl_url() { return loaded() ? curl().url() : nullptr; }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return loaded() ? curl().url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  return loaded() ? curl().url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  if (loaded()) curl().url_cleanup(url);
}

void curl_free(void* p) {
  if (loaded()) curl().free_memory(p);
}

}  // extern "C"
