#include "atspi/native/point_rules.hpp"

#include <climits>
#include <initializer_list>

#include "atspi/native/app_lookup.hpp"
#include "proc/text.hpp"

namespace kiv::platform::atspi {

namespace {

bool role_in(const std::string& role, std::initializer_list<const char*> names) {
  const std::string r = proc::ascii_lower(proc::trim(role));
  for (const char* n : names) {
    if (r == n) return true;
  }
  return false;
}

}  // namespace

bool is_window_frame_role(const std::string& role) {
  return role_in(role, {"frame", "window", "application", "desktop frame"});
}

bool is_container_role(const std::string& role) {
  return role_in(role, {"list", "tree", "table", "panel", "list box", "viewport", "icon view", "tree table",
                        "scroll pane", "layered pane"});
}

bool is_web_document_role(const std::string& role) { return role_in(role, {"document web"}); }

bool is_selectable_item_role(const std::string& role) {
  return role_in(role, {"row", "cell", "icon", "canvas", "list item", "tree item", "table row", "table cell"});
}

std::optional<std::uint64_t> pick_point_candidate(const std::vector<PointCandidate>& candidates, std::int32_t x,
                                                  std::int32_t y) {
  std::optional<std::uint64_t> best[2];
  std::int64_t best_area[2] = {0, 0};
  for (const auto& c : candidates) {
    const std::int64_t right = std::int64_t{c.x} + c.width, bottom = std::int64_t{c.y} + c.height;
    if (!(x >= c.x && x < right && y >= c.y && y < bottom)) continue;
    const std::int64_t area = std::int64_t{c.width} * c.height;
    const int k = c.decorative ? 1 : 0;
    if (!best[k] || area < best_area[k]) {
      best[k] = c.position;
      best_area[k] = area;
    }
  }
  return best[0] ? best[0] : best[1];
}

PointApplication resolve_point_application(const AtspiConnection& c, std::uint32_t pid) {
  auto found = find_application_for_pid(c, pid);
  if (auto* app = std::get_if<FoundApplication>(&found)) return app->app.ref;
  if (auto* e = std::get_if<Error>(&found)) return *e;
  return std::monostate{};
}

bool plausible_screen_rect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                           const std::optional<std::pair<std::int32_t, std::int32_t>>& screen) {
  if (x == INT32_MIN || y == INT32_MIN) return false;
  if (x == 0 && y == 0) return false;
  if (x < -16384 || y < -16384 || width < 2 || height < 2) return false;
  if (screen) {
    const std::int64_t r = std::int64_t{x} + width, b = std::int64_t{y} + height;
    if (!(x < screen->first && y < screen->second && r > 0 && b > 0)) return false;
  }
  return true;
}

}  // namespace kiv::platform::atspi
