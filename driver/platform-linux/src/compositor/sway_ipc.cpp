#include "compositor/sway_ipc.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "session/action_deadline.hpp"

namespace kiv::platform::compositor {

namespace {

constexpr std::uint32_t kGetTree = 4;
constexpr std::size_t kMaxReply = 16u * 1024u * 1024u;

std::string header(std::uint32_t length, std::uint32_t type) {
  std::string h = "i3-ipc";
  h.append(reinterpret_cast<const char*>(&length), 4);
  h.append(reinterpret_cast<const char*>(&type), 4);
  return h;
}

struct RectJ {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

RectJ rect_of(const nlohmann::json& node, const char* key) {
  RectJ r;
  auto it = node.find(key);
  if (it == node.end()) return r;
  const auto& o = *it;
  r.x = o.at("x").get<std::int32_t>();
  r.y = o.at("y").get<std::int32_t>();
  r.width = o.at("width").get<std::int32_t>();
  r.height = o.at("height").get<std::int32_t>();
  return r;
}

std::string text_of(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return {};
  return it->get<std::string>();
}

void flatten(const nlohmann::json& node, std::vector<SwayWindow>& out) {
  if (!node.is_object()) throw std::runtime_error("node is not an object");
  std::int64_t id = node.at("id").get<std::int64_t>();
  auto pid_it = node.find("pid");
  std::string name = text_of(node, "name");
  std::string app_id = text_of(node, "app_id");
  if (pid_it != node.end() && !pid_it->is_null() && (!name.empty() || !app_id.empty())) {
    RectJ rect = rect_of(node, "rect");
    RectJ window = rect_of(node, "window_rect");
    SwayWindow w;
    w.name = name;
    w.app_id = app_id;
    w.id = id;
    w.pid = pid_it->get<std::int32_t>();
    w.x = rect.x;
    w.y = rect.y;
    w.width = std::max(rect.width, 0);
    w.height = std::max(rect.height, 0);
    // sway's rect leaves the title bar out (deco_rect sits above it) and
    // keeps the borders in; window_rect is the content inside rect. Measured
    // on sway 1.7: rect y 25 under a 25-pixel title, window_rect (2, 0).
    w.content_x = window.x;
    w.content_y = window.y;
    w.content_width = std::max(window.width, 0);
    w.content_height = std::max(window.height, 0);
    auto flag = [&](const char* key, bool absent) {
      auto it = node.find(key);
      return it == node.end() || it->is_null() ? absent : it->get<bool>();
    };
    w.focused = flag("focused", false);
    w.visible = flag("visible", true);
    auto fs = node.find("fullscreen_mode");
    w.fullscreen = fs != node.end() && !fs->is_null() && fs->get<std::int32_t>() != 0;
    out.push_back(std::move(w));
  }
  for (const char* key : {"nodes", "floating_nodes"}) {
    auto it = node.find(key);
    if (it == node.end() || it->is_null()) continue;
    for (const auto& child : *it) flatten(child, out);
  }
}

std::optional<std::vector<SwayWindow>> windows_within_a_second() {
  if (std::getenv("SWAYSOCK") == nullptr) return std::nullopt;
  auto windows = sway_windows(session::action_deadline_after(std::chrono::seconds(1)));
  if (!windows) return std::nullopt;
  return std::move(*windows);
}

}  // namespace

Result<std::string> sway_ipc_request(std::uint32_t type, const std::string& payload, Clock::time_point deadline) {
  const char* path = std::getenv("SWAYSOCK");
  if (path == nullptr) return fail("missing SWAYSOCK");
  auto sway = connect_unix(path, deadline, "Sway IPC");
  if (!sway) return fail(sway.error());
  if (Clock::now() >= deadline) return fail("Sway IPC timed out");
  auto display_path = wayland_display_path();
  if (!display_path) return fail("could not verify same-user compositor peer");
  auto display = connect_unix(*display_path, deadline, "Sway IPC");
  if (!display) return fail(display.error());
  auto sway_pid = same_user_peer(sway->fd());
  auto display_pid = same_user_peer(display->fd());
  if (!sway_pid || !display_pid) return fail("could not verify same-user compositor peer");
  if (*sway_pid != *display_pid) return fail("SWAYSOCK and WAYLAND_DISPLAY name different compositor processes");
  if (Clock::now() >= deadline) return fail("Sway IPC timed out");
  if (!write_all(sway->fd(), header(static_cast<std::uint32_t>(payload.size()), type) + payload, deadline)) {
    return fail(std::string("Sway IPC write failed: ") + std::strerror(errno));
  }
  std::string head;
  if (!read_exact(sway->fd(), head, 14, deadline)) return fail("Sway IPC reply unavailable");
  if (head.compare(0, 6, "i3-ipc") != 0) return fail("Sway IPC reply has no i3-ipc header");
  std::uint32_t length = 0, reply_type = 0;
  std::memcpy(&length, head.data() + 6, 4);
  std::memcpy(&reply_type, head.data() + 10, 4);
  if (reply_type != type) return fail("Sway IPC replied to a different request");
  if (length > kMaxReply) return fail("Sway IPC reply exceeds size limit");
  std::string body;
  if (length > 0 && !read_exact(sway->fd(), body, length, deadline)) return fail("Sway IPC reply truncated");
  return body;
}

Result<std::vector<SwayWindow>> parse_sway_tree(const std::string& json) {
  try {
    auto root = nlohmann::json::parse(json);
    std::vector<SwayWindow> out;
    flatten(root, out);
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("invalid Sway IPC tree: ") + e.what());
  }
}

Result<std::vector<SwayWindow>> sway_windows(Clock::time_point deadline) {
  auto reply = sway_ipc_request(kGetTree, "", deadline);
  if (!reply) return fail(reply.error());
  return parse_sway_tree(*reply);
}

std::optional<SwayWindow> pick_main_window_for_pid(const std::vector<SwayWindow>& windows, std::int32_t pid) {
  std::optional<SwayWindow> best;
  for (const auto& w : windows) {
    if (w.pid != pid || w.width == 0 || w.height == 0) continue;
    if (!best) {
      best = w;
      continue;
    }
    bool replace;
    if (w.focused != best->focused) replace = w.focused;
    else if (w.visible != best->visible) replace = w.visible;
    else replace = static_cast<std::int64_t>(w.width) * w.height >= static_cast<std::int64_t>(best->width) * best->height;
    if (replace) best = w;
  }
  return best;
}

std::optional<SwayWindow> pick_window_by_title(const std::vector<SwayWindow>& windows, const std::string& title) {
  std::optional<SwayWindow> best;
  for (const auto& w : windows) {
    if (w.width == 0 || w.height == 0) continue;
    bool related = w.name == title || (!w.name.empty() && title.rfind(w.name, 0) == 0) ||
                   (!title.empty() && w.name.rfind(title, 0) == 0);
    if (!related) continue;
    if (!best || w.focused > best->focused || (w.focused == best->focused && w.visible >= best->visible)) best = w;
  }
  return best;
}

std::optional<SwayWindow> sway_window_by_id(std::int64_t id) {
  auto windows = windows_within_a_second();
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}

std::optional<SwayWindow> sway_main_window_for_pid(std::int32_t pid) {
  auto windows = windows_within_a_second();
  if (!windows) return std::nullopt;
  return pick_main_window_for_pid(*windows, pid);
}

std::optional<SwayWindow> sway_window_by_title(const std::string& title) {
  auto windows = windows_within_a_second();
  if (!windows) return std::nullopt;
  return pick_window_by_title(*windows, title);
}

}  // namespace kiv::platform::compositor
