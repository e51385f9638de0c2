// parallel_mouse_drag: two or more press-glide-release drags at once, each
// on the virtual master pointer of its own session, so several drags can
// draw in one window together. Items are read and their paths built before
// any input; every button is released on every path.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "actions/background_refusal.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "drag/drag_tool_support.hpp"
#include "kiv/core/pipeline/schema_fragments.hpp"
#include "drag/drag_tools.hpp"
#include "drag/gestures.hpp"
#include "drag/parallel_paths.hpp"
#include "input/server_check.hpp"
#include "pointer/agent_cursor.hpp"
#include "session/wayland_identity.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::drag {
namespace {

using core::Task;
using core::ToolDescriptor;

// Xtigervnc drops the second master's events; refuse before any input.
Result<Done> parallel_drag_x11_preflight() {
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail("XOpenDisplay returned null");
  return input::check_mpx_capable_server(*conn);
}

// `steps` + 1 points spaced evenly by length along the polyline (linear
// inside a segment); all the first point when the path has no length.
std::vector<PointF> resample_by_length(const std::vector<PointF>& path, std::uint64_t steps) {
  steps = std::max<std::uint64_t>(steps, 1);
  std::vector<double> lengths;
  double total = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    lengths.push_back(std::hypot(path[i].first - path[i - 1].first, path[i].second - path[i - 1].second));
    total += lengths.back();
  }
  std::vector<PointF> out;
  for (std::uint64_t k = 0; k <= steps; ++k) {
    if (path.empty()) break;
    if (!(total > 0)) {
      out.push_back(path.front());
      continue;
    }
    double want = total * static_cast<double>(k) / static_cast<double>(steps);
    std::size_t seg = 0;
    while (seg + 1 < lengths.size() && want > lengths[seg]) want -= lengths[seg++];
    const double t = lengths[seg] > 0 ? std::min(want / lengths[seg], 1.0) : 0;
    out.push_back({path[seg].first + (path[seg + 1].first - path[seg].first) * t,
                   path[seg].second + (path[seg + 1].second - path[seg].second) * t});
  }
  return out;
}

// The whole run as one batch for the driver's own compositor: every drag
// moves to its start and presses, then each step moves every drag (a drag
// with fewer points keeps its last one), then every drag releases.
std::vector<std::string> compositor_batch_lines(const std::vector<CompositorDragItem>& drags) {
  std::vector<std::vector<PointF>> points;
  std::size_t longest = 0;
  for (const auto& d : drags) {
    points.push_back(resample_by_length(d.points, d.steps));
    longest = std::max(longest, points.back().size());
  }
  auto move = [&](std::size_t i, std::size_t k) {
    const auto& p = points[i][std::min(k, points[i].size() - 1)];
    return "m " + drags[i].app_selector + " " + std::to_string(drags[i].index) + " " +
           compositor::kiv_compositor_coordinate(p.first) + " " + compositor::kiv_compositor_coordinate(p.second);
  };
  auto button = [&](std::size_t i, int down) {
    const int code = drags[i].button == 3 ? 273 : drags[i].button == 2 ? 274 : 272;
    return "b " + drags[i].app_selector + " " + std::to_string(drags[i].index) + " " + std::to_string(code) + " " +
           std::to_string(down);
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < drags.size(); ++i) {
    lines.push_back(move(i, 0));
    lines.push_back(button(i, 1));
  }
  for (std::size_t k = 1; k < longest; ++k)
    for (std::size_t i = 0; i < drags.size(); ++i) lines.push_back(move(i, k));
  for (std::size_t i = 0; i < drags.size(); ++i) lines.push_back(button(i, 0));
  return lines;
}

// The compositor's selector for a window: the process that the session's
// window list names for it; else the one process whose windows carry the
// title registered for it; else its registered application id.
Result<std::string> compositor_app_selector(std::uint64_t window) {
  const auto windows = tools::list_session_windows(std::nullopt);
  for (const auto& w : windows) {
    if (w.window_id != window) continue;
    if (w.pid) return "pid:" + std::to_string(*w.pid);
    break;
  }
  if (auto identity = session::wayland_identity_lookup(window)) {
    if (!identity->title.empty()) {
      std::set<std::uint32_t> owners;
      for (const auto& w : windows)
        if (w.title == identity->title && w.pid) owners.insert(*w.pid);
      if (owners.size() == 1) return "pid:" + std::to_string(*owners.begin());
    }
    if (!identity->app_id.empty()) return identity->app_id;
  }
  return fail("no known kiv-compositor app_id for window " + std::to_string(window) +
              "; call list_windows first so its Wayland identity is registered");
}

class ParallelMouseDragTool final : public core::DriverTool {
 public:
  explicit ParallelMouseDragTool(ToolContext context) : context_(std::move(context)) {}

  const ToolDescriptor& definition() const override {
    static const ToolDescriptor d = [] {
      auto number = [](std::string_view text) {
        return Json{{"type", "number"}, {"description", std::string(text)}};
      };
      Json props = Json::object();
      props["session"] = Json{{"type", "string"}, {"description", "Session/cursor id; also keys the virtual master pointer."}};
      props["window_id"] = Json{{"type", "integer"}, {"description", "Window id from list_windows."}};
      props["path"] = Json{{"type", "array"},
                           {"items", Json{{"type", "array"}, {"items", Json{{"type", "number"}}}}},
                           {"description",
                            "Explicit window-local waypoints [[x,y],...] (>=2); pressed once, glided through, released "
                            "once. Takes precedence over fn/from-to."}};
      props["fn"] = Json{{"type", "string"},
                         {"description",
                          "Expression y(x) in window-local pixels; sampled over [x_from,x_to]. Mutually exclusive with "
                          "from_x/to_x."}};
      props["x_from"] = number("Domain start (window-local x) when `fn` is used.");
      props["x_to"] = number("Domain end (window-local x) when `fn` is used.");
      props["samples"] = Json{{"type", "integer"}, {"minimum", 2}, {"maximum", 400},
                              {"description", "Waypoints sampled along `fn`. Default: 80."}};
      props["from_x"] = number("Straight-segment start X (window-local pixels).");
      props["from_y"] = number("Straight-segment start Y (window-local pixels).");
      props["to_x"] = number("Straight-segment end X (window-local pixels).");
      props["to_y"] = number("Straight-segment end Y (window-local pixels).");
      props["button"] = core::mouse_button_arg_schema();
      props["duration_ms"] = Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 10000},
                                  {"description", "Default: 1500 for fn paths, 500 for straight."}};
      props["steps"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 300},
                            {"description", "Motion sub-steps along the whole path. Default: scaled to path length."}};
      Json item{{"type", "object"},
                {"required", Json::array({"session", "window_id"})},
                {"properties", std::move(props)},
                {"additionalProperties", false}};
      Json drags{{"type", "array"},
                 {"minItems", 2},
                 {"description", "Two or more drag gestures to run concurrently, each on its own virtual master pointer."},
                 {"items", std::move(item)}};
      Json schema{{"type", "object"},
                  {"required", Json::array({"drags"})},
                  {"properties", Json{{"drags", std::move(drags)}}},
                  {"additionalProperties", false}};
      return tools::make_descriptor(
          "parallel_mouse_drag",
          "Run multiple mouse drag gestures concurrently via Linux MPX/XI2 virtual master pointers. Each drag item runs "
          "on its own session-scoped master pointer (true same-window concurrent draws on X11). Each item presses "
          "once, glides continuously through its whole path, and releases once \u2014 one smooth held drag, not a "
          "chain of clicks. A path is given either as a straight segment (from_x/from_y \u2192 to_x/to_y) or as a "
          "function `fn` = y(x) sampled over [x_from, x_to] in window-local pixels (e.g. fn:\"x\" is a diagonal, "
          "fn:\"300+120*sin(x/40)\" a sine wave). Functions support + - * / ^, sin/cos/tan, sqrt, abs, exp, ln, pi, "
          "e.",
          std::move(schema), tools::Hints{false, true, false, true});
    }();
    return d;
  }

  Task<ToolResult> call(const Json& args_in, const core::CallContext&) override {
    const Json args = args_in;
    if (actions::inject_socket_configured()) {
      // The driver's own compositor runs every drag as one batch.
      auto drags = read_drags_array(args);
      if (!drags) co_return core::error_result_from_string(std::move(drags).error());
      std::vector<CompositorDragItem> items;
      std::string failure;
      for (std::size_t i = 0; i < drags->size(); ++i) {
        auto item = read_compositor_item((*drags)[i], i);
        if (!item) co_return core::error_result_from_string(std::move(item).error());
        const std::uint64_t window = tools::u64_arg((*drags)[i], "window_id").value_or(0);
        auto selector_job = [window] { return compositor_app_selector(window); };
        auto selector = co_await tools::run_blocking<Result<std::string>>(selector_job, &failure);
        if (!selector) co_return task_error_result(failure);
        if (!*selector) co_return core::error_result_from_string(selector->error().message());
        item->app_selector = **selector;
        items.push_back(std::move(*item));
      }
      auto batch_job = [items] { return compositor::send_compositor_command(compositor_batch_lines(items)); };
      auto sent = co_await tools::run_blocking<Result<Done>>(batch_job, &failure);
      if (!sent) co_return task_error_result(failure);
      if (!*sent) co_return core::error_result_from_string(sent->error().message());
      co_return core::text_result("Ran " + std::to_string(items.size()) +
                                  " concurrent drags (multi-cursor via kiv-compositor).");
    }
    if (session::cached_wayland_session().native())
      co_return core::error_result_from_str(
          "parallel_mouse_drag requires the kiv-compositor inject socket on Wayland (set KIV_INJECT_SOCKET to the "
          "kiv-compositor control socket), or run the target under X11.");
    std::string failure;
    auto preflight_job = [] { return parallel_drag_x11_preflight(); };
    auto preflight = co_await tools::run_blocking<Result<Done>>(preflight_job, &failure);
    if (!preflight) co_return task_error_result(failure);
    if (!*preflight) co_return core::error_result_from_string(preflight->error().message());

    auto drags = read_drags_array(args);
    if (!drags) co_return core::error_result_from_string(std::move(drags).error());
    std::vector<ParallelDragItem> items;
    for (const auto& raw : *drags) {
      auto draft = read_x11_item(raw);
      if (!draft) co_return core::error_result_from_string(std::move(draft).error());
      const std::uint64_t window = draft->window_id;
      auto origin_job = [window] { return window_point_to_root(window, 0, 0); };
      auto origin = co_await tools::run_blocking<Result<PointI>>(origin_job, &failure);
      if (!origin) co_return task_error_result(failure);
      if (!*origin) co_return core::error_result_from_string(origin->error().message());
      items.push_back(settle_x11_item(*draft, (*origin)->first, (*origin)->second));
      // The item's cursor waits at its first point with the button shown held.
      const auto& item = items.back();
      const pointer::ScreenPoint first{double(item.points.front().first), double(item.points.front().second)};
      pointer::record_cursor_position(item.session, first.first, first.second);
      pointer::send_agent_cursor_update(item.session, pointer::WindowUpdate{item.window_id});
      pointer::send_agent_cursor_update(item.session, pointer::PositionUpdate{first, std::nullopt});
      pointer::send_agent_cursor_update(item.session, pointer::ButtonHeldUpdate{true});
    }
    std::chrono::milliseconds budget{0};
    for (const auto& item : items) budget = std::max(budget, gesture_time_limit(item.duration_ms, item.steps));
    std::function<Result<Done>()> work = [items]() { return mpx_path_move(items); };
    auto outcome = co_await timed_step<Done>("parallel_mouse_drag", budget, work, &failure);
    if (!outcome || !*outcome) {
      for (const auto& item : items) pointer::send_agent_cursor_update(item.session, pointer::ButtonHeldUpdate{false});
      if (!outcome) co_return task_error_result(failure);
      co_return input_error_result(outcome->error());
    }
    // Each cursor rests at its drag's last point, turned the way the last
    // stretch went.
    for (const auto& item : items) {
      const auto& last = item.points.back();
      const auto& prev = item.points[item.points.size() - 2];
      const pointer::ScreenPoint at{double(last.first), double(last.second)};
      pointer::record_cursor_position(item.session, at.first, at.second);
      pointer::send_agent_cursor_update(
          item.session, pointer::PositionUpdate{at, std::atan2(double(last.second - prev.second),
                                                               double(last.first - prev.first))});
      pointer::send_agent_cursor_update(item.session, pointer::ButtonHeldUpdate{false});
      pointer::send_agent_cursor_update(item.session, pointer::TargetPointUpdate{at});
    }
    co_return core::with_structured_content(
        core::text_result("\u2705 Ran " + std::to_string(items.size()) + " MPX drag gesture(s) concurrently."),
        Json{{"count", static_cast<std::uint64_t>(items.size())}});
  }

 private:
  ToolContext context_;
};

}  // namespace

std::shared_ptr<core::DriverTool> make_parallel_mouse_drag_tool(const std::shared_ptr<core::PlatformToolContext>& c) {
  return std::make_shared<ParallelMouseDragTool>(c);
}

}  // namespace kiv::platform::drag
