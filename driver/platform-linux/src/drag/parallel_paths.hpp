// The items of a parallel drag: each item's window-local path (explicit
// waypoints, a function y(x) sampled over a range, or a straight segment),
// its session, button, duration and steps. Readers refuse with the sentence
// the agent reads; the first refusal in array order wins. Counts and times
// are clamped here to the schema's bounds, so no value that slipped past the
// schema can make a drag hold its button for longer than the schema allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::platform::drag {

using PointF = std::pair<double, double>;
using PointI = std::pair<std::int32_t, std::int32_t>;

inline constexpr std::uint64_t kMaxDurationMs = 10000;
inline constexpr std::uint64_t kMaxParallelSteps = 300;

// One drag of the X11 route: root points of one session's master pointer.
struct ParallelDragItem {
  std::string session;
  std::vector<PointI> points;
  std::uint64_t window_id = 0;
  std::uint64_t duration_ms = 500;
  std::uint64_t steps = 24;
  std::uint8_t button = 1;
};

// An item read on the X11 route, before the window's root origin is known.
struct X11ItemDraft {
  std::string session;
  std::vector<PointF> path;  // window-local
  std::uint64_t window_id = 0;
  std::uint64_t duration_ms = 500;
  std::uint8_t button = 1;
  std::optional<std::uint64_t> steps;  // as given (clamped later)
};

// One drag of the compositor route.
struct CompositorDragItem {
  std::string app_selector;
  std::vector<PointF> points;
  std::uint64_t index = 0;
  std::uint64_t steps = 60;
  std::uint8_t button = 1;
};

// The `drags` array with at least two items, or the refusal.
Expected<std::vector<Json>, std::string> read_drags_array(const Json& args);

Expected<X11ItemDraft, std::string> read_x11_item(const Json& item);
// Root points (rounded half away from zero, saturated) and the steps: the
// given value clamped to 1..300, else round(path length / 3) in 24..300.
ParallelDragItem settle_x11_item(const X11ItemDraft& draft, double origin_x, double origin_y);

Expected<CompositorDragItem, std::string> read_compositor_item(const Json& item, std::uint64_t index);

// Samples y = f(x) at `samples` points over [x_from, x_to], keeping only
// finite points; refuses unparsable expressions, other variables and fewer
// than two finite points.
Expected<std::vector<PointF>, std::string> sample_function_path(const std::string& expression, double x_from,
                                                                double x_to, std::uint64_t samples);

// "left"/"middle"/"right" words to X button numbers (anything else: 1).
std::uint8_t button_number(const Json& value);

}  // namespace kiv::platform::drag
