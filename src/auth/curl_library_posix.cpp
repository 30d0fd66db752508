// libcurl is loaded on first use rather than with the program: it and what it needs (Kerberos,
// LDAP, GnuTLS, SSH among them) took about 5 ms of every start, `dev`'s included, which makes
// no transfer. This file defines the few functions of libcurl the program calls, each handing
// the call to the library once loaded; where it cannot be loaded, they fail as libcurl does
// when out of memory, which every caller handles.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "common/shared_library.h"

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_mime_init) mime_init = nullptr;
  decltype(&curl_mime_free) mime_free = nullptr;
  decltype(&curl_mime_addpart) mime_addpart = nullptr;
  decltype(&curl_mime_name) mime_name = nullptr;
  decltype(&curl_mime_filename) mime_filename = nullptr;
  decltype(&curl_mime_type) mime_type = nullptr;
  decltype(&curl_mime_data) mime_data = nullptr;
  decltype(&curl_mime_data_cb) mime_data_cb = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
};

// The library with every function found, or null. Its own symbols are looked up in its handle
// alone, so they never name the definitions below.
const Curl* Library() {
  static const Curl* const kLoaded = []() -> const Curl* {
    auto opened = qv::SharedLibrary::Open(kLibraryName);
    if (!opened) return nullptr;
    static Curl curl;
    opened->Bind("curl_global_init", curl.global_init);
    opened->Bind("curl_easy_init", curl.easy_init);
    opened->Bind("curl_easy_cleanup", curl.easy_cleanup);
    opened->Bind("curl_easy_perform", curl.easy_perform);
    opened->Bind("curl_easy_setopt", curl.easy_setopt);
    opened->Bind("curl_easy_getinfo", curl.easy_getinfo);
    opened->Bind("curl_easy_strerror", curl.easy_strerror);
    opened->Bind("curl_free", curl.free);
    opened->Bind("curl_slist_append", curl.slist_append);
    opened->Bind("curl_slist_free_all", curl.slist_free_all);
    opened->Bind("curl_mime_init", curl.mime_init);
    opened->Bind("curl_mime_free", curl.mime_free);
    opened->Bind("curl_mime_addpart", curl.mime_addpart);
    opened->Bind("curl_mime_name", curl.mime_name);
    opened->Bind("curl_mime_filename", curl.mime_filename);
    opened->Bind("curl_mime_type", curl.mime_type);
    opened->Bind("curl_mime_data", curl.mime_data);
    opened->Bind("curl_mime_data_cb", curl.mime_data_cb);
    opened->Bind("curl_url", curl.url);
    opened->Bind("curl_url_cleanup", curl.url_cleanup);
    opened->Bind("curl_url_get", curl.url_get);
    opened->Bind("curl_url_set", curl.url_set);
    return opened->Complete() ? &curl : nullptr;
  }();
  return kLoaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl* lib = Library();
  return lib ? lib->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl* lib = Library();
  return lib ? lib->easy_init() : nullptr;
}

// Only a handle made by the library reaches the functions below, so it is loaded by then.
void curl_easy_cleanup(CURL* curl) { Library()->easy_cleanup(curl); }
CURLcode curl_easy_perform(CURL* curl) { return Library()->easy_perform(curl); }

// Each option takes one argument, whose type its number tells.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = Library()->easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Data and function pointers alike: both are pointer-sized on every system this builds on.
    code = Library()->easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = Library()->easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    code = Library()->easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return Library()->easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl* lib = Library();
  return lib ? lib->easy_strerror(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  if (p != nullptr) Library()->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl* lib = Library();
  return lib ? lib->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) Library()->slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* curl) { return Library()->mime_init(curl); }
void curl_mime_free(curl_mime* mime) {
  if (mime != nullptr) Library()->mime_free(mime);
}
curl_mimepart* curl_mime_addpart(curl_mime* mime) { return Library()->mime_addpart(mime); }
CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  return Library()->mime_name(part, name);
}
CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
  return Library()->mime_filename(part, name);
}
CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
  return Library()->mime_type(part, type);
}
CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  return Library()->mime_data(part, data, size);
}
CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read,
                           curl_seek_callback seek, curl_free_callback free, void* arg) {
  return Library()->mime_data_cb(part, size, read, seek, free, arg);
}

CURLU* curl_url() {
  const Curl* lib = Library();
  return lib ? lib->url() : nullptr;
}
// Only a handle made by the library reaches these.
void curl_url_cleanup(CURLU* url) { Library()->url_cleanup(url); }
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  return Library()->url_get(url, part, out, flags);
}
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return Library()->url_set(url, part, text, flags);
}

}  // extern "C"
