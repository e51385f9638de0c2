#include "drag/parallel_paths.hpp"

#include <muParser.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "input/xtest.hpp"

namespace kiv::platform::drag {
namespace {

std::optional<double> number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::uint64_t> count(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<PointF> waypoint(const Json& entry) {
  if (!entry.is_array() || entry.size() < 2 || !entry[0].is_number() || !entry[1].is_number()) return std::nullopt;
  return PointF{entry[0].get<double>(), entry[1].get<double>()};
}

std::uint64_t clamp_steps(std::uint64_t steps) { return std::clamp<std::uint64_t>(steps, 1, kMaxParallelSteps); }

}  // namespace

std::uint8_t button_number(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "middle") return 2;
    if (s == "right") return 3;
  }
  return 1;
}

Expected<std::vector<Json>, std::string> read_drags_array(const Json& args) {
  if (!args.is_object()) return unexpected(std::string("drags[] is required."));
  auto it = args.find("drags");
  if (it == args.end() || !it->is_array()) return unexpected(std::string("drags[] is required."));
  if (it->size() < 2) return unexpected(std::string("parallel_mouse_drag requires at least two drag items."));
  return std::vector<Json>(it->begin(), it->end());
}

Expected<std::vector<PointF>, std::string> sample_function_path(const std::string& expression, double x_from,
                                                                double x_to, std::uint64_t samples) {
  mu::Parser parser;
  double x = 0;
  try {
    parser.DefineConst("pi", 3.141592653589793);
    parser.DefineConst("e", 2.718281828459045);
    parser.DefineVar("x", &x);
    parser.SetExpr(expression);
    (void)parser.Eval();  // parses; the value at x = 0 is not used
  } catch (const mu::Parser::exception_type& e) {
    switch (e.GetCode()) {
      case mu::ecUNASSIGNABLE_TOKEN:
      case mu::ecTOO_FEW_PARAMS:
      case mu::ecTOO_MANY_PARAMS:
        return unexpected("fn must be in terms of x: " + std::string(e.GetMsg()));
      default:
        return unexpected("invalid fn '" + expression + "': " + std::string(e.GetMsg()));
    }
  }
  std::vector<PointF> out;
  const std::uint64_t n = std::max<std::uint64_t>(samples, 2);
  for (std::uint64_t i = 0; i < n; ++i) {
    x = x_from + static_cast<double>(i) * (x_to - x_from) / static_cast<double>(n - 1);
    double y = 0;
    try {
      y = parser.Eval();
    } catch (const mu::Parser::exception_type&) {
      continue;
    }
    if (std::isfinite(x) && std::isfinite(y)) out.emplace_back(x, y);
  }
  if (out.size() < 2) return unexpected(std::string("fn produced fewer than 2 finite points over the domain"));
  return out;
}

Expected<X11ItemDraft, std::string> read_x11_item(const Json& item) {
  if (!item.is_object() || !item.contains("session") || !item["session"].is_string())
    return unexpected(std::string("each drag item requires session."));
  auto window = count(item, "window_id");
  if (!window) return unexpected(std::string("each drag item requires window_id."));
  X11ItemDraft d;
  d.session = item["session"].get<std::string>();
  d.window_id = *window;
  const bool has_fn = item.contains("fn") && item["fn"].is_string();
  d.duration_ms = has_fn ? 1500 : 500;
  if (item.contains("path") && item["path"].is_array()) {
    for (const auto& entry : item["path"]) {
      auto p = waypoint(entry);
      if (!p) return unexpected(std::string("each `path` entry must be [x, y]."));
      d.path.push_back(*p);
    }
    if (d.path.size() < 2) return unexpected(std::string("`path` needs at least 2 points."));
  } else if (has_fn) {
    auto from = number(item, "x_from");
    if (!from) return unexpected(std::string("`fn` requires x_from."));
    auto to = number(item, "x_to");
    if (!to) return unexpected(std::string("`fn` requires x_to."));
    auto samples = count(item, "samples");
    std::uint64_t n = samples ? std::clamp<std::uint64_t>(*samples, 2, 400) : 80;
    auto sampled = sample_function_path(item["fn"].get<std::string>(), *from, *to, n);
    if (!sampled) return unexpected(std::move(sampled).error());
    d.path = std::move(*sampled);
  } else {
    auto fx = number(item, "from_x"), fy = number(item, "from_y"), tx = number(item, "to_x"), ty = number(item, "to_y");
    if (!fx || !fy || !tx || !ty)
      return unexpected(
          std::string("each drag item requires either `fn`+x_from+x_to, or from_x/from_y/to_x/to_y."));
    d.path = {{*fx, *fy}, {*tx, *ty}};
  }
  d.button = button_number(item.value("button", Json()));
  // The schema allows at most 10 s; a larger value that got past it is cut
  // there, so a drag never holds its button for longer.
  if (auto ms = count(item, "duration_ms")) d.duration_ms = std::min(*ms, kMaxDurationMs);
  d.steps = count(item, "steps");
  return d;
}

ParallelDragItem settle_x11_item(const X11ItemDraft& draft, double origin_x, double origin_y) {
  ParallelDragItem out;
  out.session = draft.session;
  out.window_id = draft.window_id;
  out.duration_ms = draft.duration_ms;
  out.button = draft.button;
  for (const auto& [x, y] : draft.path) out.points.emplace_back(input::to_pixel(x + origin_x), input::to_pixel(y + origin_y));
  if (draft.steps) {
    out.steps = clamp_steps(*draft.steps);
  } else {
    double length = 0;
    for (std::size_t i = 1; i < out.points.size(); ++i) {
      double dx = static_cast<double>(out.points[i].first) - out.points[i - 1].first;
      double dy = static_cast<double>(out.points[i].second) - out.points[i - 1].second;
      length += std::hypot(dx, dy);
    }
    out.steps = static_cast<std::uint64_t>(std::clamp(std::round(length / 3.0), 24.0, 300.0));
  }
  return out;
}

Expected<CompositorDragItem, std::string> read_compositor_item(const Json& item, std::uint64_t index) {
  std::optional<std::uint64_t> window = item.is_object() ? count(item, "window_id") : std::nullopt;
  if (!window) return unexpected(std::string("each drag item requires window_id."));
  CompositorDragItem out;
  out.index = index;
  if (item.contains("path") && item["path"].is_array()) {
    for (const auto& entry : item["path"])
      if (auto p = waypoint(entry)) out.points.push_back(*p);
    if (out.points.size() < 2) return unexpected(std::string("drag path needs at least 2 points."));
  } else {
    auto fx = number(item, "from_x"), fy = number(item, "from_y"), tx = number(item, "to_x"), ty = number(item, "to_y");
    if (!fx || !fy || !tx || !ty)
      return unexpected(std::string("each drag item requires path[] or from_x/from_y/to_x/to_y."));
    out.points = {{*fx, *fy}, {*tx, *ty}};
  }
  auto steps = count(item, "steps");
  out.steps = steps ? clamp_steps(*steps) : 60;
  out.button = button_number(item.value("button", Json()));
  return out;
}

}  // namespace kiv::platform::drag
