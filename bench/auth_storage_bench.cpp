// Time of auth_storage_set and auth_storage_get for a typical signed-in session of about 2 KB,
// through the real file system (set writes the whole file and waits for it to reach the disk).
//
//   build/<dir>/host/auth_storage/bench_auth_storage [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <string>

#include "auth_storage/auth_storage.hpp"
#include "testing/fake_secret_store.hpp"
#include "testing/auth_storage_support.hpp"

namespace {

// Shaped like the auth client's stored session: two tokens, expiry and a user record.
std::string typical_session() {
  std::string jwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.";
  jwt += std::string(900, 'x');
  jwt += ".c2lnbmF0dXJlLXNpZ25hdHVyZS1zaWduYXR1cmU";
  std::string session = "{\"access_token\":\"" + jwt +
                        "\",\"token_type\":\"bearer\",\"expires_in\":3600,\"expires_at\":"
                        "1767225600,\"refresh_token\":\"v1r3fr3shT0k3n\",\"user\":{\"id\":"
                        "\"7b2c2e0e-8f3a-4c1e-9a55-0d0c1f6c2a11\",\"email\":\"rezi@example.test\","
                        "\"user_metadata\":{\"name\":\"";
  session += std::string(2048 - session.size() - 6, 'n');
  session += "\"}}}";
  return session;
}

struct Setup {
  selka::testing::TempDir tmp;
  selka::testing::FakeSecretStore secrets;
  std::unique_ptr<selka::AuthStorage> storage = selka::AuthStorage::create(
      tmp.path() / "app", secrets, "dev.selka.bench", [](std::string_view) {});
  std::string session = typical_session();
};

void BM_AuthStorageSet(benchmark::State& state) {
  Setup s;
  // A second entry like the PKCE verifier, so the file holds what it holds during sign-in.
  (void)s.storage->set("sb-127-auth-token-code-verifier", std::string(56, 'v'));
  for (auto _ : state) {
    if (!s.storage->set("sb-127-auth-token", s.session)) state.SkipWithError("set failed");
  }
  state.SetLabel(std::to_string(s.session.size()) + " B session");
}
BENCHMARK(BM_AuthStorageSet)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AuthStorageGet(benchmark::State& state) {
  Setup s;
  (void)s.storage->set("sb-127-auth-token", s.session);
  for (auto _ : state) {
    auto value = s.storage->get("sb-127-auth-token");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_AuthStorageGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The first get of a run also reads and parses the file.
void BM_AuthStorageFirstGet(benchmark::State& state) {
  Setup s;
  (void)s.storage->set("sb-127-auth-token", s.session);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = selka::AuthStorage::create(s.tmp.path() / "app", s.secrets, "dev.selka.bench",
                                            [](std::string_view) {});
    state.ResumeTiming();
    auto value = fresh->get("sb-127-auth-token");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_AuthStorageFirstGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
