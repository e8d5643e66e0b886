/*
 * Opens the shared library at run time, fills a table of function pointers from it and runs its
 * global initialisation. The work happens inside the first call of curl_library(), and its
 * outcome, success or error, is kept for later calls.
 */
#include "updater/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>
#include <type_traits>

namespace selka::updater {

namespace {

// The run-time name of the library this program is built against (Debian's libcurl4).
constexpr const char* kSoname = "libcurl.so.4";

Result<CurlLibrary> load() {
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail(fmt::format("cannot load {}: {}", kSoname, why ? why : "unknown error"));
  }
  CurlLibrary lib{};
  // Missing symbols are gathered instead of stopping at the first, so one error can list them all,
  // separated by commas.
  std::string missing;
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
    if (!slot) missing += missing.empty() ? name : fmt::format(", {}", name);
  };
  bind(lib.global_init, "curl_global_init");
  bind(lib.easy_init, "curl_easy_init");
  bind(lib.easy_cleanup, "curl_easy_cleanup");
  bind(lib.easy_setopt, "curl_easy_setopt");
  bind(lib.easy_getinfo, "curl_easy_getinfo");
  bind(lib.easy_perform, "curl_easy_perform");
  bind(lib.easy_strerror, "curl_easy_strerror");
  bind(lib.url, "curl_url");
  bind(lib.url_cleanup, "curl_url_cleanup");
  bind(lib.url_set, "curl_url_set");
  bind(lib.url_get, "curl_url_get");
  bind(lib.free, "curl_free");
  // The handle stays open for the life of the process: the functions are used until exit.
  if (!missing.empty()) return fail(fmt::format("{} lacks {}", kSoname, missing));
  // This must follow the check for missing symbols, since global_init itself could be null until
  // then.
  if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return fail(fmt::format("{} could not initialise", kSoname));
  }
  return lib;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  // The language runs this initialiser once even when threads race here. A failed load is
  // remembered too, so it is not retried.
  static const Result<CurlLibrary> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace selka::updater
