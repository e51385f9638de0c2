#include "tools/set_value_fallback.hpp"

#include <X11/keysym.h>
#include <xcb/xinput.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "atspi/native/element_ops.hpp"
#include "element/element_options.hpp"
#include "element/element_value.hpp"
#include "focus/focus_guard.hpp"
#include "focus/x11_focus.hpp"
#include "focus/x11_restore.hpp"
#include "input/key_delivery.hpp"
#include "input/keymap.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "input/uinput_keyboard.hpp"
#include "input/xtest.hpp"
#include "input/xtest_typing.hpp"
#include "keyboard/key_chord.hpp"
#include "pointer/pointer_delivery.hpp"
#include "session/action_deadline.hpp"
#include "session/action_scope.hpp"
#include "walk/element_screen_bounds.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::tools {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::mutex& sender_mutex() {
  static std::mutex m;
  return m;
}
WindowKeySender& sender_slot() {
  static WindowKeySender s;
  return s;
}

WindowKeySender key_sender() {
  std::lock_guard lock(sender_mutex());
  return sender_slot();
}

// One chord on the core keyboard through XTest: modifiers pressed in order,
// the key tapped, everything released last first (the sender releases what
// it holds on every path).
Result<Done> xtest_chord(const x11::XConnection& conn, input::XTestInput& in, std::uint32_t key,
                         const std::vector<std::uint32_t>& modifiers) {
  auto mapping = input::read_keyboard_mapping(conn);
  if (!mapping) return fail(mapping.error());
  std::vector<std::uint8_t> codes;
  for (auto sym : modifiers) {
    auto found = mapping->find(sym);
    if (!found) return fail("no key carries the modifier keysym " + std::to_string(sym));
    codes.push_back(found->first);
  }
  auto found = mapping->find(key);
  if (!found) return fail("no key carries the keysym " + std::to_string(key));
  for (auto code : codes) {
    if (auto r = in.press_key(code); !r) return r;
  }
  if (auto r = in.press_key(found->first); !r) return r;
  if (auto r = in.release_key(found->first); !r) return r;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    if (auto r = in.release_key(*it); !r) return r;
  }
  return in.sync();
}

std::optional<atspi::AtspiObjectRef> address_of(const core::CachedElement& e) {
  if (!e.accessible) return std::nullopt;
  return atspi::AtspiObjectRef{e.accessible->bus_name, e.accessible->object_path};
}

// Keys go only into the field the click focused: before anything is selected
// or typed, the target must report FOCUSED and EDITABLE (a click that landed
// on another control would otherwise replace that control's text).
Result<Done> field_took_focus(const FallbackInput& input) {
  auto address = address_of(input.element);
  if (!address) return fail(atspi::no_dbus_address_error());
  std::optional<bool> last;
  const auto until = session::action_deadline_after(500ms);
  for (;;) {
    auto r = element::element_focused_and_editable(*address);
    if (!r) return fail(r.error());
    last = *r;
    if (last && *last) return Done{};
    if (Clock::now() >= until) break;
    session::sleep_within_action(50ms);
  }
  return fail(std::string("the click did not leave the field focused and editable (its accessibility state ") +
              (last ? "lacks FOCUSED or EDITABLE" : "could not be read") + "), so nothing was typed into it");
}

// The focus-free typing. The click gives the person's focus back at once,
// and GTK reports a field FOCUSED only while some keyboard focuses its
// window; so the session's master keyboard takes the window's focus first and
// holds it through select-all, the text and Tab. The field must report FOCUSED
// and EDITABLE while that keyboard holds it, which is the focus the keys use;
// otherwise nothing is sent. The person's focus is given back afterwards.
Result<Done> type_on_session_keyboard(const FallbackInput& input) {
  if (!x11::fits_x11(input.window_id))
    return fail("window " + std::to_string(input.window_id) + " is out of X11 range");
  const auto window = static_cast<xcb_window_t>(input.window_id);
  auto select_all = keyboard::chord_keysyms("a", {"ctrl"});
  if (!select_all) return fail(select_all.error());
  auto tab = keyboard::chord_keysyms("Tab", {});
  if (!tab) return fail(tab.error());
  auto keysyms = input::keysyms_of_text(input.value);
  if (!keysyms) return fail(keysyms.error());
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto cleanup = input::open_cleanup_connection();
  if (!cleanup) return fail(cleanup.error());
  std::lock_guard action(input::mpx_action_lock());
  auto saved = input::read_person_focus(*conn);
  if (!saved) return fail(saved.error());
  auto devices = input::acquire_session_master(input.session_key);
  if (!devices) return fail(devices.error());
  // Every borrowed keycode is bound before the first key: a text that needs
  // more than there are fails whole, before the field is touched.
  auto mapping = input::read_keyboard_mapping(*conn);
  if (!mapping) return fail(mapping.error());
  if (auto fits = input::check_text_fits_spare_keycodes(*conn, *mapping, *keysyms); !fits) return fail(fits.error());
  auto uinput_keyboard = input::uinput_keyboard_if_usable(input.session_key, *devices);
  if (!uinput_keyboard) return fail(uinput_keyboard.error());

  const auto keyboard_id = static_cast<xcb_input_device_id_t>(devices->master_keyboard);
  bool any_sent = false;
  Result<Done> sent = conn->check(xcb_input_xi_set_focus_checked(conn->get(), window, XCB_CURRENT_TIME, keyboard_id),
                                  "XISetFocus");
  if (sent) sent = field_took_focus(input);
  if (sent) {
    auto feeder = input::XTestMasterFeeder::open(static_cast<std::uint16_t>(devices->master_pointer));
    if (!feeder) {
      sent = fail(feeder.error());
    } else {
      auto& in = (*feeder)->xtest();
      std::optional<input::UinputKeyRoute> uinput;
      if (*uinput_keyboard) uinput.emplace(input.session_key, *uinput_keyboard, in);
      std::optional<input::MasterKeyDelivery> delivery;
      delivery.emplace(*conn, *devices, in, uinput ? std::optional<std::int32_t>(uinput->slave()) : std::nullopt);
      *input.typing_started = true;
      sent = keyboard::send_chord(*conn, in, *select_all);
      if (sent) {
        any_sent = true;
        auto typed = input::type_keysyms(*conn, in, *keysyms);
        if (!typed) sent = fail(typed.error());
      }
      if (sent) sent = keyboard::send_chord(*conn, in, *tab);
      auto report = delivery->finish(window, saved->focus);
      delivery.reset();
      if (uinput) uinput->finish(report.delivery_confirmed);
    }
  }
  // The master keyboard lets go of the window, so the window manager does not
  // go on taking its focus for the person's; then the person's focus is
  // checked and given back, and shown again to the window's toolkit when it
  // lies in the window the master keyboard left.
  const auto left = input::move_master_keyboard_focus(*cleanup, keyboard_id, XCB_WINDOW_NONE);
  std::this_thread::sleep_for(60ms);
  auto restored = input::restore_person_focus(*cleanup, *saved);
  input::renew_person_focus(*cleanup, left);
  if (!sent) {
    // Once select-all went out, the field's text may already be changed.
    if (any_sent && sent.error().kind() == ErrorKind::plain)
      return fail(Error(sent.error().message(), ErrorKind::input_may_have_landed));
    return sent;
  }
  if (!restored)
    return fail(Error("the input was sent, but the prior focus could not be restored: " + restored.error().message(),
                      ErrorKind::input_may_have_landed));
  return Done{};
}

Result<FallbackOutcome> foreground_form(const FallbackInput& input, const WindowPoint& point) {
  // Registered with the action, so a time-out shuts it and a blocked request returns.
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  const std::int32_t sx = input::to_pixel(point.screen_x);
  const std::int32_t sy = input::to_pixel(point.screen_y);
  std::optional<std::string> pick_warning;
  focus::GuardOptions options;
  auto run = focus::run_x11_focus_guard(
      focus::ForegroundTarget{static_cast<std::int32_t>(input.pid), input.window_id}, options,
      [&]() -> Result<Done> {
        input::XTestInput in(*conn);
        if (auto r = pointer::xtest_pointer_action(sx, sy, 1, 1, {}); !r) return r;
        if (input.combo_box) {
          auto combo = address_of(input.element);
          if (!combo) return fail(atspi::no_dbus_address_error());
          auto picked = pick_combo_option(*combo, input.value, [&] { return xtest_chord(*conn, in, XK_Escape, {}); });
          if (!picked) return fail(picked.error());
          pick_warning = *picked;
          return Done{};
        }
        // The field takes the focus with the click before the keys follow.
        session::sleep_within_action(80ms);
        if (auto r = field_took_focus(input); !r) return r;
        auto keysyms = input::keysyms_of_text(input.value);
        if (!keysyms) return fail(keysyms.error());
        *input.typing_started = true;
        auto typed = [&]() -> Result<Done> {
          if (auto r = xtest_chord(*conn, in, XK_a, {XK_Control_L}); !r) return r;
          {
            // Typed as XTest typing types: with the person's Caps Lock off
            // meanwhile (it would flip every letter's case) and on again after,
            // and borrowed keycodes confirmed by the field's client.
            auto caps = input::CapsLockOff::engage(*conn, in);
            if (!caps) return fail(caps.error());
            auto confirm = input::core_focus_confirmation(*conn);
            if (auto r = input::type_keysyms(*conn, in, *keysyms, nullptr, &confirm); !r) return fail(r.error());
          }
          return xtest_chord(*conn, in, XK_Tab, {});
        }();
        if (!typed) return fail(fallback_failure(typed.error(), true));
        return typed;
      });
  if (!run) return fail(run.error());
  FallbackOutcome out;
  out.focus = run->focus;
  out.warning = fallback_warning(pick_warning, run->restore_warning);
  return out;
}

Result<FallbackOutcome> focus_free_form(const FallbackInput& input, const WindowPoint& point) {
  auto send_keys = key_sender();
  if (!send_keys) return fail("foreground_unavailable: no focus-free key route is installed; nothing was typed");
  auto prior = focus::read_x11_focus_state();
  auto restore = [&]() -> std::optional<focus::FocusOutcome> {
    if (!prior) return std::nullopt;
    auto report = focus::activate_x11_window(*prior, input.pid, true, true, Clock::now());
    if (auto* outcome = std::get_if<focus::FocusOutcome>(&report)) return *outcome;
    return std::nullopt;
  };
  auto step = [&]() -> Result<std::optional<std::string>> {
    auto clicked = input::mpx_click(input.session_key, input.window_id, input::to_pixel(point.x),
                                    input::to_pixel(point.y), 1, 1);
    if (!clicked) return fail(clicked.error());
    auto keys = [&](const std::string& key, std::vector<std::string> mods) {
      return send_keys(input.session_key, input.pid, input.window_id, key, mods);
    };
    if (input.combo_box) {
      auto combo = address_of(input.element);
      if (!combo) return fail(atspi::no_dbus_address_error());
      return pick_combo_option(*combo, input.value, [&] { return keys("Escape", {}); });
    }
    session::sleep_within_action(80ms);
    if (auto r = type_on_session_keyboard(input); !r) return fail(r.error());
    return std::optional<std::string>{};
  };
  auto result = step();
  FallbackOutcome out;
  out.focus = restore();
  if (!result) return fail(result.error());
  out.warning = *result;
  return out;
}

}  // namespace

void install_window_key_sender(WindowKeySender sender) {
  std::lock_guard lock(sender_mutex());
  sender_slot() = std::move(sender);
}

bool window_key_sender_installed() {
  std::lock_guard lock(sender_mutex());
  return static_cast<bool>(sender_slot());
}

Error fallback_failure(const Error& error, bool typing_started) {
  if (!typing_started) return error;
  if (error.kind() != ErrorKind::plain && error.kind() != ErrorKind::foreground_timeout) return error;
  return Error(error.message(), ErrorKind::input_may_have_landed);
}

std::optional<std::string> fallback_warning(const std::optional<std::string>& pick,
                                            const std::optional<std::string>& restore) {
  if (pick && restore) return *pick + "; " + *restore;
  return pick ? pick : restore;
}

std::string fallback_path(bool combo_box, bool foreground) {
  if (combo_box) return foreground ? "click_select_fg" : "click_select_mpx";
  return foreground ? "click_type_fg" : "click_type_mpx";
}

Result<WindowPoint> element_point_in_window(const core::CachedElement& element, std::uint32_t pid,
                                            std::uint64_t window) {
  // The click goes where the element is now: a list that scrolled or a
  // window that moved since the read would put its recorded bounds over
  // another control.
  std::optional<core::ElementRect> bounds = element.bounds;
  if (auto address = address_of(element)) {
    auto now = walk::cached_element_bounds(*address, pid, window, element.in_web_document);
    if (!now) return fail(now.error());
    bounds = *now;
  }
  if (!bounds || bounds->width == 0 || bounds->height == 0) {
    return fail("element bounds unavailable: the element has no screen frame; call get_window_state again");
  }
  auto frame = x11::x11_window_position(window);
  if (!frame) return fail("window " + std::to_string(window) + " is gone or has no position");
  const auto& b = *bounds;
  WindowPoint p;
  p.screen_x = b.x + b.width / 2.0;
  p.screen_y = b.y + b.height / 2.0;
  p.x = p.screen_x - frame->x;
  p.y = p.screen_y - frame->y;
  if (p.x < 0 || p.y < 0 || p.x >= frame->width || p.y >= frame->height) {
    return fail(Error("the element's centre lies outside window " + std::to_string(window),
                      ErrorKind::point_outside_window));
  }
  return p;
}

Result<std::optional<std::string>> pick_combo_option(const atspi::AtspiObjectRef& combo, const std::string& option,
                                                     const std::function<Result<Done>()>& escape) {
  const auto deadline = session::action_deadline_after(1500ms);
  std::optional<Error> failure;
  for (;;) {
    auto outcome = element::activate_option(combo, option);
    if (std::holds_alternative<element::OptionSelected>(outcome)) break;
    if (auto* none = std::get_if<element::NoSuchOption>(&outcome)) {
      failure = element::no_such_option_error(option, none->names);
      break;
    }
    if (auto* e = std::get_if<Error>(&outcome)) {
      failure = *e;
      break;
    }
    const bool unreadable = std::holds_alternative<element::NotApplicable>(outcome);
    if (Clock::now() >= deadline) {
      failure = unreadable ? Error("the combo box popup's options could not be read")
                           : element::no_such_option_error(option, {});
      break;
    }
    session::sleep_within_action(100ms);
  }
  session::sleep_within_action(150ms);
  auto showing = element::popup_options_showing(combo);
  std::optional<Error> escape_error;
  if (showing && *showing) {
    auto sent = escape();
    if (!sent) escape_error = sent.error();
  }
  if (failure) return fail(*failure);
  if (escape_error) {
    return std::optional<std::string>("closing the combo box popup after the pick failed (" +
                                      escape_error->message() + "), so it may still be open");
  }
  return std::optional<std::string>{};
}

core::ToolResult attach_fallback_focus(core::ToolResult result, const std::optional<focus::FocusOutcome>& focus) {
  if (!focus) return result;
  if (!result.content.empty() && result.content.front().is_text()) {
    result.content.front().text += focus::describe_focus_changes(*focus);
  }
  if (Json* s = result.structured_json(); s && s->is_object()) {
    Json copy = *s;
    const Json report = focus::focus_outcome_report(*focus);
    for (auto& [k, v] : report.items()) copy[k] = v;
    result.set_structured(std::move(copy));
  }
  return result;
}

Result<FallbackOutcome> set_value_keyboard_fallback(const FallbackInput& input) {
  auto point = element_point_in_window(input.element, input.pid, input.window_id);
  if (!point) return fail(point.error());
  if (input.foreground) return foreground_form(input, *point);
  return focus_free_form(input, *point);
}

}  // namespace kiv::platform::tools
