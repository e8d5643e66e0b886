#pragma once
// Host events: listeners inside the host, and page listeners registered through the shell's
// event commands. Emitting calls the host listeners first, then hands each page listener's
// delivery to the page sink.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace selka {

class EventBus {
 public:
  using HostListener = std::function<void(const nlohmann::json& payload)>;
  // Delivers one event to one page listener: (event, listener id, payload).
  using PageSink =
      std::function<void(std::string_view event, std::int64_t id, const nlohmann::json& payload)>;

  void set_page_sink(PageSink sink) { page_sink_ = std::move(sink); }
  void listen_host(std::string event, HostListener listener);
  void listen_page(std::string event, std::int64_t id);
  void unlisten_page(std::string_view event, std::int64_t id);
  std::size_t page_listener_count(std::string_view event) const;

  void emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  std::multimap<std::string, HostListener, std::less<>> host_;
  std::map<std::string, std::set<std::int64_t>, std::less<>> page_;
  PageSink page_sink_;
};

}  // namespace selka
