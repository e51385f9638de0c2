#include "drag/drag_tool_support.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "compositor/niri.hpp"
#include "compositor/niri_layout.hpp"
#include "drag/gestures.hpp"
#include "focus/compositor_guard.hpp"
#include "input/persistent_vptr.hpp"
#include "pointer/pointer_common.hpp"
#include "session/wayland_session.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"

namespace kiv::platform::drag {

using namespace std::chrono_literals;

// The pointer tools' own properties: one text for every tool that takes them.
Json coordinate_frame_schema() { return pointer::coordinate_frame_schema(); }

Json delivery_mode_schema() { return pointer::delivery_mode_schema(); }

Json cursor_id_schema() {
  return Json{{"type", "string"}, {"description", "Optional multi-cursor instance id. Default: 'default'."}};
}

Json from_zoom_schema() {
  return Json{{"type", "boolean"},
              {"description",
               "Set true after a zoom call to auto-translate zoom-image pixel coordinates back to full-window space."}};
}

bool coordinate_frame_desktop(const Json& args) {
  if (!args.is_object()) return false;
  auto frame = args.find("coordinate_frame");
  if (frame != args.end() && frame->is_string() && frame->get_ref<const std::string&>() == "desktop") return true;
  auto scope = args.find("scope");
  return scope != args.end() && scope->is_string() && scope->get_ref<const std::string&>() == "desktop";
}

std::optional<double> number_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool foreground_mode(const Json& args) {
  auto mode = tools::optional_string_arg(args, "delivery_mode");
  if (!mode) return false;
  std::string lower;
  for (char c : *mode) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "foreground";
}

std::uint64_t working_steps(std::uint64_t steps, std::uint64_t max) {
  if (steps == 0) return 1;
  return std::min(steps, max);
}

std::int32_t truncate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string no_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

namespace {

// A tiled niri window that niri places nowhere cannot get a screenshot the
// agent could act on, so the agent is told what to change instead of being
// sent to take one. Failures of niri's own answers leave the store's refusal.
std::optional<ToolResult> niri_unplaced_window_refusal(std::uint64_t window) {
  if (!session::cached_wayland_session().native() || !compositor::wayland_native_input_active()) return std::nullopt;
  auto snapshot = compositor::niri_layout_snapshot(session::action_deadline_after(1s));
  if (!snapshot) return std::nullopt;
  if (!compositor::niri_window_by_id(*snapshot, window)) return std::nullopt;
  for (const auto& w : snapshot->windows) {
    if (w.id != window) continue;
    if (!w.layout || !w.layout->tiled || w.layout->tile_pos_in_workspace_view) return std::nullopt;
    return pointer::outcome_from_input_error(focus::foreground_unavailable_error(
        "niri window " + std::to_string(window) + ": " +
        compositor::niri_placement_text(compositor::NiriPlacement::PositionUnreported)));
  }
  return std::nullopt;
}

core::OwnerLabel owner_of(const Json& args) { return tools::optional_string_arg(args, "_session_id"); }

std::shared_ptr<core::SnapshotStore> store_of(const ToolContext& context) {
  return context ? context->snapshots : nullptr;
}

}  // namespace

Expected<double, ToolResult> resolve_action_window(const ToolContext& context, const Json& args, std::uint32_t pid,
                                                   std::uint64_t window) {
  if (args.is_object()) {
    auto native = args.find("_native_window_pixels");
    if (native != args.end() && native->is_boolean() && native->get<bool>()) return 1.0;
  }
  auto store = store_of(context);
  if (!store) {
    if (auto niri = niri_unplaced_window_refusal(window)) return unexpected(std::move(*niri));
    return unexpected(core::error_result_from_string(
        "screenshot_context_missing: no get_window_state screenshot of window " + std::to_string(window) +
        " in this session; call get_window_state first"));
  }
  auto frame = store->resolve_window_pixel_frame(static_cast<std::int32_t>(pid), window, owner_of(args));
  if (auto* refusal = std::get_if<ToolResult>(&frame)) {
    if (auto niri = niri_unplaced_window_refusal(window)) return unexpected(std::move(*niri));
    return unexpected(std::move(*refusal));
  }
  return std::get<core::WindowPixelFrame>(frame).pixel_scale;
}

Expected<ZoomMap, ToolResult> lookup_zoom_map(const ToolContext& context, const Json& args, std::uint32_t pid,
                                              std::uint64_t window) {
  auto store = store_of(context);
  std::optional<core::ZoomContext> zoom;
  if (store) zoom = store->lookup_window_snapshot(static_cast<std::int32_t>(pid), window, owner_of(args));
  if (!zoom) return unexpected(core::zoom_context_missing_refusal(static_cast<std::int32_t>(pid), window));
  return ZoomMap{zoom->origin_x, zoom->origin_y, zoom->zoom_factor};
}

ToolResult input_error_result(const Error& error) { return pointer::outcome_from_input_error(error); }

ToolResult task_error_result(const std::string& failure) {
  if (failure.rfind("Task error: ", 0) == 0) return core::error_result_from_string(failure);
  return core::error_result_from_string("Task error: " + failure);
}

std::chrono::milliseconds gesture_time_limit(std::uint64_t duration_ms, std::uint64_t steps) {
  return std::chrono::milliseconds(12000 + 40 * steps + duration_ms);
}

void release_expired_hold(const std::string& cursor_id, const actions::HeldButton& held) {
  // With native Wayland input the button is held by the cursor's persistent
  // virtual pointer.
  if (session::cached_wayland_session().native()) {
    (void)input::end_persistent_hold(cursor_id);
    return;
  }
  // Releases never pass the send gate, so a short scope of its own only
  // bounds the X round trips.
  session::ActionScope scope(session::new_action_scope(5s));
  (void)mpx_held_release(cursor_id, held.window_id, truncate_i32(held.x), truncate_i32(held.y),
                         static_cast<std::uint8_t>(held.button == actions::MouseButton::middle  ? 2
                                                   : held.button == actions::MouseButton::right ? 3
                                                                                                : 1));
}

std::shared_ptr<actions::HeldButtonTable> held_button_table(const ToolContext& context) {
  static std::mutex fallback_mutex;
  static std::shared_ptr<actions::HeldButtonTable> fallback;
  if (!context) {
    std::lock_guard lock(fallback_mutex);
    if (!fallback)
      fallback = std::make_shared<actions::HeldButtonTable>(actions::HeldButtonTable::kDefaultMaxHold,
                                                            release_expired_hold);
    return fallback;
  }
  std::lock_guard lock(context->mu);
  auto& slot = context->state["held_buttons"];
  if (!slot)
    slot = std::make_shared<actions::HeldButtonTable>(actions::HeldButtonTable::kDefaultMaxHold, release_expired_hold);
  return std::static_pointer_cast<actions::HeldButtonTable>(slot);
}

std::optional<std::string> release_session_held_buttons(const std::string& label,
                                                        core::PlatformToolContext& context) {
  std::shared_ptr<actions::HeldButtonTable> table;
  {
    std::lock_guard lock(context.mu);
    auto it = context.state.find("held_buttons");
    if (it == context.state.end() || !it->second) return std::nullopt;
    table = std::static_pointer_cast<actions::HeldButtonTable>(it->second);
  }
  auto held = table->take(label);
  // A press still on its way to the persistent pointer counts too.
  if (session::cached_wayland_session().native()) {
    if (held || input::persistent_pointer_claimed(label)) return input::end_persistent_hold(label);
    return std::nullopt;
  }
  if (!held) return std::nullopt;
  release_expired_hold(label, *held);
  return std::nullopt;
}

}  // namespace kiv::platform::drag
