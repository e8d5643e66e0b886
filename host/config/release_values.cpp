// Build values of one release; see config/app_config.hpp.
#include "config/app_config.hpp"

#if !defined(SELKA_RELEASE_VERSION) || !defined(SELKA_UPDATE_ENDPOINT) || \
    !defined(SELKA_UPDATE_PUBLIC_KEY)
#error \
    "SELKA_RELEASE_VERSION, SELKA_UPDATE_ENDPOINT and SELKA_UPDATE_PUBLIC_KEY must be defined by the build"
#endif

namespace selka::config {

// Namespace-scope constants are normally private to their source file. The extern declarations in
// the included header give these three external linkage, so other code can link to them.
const std::string_view kVersion = SELKA_RELEASE_VERSION;
const std::string_view kUpdateEndpoint = SELKA_UPDATE_ENDPOINT;
const std::string_view kUpdatePublicKey = SELKA_UPDATE_PUBLIC_KEY;

}  // namespace selka::config
