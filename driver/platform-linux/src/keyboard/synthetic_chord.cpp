#include "keyboard/synthetic_chord.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "input/key_names.hpp"
#include "input/keymap.hpp"
#include "keyboard/key_chord.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::keyboard {

namespace {

constexpr std::uint32_t kShiftL = 0xFFE1;
constexpr std::uint32_t kControlL = 0xFFE3;
constexpr std::uint32_t kAltL = 0xFFE9;
constexpr std::uint32_t kSuperL = 0xFFEB;
constexpr auto kKeyHold = std::chrono::milliseconds(10);
// A borrowed keycode goes back only after the client has read the events
// that used it (it looks the keysym up when it reads them).
constexpr auto kRemapHold = std::chrono::milliseconds(150);

std::uint16_t keysym_state_bit(std::uint32_t keysym) {
  switch (keysym) {
    case kShiftL: return 1;
    case kControlL: return 4;
    case kAltL: return 8;
    case kSuperL: return 0x40;
    default: return 0;
  }
}

void put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

std::int16_t clamp16(std::int64_t v) { return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767)); }

}  // namespace

std::array<std::uint8_t, 32> encode_synthetic_key_event(const SyntheticKeyEvent& e) {
  // The server writes the events in the client's byte order; xcb sends ours.
  std::array<std::uint8_t, 32> out{};
  out[0] = e.press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
  out[1] = e.keycode;
  put16(&out[2], 0);
  put32(&out[4], XCB_CURRENT_TIME);
  put32(&out[8], e.root);
  put32(&out[12], e.event);
  put32(&out[16], XCB_WINDOW_NONE);
  put16(&out[20], static_cast<std::uint16_t>(e.root_x));
  put16(&out[22], static_cast<std::uint16_t>(e.root_y));
  put16(&out[24], static_cast<std::uint16_t>(e.event_x));
  put16(&out[26], static_cast<std::uint16_t>(e.event_y));
  put16(&out[28], e.state);
  out[30] = 1;  // same screen
  out[31] = 0;
  return out;
}

std::uint16_t modifier_state_mask(std::string_view name) {
  const std::string n = input::unicode_lower(name);
  if (n == "shift") return 1;
  if (n == "ctrl" || n == "control") return 4;
  if (n == "alt" || n == "mod1") return 8;
  if (n == "win" || n == "super" || n == "meta" || n == "mod4") return 0x40;
  return 0;
}

Result<ChildPoint> deepest_child_at_point(const x11::XConnection& conn, xcb_window_t window, std::int32_t x,
                                          std::int32_t y) {
  ChildPoint at{window, x, y};
  for (int depth = 0; depth < 64; ++depth) {
    auto tree = conn.reply(xcb_query_tree(conn.get(), at.window), xcb_query_tree_reply, "QueryTree");
    if (!tree) return fail(tree.error());
    const xcb_window_t* children = xcb_query_tree_children(tree->get());
    const int count = xcb_query_tree_children_length(tree->get());
    bool entered = false;
    for (int i = count - 1; i >= 0 && !entered; --i) {
      auto geometry = conn.reply(xcb_get_geometry(conn.get(), children[i]), xcb_get_geometry_reply, "GetGeometry");
      if (!geometry) return fail(geometry.error());
      const auto& g = **geometry;
      if (at.x >= g.x && at.y >= g.y && at.x < g.x + static_cast<std::int32_t>(g.width) &&
          at.y < g.y + static_cast<std::int32_t>(g.height)) {
        at = {children[i], at.x - g.x, at.y - g.y};
        entered = true;
      }
    }
    if (!entered) return at;
  }
  return at;
}

Result<Done> send_synthetic_key_event(const x11::XConnection& conn, const SyntheticKeyEvent& e) {
  const auto bytes = encode_synthetic_key_event(e);
  auto send_on = [bytes, e](const x11::XConnection& c) -> Result<Done> {
    return c.check(xcb_send_event_checked(c.get(), 0, e.event,
                                          e.press ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                                          reinterpret_cast<const char*>(bytes.data())),
                   "SendEvent");
  };
  if (e.press) return session::input_send_gate([&] { return send_on(conn); });
  // Releases are never refused: a key this road pressed can always go up.
  if (conn.error_code() == 0) {
    auto sent = send_on(conn);
    if (sent || conn.error_code() == 0) return sent;
  }
  // A cancel shut the action's connection down after the press: the release
  // goes out on a fresh one, from a helper thread waited for at most 2 s.
  auto promise = std::make_shared<std::promise<Result<Done>>>();
  auto future = promise->get_future();
  std::thread([promise, send_on] {
    auto fresh = x11::XConnection::open();
    promise->set_value(fresh ? send_on(*fresh) : Result<Done>(fail(fresh.error())));
  }).detach();
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    return fail(std::string("the key release could not be sent: the X server did not answer within 2 s"));
  return future.get();
}

Result<Done> send_synthetic_key_chord(std::uint64_t window, std::optional<std::pair<std::int32_t, std::int32_t>> point,
                                      std::string_view key, const std::vector<std::string>& modifiers) {
  if (!x11::fits_x11(window)) return fail("window " + std::to_string(window) + " is out of X11 range");
  auto chord = chord_keysyms(key, modifiers);
  if (!chord) return fail(chord.error());
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  const auto target = static_cast<xcb_window_t>(window);

  SyntheticKeyEvent base;
  base.root = conn->root();
  base.event = target;
  if (point) {
    auto child = deepest_child_at_point(*conn, target, point->first, point->second);
    if (!child) return fail(child.error());
    auto origin = conn->reply(xcb_translate_coordinates(conn->get(), target, conn->root(), 0, 0),
                              xcb_translate_coordinates_reply, "TranslateCoordinates");
    if (!origin) return fail(origin.error());
    base.event = child->window;
    base.event_x = clamp16(child->x);
    base.event_y = clamp16(child->y);
    base.root_x = clamp16(static_cast<std::int64_t>((*origin)->dst_x) + point->first);
    base.root_y = clamp16(static_cast<std::int64_t>((*origin)->dst_y) + point->second);
  }

  auto mapping = input::read_keyboard_mapping(*conn);
  if (!mapping) return fail(mapping.error());
  std::vector<input::RemapRecord> borrowed;
  std::uint8_t keycode = 0;
  std::vector<std::uint32_t> modifier_keysyms = chord->modifiers;
  if (auto at = mapping->find(chord->key, 2)) {
    keycode = at->first;
    // A keysym on the shifted level is read with Shift in the state.
    if (at->second == 1 && std::find(modifier_keysyms.begin(), modifier_keysyms.end(), kShiftL) == modifier_keysyms.end())
      modifier_keysyms.push_back(kShiftL);
  } else {
    auto remapped = input::remap_keysym(*conn, *mapping, chord->key, key);
    if (!remapped) return fail(remapped.error());
    keycode = remapped->keycode;
    if (remapped->remap) borrowed.push_back(std::move(*remapped->remap));
  }
  struct Modifier {
    std::uint8_t keycode;
    std::uint16_t bit;
  };
  std::vector<Modifier> mods;
  for (auto ks : modifier_keysyms) {
    auto remapped = input::remap_keysym(*conn, *mapping, ks, input::keysym_hex(ks));
    if (!remapped) return fail(remapped.error());
    mods.push_back({remapped->keycode, keysym_state_bit(ks)});
    if (remapped->remap) borrowed.push_back(std::move(*remapped->remap));
  }

  auto event = [&](bool press, std::uint8_t code, std::uint16_t state) {
    SyntheticKeyEvent e = base;
    e.press = press;
    e.keycode = code;
    e.state = state;
    return send_synthetic_key_event(*conn, e);
  };
  std::uint16_t state = 0;
  std::size_t pressed = 0;
  Result<Done> outcome = Done{};
  for (const auto& m : mods) {
    outcome = event(true, m.keycode, state);
    if (!outcome) break;
    state = static_cast<std::uint16_t>(state | m.bit);
    ++pressed;
  }
  bool key_sent = false;
  if (outcome) {
    outcome = event(true, keycode, state);
    if (outcome) {
      key_sent = true;
      (void)conn->flush();
      session::sleep_within_action(kKeyHold);
      outcome = event(false, keycode, state);
    }
  }
  // Whatever was pressed goes up, last first, each with its own bit still in
  // the state.
  for (std::size_t i = pressed; i-- > 0;) {
    auto released = event(false, mods[i].keycode, state);
    state = static_cast<std::uint16_t>(state & ~mods[i].bit);
    if (outcome && !released) outcome = released;
  }
  auto trip = conn->reply(xcb_get_input_focus(conn->get()), xcb_get_input_focus_reply, "GetInputFocus");
  if (!borrowed.empty() && (pressed > 0 || key_sent)) std::this_thread::sleep_for(kRemapHold);
  borrowed.clear();  // each binding restored, with a round trip
  if (!outcome) {
    // Modifiers alone change nothing; once the key went out it may have landed.
    if (key_sent) return fail(Error(outcome.error().message(), ErrorKind::input_may_have_landed));
    return outcome;
  }
  if (!trip) return fail(Error(trip.error().message(), ErrorKind::input_may_have_landed));
  return Done{};
}

}  // namespace kiv::platform::keyboard
