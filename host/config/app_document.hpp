#pragma once
// The app's own document: the one place that says which addresses are the packed UI layer.
// The IPC channel, the frame store, the navigation policy and the microphone permission all
// trust a document only when this says it is the app's.

#include <string_view>

namespace selka::config {

// True for selka://app and any address below selka://app/; false for look-alikes such as
// selka://app.evil/ or selka://appx/, for about:blank and for every other scheme.
bool is_app_document(std::string_view uri);

}  // namespace selka::config
