#include "pointer/agent_cursor.hpp"

#include <cmath>
#include <map>
#include <mutex>

namespace kiv::platform::pointer {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, AgentCursorEntry, std::less<>> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void send_agent_cursor_update(const std::string& key, std::uint64_t window) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.entries[key].target_window = window;
}

void move_agent_cursor_to(const std::string& key, std::pair<double, double> point) {
  if (!std::isfinite(point.first) || !std::isfinite(point.second)) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto& e = r.entries[key];
  e.enabled = true;
  e.position = point;
  ++e.moves;
}

void set_agent_cursor_button_held(const std::string& key, bool held) {
  if (key.empty()) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.entries[key].button_held = held;
}

std::optional<AgentCursorEntry> agent_cursor_entry(const std::string& key) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

void forget_agent_cursor(const std::string& key) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.entries.erase(key);
}

}  // namespace kiv::platform::pointer
