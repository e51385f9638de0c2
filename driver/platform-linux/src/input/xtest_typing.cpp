#include "input/xtest_typing.hpp"

#include <chrono>
#include <map>
#include <thread>

#include "input/key_names.hpp"
#include "input/key_tap.hpp"
#include "input/keymap.hpp"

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
                               TypedText* progress) {
  TypedText report;
  report.total = keysyms.size();
  auto mapping = read_keyboard_mapping(conn);
  if (!mapping) return fail(mapping.error());
  auto shift = mapping->find(kShiftL, 1);
  Result<Done> outcome = Done{};
  std::size_t i = 0;
  while (i < keysyms.size() && outcome) {
    std::vector<RemapRecord> borrowed;
    std::map<std::uint32_t, std::uint8_t> spare_of;
    std::size_t end = i;
    for (; end < keysyms.size(); ++end) {
      std::uint32_t ks = keysyms[end];
      if (mapping->find(ks, 2) || spare_of.count(ks)) continue;
      if (!find_spare_keycode(*mapping)) break;
      auto r = remap_keysym(conn, *mapping, ks, keysym_hex(ks));
      if (!r) {
        outcome = fail(r.error());
        break;
      }
      spare_of[ks] = r->keycode;
      if (r->remap) borrowed.push_back(std::move(*r->remap));
      ++report.remapped_keysyms;
    }
    if (outcome && end == i) outcome = fail("no spare keycode is left for keysym 0x" + keysym_hex(keysyms[i]));
    for (; i < end && outcome; ++i) {
      std::uint32_t ks = keysyms[i];
      std::uint8_t keycode = 0;
      bool need_shift = false;
      if (auto it = spare_of.find(ks); it != spare_of.end()) {
        keycode = it->second;
      } else if (auto at = mapping->find(ks, 2)) {
        keycode = at->first;
        need_shift = at->second == 1;
      }
      if (need_shift && shift) outcome = in.press_key(shift->first);
      if (outcome) outcome = in.press_key(keycode);
      if (outcome) outcome = in.release_key(keycode);
      if (need_shift && shift) (void)in.release_key(shift->first);
      if (outcome) ++report.characters;
    }
    (void)in.release_held();
    auto synced = in.sync();
    if (outcome && !synced) outcome = synced;
    // The keycodes go back only after the server has used them.
    if (!borrowed.empty()) std::this_thread::sleep_for(kRemapHold);
    borrowed.clear();
  }
  if (progress) *progress = report;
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

Result<TypedText> xtest_type_text(std::string_view text) {
  auto keysyms = keysyms_of_text(text);
  if (!keysyms) return fail(keysyms.error());
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  XTestInput in(*conn);
  // Caps Lock would flip the case of every letter: it is off while typing
  // and on again afterwards, on every path.
  auto lock = caps_lock_keycode_if_on(*conn);
  if (!lock) return fail(lock.error());
  if (*lock) {
    if (auto r = in.press_key(**lock); !r) return fail(r.error());
    if (auto r = in.release_key(**lock); !r) return fail(r.error());
    if (auto r = in.sync(); !r) return fail(r.error());
  }
  auto typed = type_keysyms(*conn, in, *keysyms);
  if (*lock) {
    (void)xtest_tap_key_unless_caps_locked(conn->get(), **lock);
    (void)conn->sync();
  }
  return typed;
}

}  // namespace kiv::platform::input
