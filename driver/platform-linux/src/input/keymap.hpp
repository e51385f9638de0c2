// The X server's keyboard mapping as XTest typing sees it, and spare keycodes:
// a keysym that no key carries is bound, for as long as it is needed, to a
// keycode without keysyms (9 to 255, never 248). Such a binding changes the
// keyboard of the whole X server, so every `RemapRecord` restores its keycode
// when it goes, on every path. A borrowed keycode that stands for a modifier
// key also joins that modifier's row of the modifier map (a key sets a state
// bit only from there); its record takes it out again first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

// Keycodes lent to a live borrow of another thread of this process on the
// same X server read as empty: their keysyms go back while this caller might
// still press them. (An action borrows on its own thread, so its own borrows
// read as bound.)
Result<KeyboardMapping> read_keyboard_mapping(const x11::XConnection& conn);

// The core modifier map: eight rows (Shift, Lock, Control, Mod1 to Mod5), each
// the keycodes that set that row's state bit (1 << row).
struct ModifierMap {
  static constexpr std::uint8_t kRows = 8;
  std::array<std::vector<std::uint8_t>, kRows> rows;

  bool holds(std::uint8_t row, std::uint8_t keycode) const;
  bool operator==(const ModifierMap&) const = default;
};

Result<ModifierMap> read_modifier_map(const x11::XConnection& conn);

// The modifier row a modifier keysym sets: Shift, Lock and Control by the
// core protocol's fixed rows; Alt, Meta, Super, Hyper, Num Lock and the
// third-level shifts in the row that already holds a key of their kind
// (`except` is not looked at), else in the row keyboards commonly give them.
// None for a keysym that is no modifier.
std::optional<std::uint8_t> modifier_row_for(std::uint32_t keysym, const KeyboardMapping& mapping,
                                             const ModifierMap& map, std::uint8_t except = 0);

// Restores one borrowed keycode when it goes (ChangeKeyboardMapping with the
// saved keysyms, then a round trip); failures while restoring are ignored.
// `lent_on` names the X server when the keycode was claimed from this
// process's register of lent keycodes (`remap_keysym` does); the restore hands
// it back there once the keysyms are back.
class RemapRecord {
 public:
  RemapRecord(const x11::XConnection* conn, std::uint8_t keycode, std::uint8_t per,
              std::vector<std::uint32_t> saved, std::optional<std::string> lent_on = std::nullopt);
  RemapRecord(RemapRecord&& other) noexcept;
  RemapRecord& operator=(RemapRecord&& other) noexcept;
  ~RemapRecord();
  RemapRecord(const RemapRecord&) = delete;
  RemapRecord& operator=(const RemapRecord&) = delete;

  std::uint8_t keycode() const { return keycode_; }
  // Makes the keycode set the state bit of modifier row `row` alone
  // (SetModifierMapping, asked again while the server answers Busy, until the
  // current action's deadline). `restore` puts back the rows it was in
  // before, ahead of its keysyms.
  Result<Done> join_modifier_row(std::uint8_t row);
  void restore();

 private:
  // False when the connection failed before the rows were given back.
  bool leave_modifier_row(const x11::XConnection& conn);

  const x11::XConnection* conn_ = nullptr;
  std::uint8_t keycode_ = 0;
  std::uint8_t per_ = 0;
  std::vector<std::uint32_t> saved_;
  // Set once the modifier map may have been changed: the rows the keycode
  // was in before.
  std::optional<std::vector<std::uint8_t>> prior_rows_;
  std::optional<std::string> lent_on_;
};

struct RemappedKey {
  std::uint8_t keycode = 0;
  // Present when a spare keycode was bound for this keysym.
  std::optional<RemapRecord> remap;
};

// The highest spare keycode (no keysyms, 9..255, not 248), none when there is
// none; `taken` lists keycodes not to take (already borrowed, or closed to
// borrowing: `keycodes_closed_to_borrowing`).
std::optional<std::uint8_t> find_spare_keycode(const KeyboardMapping& mapping,
                                               const std::vector<std::uint8_t>& taken = {});

// The keycodes no borrow on `conn`'s server may take now: those lent to live
// borrows of this process and those in a modifier row (except, with
// `joining_row`, those in that row alone). For counting spare keycodes ahead
// of borrowing (`find_spare_keycode`'s `taken`).
Result<std::vector<std::uint8_t>> keycodes_closed_to_borrowing(const x11::XConnection& conn,
                                                               std::optional<std::uint8_t> joining_row = std::nullopt);

// A keycode for `keysym`: one that already carries it (any column), else a
// spare keycode open to borrowing (see above) bound to it in every column. `mapping` is updated. Failures
// read "Keysym 0x{} not in keyboard map for key '{}' and no spare keycode
// could be remapped: <cause>".
Result<RemappedKey> remap_keysym(const x11::XConnection& conn, KeyboardMapping& mapping, std::uint32_t keysym,
                                 std::string_view name);

// As `remap_keysym`, for a key held as a modifier: a spare keycode bound to a
// modifier keysym (one in no modifier row, or in that modifier's row alone)
// also joins that modifier's row (`modifier_row_for`), so
// pressing it sets the modifier's state bit. A keycode that already carried
// the keysym is given as it is. When the row cannot be joined, the binding is
// given back and the error is the result (the action's deadline or cancel:
// foreground_timeout).
Result<RemappedKey> remap_modifier_keysym(const x11::XConnection& conn, KeyboardMapping& mapping,
                                          std::uint32_t keysym, std::string_view name);

}  // namespace kiv::platform::input
