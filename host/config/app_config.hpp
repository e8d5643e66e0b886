#pragma once
// The packaged configuration: everything the host needs to start is compiled in.

#include <cstddef>
#include <string_view>

#include "config/window_sizes.hpp"

#ifndef SELKA_IDENTIFIER
#error "SELKA_IDENTIFIER must be defined by the build"
#endif
#ifndef SELKA_VERSION_MAJOR
#error "SELKA_VERSION_MAJOR/MINOR/PATCH must be defined by the build (from package.json)"
#endif

namespace selka::config {

inline constexpr std::string_view kProductName = "Selka Rezi";
// The running version and the update channel (endpoint and minisign public key, base64 of the
// .pub file's two lines) are build values defined in release_values.cpp, which every executable
// links itself: a newer release differs from this one in that file alone.
extern const std::string_view kVersion;
extern const std::string_view kUpdateEndpoint;
extern const std::string_view kUpdatePublicKey;
// The version's parts, reported to WebDriver sessions.
struct VersionNumbers {
  unsigned major, minor, patch;
};
inline constexpr VersionNumbers kVersionNumbers{SELKA_VERSION_MAJOR, SELKA_VERSION_MINOR,
                                                SELKA_VERSION_PATCH};
inline constexpr std::string_view kIdentifier = SELKA_IDENTIFIER;
inline constexpr std::string_view kExecutableName = "selka-rezi";

// Deep links arrive as pavochat:... URLs.
inline constexpr std::string_view kDeepLinkScheme = "pavochat";

// The custom URI scheme that serves the packed UI layer; the document's origin is
// kAppOrigin.
inline constexpr std::string_view kAssetScheme = "selka";
inline constexpr std::string_view kAppOrigin = "selka://app";
inline constexpr std::string_view kDocumentUrl = "selka://app/index.html";

struct MainWindowConfig {
  std::string_view label = "main";
  std::string_view title = kProductName;
  int width = kMainWidth;
  int height = kMainHeight;
  int min_width = kMainMinWidth;
  int min_height = kMainMinHeight;
  bool transparent = true;
  bool decorated = true;
  bool resizable = true;
};

inline constexpr MainWindowConfig kMainWindow{};

// Stack size of the thread that builds the packaged context.
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

}  // namespace selka::config
