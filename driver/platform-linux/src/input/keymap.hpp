// The X server's keyboard mapping as XTest typing sees it, and spare keycodes:
// a keysym that no key carries is bound, for as long as it is needed, to a
// keycode without keysyms (9 to 255, never 248). Such a binding changes the
// keyboard of the whole X server, so every `RemapRecord` restores its keycode
// when it goes, on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

// GetKeyboardMapping for keycodes 8 to 255, row by row.
struct KeyboardMapping {
  static constexpr std::uint8_t kFirstKeycode = 8;
  std::uint8_t keysyms_per_keycode = 0;
  std::vector<std::uint32_t> keysyms;

  std::size_t rows() const { return keysyms_per_keycode == 0 ? 0 : keysyms.size() / keysyms_per_keycode; }
  std::uint32_t at(std::size_t row, std::size_t column) const {
    return keysyms[row * keysyms_per_keycode + column];
  }
  // The keycode whose first `columns` keysyms (all of them when 0) hold
  // `keysym`, with the column it was found in.
  std::optional<std::pair<std::uint8_t, std::size_t>> find(std::uint32_t keysym, std::size_t columns = 0) const;
};

Result<KeyboardMapping> read_keyboard_mapping(const x11::XConnection& conn);

// Restores one borrowed keycode when it goes (ChangeKeyboardMapping with the
// saved keysyms, then a round trip); failures while restoring are ignored.
class RemapRecord {
 public:
  RemapRecord(const x11::XConnection* conn, std::uint8_t keycode, std::uint8_t per,
              std::vector<std::uint32_t> saved);
  RemapRecord(RemapRecord&& other) noexcept;
  RemapRecord& operator=(RemapRecord&& other) noexcept;
  ~RemapRecord();
  RemapRecord(const RemapRecord&) = delete;
  RemapRecord& operator=(const RemapRecord&) = delete;

  std::uint8_t keycode() const { return keycode_; }
  void restore();

 private:
  const x11::XConnection* conn_ = nullptr;
  std::uint8_t keycode_ = 0;
  std::uint8_t per_ = 0;
  std::vector<std::uint32_t> saved_;
};

struct RemappedKey {
  std::uint8_t keycode = 0;
  // Present when a spare keycode was bound for this keysym.
  std::optional<RemapRecord> remap;
};

// The highest spare keycode (no keysyms, 9..255, not 248), none when there is
// none; `taken` lists keycodes already borrowed.
std::optional<std::uint8_t> find_spare_keycode(const KeyboardMapping& mapping,
                                               const std::vector<std::uint8_t>& taken = {});

// A keycode for `keysym`: one that already carries it (any column), else a
// spare keycode bound to it in every column. `mapping` is updated. Failures
// read "Keysym 0x{} not in keyboard map for key '{}' and no spare keycode
// could be remapped: <cause>".
Result<RemappedKey> remap_keysym(const x11::XConnection& conn, KeyboardMapping& mapping, std::uint32_t keysym,
                                 std::string_view name);

}  // namespace kiv::platform::input
