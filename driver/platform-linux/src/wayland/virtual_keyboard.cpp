#include "wayland/virtual_keyboard.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "input/xtest_typing.hpp"
#include "proc/unique_fd.hpp"
#include "session/action_scope.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland/virtual_pointer.hpp"
#include "wayland/wayland_client.hpp"

namespace kiv::platform::wayland {

using namespace std::chrono_literals;

const std::string& chord_keymap_text() {
  static const std::string text =
      "xkb_keymap {\n"
      " xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
      " xkb_types { include \"complete\" };\n"
      " xkb_compatibility { include \"complete\" };\n"
      " xkb_symbols { include \"pc+us+inet(evdev)\" };\n"
      " xkb_geometry { include \"pc(pc105)\" };\n"
      "};\n";
  return text;
}

bool modifier_key(std::string_view modifier, std::uint32_t& keycode, std::uint32_t& mask) {
  if (modifier == "shift") keycode = 42, mask = 1;
  else if (modifier == "ctrl") keycode = 29, mask = 4;
  else if (modifier == "alt") keycode = 56, mask = 8;
  else if (modifier == "logo") keycode = 125, mask = 64;
  else return false;
  return true;
}

Result<std::vector<KeyboardEvent>> chord_events(const std::vector<std::string>& modifiers, std::uint32_t keycode) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mods;
  for (const auto& m : modifiers) {
    std::uint32_t code = 0, mask = 0;
    if (!modifier_key(m, code, mask)) return fail("unsupported Wayland modifier '" + m + "'");
    mods.emplace_back(code, mask);
  }
  std::vector<KeyboardEvent> events;
  std::uint32_t running = 0;
  for (const auto& [code, mask] : mods) {
    running |= mask;
    events.push_back({code, running, true});
  }
  events.push_back({keycode, running, true});
  events.push_back({keycode, running, false});
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
    running &= ~it->second;
    events.push_back({it->first, running, false});
  }
  return events;
}

TextKeymap text_keymap(const std::vector<std::uint32_t>& keysyms) {
  TextKeymap map;
  std::map<std::uint32_t, std::uint32_t> code_of;  // keysym -> Linux keycode
  std::vector<std::uint32_t> order;
  for (auto ks : keysyms) {
    auto [it, added] = code_of.emplace(ks, static_cast<std::uint32_t>(code_of.size() + 1));
    if (added) order.push_back(ks);
    map.keycodes.push_back(it->second);
  }
  map.wake_keycode = static_cast<std::uint32_t>(order.size() + 1);
  // xkb keycodes are the Linux codes plus 8.
  std::string codes, symbols;
  char line[96];
  for (std::size_t i = 0; i <= order.size(); ++i) {
    std::snprintf(line, sizeof line, "  <K%zu> = %zu;\n", i + 1, i + 9);
    codes += line;
    if (i < order.size()) std::snprintf(line, sizeof line, "  key <K%zu> { [ 0x%08x ] };\n", i + 1, order[i]);
    else std::snprintf(line, sizeof line, "  key <K%zu> { [ Shift_L ] };\n", i + 1);
    symbols += line;
  }
  std::snprintf(line, sizeof line, "  minimum = 8;\n  maximum = %zu;\n", std::max<std::size_t>(order.size() + 9, 255));
  map.text = "xkb_keymap {\n xkb_keycodes \"kiv\" {\n" + std::string(line) + codes +
             " };\n xkb_types \"kiv\" { include \"complete\" };\n"
             " xkb_compatibility \"kiv\" { include \"complete\" };\n xkb_symbols \"kiv\" {\n" +
             symbols + " };\n};\n";
  return map;
}

namespace {

struct Keyboard {
  std::unique_ptr<WaylandClient> client;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  std::vector<std::uint32_t> down;  // keys pressed and not yet released
  std::uint32_t mask = 0;

  ~Keyboard() {
    if (keyboard != nullptr) {
      for (auto it = down.rbegin(); it != down.rend(); ++it)
        zwp_virtual_keyboard_v1_key(keyboard, input_timestamp_ms(), *it, 0);
      if (mask != 0) zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
      zwp_virtual_keyboard_v1_destroy(keyboard);
      (void)client->roundtrip(std::chrono::steady_clock::now() + 1s);
    }
    // The manager has no destructor request; its proxy is freed locally.
    if (manager != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
  }

  Result<Done> key(std::uint32_t code, bool pressed) {
    auto write = [&]() -> Result<Done> {
      zwp_virtual_keyboard_v1_key(keyboard, input_timestamp_ms(), code, pressed ? 1 : 0);
      if (pressed) down.push_back(code);
      else if (auto it = std::find(down.begin(), down.end(), code); it != down.end()) down.erase(it);
      return client->flush();
    };
    // Releases are never held back by the send gate.
    return pressed ? session::input_send_gate(write) : write();
  }

  Result<Done> modifiers(std::uint32_t depressed) {
    auto write = [&]() -> Result<Done> {
      zwp_virtual_keyboard_v1_modifiers(keyboard, depressed, 0, 0, 0);
      mask = depressed;
      return client->flush();
    };
    // A mask that adds a modifier presses it, so it passes the gate too.
    return (depressed & ~mask) != 0 ? session::input_send_gate(write) : write();
  }
};

Result<std::unique_ptr<Keyboard>> open_keyboard(const std::string& keymap) {
  auto client = WaylandClient::connect(session::action_deadline_after(3s), false);
  if (!client) return fail(client.error());
  auto kb = std::make_unique<Keyboard>();
  kb->client = std::move(*client);
  wl_seat* seat = kb->client->user_seat();
  if (seat == nullptr) return fail("compositor exposes no wl_seat");
  kb->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
      kb->client->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  if (kb->manager == nullptr) return fail("compositor exposes no zwp_virtual_keyboard_manager_v1");
  kb->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(kb->manager, seat);
  proc::UniqueFd fd(::memfd_create("kiv-driver-keymap", MFD_CLOEXEC));
  if (fd.get() < 0) return fail("memfd_create failed for the keymap");
  const std::size_t size = keymap.size() + 1;  // with its NUL byte
  if (::write(fd.get(), keymap.c_str(), size) != static_cast<ssize_t>(size) || ::lseek(fd.get(), 0, SEEK_SET) != 0)
    return fail("the keymap could not be written");
  zwp_virtual_keyboard_v1_keymap(kb->keyboard, 1, fd.get(), static_cast<std::uint32_t>(size));
  if (auto r = kb->client->roundtrip(session::action_deadline_after(1s)); !r) return fail(r.error());
  return kb;
}

Expected<Done, KeyboardSendError> failed(Error e, std::size_t sent) {
  return unexpected(KeyboardSendError{std::move(e), sent});
}

bool time_is_up() {
  auto ctx = session::current_action_context();
  return ctx && (ctx->cancelled() || ctx->expired());
}

// The wake-up: a shift press and release so the compositor has switched to
// the new keyboard and its keymap before the first real key.
Result<Done> wake(Keyboard& kb, std::uint32_t shift_code) {
  // Clients bind their keyboard when the seat gains the capability; give
  // them time before the first key.
  session::sleep_within_action(std::chrono::milliseconds(100));
  if (auto r = kb.key(shift_code, true); !r) return r;
  if (auto r = kb.key(shift_code, false); !r) return r;
  return kb.client->roundtrip(session::action_deadline_after(1s));
}

}  // namespace

Expected<Done, KeyboardSendError> send_chord_events(const std::vector<KeyboardEvent>& events) {
  // A call whose action is already over opens no keyboard at all.
  if (time_is_up()) return failed(session::foreground_timeout_error(), 0);
  auto kb = open_keyboard(chord_keymap_text());
  if (!kb) return failed(kb.error(), 0);
  if (auto r = wake(**kb, 42); !r) return failed(r.error(), 0);
  std::size_t sent = 0;
  for (const auto& e : events) {
    if (e.pressed && time_is_up()) return failed(session::foreground_timeout_error(), sent);
    if (auto r = (*kb)->key(e.keycode, e.pressed); !r) return failed(r.error(), sent);
    ++sent;
    if (auto r = (*kb)->client->roundtrip(session::action_deadline_after(1s)); !r) return failed(r.error(), sent);
    session::sleep_within_action(4ms);
    if (auto r = (*kb)->modifiers(e.mask); !r) return failed(r.error(), sent);
    if (auto r = (*kb)->client->roundtrip(session::action_deadline_after(1s)); !r) return failed(r.error(), sent);
  }
  return Done{};
}

Expected<Done, KeyboardSendError> type_text_virtual_keyboard(std::string_view utf8_text, std::uint32_t pause_ms) {
  auto keysyms = input::keysyms_of_text(utf8_text);
  if (!keysyms) return failed(keysyms.error(), 0);
  if (keysyms->empty()) return Done{};
  if (time_is_up()) return failed(session::foreground_timeout_error(), 0);
  auto map = text_keymap(*keysyms);
  auto kb = open_keyboard(map.text);
  if (!kb) return failed(kb.error(), 0);
  if (auto r = wake(**kb, map.wake_keycode); !r) return failed(r.error(), 0);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < map.keycodes.size(); ++i) {
    if (time_is_up())
      return failed(Error("type_text stopped after " + std::to_string(i) + " of " + std::to_string(map.keycodes.size()) +
                          " characters: " + session::foreground_timeout_error().message()),
                    sent);
    if (auto r = (*kb)->key(map.keycodes[i], true); !r) return failed(r.error(), sent);
    ++sent;
    if (auto r = (*kb)->key(map.keycodes[i], false); !r) return failed(r.error(), sent);
    if (auto r = (*kb)->client->roundtrip(session::action_deadline_after(1s)); !r) return failed(r.error(), sent);
    if (pause_ms > 0) session::sleep_within_action(std::chrono::milliseconds(pause_ms));
  }
  return Done{};
}

}  // namespace kiv::platform::wayland
