#include "keyboard/chord_delivery.hpp"

#include <nlohmann/json.hpp>

#include "actions/action_frame.hpp"
#include "actions/background_refusal.hpp"
#include "actions/route_outcome.hpp"
#include "actions/process_tree.hpp"
#include "actions/terminal_pty.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "input/key_names.hpp"
#include "keyboard/key_chord.hpp"
#include "keyboard/key_focus_steps.hpp"
#include "keyboard/key_input.hpp"
#include "lane/admitted_route.hpp"
#include "lane/isolated_lane.hpp"
#include "keyboard/keyboard_delivery.hpp"
#include "pointer/pointer_common.hpp"
#include "input/xtest.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "session/wayland_session.hpp"
#include "tools/set_value_report.hpp"
#include "tools/wayland_delivery.hpp"
#include "tools/window_owner_check.hpp"
#include "compositor/keyboard_backends.hpp"
#include "focus/interaction_lock.hpp"
#include "focus/screen_lock.hpp"

namespace kiv::platform::keyboard {

namespace {

constexpr std::uint32_t kReturnKeysym = 0xFF0D;

struct ChordOutcome {
  KeyDelivery delivery;
};

// The compositor input plug-in's isolated lane takes one chord for the exact
// top-level window: a chosen window, a child element or point, or (for
// hotkey) a list with other than one key besides the modifiers is refused
// before anything reaches the lane.
std::variant<lane::IsolatedInputAction, ToolResult> isolated_chord(const Json& args, const ChordCall& call,
                                                                   bool element, bool exact) {
  const std::string what = call.tool == "hotkey" ? "hotkeys" : "keys";
  if (!exact) return actions::route_refusal_outcome("an exact window_id is required for isolated " + what);
  if (element || (args.is_object() && (args.contains("x") || args.contains("y"))))
    return actions::route_refusal_outcome("isolated " + what +
                                          " address the exact top-level; first click the child explicitly");
  if (call.tool == "hotkey" && args.is_object()) {
    auto keys = args.find("keys");
    if (keys != args.end() && keys->is_array()) {
      std::size_t others = 0;
      bool strings = true;
      for (const auto& k : *keys) {
        if (!k.is_string()) strings = false;
        else if (!is_command_modifier(k.get_ref<const std::string&>())) ++others;
      }
      if (!strings || others != 1)
        return actions::route_refusal_outcome("isolated hotkeys require exactly one non-modifier key");
    }
  }
  lane::IsolatedInputAction chord;
  chord.kind = lane::IsolatedInputAction::Kind::key_chord;
  chord.name = call.key;
  chord.modifiers = call.modifiers;
  return chord;
}

}  // namespace

std::string desktop_path_word() { return session::cached_wayland_session().native() ? "wayland_focused" : "xtest"; }

Task<std::optional<Result<Done>>> desktop_key_step(std::string label, std::string key,
                                                  std::vector<std::string> modifiers, std::string* failure) {
  std::vector<std::string> keys = modifiers;
  keys.push_back(key);
  return desktop_key_step(std::move(label), std::move(key), std::move(modifiers), std::move(keys), failure);
}

Task<std::optional<Result<Done>>> desktop_key_step(std::string label, std::string key,
                                                  std::vector<std::string> modifiers,
                                                  std::vector<std::string> wayland_keys, std::string* failure) {
  std::function<Result<Done>()> step = [key = std::move(key), modifiers = std::move(modifiers),
                                        wayland_keys = std::move(wayland_keys)]() -> Result<Done> {
    // The keys land in whatever holds the keyboard focus: never into a
    // locked session, and never inside another action's guarded run.
    auto lock = focus::acquire_interaction_lock();
    if (!lock) return fail(lock.error());
    if (auto locked = focus::check_screen_lock(2, std::string("desktop input addresses no window")))
      return fail(*locked);
    if (session::cached_wayland_session().native()) {
      // No window is named: the compositor's focused window takes them.
      if (wayland_keys.size() == 1) return compositor::send_key_via_backends(wayland_keys.front());
      return compositor::send_keys_via_backends(std::nullopt, wayland_keys);
    }
    return xtest_send_keys(key, modifiers);
  };
  return blocking_action_step<Done>(std::move(label), kKeyStepBudget, std::move(step), failure);
}

Task<ToolResult> run_chord_window_road(const Json& args, const ChordCall& call,
                                       const std::optional<ElementTarget>& element) {
  // The target window.
  auto target = co_await target_window(call.pid, call.window_id, element);
  if (auto* refusal = std::get_if<ToolResult>(&target)) co_return std::move(*refusal);
  // A window named by its id must be the pid's own (an element's is proven, a chosen one is the pid's).
  auto owned =
      tools::check_window_owner(call.tool, call.pid, element || call.window_chosen ? std::nullopt : call.window_id);
  if (auto refused = co_await std::move(owned)) co_return std::move(*refused);
  const TargetWindow window = std::get<TargetWindow>(target);
  const RequestedMode mode = delivery_mode_arg(args);

  if (mode != RequestedMode::foreground && lane::hyprland_input_plugin_enabled()) {
    auto isolated = isolated_chord(args, call, element.has_value(), window.exact && !call.window_chosen);
    if (auto* refusal = std::get_if<ToolResult>(&isolated)) co_return std::move(*refusal);
    {
      // The lane addresses the top-level itself: the cursor glides to the
      // window, not to an element or point.
      auto gliding = key_tool_glide(args, window.window, window.pid, std::nullopt, std::nullopt);
      co_await std::move(gliding);
    }
    auto task = lane::dispatch_admitted_action(std::get<lane::IsolatedInputAction>(std::move(isolated)), args,
                                               window.window, window.pid);
    auto r = co_await std::move(task);
    co_return r;
  }
  {
    auto job = [window, mode] { return background_key_refusals(window.pid, mode); };
    auto refused = co_await tools::run_blocking<std::optional<ToolResult>>(std::move(job));
    if (refused && *refused) co_return std::move(**refused);
  }
  {
    auto key = call.key;
    auto modifiers = call.modifiers;
    auto job = [key, modifiers, window, mode] {
      return plan_key_delivery(key, modifiers, window.window, window.pid, mode);
    };
    std::string failure;
    auto planned = co_await tools::run_blocking<std::optional<ToolResult>>(std::move(job), &failure);
    // A close request may already have gone out: never deliver the chord too.
    if (!planned) co_return core::error_result_from_string("Task error: " + failure);
    if (*planned) co_return std::move(**planned);
  }
  {
    auto modifiers = call.modifiers;
    auto job = [window, modifiers, mode] { return qt_shortcut_refusal(window.pid, window.window, modifiers, mode); };
    auto refused = co_await tools::run_blocking<std::optional<ToolResult>>(std::move(job));
    if (refused && *refused) co_return std::move(**refused);
  }

  auto point = pixel_point_arg(call.tool, args, element.has_value());
  if (auto* refusal = std::get_if<ToolResult>(&point)) co_return std::move(*refusal);
  auto pixel = std::get<std::optional<PixelPoint>>(point);

  if (actions::native_hyprland_session(mode)) {
    // Hyprland in the foreground: the compositor input plug-in presses the
    // chord in the exact window once the target holds the focus.
    if (!window.exact || call.window_chosen)
      co_return actions::unsupported_operation_outcome("an exact window_id is required");
    // The one-key rule is the hotkey's: press_key's key text is checked below.
    if (call.tool == "hotkey" && args.is_object()) {
      auto keys = args.find("keys");
      if (keys != args.end() && keys->is_array()) {
        std::size_t others = 0;
        bool strings = true;
        for (const auto& k : *keys) {
          if (!k.is_string()) strings = false;
          else if (!is_command_modifier(k.get_ref<const std::string&>())) ++others;
        }
        if (!strings || others != 1)
          co_return actions::unsupported_operation_outcome("hotkeys require exactly one non-modifier key");
      }
    }
    auto chord = call.as_given ? validate_key_chord(call.as_given->first, call.as_given->second)
                               : validate_key_chord(call.key, call.modifiers);
    if (!chord) co_return actions::unsupported_operation_outcome("invalid modified key chord");
    // The target gets the focus first (a click at the point, or the window
    // activated and the element focused); then the chord alone.
    KeyTarget focus_target{pixel, element, call.context, &args, window.window, window.pid, call.call_context};
    auto focusing = key_tool_focus_step(std::move(focus_target));
    auto focused = co_await std::move(focusing);
    if (focused) co_return std::move(*focused);
    if (!pixel) {
      auto gliding = key_tool_glide(args, window.window, window.pid, element, std::nullopt);
      co_await std::move(gliding);
    }
    lane::IsolatedInputAction press;
    press.kind = lane::IsolatedInputAction::Kind::key_chord;
    press.name = chord->key;
    press.modifiers = chord->modifiers;
    auto task = lane::dispatch_hyprland_plugin_action(std::move(press), args, window.window, window.pid);
    auto r = co_await std::move(task);
    co_return r;
  }

  {
    auto gliding = key_tool_glide(args, window.window, window.pid, element, pixel);
    co_await std::move(gliding);
  }

  if (actions::inject_socket_configured()) {
    // The driver's own compositor sends the key to the process focus-free,
    // in the background too; the named element or the clicked point gets the
    // focus first so the key goes where the call said.
    KeyTarget focus_target{pixel, element, call.context, &args, window.window, window.pid, call.call_context};
    auto focusing = key_tool_element_focus(std::move(focus_target));
    auto focused = co_await std::move(focusing);
    if (focused) co_return std::move(*focused);
    std::vector<std::string> keys = call.modifiers;
    keys.push_back(call.key);
    const std::uint32_t pid = window.pid;
    const bool hotkey = call.tool == "hotkey";
    std::function<Result<Done>()> step = [pid, keys, hotkey]() -> Result<Done> {
      if (!hotkey && keys.size() == 1) return compositor::kiv_compositor_key(pid, keys.front());
      return compositor::kiv_compositor_hotkey(pid, keys);
    };
    std::string failure;
    auto finished = co_await blocking_action_step<Done>(call.tool, kKeyStepBudget, std::move(step), &failure);
    if (!finished) co_return core::error_result_from_string("Task error: " + failure);
    if (!*finished) co_return core::error_result_from_string(finished->error().message());
    co_return core::text_result(hotkey ? "Pressed hotkey '" + call.chord_text + "' (focus-free via kiv-compositor)."
                                       : "Pressed key '" + call.key + "' (focus-free via kiv-compositor).");
  }

  const bool native = session::cached_wayland_session().native();
  if (call.tool == "hotkey" && mode == RequestedMode::foreground && native && element) {
    // A Chromium-family renderer takes keys only where the pointer put its
    // focus: the element's centre is clicked before the chord.
    const std::uint32_t pid = window.pid;
    const std::uint64_t id = window.window;
    actions::TargetDescription described;
    described.element = element->ref;
    auto job = [pid, id, described]() -> std::optional<Result<actions::WindowLocalPoint>> {
      if (!actions::is_chromium_family_app(pid)) return std::nullopt;
      return actions::element_point_in_window(pid, described, id);
    };
    std::string failure;
    auto placed = co_await tools::run_blocking<std::optional<Result<actions::WindowLocalPoint>>>(std::move(job),
                                                                                               &failure);
    if (!placed) co_return core::error_result_from_string("Task error: " + failure);
    if (*placed) {
      const auto& point = **placed;
      if (!point) co_return core::error_result_from_string(point.error().message());
      // The point is in the window's own pixels whatever frame the call
      // named for its own coordinates.
      Json own = args.is_object() ? args : Json::object();
      own.erase("scope");
      own.erase("coordinate_frame");
      FocusClick click{call.context, &own, window.window, point->x, point->y, window.pid, true, false,
                       call.call_context};
      auto clicking = key_tool_focus_click(std::move(click));
      auto clicked = co_await std::move(clicking);
      if (clicked.refused) co_return std::move(*clicked.refused);
    }
  }

  // The pixel focus form: the click tool clicks the point (with its own
  // routes, refusals and evidence) so the key goes to what it focused.
  std::optional<std::pair<std::int32_t, std::int32_t>> clicked;
  if (pixel) {
    FocusClick click{call.context, &args, window.window, pixel->x, pixel->y, window.pid,
                     mode == RequestedMode::foreground, core::arg_bool(args, "from_zoom"), call.call_context};
    auto clicking = key_tool_focus_click(std::move(click));
    auto done = co_await std::move(clicking);
    if (done.refused) co_return std::move(*done.refused);
    clicked = clicked_point(done, *pixel);
  }

  if (native) {
    // Native Wayland: the chord goes to the confirmed window through the
    // compositor's keyboard routes.
    std::vector<std::string> keys = call.modifiers;
    keys.push_back(call.key);
    std::optional<element::FocusTarget> named;
    if (element) named = element->focus_target();
    auto wayland = tools::wayland_key_road(call.tool, window.pid, window.window, {keys}, mode, named,
                                           element ? std::optional<std::uint64_t>(element->row) : std::nullopt);
    auto wayland_result = co_await std::move(wayland);
    co_return wayland_result;
  }

  const std::string session_key = core::cursor_session_key(args);
  // A bare Return to a process in a terminal goes to the terminal's pty.
  const auto keysym = input::parse_key_name(call.key);
  const bool terminal_return =
      call.tool == "press_key" && !element && call.modifiers.empty() && keysym && *keysym == kReturnKeysym;
  std::optional<element::FocusTarget> focus;
  if (element) focus = element->focus_target();
  const std::uint64_t element_row = element ? element->row : 0;
  const std::string key = call.key;
  const std::vector<std::string> modifiers = call.modifiers;
  std::function<Result<KeyDelivery>()> step = [=]() -> Result<KeyDelivery> {
    if (terminal_return) {
      auto pty = actions::find_terminal_pty(window.pid, window.window, "\n");
      if (pty.kind == actions::PtyDelivery::Kind::failed) return fail(pty.error);
      if (pty.kind == actions::PtyDelivery::Kind::delivered) return KeyDelivery{KeyDelivery::Kind::pty, {}, false};
    }
    if (mode == RequestedMode::foreground) {
      auto run = foreground_send_key_chord(window.pid, window.window, key, modifiers, focus);
      if (!run) return fail(run.error());
      return KeyDelivery{KeyDelivery::Kind::foreground, std::move(*run), false};
    }
    KeyboardDeliveryRequest request{session_key, window.pid, window.window, std::nullopt, key, modifiers, focus,
                                    element_row};
    request.point = clicked;
    auto sent = mpx_keyboard_delivery(request);
    if (!sent) return fail(sent.error());
    if (sent->synthetic()) return KeyDelivery{KeyDelivery::Kind::synthetic, {}, false};
    return KeyDelivery{KeyDelivery::Kind::master_keyboard, {}, sent->master->focus_restored, sent->master->keys};
  };
  std::string failure;
  auto finished = co_await blocking_action_step<KeyDelivery>(call.tool, kKeyStepBudget, std::move(step), &failure);
  if (!finished) co_return core::error_result_from_string("Task error: " + failure);
  auto& delivered = *finished;
  if (!delivered) {
    // hotkey focuses the named element before the chord in the foreground:
    // an element gone since the snapshot is a stale token, as on the other
    // roads, not an input failure.
    const Error& e = delivered.error();
    if (call.tool == "hotkey" && element && mode == RequestedMode::foreground &&
        e.kind() == ErrorKind::cached_element_gone)
      co_return tools::stale_element_token_result("hotkey", element->row, e.message());
    co_return pointer::outcome_from_input_error(e);
  }
  const std::string action_text = call.tool == "press_key"
                                      ? "Pressed key '" + call.key + "'"
                                      : "Pressed " + call.chord_text + " on pid " + std::to_string(window.pid);
  co_return key_action_result(action_text, *delivered);
}

}  // namespace kiv::platform::keyboard
