#include "compositor/keyboard_backends.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "capture/child_run.hpp"
#include "compositor/backend_routes.hpp"
#include "compositor/hyprland.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "compositor/niri.hpp"
#include "focus/compositor_guard.hpp"
#include "input/key_names.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"
#include "wayland/virtual_keyboard.hpp"

namespace kiv::platform::compositor {

using namespace std::chrono_literals;

namespace {

enum class Outcome { delivered, failed, not_applicable };
struct Attempt {
  Outcome outcome = Outcome::not_applicable;
  std::optional<Error> error;
};
Attempt delivered() { return {Outcome::delivered, std::nullopt}; }
Attempt failed(Error e) { return {Outcome::failed, std::move(e)}; }
Attempt skip() { return {}; }

bool inject_socket_set() {
  const char* v = std::getenv("KIV_INJECT_SOCKET");
  return v != nullptr && *v != '\0' && proc::valid_utf8(v);
}

Error no_route() { return Error("no Linux keyboard route applies to this desktop"); }

struct Split {
  std::vector<std::string> modifiers;
  std::string key;
};
Result<Split> split_keys(const std::vector<std::string>& keys) {
  Split s;
  bool have_key = false;
  for (const auto& k : keys) {
    if (auto m = normalized_modifier(k)) s.modifiers.push_back(*m);
    else {
      s.key = k;  // only the last plain key counts
      have_key = true;
    }
  }
  if (!have_key) return fail("hotkey requires at least one non-modifier key");
  return s;
}

std::chrono::milliseconds child_budget() {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(session::action_deadline_after(10s) -
                                                                    std::chrono::steady_clock::now());
  return std::max(left, 1ms);
}

capture::ChildOutcome run_wtype(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"wtype"};
  argv.insert(argv.end(), args.begin(), args.end());
  return capture::run_child(argv, {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}, child_budget(), 1u << 16);
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// niri's keyboard path: the chord goes to niri's seat only while niri's
// keyboard focus is on the expected window.
Result<Done> niri_send_key_chord(std::optional<std::uint64_t> window, const std::vector<std::string>& modifiers,
                                 const std::string& key) {
  auto focused = focus::niri_focused_window_id();
  if (!focused) return fail(focus::foreground_unavailable_error(focused.error().message()));
  if (!*focused)
    return fail(
        "foreground_unavailable: no niri window has keyboard focus (the screen may be locked, or the overview, a "
        "layer-shell surface or a niri dialog has it); nothing was typed");
  if (window && **focused != *window)
    return fail("foreground_unavailable: niri keyboard focus is on window " + std::to_string(**focused) +
                ", not window " + std::to_string(*window) + "; nothing was typed");
  auto code = input::linux_keycode_for_name(key);
  if (!code) return fail("no evdev keycode mapping for key '" + key + "'");
  auto events = wayland::chord_events(modifiers, *code);
  if (!events) return fail(events.error());
  auto sent = wayland::send_chord_events(*events);
  if (!sent) {
    if (sent.error().sent > 0) return fail(input_may_have_landed(sent.error().error.message()));
    return fail(sent.error().error);
  }
  return Done{};
}

Attempt send_keys_on_backend(std::uint8_t id, std::optional<std::uint64_t> window,
                             const std::vector<std::string>& keys) {
  if (id == kKeyboardKivCompositor) {
    if (window || !inject_socket_set()) return skip();
    auto target = kiv_compositor_foreground_target();
    if (!target) return failed(target.error());
    if (auto r = kiv_compositor_hotkey(target->first, keys); !r) return failed(r.error());
    last_keyboard_backend() = 3;
    return delivered();
  }
  auto split = split_keys(keys);
  if (!split) return failed(split.error());
  switch (id) {
    case kKeyboardNiri: {
      if (!wayland_native_input_active()) return skip();
      std::optional<std::uint64_t> w = window;
      if (!w)
        if (auto t = focus::current_foreground_target()) w = t->window;
      std::string key = split->key;
      if (key.size() == 1 && static_cast<unsigned char>(key[0]) < 0x80) key = proc::ascii_lower(key);
      if (auto r = niri_send_key_chord(w, split->modifiers, key); !r) return failed(r.error());
      last_keyboard_backend() = 0;
      return delivered();
    }
    case kKeyboardVirtual: {
      auto code = input::linux_keycode_for_name(split->key);
      if (!code) return skip();  // "no evdev keycode mapping for key": the next back end may know it
      auto events = wayland::chord_events(split->modifiers, *code);
      if (!events) return skip();
      auto sent = wayland::send_chord_events(*events);
      if (!sent) {
        // Nothing went out: another back end may try. Part of the chord went
        // out: it may have landed, so it is not sent again.
        if (sent.error().sent == 0) return skip();
        return failed(input_may_have_landed("the Wayland virtual keyboard failed after " +
                                            std::to_string(sent.error().sent) +
                                            " key events were sent: " + sent.error().error.message()));
      }
      last_keyboard_backend() = 1;
      return delivered();
    }
    case kKeyboardWtype: {
      auto args = wtype_chord_args(split->modifiers, split->key);
      // wtype is a desktop program: only run it before the deadline.
      if (auto permit = session::acquire_send_permit(); !permit) return failed(permit.error());
      auto run = run_wtype(args);
      if (run.end == capture::ChildOutcome::End::exited && run.code == 0) {
        last_keyboard_backend() = 1;
        return delivered();
      }
      const std::string why = run.end == capture::ChildOutcome::End::spawn_failed ? "wtype unavailable"
                                                                                   : proc::utf8_lossy(run.err);
      return failed(Error("wtype " + joined(args) + " failed: " + why));
    }
    default: return skip();
  }
}

}  // namespace

std::uint8_t& last_keyboard_backend() {
  thread_local std::uint8_t slot = 255;
  return slot;
}

std::optional<std::string> normalized_modifier(const std::string& name) {
  const std::string n = proc::ascii_lower(name);
  if (n == "alt") return "alt";
  if (n == "ctrl" || n == "control") return "ctrl";
  if (n == "shift") return "shift";
  if (n == "meta" || n == "super" || n == "cmd" || n == "win" || n == "command" || n == "windows") return "logo";
  return std::nullopt;
}

std::vector<std::string> wtype_chord_args(const std::vector<std::string>& modifiers, const std::string& key) {
  std::vector<std::string> args{"-k", "Shift_L", "-s", "30"};
  for (const auto& m : modifiers) args.insert(args.end(), {"-M", m});
  args.insert(args.end(), {"-s", "20", "-k", input::x_keysym_name(key), "-s", "20"});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) args.insert(args.end(), {"-m", *it});
  return args;
}

Result<Done> confirm_compositor_key_target(std::uint64_t window, std::optional<std::uint32_t> pid) {
  if (focus::kwin_window_id(window))
    return fail(focus::kwin_input_binding_refusal(window));
  const auto s = session::cached_wayland_session();
  if (s.hyprland()) {
    auto active = hyprland_request("j/activewindow");
    std::uint64_t address = 0;
    if (active) {
      try {
        auto j = nlohmann::json::parse(*active);
        address = std::stoull(j.at("address").get<std::string>(), nullptr, 16);
      } catch (const std::exception&) {
        address = 0;
      }
    }
    if (address != window)
      return fail(
          "foreground_unavailable: exact-address Hyprland activation is not implemented; refusing title-based "
          "activation");
    return Done{};
  }
  if (inject_socket_set()) return kiv_compositor_focus(pid.value_or(0), window);
  return Done{};
}

Result<Done> send_keys_via_backends(std::optional<std::uint64_t> window, const std::vector<std::string>& keys) {
  if (window) {
    std::optional<std::uint32_t> pid;
    if (auto t = focus::current_foreground_target(); t && t->window == *window && t->pid > 0)
      pid = static_cast<std::uint32_t>(t->pid);
    if (auto r = confirm_compositor_key_target(*window, pid); !r) return r;
  }
  for (auto id : backend_routes()->keyboard) {
    auto a = send_keys_on_backend(id, window, keys);
    if (a.outcome == Outcome::delivered) return Done{};
    if (a.outcome == Outcome::failed) return fail(*a.error);
  }
  return fail(no_route());
}

Result<Done> send_key_via_backends(const std::string& key) {
  for (auto id : backend_routes()->keyboard) {
    switch (id) {
      case kKeyboardKivCompositor: {
        if (!inject_socket_set()) continue;
        auto target = kiv_compositor_foreground_target();
        if (!target) return fail(target.error());
        if (auto r = kiv_compositor_key(target->first, key); !r) return r;
        last_keyboard_backend() = 3;
        return Done{};
      }
      case kKeyboardNiri: {
        if (!wayland_native_input_active()) continue;
        std::optional<std::uint64_t> w;
        if (auto t = focus::current_foreground_target()) w = t->window;
        if (auto r = niri_send_key_chord(w, {}, input::x_keysym_name(key)); !r) return r;
        last_keyboard_backend() = 0;
        return Done{};
      }
      case kKeyboardWtype: {
        if (auto permit = session::acquire_send_permit(); !permit) return fail(permit.error());
        auto run = run_wtype({"-k", "Shift_L", "-k", input::x_keysym_name(key)});
        if (run.end == capture::ChildOutcome::End::spawn_failed) return fail("wtype unavailable: " + run.err);
        if (run.end != capture::ChildOutcome::End::exited || run.code != 0)
          return fail("wtype failed: " + proc::utf8_lossy(run.err));
        last_keyboard_backend() = 1;
        return Done{};
      }
      case kKeyboardVirtual: {
        // A key alone is a chord without modifiers. The virtual keyboard's
        // evdev codes move a GTK caret where wtype's generated keymap was
        // seen to leave it in place while answering success.
        if (normalized_modifier(key)) continue;
        auto a = send_keys_on_backend(id, std::nullopt, {key});
        if (a.outcome == Outcome::delivered) return Done{};
        if (a.outcome == Outcome::failed) return fail(*a.error);
        continue;
      }
      default: continue;
    }
  }
  return fail(no_route());
}

Result<Done> type_text_via_backends(const std::string& text) {
  for (auto id : backend_routes()->keyboard) {
    if (id == kKeyboardNiri && !wayland_native_input_active()) continue;
    if (id == kKeyboardNiri || id == kKeyboardVirtual) {
      if (id == kKeyboardNiri) {
        auto target = focus::current_foreground_target();
        auto focused = focus::niri_focused_window_id();
        if (!focused) return fail(focus::foreground_unavailable_error(focused.error().message()));
        if (target && (!*focused || **focused != target->window))
          return fail("foreground_unavailable: niri keyboard focus is on window " +
                      (*focused ? std::to_string(**focused) : std::string("none")) + ", not window " +
                      std::to_string(target->window) + "; nothing was typed");
      }
      auto sent = wayland::type_text_virtual_keyboard(text);
      if (!sent) {
        if (sent.error().sent == 0 && id == kKeyboardVirtual &&
            sent.error().error.kind() != ErrorKind::foreground_timeout &&
            sent.error().error.message().rfind("foreground_timeout", 0) != 0)
          continue;
        if (sent.error().sent == 0) return fail(sent.error().error);
        return fail(input_may_have_landed(sent.error().error.message()));
      }
      last_keyboard_backend() = id == kKeyboardNiri ? 0 : 1;
      return Done{};
    }
    if (id == kKeyboardWtype) {
      if (auto permit = session::acquire_send_permit(); !permit) return fail(permit.error());
      auto run = run_wtype({"-k", "Shift_L", "--", text});
      if (run.end == capture::ChildOutcome::End::spawn_failed) return fail("wtype unavailable: " + run.err);
      if (run.end != capture::ChildOutcome::End::exited || run.code != 0)
        return fail(input_may_have_landed("wtype failed: " + proc::utf8_lossy(run.err)));
      last_keyboard_backend() = 1;
      return Done{};
    }
  }
  return fail(no_route());
}

}  // namespace kiv::platform::compositor
