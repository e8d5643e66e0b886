/*
 * Delivers named events to host callbacks directly and to page listeners by id through one sink,
 * synchronously and in that order.
 */
#include "core/event_bus.hpp"

namespace selka {

void EventBus::listen_host(std::string event, HostListener listener) {
  host_.emplace(std::move(event), std::move(listener));
}

void EventBus::listen_page(std::string event, std::int64_t id) {
  page_[std::move(event)].insert(id);
}

void EventBus::unlisten_page(std::string_view event, std::int64_t id) {
  auto it = page_.find(event);
  if (it == page_.end()) return;
  it->second.erase(id);
  // Dropping the empty set keeps page_ from collecting names that nobody listens to.
  if (it->second.empty()) page_.erase(it);
}

std::size_t EventBus::page_listener_count(std::string_view event) const {
  auto it = page_.find(event);
  return it == page_.end() ? 0 : it->second.size();
}

void EventBus::emit(std::string_view event, const nlohmann::json& payload) const {
  auto [first, last] = host_.equal_range(event);
  for (auto it = first; it != last; ++it) it->second(payload);
  // Host listeners have already run, so a missing sink costs only the page delivery.
  if (!page_sink_) return;
  auto it = page_.find(event);
  if (it == page_.end()) return;
  // Copy: a listener may unsubscribe while we deliver.
  const auto ids = it->second;
  // An id removed during this loop is still delivered to, because the copy was taken beforehand.
  for (auto id : ids) page_sink_(event, id, payload);
}

}  // namespace selka
