// Kills a real writer with SIGKILL at random moments and checks what the next start finds.
//
//   kill_harness session DIR KILLS [SEED]   the auth storage's session file, its key in the real
//                                           Secret Service (run inside scripts/test-session.sh)
//   kill_harness install DIR KILLS [SEED]   the updater's replacement of the executable
//
// Each round starts a writer process that replaces the value over and over, numbering each
// value and reporting every completed write on a pipe; after a random delay the harness kills
// it. Then a fresh process starts the way the app does and reads: it must find the last value
// reported or the one being written when the kill came (old or new), never an empty, corrupt or
// missing one, and no temporary file may be left once it has started. Exits 1 when any round
// found otherwise, after printing the figures.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth_storage/auth_storage.hpp"
#include "platform/linux/secrets/secret_store_libsecret.hpp"
#include "updater/installer.hpp"

namespace fs = std::filesystem;
using selka::AuthStorage;

namespace {

// Not the app's own identifier, so the harness never touches a real user's key.
constexpr std::string_view kIdentifier = "dev.selkarezi.killharness";
constexpr std::string_view kSessionKey = "sb-127-auth-token";
constexpr std::string_view kVerifierKey = "sb-127-auth-token-code-verifier";
constexpr std::string_view kVerifier = "verifier-that-must-survive-every-kill";
constexpr int kAckFd = 3;

// A session the size of a real one (the access token dominates), numbered n.
std::string session_value(long n) {
  nlohmann::json session = {{"n", n},
                            {"access_token", std::string(1800, static_cast<char>('a' + n % 26))},
                            {"refresh_token", fmt::format("refresh-{}", n)},
                            {"expires_at", 1'900'000'000 + n},
                            {"user", {{"id", "0b6f7c1e"}, {"email", "demo@selka.test"}}}};
  return session.dump();
}

// A runnable program, 1 MiB long so that a kill often lands inside its write, printing v<n>.
std::string program_text(long n) {
  std::string text = fmt::format("#!/bin/sh\necho v{}\nexit 0\n", n);
  const std::string pad = "# padding that makes the write take a while\n";
  while (text.size() < 1024 * 1024) text += pad;
  return text;
}

void ack(long n) {
  const std::string line = fmt::format("{}\n", n);
  if (::write(kAckFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(5);
}

int session_writer(const fs::path& dir, long start) {
  selka::platform::LibsecretSecretStore secrets;
  auto store = AuthStorage::create(dir, secrets, kIdentifier);
  if (store->memory_only()) return 3;  // the reason is on standard error
  if (start == 0 && !store->set(kVerifierKey, kVerifier)) return 4;
  if (::write(kAckFd, "R", 1) != 1) return 5;
  for (long n = start;; ++n) {
    if (auto done = store->set(kSessionKey, session_value(n)); !done) {
      std::fprintf(stderr, "set failed: %s\n", done.error().message.c_str());
      return 4;
    }
    ack(n);
  }
}

// Starts as the app does and prints what it reads: "<n> <verifier ok|missing>", n being -1 when
// there is no session yet and "corrupt" when it is not the JSON written.
int session_reader(const fs::path& dir) {
  selka::platform::LibsecretSecretStore secrets;
  auto store = AuthStorage::create(dir, secrets, kIdentifier);
  if (store->memory_only()) return 3;
  auto verifier = store->get(kVerifierKey);
  auto session = store->get(kSessionKey);
  if (!verifier || !session) return 4;
  std::string n = "-1";  // no session yet
  if (*session) {
    const auto doc = nlohmann::json::parse(**session, nullptr, false);
    n = doc.is_object() && doc.contains("n") ? doc["n"].dump() : "corrupt";
  }
  std::printf("%s %s\n", n.c_str(),
              *verifier == std::optional(std::string(kVerifier)) ? "ok" : "missing");
  return 0;
}

selka::updater::InstallTarget install_target(const fs::path& dir) {
  selka::updater::InstallTarget target;
  target.executable = dir / "bin" / "selka-rezi";
  target.dpkg_info_dir = dir / "dpkg";  // empty: nothing here belongs to a package
  return target;
}

int install_writer(const fs::path& dir, long start) {
  const auto target = install_target(dir);
  if (::write(kAckFd, "R", 1) != 1) return 5;
  for (long n = start;; ++n) {
    const std::string text = program_text(n);
    auto done = selka::updater::install_executable(
        target, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!done) {
      std::fprintf(stderr, "install failed: %s\n", done.error().message.c_str());
      return 4;
    }
    ack(n);
  }
}

// ---- the harness side ----

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's reports
};

Child spawn_self(const std::vector<std::string>& args, bool reports_on_fd3) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(fds[1], reports_on_fd3 ? kAckFd : STDOUT_FILENO);
    std::vector<char*> argv;
    std::string self = fs::read_symlink("/proc/self/exe");
    argv.push_back(self.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Everything the child wrote until it closed the pipe (it exited or was killed).
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return text;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool wait_ready(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Generous: a loaded machine and a first key lookup over D-Bus.
  if (::poll(&p, 1, 60'000) != 1) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1 && c == 'R';
}

std::optional<long> last_ack(const std::string& text) {
  // Only whole lines count; a kill cannot cut a pipe write of a few bytes, but be strict.
  const auto end = text.rfind('\n');
  if (end == std::string::npos) return std::nullopt;
  const auto begin = text.rfind('\n', end - 1);
  return std::stol(text.substr(begin == std::string::npos ? 0 : begin + 1, end));
}

std::vector<fs::path> temp_files(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
  }
  return found;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Figures {
  int kills = 0;
  int mid_write = 0;  // kills that left a temporary file behind
  int lost = 0;       // rounds whose next start found neither the old nor the new value
  int temp_left = 0;  // rounds whose next start left a temporary file
  int writer_failed = 0;
};

int report(const char* what, const Figures& f, unsigned seed) {
  std::printf(
      "%s: %d kills (seed %u), %d while a temporary file existed; files lost: %d; temporary "
      "files left after the next start: %d; writers that failed on their own: %d\n",
      what, f.kills, seed, f.mid_write, f.lost, f.temp_left, f.writer_failed);
  return f.lost == 0 && f.temp_left == 0 && f.writer_failed == 0 ? 0 : 1;
}

// One round: start the writer, let it run for a random while, kill it. Returns the last value
// it reported, or nullopt when it reported none; sets `failed` when it ended by itself.
std::optional<long> kill_writer_round(const std::vector<std::string>& args, std::mt19937& rng,
                                      int max_delay_us, bool& failed) {
  Child writer = spawn_self(args, true);
  if (!wait_ready(writer.out)) {
    ::kill(writer.pid, SIGKILL);
    const int status = wait_exit(writer.pid);
    ::close(writer.out);
    std::fprintf(stderr, "writer never became ready (status %d)\n", status);
    failed = true;
    return std::nullopt;
  }
  std::uniform_int_distribution<int> delay(0, max_delay_us);
  std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
  ::kill(writer.pid, SIGKILL);
  const int status = wait_exit(writer.pid);
  failed = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  if (failed) std::fprintf(stderr, "writer ended by itself (status %d)\n", status);
  return last_ack(drain(writer.out));
}

int run_session(const fs::path& dir, int kills, unsigned seed) {
  std::mt19937 rng(seed);
  Figures f;
  const fs::path file = dir / AuthStorage::kFileName;
  const std::string prefix = fmt::format(".{}.", AuthStorage::kFileName);
  long committed = -1;  // the newest value known to be in the file
  long next = 0;
  for (int round = 0; round < kills; ++round) {
    bool failed = false;
    const auto acked = kill_writer_round({"session-writer", dir.string(), std::to_string(next)},
                                         rng, 20'000, failed);
    ++f.kills;
    if (failed) ++f.writer_failed;
    const long old_value = acked ? *acked : committed;
    const long in_flight = acked ? *acked + 1 : next;
    if (!temp_files(dir, prefix).empty()) ++f.mid_write;

    // The file itself, before anything starts: whole JSON of the expected form.
    bool whole = false;
    if (fs::exists(file)) {
      const auto parsed = selka::parse_session_file(read_all(file));
      whole = parsed && parsed->contains(kVerifierKey);
    }

    Child reader = spawn_self({"session-reader", dir.string()}, false);
    const std::string seen = drain(reader.out);
    const int status = wait_exit(reader.pid);
    long value = -2;
    bool verifier_ok = false;
    char n_text[32] = {};
    char v_text[16] = {};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(seen.c_str(), "%31s %15s", n_text, v_text) == 2) {
      char* end = nullptr;
      const long n = std::strtol(n_text, &end, 10);
      if (end != n_text && *end == '\0') value = n;
      verifier_ok = std::string_view(v_text) == "ok";
    }
    const bool old_or_new = value == old_value || value == in_flight;
    if (!whole || !verifier_ok || !old_or_new) {
      ++f.lost;
      std::fprintf(stderr,
                   "round %d: file whole %d, read \"%s\" (status %d), expected %ld or %ld\n", round,
                   whole, seen.c_str(), status, old_value, in_flight);
    }
    if (!temp_files(dir, prefix).empty()) {
      ++f.temp_left;
      std::fprintf(stderr, "round %d: temporary file left after the next start\n", round);
    }
    if (value >= 0) committed = value;
    next = in_flight + 1;
  }
  return report("session file", f, seed);
}

int run_install(const fs::path& dir, int kills, unsigned seed) {
  std::mt19937 rng(seed);
  Figures f;
  const auto target = install_target(dir);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "dpkg");
  {
    const std::string first = program_text(0);
    if (!selka::updater::install_executable(
            target, {reinterpret_cast<const std::uint8_t*>(first.data()), first.size()})) {
      std::fprintf(stderr, "cannot install the first program\n");
      return 2;
    }
  }
  const std::string prefix = ".selka-rezi.update-";
  long committed = 0;
  long next = 1;
  for (int round = 0; round < kills; ++round) {
    bool failed = false;
    const auto acked = kill_writer_round({"install-writer", dir.string(), std::to_string(next)},
                                         rng, 30'000, failed);
    ++f.kills;
    if (failed) ++f.writer_failed;
    const long old_value = acked ? *acked : committed;
    const long in_flight = acked ? *acked + 1 : next;
    if (!temp_files(dir / "bin", prefix).empty()) ++f.mid_write;

    // The next start: the program runs, and the app's start-up removes the leftovers.
    Child program = [&] {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execl(target.executable.c_str(), target.executable.c_str(), nullptr);
        std::_Exit(127);
      }
      ::close(fds[1]);
      return Child{pid, fds[0]};
    }();
    const std::string seen = drain(program.out);
    const int status = wait_exit(program.pid);
    const bool ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    long value = -2;
    if (ran && seen.size() > 2 && seen[0] == 'v')
      value = std::strtol(seen.c_str() + 1, nullptr, 10);
    if (!ran || (value != old_value && value != in_flight)) {
      ++f.lost;
      std::fprintf(stderr, "round %d: program printed \"%s\" (status %d), expected v%ld or v%ld\n",
                   round, seen.c_str(), status, old_value, in_flight);
    }
    selka::updater::remove_stale_install_files(target.executable);
    if (!temp_files(dir / "bin", prefix).empty()) {
      ++f.temp_left;
      std::fprintf(stderr, "round %d: temporary program left after the next start\n", round);
    }
    if (value >= 0) committed = value;
    next = in_flight + 1;
  }
  return report("update installation", f, seed);
}

int usage() {
  std::fprintf(stderr, "usage: kill_harness session|install DIR KILLS [SEED]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  try {
    if (mode == "session-writer" && argc == 4) return session_writer(dir, std::stol(argv[3]));
    if (mode == "session-reader" && argc == 3) return session_reader(dir);
    if (mode == "install-writer" && argc == 4) return install_writer(dir, std::stol(argv[3]));
    if ((mode == "session" || mode == "install") && (argc == 4 || argc == 5)) {
      const int kills = std::stoi(argv[3]);
      const unsigned seed =
          argc == 5 ? static_cast<unsigned>(std::stoul(argv[4])) : std::random_device{}();
      fs::create_directories(dir);
      return mode == "session" ? run_session(dir, kills, seed) : run_install(dir, kills, seed);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kill_harness: %s\n", e.what());
    return 2;
  }
  return usage();
}
