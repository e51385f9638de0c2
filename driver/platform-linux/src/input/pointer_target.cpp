#include "input/pointer_target.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/contract/json.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::input {

namespace {

struct TopLevel {
  xcb_window_t window;
  bool override_redirect;
  std::int32_t x, y, width, height;
};

}  // namespace

Error point_outside_window_error(std::uint64_t window, std::int32_t sx, std::int32_t sy, std::int32_t bx,
                                 std::int32_t by, std::int32_t bw, std::int32_t bh) {
  // The refusal shows where the point fell and the window's bounds.
  Json facts = Json::object();
  facts["target_window"] = window;
  facts["screen_point"] = Json::array({sx, sy});
  facts["window_point"] = Json::array({sx - bx, sy - by});
  facts["window_bounds"] = Json{{"x", bx}, {"y", by}, {"width", bw}, {"height", bh}};
  return Error("window-local point (" + std::to_string(sx - bx) + ", " + std::to_string(sy - by) + ") of window " +
                   std::to_string(window) + " resolves to screen (" + std::to_string(sx) + ", " + std::to_string(sy) +
                   "), outside the window's bounds (x=" + std::to_string(bx) + ", y=" + std::to_string(by) + ", " +
                   std::to_string(bw) + "x" + std::to_string(bh) + "); no input was sent",
               ErrorKind::point_outside_window)
      .with_facts(facts.dump());
}

Result<PointerTargetClear> check_pointer_target(const x11::XConnection& conn, std::uint64_t window,
                                                std::int32_t sx, std::int32_t sy, xcb_window_t overlay) {
  if (!x11::fits_x11(window)) return fail("target window " + std::to_string(window) + " is not mapped on this screen");
  auto w = static_cast<xcb_window_t>(window);
  // The three questions about the target go out together.
  auto attrs_cookie = xcb_get_window_attributes(conn.get(), w);
  auto geo_cookie = xcb_get_geometry(conn.get(), w);
  auto tr_cookie = xcb_translate_coordinates(conn.get(), w, conn.root(), 0, 0);
  auto attrs = conn.reply(attrs_cookie, xcb_get_window_attributes_reply, "GetWindowAttributes");
  auto geo = conn.reply(geo_cookie, xcb_get_geometry_reply, "GetGeometry");
  auto tr = conn.reply(tr_cookie, xcb_translate_coordinates_reply, "TranslateCoordinates");
  if (!attrs || (*attrs)->map_state != XCB_MAP_STATE_VIEWABLE) {
    return fail("target window " + std::to_string(window) + " is not mapped on this screen");
  }
  if (!geo || !tr) {
    return fail("the bounds of target window " + std::to_string(window) + " could not be read; no input was sent");
  }
  std::int32_t bx = (*tr)->dst_x, by = (*tr)->dst_y, bw = (*geo)->width, bh = (*geo)->height;
  if (sx < bx || sy < by || sx >= bx + bw || sy >= by + bh) {
    return fail(point_outside_window_error(window, sx, sy, bx, by, bw, bh));
  }
  // The target's top-level ancestor (its frame under a reparenting manager).
  auto chain = x11::window_ancestors(conn, w, 64);
  xcb_window_t top = chain.empty() ? w : chain.back();

  auto tree = conn.reply(xcb_query_tree(conn.get(), conn.root()), xcb_query_tree_reply, "QueryTree");
  if (!tree) return fail("the window stack could not be read: " + tree.error().message());
  const xcb_window_t* kids = xcb_query_tree_children(tree->get());
  int count = xcb_query_tree_children_length(tree->get());
  x11::WindowOwnerContext owners(conn);
  std::optional<std::uint32_t> target_pid;
  bool target_pid_read = false;
  PointerTargetClear clear;
  // The windows above the target, topmost first. Their attributes are asked
  // all at once, then the geometry of those that can cover the point: two
  // round trips however many windows there are.
  std::vector<xcb_window_t> above;
  for (int i = count - 1; i >= 0; --i) {
    if (kids[i] == top) break;
    if (kids[i] == overlay && overlay != 0) continue;
    above.push_back(kids[i]);
  }
  std::vector<xcb_get_window_attributes_cookie_t> attribute_cookies;
  attribute_cookies.reserve(above.size());
  for (xcb_window_t c : above) attribute_cookies.push_back(xcb_get_window_attributes(conn.get(), c));
  std::vector<std::optional<xcb_get_geometry_cookie_t>> geometry_cookies(above.size());
  for (std::size_t i = 0; i < above.size(); ++i) {
    auto a = conn.reply(attribute_cookies[i], xcb_get_window_attributes_reply, "GetWindowAttributes");
    if (!a || (*a)->map_state != XCB_MAP_STATE_VIEWABLE || (*a)->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    geometry_cookies[i] = xcb_get_geometry(conn.get(), above[i]);
  }
  std::vector<x11::XReply<xcb_get_geometry_reply_t>> geometries(above.size());
  for (std::size_t i = 0; i < above.size(); ++i) {
    if (!geometry_cookies[i]) continue;
    if (auto g = conn.reply(*geometry_cookies[i], xcb_get_geometry_reply, "GetGeometry")) geometries[i] = std::move(*g);
  }
  for (std::size_t i = 0; i < above.size(); ++i) {
    xcb_window_t c = above[i];
    const auto& g = geometries[i];
    if (!g) continue;
    std::int32_t gx = g->x, gy = g->y, gw = g->width + 2 * g->border_width, gh = g->height + 2 * g->border_width;
    if (sx < gx || sy < gy || sx >= gx + gw || sy >= gy + gh) continue;
    if (!target_pid_read) {
      target_pid = x11::x11_window_client_pid(owners, w);
      target_pid_read = true;
    }
    // The client inside a frame, else the window itself.
    xcb_window_t client = c;
    std::optional<std::uint32_t> pid = x11::x11_window_client_pid(owners, c);
    if (!pid) {
      if (auto sub = conn.reply(xcb_query_tree(conn.get(), c), xcb_query_tree_reply, "QueryTree")) {
        const xcb_window_t* sk = xcb_query_tree_children(sub->get());
        for (int k = 0; k < xcb_query_tree_children_length(sub->get()) && !pid; ++k) {
          if (x11::window_net_wm_pid(conn, sk[k])) {
            client = sk[k];
            pid = x11::x11_window_client_pid(owners, sk[k]);
          }
        }
      }
    }
    auto title = x11::x11_window_title(conn, client);
    std::string shown = title ? *title : std::string();
    if (pid && target_pid && *pid == *target_pid) {
      if (!clear.own_window) {
        clear.own_window = client;
        clear.own_title = shown;
      }
      continue;
    }
    return fail(target_occluded_error(OccludingWindow{window, c, shown, pid, sx, sy}));
  }
  return clear;
}

std::optional<std::string> detect_toolkit_from_maps(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("libgtk-3.so") != std::string::npos) return "gtk3";
    if (line.find("libgtk-4.so") != std::string::npos) return "gtk4";
    if (line.find("libQt5Widgets") != std::string::npos) return "qt5";
    if (line.find("libQt6Widgets") != std::string::npos) return "qt6";
    if (line.find("libvcllo") != std::string::npos) return "libreoffice";
    if (line.find("libtk8") != std::string::npos) return "tk";
    if (line.find("libcef") != std::string::npos || line.find("chrome") != std::string::npos) return "chromium";
  }
  return std::nullopt;
}

}  // namespace kiv::platform::input
