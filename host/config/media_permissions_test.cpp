/*
 * Runs the permission decision over a table of requests, changing the origin, the requested
 * devices and the kind of permission. Each refused row departs from the granted microphone request
 * in at least one respect, so dropping a condition from the rule makes some row fail.
 */
#include <gtest/gtest.h>

#include "config/media_permissions.hpp"

namespace selka::config {
namespace {

// One row: the label printed on failure, the request, and the expected decision.
struct Case {
  const char* name;
  PermissionAsk ask;
  bool allowed;
};

TEST(MediaPermissions, GrantsOnlyTheMicrophoneToTheAppsOwnDocument) {
  using K = PermissionKind;
  // Each request lists kind, page, audio, video in that order, so true, false means microphone
  // only. Some rows of other kinds also set the audio flag, to show that the flag alone grants
  // nothing.
  const Case cases[] = {
      {"own origin, microphone", {K::UserMedia, "selka://app/index.html", true, false}, true},
      {"own origin root, microphone", {K::UserMedia, "selka://app", true, false}, true},
      {"own origin, camera", {K::UserMedia, "selka://app/index.html", false, true}, false},
      {"own origin, microphone and camera", {K::UserMedia, "selka://app/", true, true}, false},
      {"own origin, nothing asked", {K::UserMedia, "selka://app/", false, false}, false},
      {"other origin, microphone", {K::UserMedia, "https://example.com/", true, false}, false},
      {"local web page, microphone", {K::UserMedia, "http://127.0.0.1:5174/", true, false}, false},
      {"look-alike host", {K::UserMedia, "selka://app.evil/", true, false}, false},
      {"look-alike prefix", {K::UserMedia, "selka://appx/", true, false}, false},
      {"other scheme, same host", {K::UserMedia, "http://app/", true, false}, false},
      {"blank page", {K::UserMedia, "about:blank", true, false}, false},
      {"no page", {K::UserMedia, "", true, false}, false},
      {"own origin, device labels", {K::DeviceInfo, "selka://app/", true, false}, false},
      {"own origin, geolocation", {K::Geolocation, "selka://app/", false, false}, false},
      {"own origin, notifications", {K::Notification, "selka://app/", false, false}, false},
      {"own origin, pointer lock", {K::PointerLock, "selka://app/", false, false}, false},
      {"own origin, clipboard", {K::Clipboard, "selka://app/", false, false}, false},
      {"own origin, anything else", {K::Other, "selka://app/", true, false}, false},
  };
  // EXPECT lets the loop continue after a mismatch, so one run reports every wrong row by name.
  for (const auto& c : cases) EXPECT_EQ(permission_allowed(c.ask), c.allowed) << c.name;
}

}  // namespace
}  // namespace selka::config
