#include "input/keymap.hpp"

#include <algorithm>
#include <cstring>

#include "input/key_names.hpp"

namespace kiv::platform::input {

namespace {

constexpr std::uint8_t kReservedKeycode = 248;

xcb_void_cookie_t change_mapping(const x11::XConnection& conn, std::uint8_t keycode, std::uint8_t per,
                                 const std::uint32_t* keysyms) {
  return xcb_change_keyboard_mapping_checked(conn.get(), 1, keycode, per, keysyms);
}

}  // namespace

std::optional<std::pair<std::uint8_t, std::size_t>> KeyboardMapping::find(std::uint32_t keysym,
                                                                           std::size_t columns) const {
  std::size_t width = columns == 0 ? keysyms_per_keycode : std::min<std::size_t>(columns, keysyms_per_keycode);
  for (std::size_t row = 0; row < rows(); ++row) {
    for (std::size_t col = 0; col < width; ++col) {
      if (at(row, col) == keysym) return std::make_pair(static_cast<std::uint8_t>(row + kFirstKeycode), col);
    }
  }
  return std::nullopt;
}

Result<KeyboardMapping> read_keyboard_mapping(const x11::XConnection& conn) {
  auto r = conn.reply(xcb_get_keyboard_mapping(conn.get(), KeyboardMapping::kFirstKeycode, 248),
                      xcb_get_keyboard_mapping_reply, "GetKeyboardMapping");
  if (!r) return fail(r.error());
  KeyboardMapping m;
  m.keysyms_per_keycode = (*r)->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r->get());
  int n = xcb_get_keyboard_mapping_keysyms_length(r->get());
  m.keysyms.assign(syms, syms + std::max(n, 0));
  return m;
}

RemapRecord::RemapRecord(const x11::XConnection* conn, std::uint8_t keycode, std::uint8_t per,
                         std::vector<std::uint32_t> saved)
    : conn_(conn), keycode_(keycode), per_(per), saved_(std::move(saved)) {}

RemapRecord::RemapRecord(RemapRecord&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      keycode_(other.keycode_),
      per_(other.per_),
      saved_(std::move(other.saved_)) {}

RemapRecord& RemapRecord::operator=(RemapRecord&& other) noexcept {
  if (this != &other) {
    restore();
    conn_ = std::exchange(other.conn_, nullptr);
    keycode_ = other.keycode_;
    per_ = other.per_;
    saved_ = std::move(other.saved_);
  }
  return *this;
}

RemapRecord::~RemapRecord() { restore(); }

void RemapRecord::restore() {
  if (conn_ == nullptr) return;
  const x11::XConnection* conn = std::exchange(conn_, nullptr);
  if (conn->error_code() == 0) {
    (void)conn->check(change_mapping(*conn, keycode_, per_, saved_.data()), "ChangeKeyboardMapping");
    (void)conn->sync();
    return;
  }
  // The action's connection is gone (a cancel shuts it down): restore on a
  // fresh one, since the mapping belongs to the whole server.
  auto fresh = x11::XConnection::open();
  if (!fresh) return;
  (void)fresh->check(change_mapping(*fresh, keycode_, per_, saved_.data()), "ChangeKeyboardMapping");
}

std::optional<std::uint8_t> find_spare_keycode(const KeyboardMapping& mapping, const std::vector<std::uint8_t>& taken) {
  for (int keycode = 255; keycode >= 9; --keycode) {
    if (keycode == kReservedKeycode) continue;
    std::size_t row = static_cast<std::size_t>(keycode - KeyboardMapping::kFirstKeycode);
    if (row >= mapping.rows()) continue;
    if (std::find(taken.begin(), taken.end(), keycode) != taken.end()) continue;
    bool empty = true;
    for (std::size_t col = 0; col < mapping.keysyms_per_keycode; ++col) {
      if (mapping.at(row, col) != 0) {
        empty = false;
        break;
      }
    }
    if (empty) return static_cast<std::uint8_t>(keycode);
  }
  return std::nullopt;
}

Result<RemappedKey> remap_keysym(const x11::XConnection& conn, KeyboardMapping& mapping, std::uint32_t keysym,
                                 std::string_view name) {
  auto wrap = [&](const std::string& cause) {
    return fail("Keysym 0x" + keysym_hex(keysym) + " not in keyboard map for key '" + std::string(name) +
                "' and no spare keycode could be remapped: " + cause);
  };
  if (mapping.keysyms_per_keycode == 0) return wrap("empty keyboard mapping; cannot remap keysym 0x" + keysym_hex(keysym));
  if (auto found = mapping.find(keysym)) return RemappedKey{found->first, std::nullopt};
  auto spare = find_spare_keycode(mapping);
  if (!spare) return wrap("no spare keycode available to remap keysym 0x" + keysym_hex(keysym));

  std::uint8_t per = mapping.keysyms_per_keycode;
  std::size_t row = static_cast<std::size_t>(*spare - KeyboardMapping::kFirstKeycode);
  std::vector<std::uint32_t> saved(mapping.keysyms.begin() + static_cast<std::ptrdiff_t>(row * per),
                                   mapping.keysyms.begin() + static_cast<std::ptrdiff_t>((row + 1) * per));
  std::vector<std::uint32_t> bound(per, keysym);
  // The record exists before the request goes out, so a half-applied change
  // is undone on every path.
  RemapRecord record(&conn, *spare, per, std::move(saved));
  if (auto sent = conn.check(change_mapping(conn, *spare, per, bound.data()), "ChangeKeyboardMapping"); !sent) {
    return wrap(sent.error().message());
  }
  (void)conn.sync();
  std::copy(bound.begin(), bound.end(), mapping.keysyms.begin() + static_cast<std::ptrdiff_t>(row * per));
  return RemappedKey{*spare, std::move(record)};
}

}  // namespace kiv::platform::input
