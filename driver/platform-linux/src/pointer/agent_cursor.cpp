#include "pointer/agent_cursor.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "kiv/core/pipeline/call_identity.hpp"

namespace kiv::platform::pointer {
namespace {

struct Registry {
  // Held across an update's check, change and delivery, so observers see
  // updates in the order the entries took them.
  std::mutex dispatch;
  std::mutex mu;  // entries and observers
  std::map<std::string, AgentCursorEntry, std::less<>> entries;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<AgentCursorObserver>>> observers;
  std::uint64_t next_observer = 1;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool finite(ScreenPoint p) { return std::isfinite(p.first) && std::isfinite(p.second); }

void apply(AgentCursorEntry& e, const CursorUpdate& update) {
  if (const auto* w = std::get_if<WindowUpdate>(&update)) e.target_window = w->window;
  if (const auto* b = std::get_if<ButtonHeldUpdate>(&update)) e.button_held = b->held;
}

}  // namespace

std::string_view cursor_update_kind(const CursorUpdate& update) {
  static constexpr std::string_view kNames[] = {"window",       "position",    "button_held",
                                                "target_point", "glide_frame", "visibility"};
  return kNames[update.index()];
}

bool send_agent_cursor_update(const std::string& key, const CursorUpdate& update) {
  // A marked key's cursor is drawn by the caller's own overlay this call.
  if (key.empty() || core::cursor_session_marked(key)) return false;
  auto& r = registry();
  std::lock_guard order(r.dispatch);
  std::vector<std::shared_ptr<AgentCursorObserver>> observers;
  {
    std::lock_guard lock(r.mu);
    auto& e = r.entries[key];
    if (!e.enabled) return false;
    apply(e, update);
    for (const auto& [id, o] : r.observers) observers.push_back(o);
  }
  for (const auto& o : observers) (*o)(key, update);
  return true;
}

void record_cursor_position(const std::string& key, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.entries[key].position = ScreenPoint{x, y};
}

void set_cursor_enabled(const std::string& key, bool enabled) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.entries[key].enabled = enabled;
}

void move_agent_cursor_to(const std::string& key, ScreenPoint point) {
  if (!finite(point) || key.empty()) return;
  set_cursor_enabled(key, true);
  record_cursor_position(key, point.first, point.second);
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    ++r.entries[key].moves;
  }
  send_agent_cursor_update(key, GlideFrameUpdate{point, kRestHeading});
}

void set_agent_cursor_button_held(const std::string& key, bool held) {
  send_agent_cursor_update(key, ButtonHeldUpdate{held});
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

AgentCursorObservation observe_agent_cursor(AgentCursorObserver observer) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const std::uint64_t id = r.next_observer++;
  r.observers.emplace_back(id, std::make_shared<AgentCursorObserver>(std::move(observer)));
  return AgentCursorObservation(id);
}

AgentCursorObservation::~AgentCursorObservation() {
  if (id_ == 0) return;
  auto& r = registry();
  // Taking the dispatch lock first means no update is still being handed to
  // this observer once the handle is gone.
  std::lock_guard order(r.dispatch);
  std::lock_guard lock(r.mu);
  std::erase_if(r.observers, [this](const auto& o) { return o.first == id_; });
}

AgentCursorObservation& AgentCursorObservation::operator=(AgentCursorObservation&& other) noexcept {
  if (this != &other) {
    AgentCursorObservation gone(std::exchange(id_, std::exchange(other.id_, 0)));
  }
  return *this;
}

double step_heading(ScreenPoint from, ScreenPoint to) {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const double dx = to.first - from.first, dy = to.second - from.second;
  if (std::abs(dx) <= eps && std::abs(dy) <= eps) return kRestHeading;
  return std::atan2(dy, dx);
}

}  // namespace kiv::platform::pointer
