#include "app/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace localstack {

namespace {
std::mutex log_mutex;

void write(std::string_view level, std::string_view text) {
  std::string line = "[localstack] ";
  line += level;
  line += text;
  line += '\n';
  std::lock_guard lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

void log_line(std::string_view text) { write("", text); }
void log_warning(std::string_view text) { write("warning: ", text); }

}  // namespace localstack
