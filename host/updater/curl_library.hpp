#pragma once
// libcurl, opened on the first update request instead of at start: with the TLS, directory and
// SSH libraries it pulls in, linking it adds about 25 ms to every start of the program, and most
// runs make no request before the user has seen the window.

#include <curl/curl.h>

#include "core/result.hpp"

namespace selka::updater {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// The library's entry points, loaded once for the whole process (and curl_global_init run);
// an error names what could not be loaded.
Result<const CurlLibrary*> curl_library();

}  // namespace selka::updater
