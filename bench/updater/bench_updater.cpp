// Update channel figures against a running local stack: the manifest check, and download plus
// minisign verification of the offered package (and verification alone, from memory).
//
//   bench_updater <manifest URL> <public key base64> [checks] [downloads]
#include <cmath>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/stats.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

using Clock = std::chrono::steady_clock;
using namespace selka::updater;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <manifest URL> <public key base64> [checks] [downloads]\n",
                 argv[0]);
    return 2;
  }
  const int checks = argc > 3 ? std::atoi(argv[3]) : 50;
  const int downloads = argc > 4 ? std::atoi(argv[4]) : 5;
  UpdaterConfig config;
  config.endpoint = argv[1];
  config.public_key_base64 = argv[2];
  config.current_version = "0.1.2";
  Updater updater(config);

  std::vector<double> check_ms;
  std::optional<Release> release;
  for (int i = 0; i < checks; ++i) {
    auto t = Clock::now();
    auto r = updater.check(15000);
    check_ms.push_back(ms_since(t));
    if (!r || !*r) {
      std::fprintf(stderr, "check failed or offered nothing: %s\n",
                   r ? "no update" : r.error().message.c_str());
      return 1;
    }
    release = **r;
  }
  std::printf("check (manifest request, parse, decision): median %.2f ms, p90 %.2f ms over %d\n",
              bench::median(check_ms), bench::quantile(check_ms, 0.9), checks);

  std::vector<double> total_ms;
  std::vector<double> verify_ms;
  std::size_t size = 0;
  auto key = parse_public_key_base64(config.public_key_base64);
  auto sig = parse_signature_base64(release->signature);
  for (int i = 0; i < downloads; ++i) {
    auto t = Clock::now();
    auto bytes = updater.download(*release, 600000, nullptr);
    total_ms.push_back(ms_since(t));
    if (!bytes) {
      std::fprintf(stderr, "download failed: %s\n", bytes.error().message.c_str());
      return 1;
    }
    size = bytes->size();
    auto v = Clock::now();
    if (!verify(*bytes, *sig, *key)) return 1;
    verify_ms.push_back(ms_since(v));
  }
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  const double total = bench::median(total_ms);
  const double ver = bench::median(verify_ms);
  std::printf("package %.1f MiB, %s signature\n", mib, sig->prehashed ? "prehashed" : "plain");
  std::printf("download + verification: median %.0f ms (%.0f MiB/s) over %d\n", total,
              mib / (total / 1000.0), downloads);
  std::printf("verification alone:      median %.1f ms (%.0f MiB/s)\n", ver, mib / (ver / 1000.0));
  std::printf("download alone (difference): %.0f ms (%.0f MiB/s)\n", total - ver,
              mib / ((total - ver) / 1000.0));
  return 0;
}
