// type_text: text into one exact window of one process, by an AT-SPI write
// into a proven element where one is known, else as real key events (the
// session's master keyboard in the background, the core keyboard under the
// focus guard in the foreground); or with the desktop scope into the focused
// application.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/process_tree.hpp"
#include "actions/route_outcome.hpp"
#include "actions/terminal_pty.hpp"
#include "actions/unknown_effect.hpp"
#include "element/editable_insert.hpp"
#include "element/element_value.hpp"
#include "compositor/hyprland_lanes.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "lane/admitted_route.hpp"
#include "lane/isolated_lane.hpp"
#include "input/feeder.hpp"
#include "input/pointer_target.hpp"
#include "input/qt5_focus_bridge.hpp"
#include "input/tk_send.hpp"
#include "atspi/native/focused_element.hpp"
#include "keyboard/chord_delivery.hpp"
#include "keyboard/entry_guess.hpp"
#include "keyboard/entry_insert.hpp"
#include "keyboard/chord_road.hpp"
#include "keyboard/key_focus_steps.hpp"
#include "keyboard/key_input.hpp"
#include "keyboard/key_schema.hpp"
#include "pointer/animate_cursor.hpp"
#include "pointer/pointer_common.hpp"
#include "keyboard/text_insert.hpp"
#include "keyboard/tool_makers.hpp"
#include "keyboard/typing_routes.hpp"
#include "tools/set_value_report.hpp"
#include "tools/type_text_compositor.hpp"
#include "tools/type_text_terminal.hpp"
#include "tools/type_text_wayland.hpp"
#include "kiv/core/browser/browser_tools.hpp"
#include "kiv/core/pipeline/call_identity.hpp"
#include "kiv/core/pipeline/schema_fragments.hpp"
#include "kiv/core/service/argument_readers.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tools/tool_frame.hpp"
#include "tools/wayland_delivery.hpp"
#include "tools/element_prechecks.hpp"
#include "tools/window_owner_check.hpp"
#include "compositor/keyboard_backends.hpp"
#include "compositor/niri.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/interaction_lock.hpp"
#include "focus/paced_typing.hpp"
#include "focus/screen_lock.hpp"

namespace kiv::platform::keyboard {
namespace {

using tools::Hints;
using tools::make_descriptor;

constexpr const char* kTargetedLabel = "via targeted AT-SPI";
constexpr const char* kProcessLabel = "via AT-SPI";

// " Warning: {}." after the summary, and the warning in the evidence.
void append_typing_warning(ToolResult& result, const std::string& warning) {
  if (!result.content.empty()) result.content.front().text += " Warning: " + warning + ".";
  if (result.structured && result.structured->get().is_object()) result.structured->get()["warning"] = warning;
}

// The isolated lane's key steps for the text, or its refusal; an empty text
// is refused rather than answered as typed.
std::variant<std::vector<lane::IsolatedInputAction>, ToolResult> isolated_text_steps(const std::string& text,
                                                                                     bool foreground = false) {
  auto refuse = [foreground](const std::string& why) {
    return foreground ? actions::unsupported_operation_outcome(why) : actions::route_refusal_outcome(why);
  };
  auto keys = compositor::hyprland_text_key_actions(text);
  if (!keys) return refuse(keys.error().message());
  if (keys->empty()) return refuse(std::string(foreground ? "foreground" : "background") + " text must not be empty");
  std::vector<lane::IsolatedInputAction> steps;
  for (const auto& k : *keys) {
    lane::IsolatedInputAction step;
    step.kind = lane::IsolatedInputAction::Kind::key;
    step.code = k.keycode;
    step.shift = k.shift;
    steps.push_back(step);
  }
  return steps;
}

// The call's own agent cursor (its cursor key) moved to the action point:
// the element, else the point in the window; else where the cursor was
// last, else the window's centre or the pointer. Feedback only.
Task<void> agent_cursor_point_step(const Json& args, std::uint64_t window, std::uint32_t pid,
                                   const std::optional<ElementTarget>& element, std::optional<PixelPoint> pixel) {
  const pointer::CursorActionTarget target = keyboard::key_tool_cursor_target(window, pid, element, pixel);
  const std::string key = core::cursor_session_key(args.is_object() ? args : Json::object());
  std::optional<pointer::ScreenPoint> last;
  if (auto entry = pointer::agent_cursor_entry(key)) last = entry->position;
  auto locate = [target, last]() -> std::optional<pointer::ScreenPoint> {
    pointer::CursorFallback fallback;
    auto at = pointer::action_screen_point(target);
    if (!at) fallback = pointer::agent_cursor_fallback_points(target.window, target.pid);
    return pointer::cursor_destination(at, last, fallback);
  };
  auto located = co_await tools::run_blocking<std::optional<pointer::ScreenPoint>>(std::move(locate));
  if (!located || !*located) co_return;
  if (window != 0) pointer::send_agent_cursor_update(key, pointer::WindowUpdate{window});
  auto moving = pointer::move_agent_cursor_step(key, **located);
  co_await std::move(moving);
}

Json typed_count_evidence(std::string_view path, std::size_t characters) {
  return unverified_typing_evidence(path, characters);
}

// Key events through the session's master keyboard, with what the server
// confirmed of them.
ToolResult background_typing_result(const BackgroundTyping& typed) {
  ToolResult result = background_key_events_result(typed.characters);
  if (result.structured && result.structured->get().is_object()) {
    Json& s = result.structured->get();
    s["delivery_confirmed"] = typed.delivery_confirmed;
    s["virtual_focus_held"] = typed.focus_held;
    if (!typed.released_stuck_input.empty()) s["released_stuck_input"] = typed.released_stuck_input;
  }
  if (!typed.delivery_confirmed || !typed.focus_held) {
    if (result.structured && result.structured->get().is_object()) result.structured->get()["effect"] = "suspected_noop";
    if (result.execution) {
      auto record = std::make_shared<core::ExecutionRecord>(*result.execution);
      record->effect = contract::ActionEffect::suspected_noop;
      result.execution = std::move(record);
    }
    if (!result.content.empty())
      result.content.front().text +=
          " Warning: the target lost the virtual keyboard's focus or the server did not confirm the last key; the "
          "keys may not have landed.";
  }
  if (!typed.released_stuck_input.empty() && !result.content.empty()) {
    std::string joined;
    for (const auto& r : typed.released_stuck_input) joined += (joined.empty() ? "" : ", ") + r;
    result.content.front().text +=
        " Released stuck virtual input left by an earlier action before delivering: " + joined + ".";
  }
  return result;
}

// The result of the native Wayland typing routes: the back end that typed,
// and the focus complaint when the person's window could not be given back.
ToolResult wayland_typing_result(std::size_t characters, const tools::WaylandTyping& typed) {
  std::string summary = "Typed " + std::to_string(characters) + " character(s)" +
                        tools::via_backend_suffix(typed.backend) + ".";
  Json evidence = typed_count_evidence("key_events", characters);
  evidence["delivery_mode"] = "foreground";
  if (typed.restore_warning) {
    summary += " Warning: " + *typed.restore_warning + ".";
    evidence["warning"] = *typed.restore_warning;
  }
  const core::DeliveryPath path = typed.backend == 2   ? core::DeliveryPath::linux_libei
                                  : typed.backend == 3 ? core::DeliveryPath::linux_kiv_compositor_inject
                                                       : core::DeliveryPath::linux_wayland_virtual_pointer;
  return with_execution(core::with_structured_content(core::text_result(std::move(summary)), std::move(evidence)),
                        path, RequestedMode::foreground, contract::ActionDeliveryMode::foreground,
                        contract::ActionEffect::unverifiable);
}

// The result of the terminal route, by the route it took.
ToolResult terminal_typing_result(std::size_t characters, RequestedMode mode, const tools::TerminalTyping& typed) {
  using Route = tools::TerminalTyping::Route;
  if (typed.route == Route::background_unavailable) return actions::atspi_unavailable_outcome(true);
  if (typed.route == Route::mpx && typed.background) return background_typing_result(*typed.background);
  const bool fg = typed.route == Route::key_events_fg;
  Json evidence = typed_count_evidence(tools::terminal_route_word(typed.route), characters);
  evidence["delivery_mode"] = fg ? "foreground" : "background";
  auto result = with_execution(
      core::with_structured_content(
          core::text_result("Typed " + std::to_string(characters) +
                            " character(s) (terminal emulator: pty/XTest key events)."),
          std::move(evidence)),
      fg ? core::DeliveryPath::linux_x_test : core::DeliveryPath::linux_pty, mode,
      fg ? contract::ActionDeliveryMode::foreground : contract::ActionDeliveryMode::background,
      contract::ActionEffect::unverifiable);
  if (typed.restore_warning) append_typing_warning(result, *typed.restore_warning);
  return result;
}

class TypeTextTool final : public core::DriverTool {
 public:
  explicit TypeTextTool(std::shared_ptr<core::PlatformToolContext> context) : context_(std::move(context)) {}
  const core::ToolDescriptor& definition() const override { return build_type_text_descriptor(); }

  Task<ToolResult> call(const Json& args, const core::CallContext& context) override {
    const std::uint64_t delay = delay_ms_arg(args);
    if (desktop_road(args, true)) {
      auto r = co_await desktop(args, delay);
      co_return r;
    }
    // The call's own context goes down the road: a focus click runs in it.
    auto r = co_await window(args, delay, context);
    co_return r;
  }

 private:
  Task<ToolResult> desktop(const Json& args, std::uint64_t delay) {
    auto read = typed_type_text_input(args);
    if (auto* refusal = std::get_if<ToolResult>(&read)) co_return std::move(*refusal);
    const std::string text = sanitize_tool_text(std::get<contract::TypeTextInput>(read).text, args);
    if (auto bad = untypeable_text(text)) co_return core::invalid_arguments_result("type_text", *bad);
    const std::size_t count = count_characters(text);
    {
      auto gliding = key_tool_glide(args, 0, 0, std::nullopt, std::nullopt);
      co_await std::move(gliding);
    }
    std::function<Result<std::size_t>()> step = [text, delay, count]() -> Result<std::size_t> {
      // The text lands in whatever holds the keyboard focus: never into a
      // locked session, and never inside another action's guarded run.
      auto lock = focus::acquire_interaction_lock();
      if (!lock) return fail(lock.error());
      if (auto locked = focus::check_screen_lock(2, std::string("desktop input addresses no window")))
        return fail(*locked);
      if (!session::cached_wayland_session().native()) return xtest_type_text(text, delay);
      // niri says where its keyboard focus is: with no window holding it the
      // text would go nowhere while reported as typed.
      if (compositor::wayland_native_input_active()) {
        auto focused = focus::niri_focused_window_id();
        if (!focused) return fail(focus::foreground_unavailable_error(focused.error().message()));
        if (!*focused)
          return fail(focus::foreground_unavailable_error("no niri window has keyboard focus; nothing was typed"));
      }
      auto typed = delay == 0 ? compositor::type_text_via_backends(text)
                              : focus::type_text_paced(text, std::chrono::milliseconds(delay), [](const std::string& one) {
                                  return compositor::type_text_via_backends(one);
                                });
      if (!typed) return fail(typed.error());
      return count;
    };
    std::string failure;
    const auto budget = type_text_step_duration(count, delay);
    auto finished = co_await blocking_action_step<std::size_t>("desktop type_text", budget, std::move(step), &failure);
    if (!finished) co_return core::error_result_from_string("Task error: " + failure);
    auto& typed = *finished;
    if (!typed) co_return pointer::outcome_from_input_error(typed.error());
    Json s = Json::object();
    s["scope"] = "desktop";
    s["path"] = desktop_path_word();
    s["effect"] = "unverifiable";
    co_return with_execution(
        core::with_structured_content(core::text_result("Typed text into the focused desktop application."), s),
        core::DeliveryPath::linux_x_test, RequestedMode::unspecified, contract::ActionDeliveryMode::not_applicable,
        contract::ActionEffect::unverifiable);
  }

  Task<ToolResult> window(const Json& args, std::uint64_t delay, core::CallContext call_context) {
    std::uint32_t pid = args.is_object() ? tools::pid_arg(args, "pid").value_or(0) : 0;
    // A missing or non-string text is reported before any element or
    // window failure.
    auto raw = core::required_string_arg(args, "text");
    if (auto* refusal = std::get_if<ToolResult>(&raw)) co_return std::move(*refusal);
    const std::string text = sanitize_tool_text(std::get<std::string>(raw), args);
    // A control character would reach the field as a shortcut or raw byte:
    // refused before any route, so no route writes it.
    if (auto bad = untypeable_text(text)) co_return core::invalid_arguments_result("type_text", *bad);
    const std::size_t count = count_characters(text);

    auto resolved = resolve_element_target(context_, pid, args);
    if (auto* refusal = std::get_if<ToolResult>(&resolved)) co_return std::move(*refusal);
    std::optional<ElementTarget> element;
    if (auto* e = std::get_if<ElementTarget>(&resolved)) element = *e;
    {
      // The named element must still belong to the window its snapshot
      // read before any route writes into it or gives it the focus.
      auto proving = prove_element_target("type_text", element, pid);
      auto refused = co_await std::move(proving);
      if (refused) co_return std::move(*refused);
    }
    auto target = co_await target_window(pid, tools::u64_arg(args, "window_id"), element);
    if (auto* refusal = std::get_if<ToolResult>(&target)) co_return std::move(*refusal);
    auto owned =
        tools::check_window_owner("type_text", pid, element ? std::nullopt : tools::u64_arg(args, "window_id"));
    if (auto refused = co_await std::move(owned)) co_return std::move(*refused);
    const TargetWindow window = std::get<TargetWindow>(target);
    pid = window.pid;
    const RequestedMode mode = delivery_mode_arg(args);

    // The compositor input plug-in's isolated lane types into the exact
    // top-level window as its key steps; a named element or a point goes on
    // to the routes below, which can reach a child.
    const bool point_key = args.is_object() && (args.contains("x") || args.contains("y"));
    if (mode != RequestedMode::foreground && !element && !point_key && lane::hyprland_input_plugin_enabled()) {
      if (!window.exact) co_return actions::route_refusal_outcome("an exact window_id is required for isolated text");
      auto steps = isolated_text_steps(text);
      if (auto* refusal = std::get_if<ToolResult>(&steps)) co_return std::move(*refusal);
      {
        // The agent cursor shows the window the text goes to; feedback only.
        auto gliding = key_tool_glide(args, window.window, pid, std::nullopt, std::nullopt);
        co_await std::move(gliding);
      }
      auto task = lane::dispatch_admitted_actions(std::get<std::vector<lane::IsolatedInputAction>>(std::move(steps)),
                                                  args, window.window, pid);
      auto r = co_await std::move(task);
      co_return r;
    }

    // The driver's own compositor types focus-free, in the background too,
    // so the background refusals below do not apply to it.
    const bool point_given = args.is_object() && (args.contains("x") || args.contains("y"));
    if (!element && !point_given && tools::compositor_text_route_applies()) {
      {
        auto gliding = key_tool_glide(args, window.window, pid, std::nullopt, std::nullopt);
        co_await std::move(gliding);
      }
      auto typed = tools::compositor_type_text(pid, text, count, mode);
      auto r = co_await std::move(typed);
      co_return r;
    }
    // The driver's own compositor types focus-free, so no background
    // refusal applies to it.
    const bool compositor = tools::compositor_text_route_applies();
    if (!element && !compositor) {
      auto job = [pid, mode] { return background_key_refusals(pid, mode); };
      auto refused = co_await tools::run_blocking<std::optional<ToolResult>>(std::move(job));
      if (refused && *refused) co_return std::move(**refused);
    }
    auto point = pixel_point_arg("type_text", args, element.has_value());
    if (auto* refusal = std::get_if<ToolResult>(&point)) co_return std::move(*refusal);
    auto pixel = std::get<std::optional<PixelPoint>>(point);
    const bool native = session::cached_wayland_session().native();
    const auto budget = type_text_step_duration(count, delay);
    const bool hyprland_foreground = !compositor && actions::native_hyprland_session(mode);
    if (hyprland_foreground && !window.exact)
      co_return actions::unsupported_operation_outcome("an exact window_id is required");
    if (!hyprland_foreground) {
      // Every route below starts with the agent cursor at the target (the
      // element, else the point, else the window), also a write that needs
      // no key; feedback only.
      auto gliding = key_tool_glide(args, window.window, pid, element, pixel);
      co_await std::move(gliding);
    }
    if (native && !compositor && !hyprland_foreground && element && mode == RequestedMode::foreground) {
      // A browser engine's page takes no AT-SPI text write that reaches it:
      // its named element is given the focus and typed into instead.
      // A disabled element gets nothing: the keys would reach whatever else
      // holds the window's focus.
      struct Engine {
        AppFamily family;
        bool disabled = false;
      };
      auto job = [pid, ref = element->ref] {
        Engine e{read_app_family(pid)};
        auto enabled = element::element_enabled(ref);
        e.disabled = enabled && *enabled && !**enabled;
        return e;
      };
      auto engine = co_await tools::run_blocking<Engine>(std::move(job));
      if (engine && engine->disabled) co_return tools::element_disabled_refusal(pid, element->window_id, "type_text");
      std::optional<AppFamily> family;
      if (engine) family = engine->family;
      if (family && tools::wayland_element_route_applies(true, true, *family, true)) {
        auto typing = wayland_typing(pid, window.window, text, delay, element, count, budget);
        auto r = co_await std::move(typing);
        co_return r;
      }
    }

    const std::string session_key = core::cursor_session_key(args);
    // The pixel focus form: the click tool clicks the point (its routes,
    // refusals and evidence), so the text goes to the field it focused. The
    // driver's compositor and Hyprland's plug-in focus the point themselves
    // below.
    if (pixel && !compositor && !hyprland_foreground) {
      FocusClick click{context_, &args, window.window, pixel->x, pixel->y, pid, mode == RequestedMode::foreground,
                       core::arg_bool(args, "from_zoom"), call_context};
      auto clicking = key_tool_focus_click(std::move(click));
      auto clicked = co_await std::move(clicking);
      if (clicked.refused) co_return std::move(*clicked.refused);
    }
    if (element) {
      // The named element takes the text through EditableText and is read
      // back; the background refusals and the application family are read
      // on the blocking pool with it. A disabled or read-only element gets
      // nothing, and no key route either: keys would reach whatever else
      // holds the window's focus, not the element that was named.
      struct Written {
        std::optional<ToolResult> refused;
        bool browser_engine_on_compositor = false;
        bool disabled = false;
        bool read_only = false;
        bool chromium = false;
        Result<std::optional<std::string>> readback = std::optional<std::string>();
      };
      auto ref = element->ref;
      auto named = element->focus_target();
      const bool keys_reach_engines = compositor || hyprland_foreground;
      // On native Wayland the write is the one background route: it sends
      // no key, and takes no focus step, whose window activation could not
      // be given back to the person.
      const auto focus_step = native && !compositor && mode != RequestedMode::foreground
                                  ? element::FocusStep::none
                                  : element::FocusStep::allowed;
      auto write = [ref, named, text, pid, mode, compositor, keys_reach_engines, focus_step]() -> Written {
        Written w;
        // The element's role, states, interfaces, length and caret are asked
        // once, together (the application family is read from /proc while
        // the application answers): the enabled and editable checks and the
        // first write all take this answer. Without it (a gone element, no
        // answer) every step asks for itself, as the general write does.
        std::optional<AppFamily> known_family;
        auto facts = element::read_text_element_facts(ref, text, [&] { known_family = read_app_family(pid); });
        const bool disabled = facts ? facts->disabled() : [&] {
          auto enabled = element::element_enabled(ref);
          return enabled && *enabled && !**enabled;
        }();
        if (disabled) {
          w.disabled = true;
          return w;
        }
        const AppFamily family = known_family ? *known_family : read_app_family(pid);
        // A browser engine's page is typed into with keys (the driver's
        // compositor, or Hyprland's input plug-in) after the element got the
        // focus: its AT-SPI writes do not reach the page.
        if (keys_reach_engines && (family.chromium || family.webkit)) {
          w.browser_engine_on_compositor = true;
          return w;
        }
        if (!compositor && (w.refused = background_key_refusals(pid, mode, family, false))) return w;
        w.chromium = family.chromium;
        const bool read_only = facts ? facts->read_only() : [&] {
          auto editable = element::element_editable(ref);
          return editable && *editable && !**editable;
        }();
        if (read_only) {
          w.read_only = true;
          return w;
        }
        // The write reads the element back right after it: that read-back is
        // the evidence, not a second read. A Chromium-family page echoes
        // writes its renderer may not see: nothing is read back there.
        const auto check = family.chromium ? element::WriteCheck::answer_only : element::WriteCheck::read_back;
        std::optional<element::WrittenText> written_text;
        auto written = facts ? element::type_into_editable(static_cast<std::int32_t>(pid), named, text, *facts,
                                                           &written_text, check, focus_step)
                             : element::type_into_editable(static_cast<std::int32_t>(pid), named, text, check,
                                                           focus_step);
        if (!written) {
          w.readback = fail(written.error());
          return w;
        }
        if (family.chromium) return w;
        std::optional<std::string> read;
        if (facts && written_text) read = element::text_read_from_write(*facts, *written_text);
        w.readback = read ? std::move(read) : read_element_text(ref);
        return w;
      };
      std::string failure;
      auto wrote = co_await tools::run_blocking<Written>(std::move(write), &failure);
      if (wrote && wrote->disabled) co_return tools::element_disabled_refusal(pid, element->window_id, "type_text");
      if (wrote && wrote->read_only) {
        Json s = Json::object();
        s["code"] = "element_read_only";
        s["effect"] = "refused";
        s["window_id"] = element->window_id;
        s["action"] = "type_text";
        co_return core::with_structured_content(
            core::error_result_from_string("refusing type_text: element [" + std::to_string(element->row) +
                                           "] is read-only (AT-SPI state lacks Editable), so it would keep its "
                                           "text. Nothing was sent"),
            s);
      }
      if (wrote && wrote->refused) co_return std::move(*wrote->refused);
      if (wrote && !wrote->browser_engine_on_compositor && wrote->readback) {
        if (hyprland_foreground) {
          // The other roads glided before the write; in the foreground on
          // Hyprland the cursor shows the written element now (feedback only).
          auto gliding = key_tool_glide(args, window.window, pid, element, std::nullopt);
          co_await std::move(gliding);
        }
        co_return verified_typing_result(wrote->chromium, text, element->row, kTargetedLabel, *wrote->readback);
      }
      if (wrote && !wrote->browser_engine_on_compositor && !wrote->readback) {
        const Error& e = wrote->readback.error();
        if (e.kind() == ErrorKind::cached_element_gone)
          co_return tools::stale_element_token_result("type_text", element->row, e.message());
        if (e.kind() == ErrorKind::input_may_have_landed)
          co_return actions::text_write_unknown_outcome(mode, e.message());
      }
      // Nothing was written: the key-event routes below.
    }
    if (hyprland_foreground) {
      // Hyprland in the foreground: the compositor input plug-in types the
      // text's key steps into the exact window once the target holds the
      // focus.
      auto planned = isolated_text_steps(text, true);
      if (auto* refusal = std::get_if<ToolResult>(&planned)) co_return std::move(*refusal);
      auto steps = std::get<std::vector<lane::IsolatedInputAction>>(std::move(planned));
      KeyTarget focus_target{pixel, element, context_, &args, window.window, pid, call_context};
      auto focusing = key_tool_focus_step(std::move(focus_target));
      auto focused = co_await std::move(focusing);
      if (focused) co_return std::move(*focused);
      if (pointer::session_arg(args)) {
        if (!pixel) {
          auto gliding = key_tool_glide(args, window.window, pid, element, std::nullopt);
          co_await std::move(gliding);
        }
      } else {
        // No session label to glide: the call's own cursor is moved to
        // where the text goes (the admission below refuses such a call).
        auto moving = agent_cursor_point_step(args, window.window, pid, element, pixel);
        co_await std::move(moving);
      }
      auto task = lane::dispatch_hyprland_plugin_actions(std::move(steps), args, window.window, pid);
      auto r = co_await std::move(task);
      co_return r;
    }
    if (compositor) {
      // The driver's own compositor types into the process focus-free; the
      // named element or the clicked point gets the focus first, so the text
      // goes where the call said.
      KeyTarget focus_target{pixel, element, context_, &args, window.window, pid, call_context};
      auto focusing = key_tool_element_focus(std::move(focus_target));
      auto focused = co_await std::move(focusing);
      if (focused) co_return std::move(*focused);
      auto typed = tools::compositor_type_text(pid, text, count, mode);
      auto r = co_await std::move(typed);
      co_return r;
    }
    if (native) {
      // Native Wayland: only the guarded compositor run types, in the
      // foreground; no focus-free key route exists in the background.
      if (mode != RequestedMode::foreground)
        co_return actions::background_unavailable_outcome(actions::BackgroundReason::no_focus_free_backend);
      auto typing = wayland_typing(pid, window.window, text, delay, element, count, budget);
      auto r = co_await std::move(typing);
      co_return r;
    }
    // A terminal: its pty, else key events that terminals accept.
    {
      auto job = [pid, window] { return tools::terminal_target(pid, window.window); };
      auto terminal = co_await tools::run_blocking<bool>(std::move(job));
      if (terminal && *terminal) {
        tools::TerminalTypingRequest request{text, session_key, window.window, delay, pid,
                                             mode == RequestedMode::foreground};
        std::function<Result<tools::TerminalTyping>()> step = [request] { return tools::terminal_typing_task(request); };
        std::string failure;
        auto finished = co_await blocking_action_step<tools::TerminalTyping>("type_text terminal", budget,
                                                                             std::move(step), &failure);
        if (!finished) co_return core::error_result_from_string("Task error: " + failure);
        auto& typed = *finished;
        if (!typed) co_return pointer::outcome_from_input_error(typed.error());
        co_return terminal_typing_result(count, mode, *typed);
      }
    }
    if (mode == RequestedMode::foreground) {
      std::optional<element::FocusTarget> focus;
      std::optional<std::uint64_t> row;
      if (element) {
        focus = element->focus_target();
        row = element->row;
      }
      std::function<Result<focus::GuardedOutcome>()> step = [pid, window, text, delay, focus, row] {
        return foreground_type_text(pid, window.window, text, delay, focus, row);
      };
      std::string failure;
      auto finished =
          co_await blocking_action_step<focus::GuardedOutcome>("foreground type_text", budget, std::move(step), &failure);
      if (!finished) co_return core::error_result_from_string("Task error: " + failure);
      auto& run = *finished;
      if (!run) co_return pointer::outcome_from_input_error(run.error());
      co_return foreground_typing_result(count, *run);
    }
    // With a kernel input device of the session's own, its key events are
    // taken by every toolkit: they go before any accessibility write.
    if (!element && input::uinput_route_usable()) {
      std::function<Result<BackgroundTyping>()> step = [session_key, pid, window, text, delay] {
        return background_type_text(session_key, pid, window.window, text, delay);
      };
      std::string failure;
      auto finished =
          co_await blocking_action_step<BackgroundTyping>("background type_text", budget, std::move(step), &failure);
      if (!finished) co_return core::error_result_from_string("Task error: " + failure);
      auto& typed = *finished;
      if (typed) co_return background_typing_result(*typed);
      // A device that could not be made sent nothing: the routes below.
      if (typed.error().kind() != ErrorKind::uinput_unavailable)
        co_return pointer::outcome_from_input_error(typed.error());
    }
    std::optional<EntryGuess> guess;
    if (!element && !pixel) {
      // Before key events: a text field of the target window through
      // AT-SPI, then a Tk entry through Tk send.
      struct Chain {
        Result<TextInsertion> ax = TextInsertion{};
        Result<bool> tk = false;
        bool chromium = false;
      };
      auto job = [pid, window, text]() -> Chain {
        Chain c;
        // Writes only a focused editable field of the window; with none, it
        // still names the entry a full walk guesses.
        c.ax = insert_text_fallback(pid, window.window, text, std::chrono::milliseconds(1500));
        if (c.ax && c.ax->inserted) {
          c.chromium = read_app_family(pid).chromium;
          return c;
        }
        if (!c.ax && c.ax.error().kind() == ErrorKind::input_may_have_landed) return c;
        // Only a Tk interpreter of this very process can answer the send.
        auto toolkit = input::detect_toolkit_from_maps(pid);
        if (toolkit && *toolkit == "tk") c.tk = input::tk_send_text(pid, text);
        return c;
      };
      auto chain = co_await tools::run_blocking<Chain>(std::move(job));
      if (chain && chain->ax && chain->ax->inserted)
        co_return accessibility_typing_result(chain->chromium, count, kProcessLabel);
      if (chain && !chain->ax && chain->ax.error().kind() == ErrorKind::input_may_have_landed)
        co_return actions::text_write_unknown_outcome(mode, chain->ax.error().message());
      if (chain && !chain->tk && chain->tk.error().kind() == ErrorKind::input_may_have_landed)
        co_return actions::text_write_unknown_outcome(mode, chain->tk.error().message());
      if (chain && !(chain->tk && *chain->tk)) {
        // An inactive Qt5 window names no focused widget: a process that
        // maps the Qt 5 GUI or Widgets library is told it has the focus while
        // its focused field is written, as a step of its own; any other
        // process is skipped before anything is sent.
        const std::uint64_t w = window.window;
        std::function<Result<input::Qt5BridgeWrite>()> bridge = [pid, w, text]() {
          return input::qt5_focus_bridge_insert(pid, w, [&]() -> Result<Done> {
            auto focused = focused_text_element_in_window(pid, w);
            if (!focused) return fail(focused.error());
            if (!*focused) return fail("no focused text field in window " + std::to_string(w));
            return insert_element_text(**focused, text);
          });
        };
        std::string failure;
        auto qt = co_await blocking_action_step<input::Qt5BridgeWrite>("Qt5 type_text", budget, std::move(bridge),
                                                                       &failure);
        // A step that ran out of time may still write after the answer:
        // nothing else is typed on top of it.
        if (qt && !*qt && qt->error().kind() == ErrorKind::foreground_timeout)
          co_return pointer::outcome_from_input_error(qt->error());
        // Not a Qt5 process, or nothing sent: the routes below.
        if (qt && *qt) {
          const auto& bridged = **qt;
          std::optional<ToolResult> out;
          if (bridged.write) {
            out = accessibility_typing_result(false, count, "via AT-SPI with focus workaround");
          } else if (bridged.write.error().kind() == ErrorKind::input_may_have_landed) {
            out = actions::text_write_unknown_outcome(mode, bridged.write.error().message());
          }
          if (out && bridged.focus_out_error)
            append_typing_warning(*out, "the synthetic FocusOut sent after the write failed (" +
                                            bridged.focus_out_error->message() +
                                            "), so the window may still act as focused");
          if (out) co_return std::move(*out);
        }
      }
      // The general route's Tk send: its route word as the evidence, which
      // the send read back.
      if (chain && chain->tk && *chain->tk)
        co_return with_execution(
            core::with_structured_content(
                core::text_result("Typed " + std::to_string(count) + " character(s) (via X11, delivery_mode=" +
                                  std::string(delivery_word(mode)) + ")."),
                [&] {
                  Json e = typed_count_evidence("tk_send", count);
                  e["verified"] = true;
                  e["effect"] = "confirmed";
                  e["delivery_mode"] = std::string(delivery_word(mode));
                  return e;
                }()),
            core::DeliveryPath::linux_x_test, mode, contract::ActionDeliveryMode::background,
            contract::ActionEffect::confirmed);
      if (chain && chain->ax) guess = chain->ax->guess;
    }
    if (guess) {
      // No field took the text, but a full walk found an entry: it is
      // clicked and typed into through the session's own master devices,
      // then read back.
      std::function<Result<EntryGuessTyping>()> guessed = [session_key, pid, g = *guess, text] {
        return type_into_entry_guess(session_key, pid, g, text);
      };
      std::string failure;
      auto finished =
          co_await blocking_action_step<EntryGuessTyping>("type_text entry guess", budget, std::move(guessed), &failure);
      if (!finished) co_return core::error_result_from_string("Task error: " + failure);
      auto& done = *finished;
      if (done) co_return entry_guess_typing_result(count, *done);
      const Error& e = done.error();
      if (e.kind() == ErrorKind::input_may_have_landed) co_return actions::text_write_unknown_outcome(mode, e.message());
      if (e.kind() == ErrorKind::foreground_timeout) co_return pointer::outcome_from_input_error(e);
      // The click was refused before anything was sent: the key routes.
    }
    // The last route: the terminal's pty where the window is proven to be
    // that terminal's only one (the terminal check above may have failed),
    // else key events through the session's master keyboard.
    struct LastRoute {
      bool pty = false;
      BackgroundTyping keys;
    };
    std::function<Result<LastRoute>()> step = [session_key, pid, window, text, delay]() -> Result<LastRoute> {
      auto pty = actions::find_terminal_pty(pid, window.window, text);
      if (pty.kind == actions::PtyDelivery::Kind::failed) return fail(pty.error);
      if (pty.kind == actions::PtyDelivery::Kind::delivered) return LastRoute{true, {}};
      auto typed = background_type_text(session_key, pid, window.window, text, delay);
      if (!typed) return fail(typed.error());
      return LastRoute{false, std::move(*typed)};
    };
    std::string failure;
    auto finished =
        co_await blocking_action_step<LastRoute>("background type_text", budget, std::move(step), &failure);
    if (!finished) co_return core::error_result_from_string("Task error: " + failure);
    auto& typed = *finished;
    if (!typed) co_return pointer::outcome_from_input_error(typed.error());
    if (typed->pty) {
      Json evidence = typed_count_evidence("key_events", count);
      evidence["delivery_mode"] = "background";
      co_return with_execution(
          core::with_structured_content(
              core::text_result("Typed " + std::to_string(count) + " character(s) into the focused terminal (pty)."),
              std::move(evidence)),
          core::DeliveryPath::linux_pty, mode, contract::ActionDeliveryMode::background,
          contract::ActionEffect::unverifiable);
    }
    co_return background_typing_result(typed->keys);
  }

  // The native Wayland typing step ("type_text"), with the named element
  // (or none) focused first.
  Task<ToolResult> wayland_typing(std::uint32_t pid, std::uint64_t window, std::string text, std::uint64_t delay,
                                  std::optional<ElementTarget> element, std::size_t count,
                                  std::chrono::milliseconds budget) {
    tools::WaylandTypingRequest request{std::move(text), std::nullopt, std::nullopt, window, delay, pid};
    if (element) {
      request.element = element->focus_target();
      request.element_index = element->row;
    }
    std::function<Result<tools::WaylandTyping>()> step = [request] { return tools::wayland_typing_task(request); };
    std::string failure;
    auto finished = co_await blocking_action_step<tools::WaylandTyping>("type_text", budget, std::move(step), &failure);
    if (!finished) co_return core::error_result_from_string("Task error: " + failure);
    auto& typed = *finished;
    if (!typed) co_return tools::wayland_typing_failure(element ? std::optional<std::uint64_t>(element->row) : std::nullopt,
                                                 typed.error());
    co_return wayland_typing_result(count, *typed);
  }

  std::shared_ptr<core::PlatformToolContext> context_;
};

}  // namespace

const core::ToolDescriptor& build_type_text_descriptor() {
  static const core::ToolDescriptor d = [] {
    Json props = Json::object();
    props["session"] = session_arg_schema();
    props["pid"] = {{"type", "integer"},
                    {"description", "Target process ID. Omit with scope \"desktop\" to type into the focused application."}};
    props["window_id"] = {
        {"type", "integer"},
        {"description", "Window id from list_windows. Required with x/y; optional with element_token (the token carries it)."}};
    props["text"] = {{"type", "string"}, {"description", "Text to type."}};
    props["delay_ms"] = {{"type", "integer"},
                         {"minimum", 0},
                         {"maximum", 200},
                         {"description",
                          "Milliseconds between characters. Default 0 sends batched key events (up to 16 per batch; "
                          "Return and Tab stay real key presses). A positive value sends one key per character with "
                          "this pause, for debounced search boxes and autocomplete."}};
    props["literal"] = {{"type", "boolean"},
                        {"description",
                         "Type text exactly as given; by default a trailing run of unbalanced agent-protocol closing "
                         "tags is dropped."}};
    props["element_token"] = core::element_handle_property_schema();
    props["x"] = {{"type", "number"},
                  {"description",
                   "Pixel X of the field to type into \xE2\x80\x94 the element px action form. Pass x,y (no "
                   "element_token) and the tool pixel-clicks there to establish real renderer focus, then types. Use "
                   "for Chromium/Electron inputs the AX path can't reach. Window-local pixels of the target window's "
                   "own get_window_state screenshot by default (same convention as click); for get_desktop_state "
                   "pixels pass scope:\"desktop\" (or coordinate_frame:\"desktop\") \xE2\x80\x94 a bare pid+x/y is "
                   "otherwise misinterpreted as window-local and can focus the wrong widget."}};
    props["y"] = {{"type", "number"}, {"description", "Pixel Y of the field (see x)."}};
    props["scope"] = {{"type", "string"},
                      {"enum", {"window", "desktop"}},
                      {"default", "window"},
                      {"description", "Use \"desktop\" with no pid to type into the focused application. Default \"window\"."}};
    props["coordinate_frame"] = pointer::coordinate_frame_schema();
    props["delivery_mode"] = pointer::delivery_mode_schema();
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"text"});
    schema["properties"] = std::move(props);
    schema["additionalProperties"] = false;
    return make_descriptor("type_text", "Type text to a window via XSendEvent (KeyPress/KeyRelease). No focus steal.",
                           std::move(schema), Hints{false, true, false, true});
  }();
  return d;
}

std::shared_ptr<core::DriverTool> make_type_text_tool(const std::shared_ptr<core::PlatformToolContext>& context) {
  return std::make_shared<TypeTextTool>(context);
}

}  // namespace kiv::platform::keyboard
