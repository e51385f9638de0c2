#include "input/xtest_typing.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "input/key_names.hpp"
#include "input/key_tap.hpp"
#include "input/keymap.hpp"
#include "session/action_scope.hpp"
#include "x11/net_wm_ping.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::input {

namespace {
constexpr auto kRemapHold = std::chrono::milliseconds(150);
constexpr std::uint32_t kShiftL = 0xFFE1;

// The keycode of the Lock modifier when Caps Lock is on, else none.
Result<std::optional<std::uint8_t>> caps_lock_keycode_if_on(const x11::XConnection& conn) {
  auto pointer = conn.reply(xcb_query_pointer(conn.get(), conn.root()), xcb_query_pointer_reply, "QueryPointer");
  if (!pointer) return fail(pointer.error());
  if (((*pointer)->mask & XCB_MOD_MASK_LOCK) == 0) return std::optional<std::uint8_t>();
  auto mods = conn.reply(xcb_get_modifier_mapping(conn.get()), xcb_get_modifier_mapping_reply, "GetModifierMapping");
  if (!mods) return fail(mods.error());
  const int per = (*mods)->keycodes_per_modifier;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods->get());
  for (int i = 0; i < per; ++i) {
    if (codes[per * 1 + i] != 0) return std::optional<std::uint8_t>(codes[per * 1 + i]);  // row 1: Lock
  }
  return std::optional<std::uint8_t>();
}
}  // namespace

Result<std::vector<std::uint32_t>> keysyms_of_text(std::string_view text) {
  std::vector<std::uint32_t> keysyms;
  for (std::size_t i = 0; i < text.size();) {
    auto b0 = static_cast<unsigned char>(text[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) return fail(std::string("the text is not valid UTF-8"));
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((b & 0xc0) != 0x80) return fail(std::string("the text is not valid UTF-8"));
      cp = (cp << 6) | (b & 0x3f);
    }
    i += static_cast<std::size_t>(len);
    auto ks = keysym_for_code_point(cp);
    if (!ks) return fail("character U+" + keysym_hex(static_cast<std::uint32_t>(cp)) + " cannot be typed");
    keysyms.push_back(*ks);
  }
  return keysyms;
}

Result<TypedText> type_keysyms(const x11::XConnection& conn, XTestInput& in, const std::vector<std::uint32_t>& keysyms,
                               TypedText* progress, const TypingConfirmation* confirm) {
  TypedText report;
  report.total = keysyms.size();
  auto snapshot = read_keyboard_mapping(conn);
  if (!snapshot) return fail(snapshot.error());
  auto shift = snapshot->find(kShiftL, 1);
  Result<Done> outcome = Done{};
  // Pings need a connection of their own (they select on the root window).
  std::optional<x11::XConnection> ping_conn;
  std::vector<xcb_window_t> unanswered;
  auto ping = [&](xcb_window_t window) {
    if (std::find(unanswered.begin(), unanswered.end(), window) != unanswered.end()) return;
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(now + confirm->ping_limit, session::action_deadline_after(confirm->ping_limit)) - now);
    if (!ping_conn) {
      if (auto opened = x11::XConnection::open_within_action()) ping_conn.emplace(std::move(*opened));
    }
    auto answer = x11::PingAnswer::no_answer;
    if (ping_conn && left.count() > 0) answer = x11::probe_net_wm_ping(*ping_conn, window, left);
    if (answer == x11::PingAnswer::no_answer) unanswered.push_back(window);
  };
  auto confirmation_window = [&]() -> std::optional<xcb_window_t> {
    if (confirm == nullptr || !confirm->window) return std::nullopt;
    return confirm->window();
  };
  bool unconfirmed = false;
  std::size_t i = 0;
  while (i < keysyms.size() && outcome && !unconfirmed) {
    // Each batch starts from the mapping as it was: the previous batch's
    // keycodes are given back and free again.
    KeyboardMapping mapping = *snapshot;
    std::vector<RemapRecord> borrowed;
    std::map<std::uint32_t, std::uint8_t> spare_of;
    std::size_t end = i;
    // Keycodes in a modifier row or lent to another action are not spare.
    auto closed = keycodes_closed_to_borrowing(conn);
    if (!closed) outcome = fail(closed.error());
    for (; end < keysyms.size() && outcome; ++end) {
      std::uint32_t ks = keysyms[end];
      if (mapping.find(ks, 2) || spare_of.count(ks)) continue;
      if (!find_spare_keycode(mapping, *closed)) break;
      auto r = remap_keysym(conn, mapping, ks, keysym_hex(ks));
      if (!r) {
        outcome = fail(r.error());
        break;
      }
      spare_of[ks] = r->keycode;
      if (r->remap) borrowed.push_back(std::move(*r->remap));
      ++report.remapped_keysyms;
    }
    if (outcome && end == i) outcome = fail("no spare keycode is left for keysym 0x" + keysym_hex(keysyms[i]));
    // The client is asked to prove it took the mapping change before any
    // key uses it.
    if (outcome && !borrowed.empty())
      if (auto w = confirmation_window()) ping(*w);
    std::vector<xcb_window_t> pending;
    std::optional<std::chrono::steady_clock::time_point> last_spare_use;
    for (; i < end && outcome; ++i) {
      std::uint32_t ks = keysyms[i];
      std::uint8_t keycode = 0;
      bool need_shift = false;
      bool spare = false;
      if (auto it = spare_of.find(ks); it != spare_of.end()) {
        keycode = it->second;
        spare = true;
        if (auto w = confirmation_window(); w && std::find(pending.begin(), pending.end(), *w) == pending.end())
          pending.push_back(*w);
      } else if (auto at = mapping.find(ks, 2)) {
        keycode = at->first;
        need_shift = at->second == 1;
      }
      if (need_shift && shift) outcome = in.press_key(shift->first);
      if (outcome) outcome = in.press_key(keycode);
      if (outcome) outcome = in.release_key(keycode);
      if (need_shift && shift) (void)in.release_key(shift->first);
      if (spare) last_spare_use = std::chrono::steady_clock::now();
      if (outcome) ++report.characters;
    }
    (void)in.release_held();
    auto synced = in.sync();
    if (outcome && !synced) outcome = synced;
    // A batch counts as read when every client that got keys on borrowed
    // keycodes answered a ping sent after them.
    if (confirm != nullptr) {
      for (auto w : pending) ping(w);
      for (auto w : pending)
        if (std::find(unanswered.begin(), unanswered.end(), w) != unanswered.end()) unconfirmed = true;
    }
    // The keycodes go back only after the server has used them.
    if (last_spare_use) {
      const auto settle = *last_spare_use + kRemapHold;
      if (settle > std::chrono::steady_clock::now()) std::this_thread::sleep_until(settle);
    } else if (!borrowed.empty()) {
      std::this_thread::sleep_for(kRemapHold);
    }
    borrowed.clear();
    unanswered.clear();
  }
  if (progress) *progress = report;
  if (outcome && unconfirmed && (i < keysyms.size() || confirm->text_continues)) {
    const std::size_t total = confirm->text_total != 0 ? confirm->text_total : keysyms.size();
    return fail(Error("typed " + std::to_string(confirm->typed_before + report.characters) + " of " +
                          std::to_string(total) +
                          " characters: the client has not confirmed reading the keys on the spare keycodes the next "
                          "characters need",
                      ErrorKind::input_may_have_landed));
  }
  if (!outcome) {
    if (report.characters == 0) return fail(outcome.error());
    return fail(Error("typing stopped after " + std::to_string(report.characters) + " of " +
                          std::to_string(keysyms.size()) + " characters: " + outcome.error().message() +
                          "; some input may have landed, read the field back before typing again",
                      outcome.error().kind() == ErrorKind::foreground_timeout ? ErrorKind::foreground_timeout
                                                                              : ErrorKind::input_may_have_landed));
  }
  return report;
}

Result<CapsLockOff> CapsLockOff::engage(const x11::XConnection& conn, XTestInput& in) {
  auto lock = caps_lock_keycode_if_on(conn);
  if (!lock) return fail(lock.error());
  CapsLockOff off;
  if (!*lock) return off;
  if (auto r = in.press_key(**lock); !r) return fail(r.error());
  // From here on Caps Lock may be off: it is put back on every path.
  off.conn_ = &conn;
  off.keycode_ = **lock;
  auto r = in.release_key(**lock);
  if (r) r = in.sync();
  if (!r) return fail(r.error());
  return off;
}

CapsLockOff::CapsLockOff(CapsLockOff&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), keycode_(other.keycode_) {}

CapsLockOff::~CapsLockOff() {
  if (conn_ == nullptr) return;
  restore_caps_lock(*conn_, keycode_);
}

Result<Done> caps_lock_restore_outcome(const x11::XConnection& conn, std::uint8_t keycode, const char* display) {
  // The round trip puts the tap in place before typing reports back; a
  // repeat after it fails finds Caps Lock on and sends nothing.
  auto reasserted = xtest_tap_key_unless_caps_locked(conn.get(), keycode);
  if (reasserted) reasserted = conn.sync();
  if (reasserted) return reasserted;
  // A cancel shut the action's connection down: the tap goes out on a fresh
  // one, since Caps Lock belongs to the person's keyboard.
  auto context = session::current_action_context();
  if (!context || !context->cancelled()) return reasserted;
  auto promise = std::make_shared<std::promise<Result<Done>>>();
  auto report = promise->get_future();
  std::optional<std::string> name;
  if (display != nullptr) name = display;
  std::thread([context, promise, name, keycode] {
    auto fresh = x11::XConnection::open(name ? name->c_str() : nullptr);
    if (!fresh) {
      promise->set_value(fail(fresh.error()));
      return;
    }
    auto tapped = xtest_tap_key_unless_caps_locked(fresh->get(), keycode);
    if (tapped) tapped = fresh->sync();
    promise->set_value(std::move(tapped));
  }).detach();
  constexpr auto kWait = std::chrono::seconds(2);
  if (report.wait_until(std::chrono::steady_clock::now() + kWait) != std::future_status::ready) {
    return fail("the X server did not take the events within " + session::format_step_timeout(kWait));
  }
  return report.get();
}

void restore_caps_lock(const x11::XConnection& conn, std::uint8_t keycode) {
  // Typing reports its own outcome.
  (void)caps_lock_restore_outcome(conn, keycode);
}

Result<Done> check_text_fits_spare_keycodes(const x11::XConnection& conn, const KeyboardMapping& mapping,
                                            const std::vector<std::uint32_t>& keysyms) {
  std::vector<std::uint32_t> missing;
  for (auto ks : keysyms)
    if (!mapping.find(ks) && std::find(missing.begin(), missing.end(), ks) == missing.end()) missing.push_back(ks);
  // Bind in a copy, as the typing would, until a keysym finds no keycode;
  // remap_keysym refuses that one before sending anything.
  KeyboardMapping trial = mapping;
  const std::uint32_t per = trial.keysyms_per_keycode;
  std::vector<std::uint8_t> closed;
  if (!missing.empty() && per != 0) {
    auto c = keycodes_closed_to_borrowing(conn);
    if (!c) return fail(c.error());
    closed = std::move(*c);
  }
  for (auto ks : missing) {
    std::optional<std::uint8_t> spare;
    if (per != 0) spare = find_spare_keycode(trial, closed);
    if (spare) {
      const std::size_t row = static_cast<std::size_t>(*spare - KeyboardMapping::kFirstKeycode);
      std::fill_n(trial.keysyms.begin() + static_cast<std::ptrdiff_t>(row * per), per, ks);
      continue;
    }
    const char32_t cp = ks >= 0x1000000 ? static_cast<char32_t>(ks - 0x1000000) : static_cast<char32_t>(ks);
    std::string name;
    if (cp < 0x80) {
      name += static_cast<char>(cp);
    } else if (cp < 0x800) {
      name += static_cast<char>(0xC0 | (cp >> 6));
      name += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      name += static_cast<char>(0xE0 | (cp >> 12));
      name += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      name += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      name += static_cast<char>(0xF0 | (cp >> 18));
      name += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      name += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      name += static_cast<char>(0x80 | (cp & 0x3F));
    }
    auto refused = remap_keysym(conn, trial, ks, name);
    if (refused) return fail("no spare keycode is left for keysym 0x" + keysym_hex(ks));  // not reached
    return fail("typed 0 of " + std::to_string(keysyms.size()) + " characters: the text needs " +
                std::to_string(missing.size()) + " spare keycodes: " + refused.error().message());
  }
  return Done{};
}

TypingConfirmation core_focus_confirmation(const x11::XConnection& conn) {
  TypingConfirmation confirm;
  confirm.window = [&conn] { return x11::input_focus_window(conn); };
  return confirm;
}

Result<TypedText> xtest_type_text(std::string_view text) {
  auto keysyms = keysyms_of_text(text);
  if (!keysyms) return fail(keysyms.error());
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  XTestInput in(*conn);
  auto lock = CapsLockOff::engage(*conn, in);
  if (!lock) return fail(lock.error());
  auto confirm = core_focus_confirmation(*conn);
  auto typed = type_keysyms(*conn, in, *keysyms, nullptr, &confirm);
  return typed;
}

}  // namespace kiv::platform::input
