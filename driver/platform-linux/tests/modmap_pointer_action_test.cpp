// An XTest pointer action whose modifier key is missing from the keymap: the
// borrowed spare keycode must set the modifier's state bit on the click, and
// the keymap and the modifier map must be as before afterwards, on success,
// refusal, cancel and a modifier map kept busy. Against Xvfb, with a window
// of the test's own that reads the state of the presses.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.hpp"
#include "modmap_press_reader.hpp"
#include "input/keymap.hpp"
#include "pointer/pointer_delivery.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using modmap::Press;
using modmap::PressReader;

constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kAltL = 0xffe9;
constexpr std::uint32_t kSuperL = 0xffeb;
constexpr std::uint32_t kSuperR = 0xffec;
constexpr std::uint16_t kAllModifiers = 0xff;
constexpr std::uint16_t kMod4 = XCB_MOD_MASK_4;

// The whole keyboard as the server holds it: keysyms and modifier rows.
struct KeyboardState {
  input::KeyboardMapping mapping;
  input::ModifierMap modifiers;
};

std::optional<KeyboardState> read_keyboard(const x11::XConnection& conn) {
  auto mapping = input::read_keyboard_mapping(conn);
  auto modifiers = input::read_modifier_map(conn);
  if (!mapping || !modifiers) return std::nullopt;
  return KeyboardState{std::move(*mapping), std::move(*modifiers)};
}

// Rows compared as sets: the order inside a row means nothing to the server.
bool same_modifiers(input::ModifierMap a, input::ModifierMap b) {
  for (auto& row : a.rows) std::sort(row.begin(), row.end());
  for (auto& row : b.rows) std::sort(row.begin(), row.end());
  return a == b;
}

void set_modifiers(const x11::XConnection& conn, const input::ModifierMap& map) {
  std::size_t width = 1;
  for (const auto& row : map.rows) width = std::max(width, row.size());
  std::vector<xcb_keycode_t> flat(width * 8, 0);
  for (std::size_t r = 0; r < 8; ++r)
    std::copy(map.rows[r].begin(), map.rows[r].end(), flat.begin() + static_cast<std::ptrdiff_t>(r * width));
  for (int i = 0; i < 200; ++i) {
    auto set = conn.reply(xcb_set_modifier_mapping(conn.get(), static_cast<std::uint8_t>(width), flat.data()),
                          xcb_set_modifier_mapping_reply, "SetModifierMapping");
    if (!set || (*set)->status != XCB_MAPPING_STATUS_BUSY) return;
    std::this_thread::sleep_for(10ms);
  }
}

// The person's keymap with some keysyms taken off every keycode (and, when
// asked, those keycodes taken out of the modifier map) for the test; all of
// it is put back when the test ends.
class KeysymsRemoved {
 public:
  KeysymsRemoved(const x11::XConnection& conn, const std::vector<std::uint32_t>& keysyms, bool from_modifier_map,
                 std::optional<std::uint8_t> spare_in_row = std::nullopt)
      : conn_(conn) {
    auto state = read_keyboard(conn);
    if (!state) return;
    before_ = *state;
    const auto per = state->mapping.keysyms_per_keycode;
    std::vector<std::uint8_t> keycodes;
    for (std::size_t row = 0; row < state->mapping.rows(); ++row) {
      const std::vector<std::uint32_t> original(
          state->mapping.keysyms.begin() + static_cast<std::ptrdiff_t>(row * per),
          state->mapping.keysyms.begin() + static_cast<std::ptrdiff_t>((row + 1) * per));
      std::vector<std::uint32_t> syms = original;
      for (auto ks : keysyms) std::replace(syms.begin(), syms.end(), ks, 0u);
      if (syms == original) continue;
      const auto keycode = static_cast<std::uint8_t>(row + input::KeyboardMapping::kFirstKeycode);
      keycodes.push_back(keycode);
      changed_.push_back({keycode, original});
      xcb_change_keyboard_mapping(conn.get(), 1, keycode, per, syms.data());
      // The row the person's own key of each kind sets.
      for (auto ks : keysyms) {
        if (rows_.count(ks) != 0 || std::find(original.begin(), original.end(), ks) == original.end()) continue;
        for (std::uint8_t r = 0; r < 8 && rows_.count(ks) == 0; ++r)
          if (state->modifiers.holds(r, keycode)) rows_[ks] = r;
      }
    }
    input::ModifierMap map = state->modifiers;
    if (from_modifier_map) {
      auto removed = [&](std::uint8_t k) { return std::find(keycodes.begin(), keycodes.end(), k) != keycodes.end(); };
      for (auto& row : map.rows) row.erase(std::remove_if(row.begin(), row.end(), removed), row.end());
    }
    // A keycode without keysyms may still sit in a modifier row.
    if (spare_in_row) {
      (void)conn.sync();
      auto now = input::read_keyboard_mapping(conn);
      auto spare = now ? input::find_spare_keycode(*now) : std::nullopt;
      if (!spare) return;
      map.rows[*spare_in_row].push_back(*spare);
    }
    if (!(map == state->modifiers)) set_modifiers(conn, map);
    (void)conn.sync();
    removed_ = !keycodes.empty();
  }
  ~KeysymsRemoved() {
    if (!before_) return;
    const auto per = before_->mapping.keysyms_per_keycode;
    for (const auto& [keycode, syms] : changed_) xcb_change_keyboard_mapping(conn_.get(), 1, keycode, per, syms.data());
    set_modifiers(conn_, before_->modifiers);
    (void)conn_.sync();
  }
  KeysymsRemoved(const KeysymsRemoved&) = delete;
  KeysymsRemoved& operator=(const KeysymsRemoved&) = delete;

  bool removed_some() const { return removed_; }
  // The modifier row of the first key `keysym` was taken from.
  std::optional<std::uint8_t> row_of(std::uint32_t keysym) const {
    auto it = rows_.find(keysym);
    return it == rows_.end() ? std::nullopt : std::optional<std::uint8_t>(it->second);
  }

 private:
  const x11::XConnection& conn_;
  std::optional<KeyboardState> before_;
  std::map<std::uint32_t, std::uint8_t> rows_;
  std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>> changed_;
  bool removed_ = false;
};

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// The keyboard is as it was before the action: keysyms and modifier rows.
::testing::AssertionResult keyboard_as_before(const x11::XConnection& conn, const KeyboardState& before) {
  auto now = read_keyboard(conn);
  if (!now) return ::testing::AssertionFailure() << "the keyboard could not be read";
  if (now->mapping.keysyms != before.mapping.keysyms)
    return ::testing::AssertionFailure() << "the borrowed keycode kept its keysym";
  if (!same_modifiers(now->modifiers, before.modifiers))
    return ::testing::AssertionFailure() << "the modifier map was not given back";
  return ::testing::AssertionSuccess();
}

TEST(ModmapPointerAction, EachModifierKindHasItsRow) {
  // Keycodes 8.. with two columns: 10 carries Alt_R, 11 Super_R, 12 the
  // letter a; Alt_R's key sits in Mod3, Super_R's in no row.
  input::KeyboardMapping mapping;
  mapping.keysyms_per_keycode = 2;
  mapping.keysyms.assign(2 * 8, 0);
  mapping.keysyms[2 * 2] = 0xffea;
  mapping.keysyms[3 * 2] = 0xffec;
  mapping.keysyms[4 * 2] = 'a';
  input::ModifierMap map;
  map.rows[5] = {10};
  map.rows[3] = {12};  // a letter in Mod1 tells nothing about Alt
  struct Case {
    std::uint32_t keysym;
    std::optional<std::uint8_t> row;
    std::uint8_t except;
  } cases[] = {
      {0xffe1, 0, 0},             // Shift_L
      {0xffe5, 1, 0},             // Caps_Lock
      {0xffe4, 2, 0},             // Control_R
      {0xffe9, 5, 0},             // Alt_L joins Alt_R's row
      {0xffe9, 3, 10},            // ... unless that key is the borrowed one
      {0xffe7, 3, 0},             // Meta_L: no Meta key, Mod1
      {0xffeb, 6, 0},             // Super_L: Super_R is in no row, Mod4
      {0xffed, 6, 0},             // Hyper_L
      {0xff7f, 4, 0},             // Num_Lock
      {0xfe03, 7, 0},             // ISO_Level3_Shift
      {'a', std::nullopt, 0},     // no modifier
      {0xff0d, std::nullopt, 0},  // Return
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input::modifier_row_for(c.keysym, mapping, map, c.except), c.row) << std::hex << c.keysym;
  }
}

TEST(ModmapPointerAction, AModifierMissingFromTheKeymapSetsItsStateBitOnTheClick) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  PressReader reader;
  ASSERT_TRUE(reader.ready());

  struct Case {
    const char* what;
    std::vector<std::string> modifiers;
    std::vector<std::uint32_t> removed;
    std::vector<std::uint32_t> missing;  // the keysyms of the keys that are borrowed
    bool from_modifier_map;  // the removed keys leave the modifier map too
    std::uint16_t extra;     // further bits the press must carry
    std::optional<std::uint8_t> spare_in_row;  // the spare keycode starts in this row
  };
  const Case cases[] = {
      {"super", {"super"}, {kSuperL}, {kSuperL}, false, 0, std::nullopt},
      {"alt", {"alt"}, {kAltL}, {kAltL}, false, 0, std::nullopt},
      {"ctrl", {"ctrl"}, {kControlL}, {kControlL}, false, 0, std::nullopt},
      {"alt on a spare keycode of Super's row", {"alt"}, {kAltL}, {kAltL}, false, 0, std::uint8_t{6}},
      {"super on a spare keycode of Control's row", {"super"}, {kSuperL}, {kSuperL}, false, 0, std::uint8_t{2}},
      {"meta with no key of its kind left", {"meta"}, {kSuperL, kSuperR}, {}, true, kMod4, std::nullopt},
      {"shift held with a missing super", {"shift", "super"}, {kSuperL}, {kSuperL}, false, XCB_MOD_MASK_SHIFT,
       std::nullopt},
      {"super and alt both missing", {"super", "alt"}, {kSuperL, kAltL}, {kSuperL, kAltL}, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    KeysymsRemoved gone(reader.conn(), c.removed, c.from_modifier_map, c.spare_in_row);
    ASSERT_TRUE(gone.removed_some()) << c.what;
    // Each borrowed key sets the bit of its kind's row; with every key of its
    // kind gone, Super sets the bit keyboards give it (the case's extra bit).
    std::uint16_t bit = 0;
    for (auto ks : c.missing) {
      auto row = gone.row_of(ks);
      ASSERT_TRUE(row) << c.what;
      bit = static_cast<std::uint16_t>(bit | (1u << *row));
    }
    auto before = read_keyboard(reader.conn());
    ASSERT_TRUE(before) << c.what;
    ASSERT_TRUE(input::find_spare_keycode(before->mapping)) << c.what;

    const std::size_t first = reader.seen();
    auto done = pointer::xtest_pointer_action(PressReader::kInsideX, PressReader::kInsideY, 1, 1, c.modifiers);
    ASSERT_TRUE(done) << c.what << ": " << done.error().message();
    auto seen = reader.since(first, 1);
    ASSERT_EQ(seen.size(), 2u) << c.what;
    EXPECT_EQ(seen[0].type, XCB_BUTTON_PRESS) << c.what;
    EXPECT_EQ(seen[0].state & kAllModifiers, bit | c.extra) << c.what;
    EXPECT_EQ(reader.pointer_mask() & (kAllModifiers | XCB_BUTTON_MASK_1), 0) << c.what << ": input stayed held";
    EXPECT_TRUE(keyboard_as_before(reader.conn(), *before)) << c.what;
  }
}

TEST(ModmapPointerAction, RefusedAndCancelledActionsGiveTheKeyboardBack) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  PressReader reader;
  ASSERT_TRUE(reader.ready());
  KeysymsRemoved gone(reader.conn(), {kSuperL}, false);
  ASSERT_TRUE(gone.removed_some());
  auto before = read_keyboard(reader.conn());
  ASSERT_TRUE(before);

  // A deadline already over: the gate refuses the first press, nothing
  // arrives.
  {
    const std::size_t first = reader.seen();
    session::ActionScope late(0ms);
    auto refused = pointer::xtest_pointer_action(PressReader::kInsideX, PressReader::kInsideY, 1, 1, {"super"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::foreground_timeout);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reader.seen(), first) << "a refused action sent input";
    EXPECT_TRUE(keyboard_as_before(reader.conn(), *before)) << "refused";
  }

  // Cancelled while the first of two presses is held: that press carries the
  // modifier, the second never comes, the modifier goes up and the keyboard
  // is given back over a fresh connection.
  {
    const std::size_t first = reader.seen();
    auto context = session::new_action_scope(10s);
    std::optional<Result<Done>> outcome;
    std::thread action([&] {
      session::ActionScope scope(context);
      outcome.emplace(
          pointer::xtest_pointer_action(PressReader::kInsideX, PressReader::kInsideY, 1, 2, {"super"}));
    });
    auto pressed = reader.since(first, 1);
    std::this_thread::sleep_for(10ms);
    session::cancel_action_io(*context);
    action.join();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome) << "a cancelled action reported success";
    ASSERT_FALSE(pressed.empty());
    EXPECT_EQ(pressed[0].state & kAllModifiers, kMod4);
    std::this_thread::sleep_for(100ms);
    auto seen = reader.since(first, 2, 0ms);
    EXPECT_EQ(seen.size(), 2u) << "only the held press and its release";
    EXPECT_EQ(reader.pointer_mask() & (kAllModifiers | XCB_BUTTON_MASK_1), 0) << "input stayed held";
    EXPECT_TRUE(keyboard_as_before(reader.conn(), *before)) << "cancelled";
  }
}

// The spare keycode the action will borrow, held down by the test: the server
// answers Busy to any change of its modifier row until it comes up.
TEST(ModmapPointerAction, ABusyModifierMapIsAskedAgainUntilTheDeadline) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  PressReader reader;
  ASSERT_TRUE(reader.ready());
  KeysymsRemoved gone(reader.conn(), {kSuperL}, false);
  ASSERT_TRUE(gone.removed_some());
  auto before = read_keyboard(reader.conn());
  ASSERT_TRUE(before);
  const auto spare = input::find_spare_keycode(before->mapping);
  ASSERT_TRUE(spare);
  auto hold = [&](bool down) {
    xcb_test_fake_input(reader.conn().get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *spare, XCB_CURRENT_TIME,
                        XCB_WINDOW_NONE, 0, 0, 0);
    (void)reader.conn().sync();
  };

  struct Case {
    const char* what;
    std::chrono::milliseconds budget;
    std::optional<std::chrono::milliseconds> let_go_after;
  };
  const Case cases[] = {
      {"let go within the deadline", 3000ms, 150ms},
      {"held past the deadline", 300ms, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::size_t first = reader.seen();
    hold(true);
    std::thread letter([&] {
      if (!c.let_go_after) return;
      std::this_thread::sleep_for(*c.let_go_after);
      hold(false);
    });
    const auto start = std::chrono::steady_clock::now();
    Result<Done> done = Done{};
    {
      session::ActionScope scope(c.budget);
      done = pointer::xtest_pointer_action(PressReader::kInsideX, PressReader::kInsideY, 1, 1, {"super"});
    }
    const auto took = std::chrono::steady_clock::now() - start;
    letter.join();
    if (!c.let_go_after) hold(false);
    if (c.let_go_after) {
      ASSERT_TRUE(done) << c.what << ": " << done.error().message();
      EXPECT_GE(took, *c.let_go_after) << c.what;
      auto seen = reader.since(first, 1);
      ASSERT_FALSE(seen.empty()) << c.what;
      EXPECT_EQ(seen[0].state & kAllModifiers, kMod4) << c.what;
    } else {
      ASSERT_FALSE(done) << c.what;
      EXPECT_EQ(done.error().kind(), ErrorKind::foreground_timeout) << c.what << ": " << done.error().message();
      EXPECT_GE(took, c.budget) << c.what;
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(reader.seen(), first) << c.what << ": input was sent";
    }
    EXPECT_EQ(reader.pointer_mask() & (kAllModifiers | XCB_BUTTON_MASK_1), 0) << c.what << ": input stayed held";
    EXPECT_TRUE(keyboard_as_before(reader.conn(), *before)) << c.what;
  }
}

}  // namespace
}  // namespace kiv::platform::test
