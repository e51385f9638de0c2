// Borrowed spare keycodes against Xvfb: a chord whose modifier no key
// carries sets the modifier's state bit on its key; actions borrowing at the
// same time never share a keycode; a keycode without keysyms that sits in a
// modifier row is not taken for anything but that modifier. Every case checks
// that the keymap and the modifier map are as before afterwards.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.hpp"
#include "input/key_names.hpp"
#include "input/keymap.hpp"
#include "input/xtest.hpp"
#include "input/xtest_typing.hpp"
#include "keyboard/key_chord.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kAltL = 0xffe9;
constexpr std::uint32_t kSuperL = 0xffeb;
constexpr std::uint32_t kEacute = 0xe9;
constexpr std::uint32_t kUdiaeresis = 0xfc;
constexpr std::uint16_t kAllModifiers = 0xff;
constexpr std::uint8_t kControlRow = 2;

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// The server's keysyms as they are, without the view this process's live
// borrows give `read_keyboard_mapping`.
std::optional<input::KeyboardMapping> raw_mapping(const x11::XConnection& conn) {
  auto r = conn.reply(xcb_get_keyboard_mapping(conn.get(), input::KeyboardMapping::kFirstKeycode, 248),
                      xcb_get_keyboard_mapping_reply, "GetKeyboardMapping");
  if (!r) return std::nullopt;
  input::KeyboardMapping m;
  m.keysyms_per_keycode = (*r)->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r->get());
  m.keysyms.assign(syms, syms + std::max(xcb_get_keyboard_mapping_keysyms_length(r->get()), 0));
  return m;
}

struct KeyboardState {
  input::KeyboardMapping mapping;
  input::ModifierMap modifiers;
};

std::optional<KeyboardState> read_keyboard(const x11::XConnection& conn) {
  auto mapping = raw_mapping(conn);
  auto modifiers = input::read_modifier_map(conn);
  if (!mapping || !modifiers) return std::nullopt;
  return KeyboardState{std::move(*mapping), std::move(*modifiers)};
}

bool same_modifiers(input::ModifierMap a, input::ModifierMap b) {
  for (auto& row : a.rows) std::sort(row.begin(), row.end());
  for (auto& row : b.rows) std::sort(row.begin(), row.end());
  return a == b;
}

::testing::AssertionResult keyboard_as_before(const x11::XConnection& conn, const KeyboardState& before) {
  auto now = read_keyboard(conn);
  if (!now) return ::testing::AssertionFailure() << "the keyboard could not be read";
  if (now->mapping.keysyms != before.mapping.keysyms)
    return ::testing::AssertionFailure() << "a borrowed keycode kept its keysym";
  if (!same_modifiers(now->modifiers, before.modifiers))
    return ::testing::AssertionFailure() << "the modifier map was not given back";
  return ::testing::AssertionSuccess();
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

// The keymap for one test: some keysyms taken off every key (their keycodes
// stay in their modifier rows, as on a layout without such a key), and the
// highest spare keycode placed in a modifier row when asked. Everything is
// put back when it goes.
class KeyboardForTest {
 public:
  KeyboardForTest(const x11::XConnection& conn, const std::vector<std::uint32_t>& removed,
                  std::optional<std::uint8_t> spare_in_row = std::nullopt)
      : conn_(conn) {
    auto state = read_keyboard(conn);
    if (!state) return;
    before_ = *state;
    // One request for all the keycodes changed (every request makes each
    // client on the display read the keymap again).
    const auto per = state->mapping.keysyms_per_keycode;
    input::KeyboardMapping edited = state->mapping;
    std::optional<std::size_t> lo, hi;
    for (std::size_t row = 0; row < state->mapping.rows(); ++row) {
      auto begin = edited.keysyms.begin() + static_cast<std::ptrdiff_t>(row * per);
      const std::vector<std::uint32_t> original(begin, begin + per);
      for (auto ks : removed) std::replace(begin, begin + per, ks, 0u);
      if (std::equal(original.begin(), original.end(), begin)) continue;
      const auto keycode = static_cast<std::uint8_t>(row + input::KeyboardMapping::kFirstKeycode);
      for (auto ks : removed) {
        if (std::find(original.begin(), original.end(), ks) == original.end()) continue;
        for (std::uint8_t r = 0; r < 8; ++r)
          if (state->modifiers.holds(r, keycode) && !rows_of_.count(ks)) rows_of_[ks] = r;
      }
      if (!lo) lo = row;
      hi = row;
    }
    if (lo) {
      first_ = static_cast<std::uint8_t>(*lo + input::KeyboardMapping::kFirstKeycode);
      count_ = static_cast<std::uint8_t>(*hi - *lo + 1);
      xcb_change_keyboard_mapping(conn.get(), count_, first_, per,
                                  edited.keysyms.data() + static_cast<std::ptrdiff_t>(*lo * per));
    }
    (void)conn.sync();
    if (spare_in_row) {
      auto now = raw_mapping(conn);
      spare_ = now ? input::find_spare_keycode(*now) : std::nullopt;
      if (!spare_) return;
      input::ModifierMap map = state->modifiers;
      map.rows[*spare_in_row].push_back(*spare_);
      set_modifiers(conn, map);
    }
    ready_ = true;
  }
  ~KeyboardForTest() {
    if (!before_) return;
    const auto per = before_->mapping.keysyms_per_keycode;
    if (count_ != 0)
      xcb_change_keyboard_mapping(
          conn_.get(), count_, first_, per,
          before_->mapping.keysyms.data() +
              static_cast<std::ptrdiff_t>((first_ - input::KeyboardMapping::kFirstKeycode) * per));
    if (auto now = input::read_modifier_map(conn_); !now || !same_modifiers(*now, before_->modifiers))
      set_modifiers(conn_, before_->modifiers);
    (void)conn_.sync();
  }
  KeyboardForTest(const KeyboardForTest&) = delete;
  KeyboardForTest& operator=(const KeyboardForTest&) = delete;

  bool ready() const { return ready_; }
  // The spare keycode placed in a modifier row.
  std::optional<std::uint8_t> spare() const { return spare_; }
  // The state bit the person's own key of `keysym` set.
  std::uint16_t bit_of(std::uint32_t keysym) const {
    auto it = rows_of_.find(keysym);
    return it == rows_of_.end() ? 0 : static_cast<std::uint16_t>(1u << it->second);
  }

 private:
  const x11::XConnection& conn_;
  std::optional<KeyboardState> before_;
  std::map<std::uint32_t, std::uint8_t> rows_of_;
  std::uint8_t first_ = 0, count_ = 0;
  std::optional<std::uint8_t> spare_;
  bool ready_ = false;
};

// Each keymap change makes the window manager grab its key bindings again;
// when this goes, it waits (up to 10 s) until the window manager has worked
// through them, so the next test's windows are not kept waiting. The proof is
// its answer to a frame-extents request sent after the changes.
class WindowManagerCatchesUp {
 public:
  ~WindowManagerCatchesUp() {
    auto c = x11::XConnection::open();
    if (!c) return;
    auto request = c->atom("_NET_REQUEST_FRAME_EXTENTS");
    auto extents = c->atom("_NET_FRAME_EXTENTS");
    if (!request || !extents) return;
    const xcb_window_t window = xcb_generate_id(c->get());
    std::uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c->get(), XCB_COPY_FROM_PARENT, window, c->root(), 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = *request;
    xcb_send_event(c->get(), 0, c->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    (void)c->sync();
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < until) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c->get())) {
        if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
            reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == *extents)
          answered = true;
        std::free(e);
      }
      if (!answered) std::this_thread::sleep_for(5ms);
    }
    xcb_destroy_window(c->get(), window);
    (void)c->sync();
  }
};

struct KeyEvent {
  bool press = false;
  std::uint8_t keycode = 0;
  std::uint16_t state = 0;
};

// An override-redirect window of the test's own that holds the core keyboard
// focus while it lives and records the key events it gets, with their state
// (what a toolkit reads a shortcut from). The focus goes back when it goes.
class KeyReader {
 public:
  KeyReader() {
    auto c = x11::XConnection::open();
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    conn_.emplace(std::move(*c));
    if (auto f = conn_->reply(xcb_get_input_focus(conn_->get()), xcb_get_input_focus_reply, "GetInputFocus"))
      prior_focus_ = (*f)->focus;
    window_ = xcb_generate_id(conn_->get());
    std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, window_, conn_->root(), 30, 30, 60, 60, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_->get(), window_);
    (void)conn_->sync();
    std::this_thread::sleep_for(30ms);
    focus();
    take();
    events_.clear();
  }
  ~KeyReader() {
    if (!conn_) return;
    if (prior_focus_ > 1)
      xcb_set_input_focus(conn_->get(), XCB_INPUT_FOCUS_POINTER_ROOT, prior_focus_, XCB_CURRENT_TIME);
    xcb_destroy_window(conn_->get(), window_);
    (void)conn_->sync();
  }
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  bool ready() const { return conn_.has_value(); }
  const x11::XConnection& conn() const { return *conn_; }

  // The window manager may have moved the focus since.
  void focus() {
    xcb_set_input_focus(conn_->get(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    (void)conn_->sync();
  }
  std::size_t seen() {
    take();
    return events_.size();
  }
  // The key events from `from` on, once `releases` releases have arrived (or
  // the wait is over).
  std::vector<KeyEvent> since(std::size_t from, std::size_t releases, std::chrono::milliseconds limit = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      take();
      std::size_t n = 0;
      for (std::size_t i = from; i < events_.size(); ++i) n += events_[i].press ? 0 : 1;
      if (n >= releases || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(2ms);
    }
    return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end()};
  }
  // The modifier state of the core keyboard now.
  std::uint16_t modifier_mask() const {
    auto p = conn_->reply(xcb_query_pointer(conn_->get(), conn_->root()), xcb_query_pointer_reply, "QueryPointer");
    return p ? static_cast<std::uint16_t>((*p)->mask & kAllModifiers) : 0xffff;
  }

 private:
  void take() {
    (void)conn_->sync();
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
      const std::uint8_t type = e->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        events_.push_back({type == XCB_KEY_PRESS, k->detail, k->state});
      }
      std::free(e);
    }
  }

  std::optional<x11::XConnection> conn_;
  xcb_window_t window_ = 0;
  xcb_window_t prior_focus_ = 0;
  std::vector<KeyEvent> events_;
};

TEST(SpareChord, AModifierNoKeyCarriesSetsItsBitOnTheChordsKey) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  WindowManagerCatchesUp settle;
  KeyReader reader;
  ASSERT_TRUE(reader.ready());

  struct Case {
    const char* what;
    std::vector<std::string> modifiers;
    const char* key;
    std::vector<std::uint32_t> removed;  // modifier keysyms taken off the keymap
    bool key_removed;                     // the key's own keysym too
    std::uint16_t held_bits;              // bits of modifiers whose keys stay
  };
  const Case cases[] = {
      {"super+a", {"super"}, "a", {kSuperL}, false, 0},
      {"alt+a", {"alt"}, "a", {kAltL}, false, 0},
      {"ctrl+shift+a with Control on no key", {"ctrl", "shift"}, "a", {kControlL}, false, XCB_MOD_MASK_SHIFT},
      {"super+a with both on borrowed keycodes", {"super"}, "a", {kSuperL}, true, 0},
      {"super+alt+a, both borrowed", {"super", "alt"}, "a", {kSuperL, kAltL}, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> removed = c.removed;
    if (c.key_removed) removed.push_back('a');
    KeyboardForTest keyboard(reader.conn(), removed);
    ASSERT_TRUE(keyboard.ready()) << c.what;
    std::uint16_t bits = c.held_bits;
    for (auto ks : c.removed) {
      ASSERT_NE(keyboard.bit_of(ks), 0) << c.what << ": the removed key was in no modifier row";
      bits = static_cast<std::uint16_t>(bits | keyboard.bit_of(ks));
    }
    auto before = read_keyboard(reader.conn());
    ASSERT_TRUE(before) << c.what;
    for (auto ks : removed) ASSERT_FALSE(before->mapping.find(ks, 1)) << c.what;
    reader.focus();

    const std::size_t first = reader.seen();
    auto sent = keyboard::xtest_send_keys(c.key, c.modifiers);
    ASSERT_TRUE(sent) << c.what << ": " << sent.error().message();
    const std::size_t keys = c.modifiers.size() + 1;
    auto seen = reader.since(first, keys);
    ASSERT_EQ(seen.size(), 2 * keys) << c.what;
    // Modifiers down in order, the key, then everything up.
    const KeyEvent& key = seen[keys - 1];
    EXPECT_TRUE(key.press) << c.what;
    EXPECT_EQ(key.state & kAllModifiers, bits) << c.what;
    EXPECT_FALSE(seen[keys].press) << c.what;
    EXPECT_EQ(seen[keys].keycode, key.keycode) << c.what;
    EXPECT_EQ(reader.modifier_mask(), 0) << c.what << ": a key stayed held";
    EXPECT_TRUE(keyboard_as_before(reader.conn(), *before)) << c.what;
  }
}

TEST(SpareChord, ARefusedChordSendsNothingAndGivesTheKeyboardBack) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  WindowManagerCatchesUp settle;
  KeyReader reader;
  ASSERT_TRUE(reader.ready());
  KeyboardForTest keyboard(reader.conn(), {kSuperL, 'a'});
  ASSERT_TRUE(keyboard.ready());
  auto before = read_keyboard(reader.conn());
  ASSERT_TRUE(before);
  reader.focus();
  const std::size_t first = reader.seen();
  {
    session::ActionScope late(0ms);
    auto refused = keyboard::xtest_send_keys("a", {"super"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::foreground_timeout) << refused.error().message();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reader.seen(), first) << "a refused chord sent keys";
  EXPECT_EQ(reader.modifier_mask(), 0);
  EXPECT_TRUE(keyboard_as_before(reader.conn(), *before));
}

// A borrow on a connection of its own, held until the test lets it go.
struct Borrower {
  enum class Kind { key, modifier };
  Kind kind;
  std::uint32_t keysym;
};

TEST(SpareBorrow, ActionsBorrowingAtOnceGetKeycodesOfTheirOwn) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  WindowManagerCatchesUp settle;
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  KeyboardForTest keyboard(*conn, {kSuperL});
  ASSERT_TRUE(keyboard.ready());
  auto before = read_keyboard(*conn);
  ASSERT_TRUE(before);

  using K = Borrower::Kind;
  struct Case {
    const char* what;
    Borrower a, b;
  } cases[] = {
      {"the same character", {K::key, kEacute}, {K::key, kEacute}},
      {"two characters", {K::key, kEacute}, {K::key, kUdiaeresis}},
      {"a chord's modifier and a typed character", {K::modifier, kSuperL}, {K::key, kEacute}},
  };
  for (const auto& c : cases) {
    {
      // Both read the keymap before either borrows, so both see the same
      // highest spare keycode.
      std::latch mapped(2), borrowed(3), release(1);
      std::uint8_t keycodes[2] = {0, 0};
      std::string errors[2];
      auto run = [&](int i, Borrower who) {
        auto own = x11::XConnection::open();
        if (!own) {
          errors[i] = own.error().message();
          mapped.count_down();
          borrowed.count_down();
          return;
        }
        auto mapping = input::read_keyboard_mapping(*own);
        mapped.arrive_and_wait();
        std::optional<input::RemappedKey> key;
        if (!mapping) {
          errors[i] = mapping.error().message();
        } else {
          auto r = who.kind == K::modifier ? input::remap_modifier_keysym(*own, *mapping, who.keysym, "m")
                                           : input::remap_keysym(*own, *mapping, who.keysym, "k");
          if (r) {
            keycodes[i] = r->keycode;
            key.emplace(std::move(*r));
          } else {
            errors[i] = r.error().message();
          }
        }
        borrowed.count_down();
        release.wait();
      };
      std::thread ta(run, 0, c.a), tb(run, 1, c.b);
      borrowed.arrive_and_wait();
      EXPECT_EQ(errors[0], "") << c.what;
      EXPECT_EQ(errors[1], "") << c.what;
      EXPECT_NE(keycodes[0], keycodes[1]) << c.what << ": both borrowed keycode " << int(keycodes[0]);
      // The server holds both bindings; this process's own view hides them.
      auto server = raw_mapping(*conn);
      auto seen = input::read_keyboard_mapping(*conn);
      ASSERT_TRUE(server && seen) << c.what;
      const Borrower who[2] = {c.a, c.b};
      for (int i = 0; i < 2; ++i) {
        if (keycodes[i] < input::KeyboardMapping::kFirstKeycode) continue;
        const std::size_t row = keycodes[i] - input::KeyboardMapping::kFirstKeycode;
        EXPECT_EQ(server->at(row, 0), who[i].keysym) << c.what;
        EXPECT_EQ(seen->at(row, 0), 0u) << c.what << ": a lent keycode showed as free for use";
      }
      release.count_down();
      ta.join();
      tb.join();
      EXPECT_TRUE(keyboard_as_before(*conn, *before)) << c.what;
    }
  }
}

// Another action holds all spare keycodes but two: typing four characters
// that no key carries goes in batches on the two, never on a lent one.
TEST(SpareBorrow, TypingBesideAnotherActionsBorrowsUsesOnlyTheFreeKeycodes) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  WindowManagerCatchesUp settle;
  KeyReader reader;
  ASSERT_TRUE(reader.ready());
  auto before = read_keyboard(reader.conn());
  ASSERT_TRUE(before);
  auto closed = input::keycodes_closed_to_borrowing(reader.conn());
  ASSERT_TRUE(closed);
  std::vector<std::uint8_t> spares = *closed;
  while (auto k = input::find_spare_keycode(before->mapping, spares)) spares.push_back(*k);
  const std::size_t free_count = spares.size() - closed->size();
  ASSERT_GT(free_count, 2u);

  std::latch held(1), release(1);
  std::vector<std::uint8_t> lent;
  std::string error;
  std::thread other([&] {
    auto own = x11::XConnection::open();
    std::vector<input::RemapRecord> records;
    if (!own) {
      error = own.error().message();
    } else if (auto mapping = input::read_keyboard_mapping(*own); !mapping) {
      error = mapping.error().message();
    } else {
      for (std::size_t i = 0; i + 2 < free_count && error.empty(); ++i) {
        auto key = input::remap_keysym(*own, *mapping, 0x1000100 + static_cast<std::uint32_t>(i), "x");
        if (!key) {
          error = key.error().message();
        } else {
          lent.push_back(key->keycode);
          if (key->remap) records.push_back(std::move(*key->remap));
        }
      }
    }
    held.count_down();
    release.wait();
  });
  held.wait();
  EXPECT_EQ(error, "");

  reader.focus();
  const std::size_t first = reader.seen();
  const std::vector<std::uint32_t> text = {kEacute, kUdiaeresis, 0xe8, 0xf1};  // é ü è ñ
  Result<input::TypedText> typed = fail("not typed");
  {
    auto input_conn = x11::XConnection::open();
    ASSERT_TRUE(input_conn);
    input::XTestInput in(*input_conn);
    typed = input::type_keysyms(*input_conn, in, text);
  }
  release.count_down();
  other.join();
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->characters, text.size());
  auto seen = reader.since(first, text.size());
  ASSERT_EQ(seen.size(), 2 * text.size());
  for (const auto& e : seen)
    EXPECT_EQ(std::find(lent.begin(), lent.end(), e.keycode), lent.end())
        << "typing pressed keycode " << int(e.keycode) << ", lent to the other action";
  EXPECT_TRUE(keyboard_as_before(reader.conn(), *before));
}

TEST(SpareBorrow, ASpareKeycodeInAModifierRowServesOnlyThatModifier) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  WindowManagerCatchesUp settle;
  KeyReader reader;
  ASSERT_TRUE(reader.ready());
  KeyboardForTest keyboard(reader.conn(), {kSuperL, kControlL}, kControlRow);
  ASSERT_TRUE(keyboard.ready());
  ASSERT_TRUE(keyboard.spare());
  const std::uint8_t in_row = *keyboard.spare();
  auto before = read_keyboard(reader.conn());
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->modifiers.holds(kControlRow, in_row));

  auto closed = input::keycodes_closed_to_borrowing(reader.conn());
  ASSERT_TRUE(closed);
  EXPECT_NE(std::find(closed->begin(), closed->end(), in_row), closed->end());

  struct Case {
    const char* what;
    bool modifier;
    std::uint32_t keysym;
    bool takes_it;
  } cases[] = {
      {"a character", false, kEacute, false},
      {"another modifier", true, kSuperL, false},
      {"the row's own modifier", true, kControlL, true},
  };
  for (const auto& c : cases) {
    auto mapping = input::read_keyboard_mapping(reader.conn());
    ASSERT_TRUE(mapping) << c.what;
    {
      auto key = c.modifier ? input::remap_modifier_keysym(reader.conn(), *mapping, c.keysym, "m")
                            : input::remap_keysym(reader.conn(), *mapping, c.keysym, "k");
      ASSERT_TRUE(key) << c.what << ": " << key.error().message();
      ASSERT_TRUE(key->remap) << c.what;
      EXPECT_EQ(key->keycode == in_row, c.takes_it) << c.what << ": keycode " << int(key->keycode);
    }
    EXPECT_TRUE(keyboard_as_before(reader.conn(), *before)) << c.what;
  }

  // Typed text: the borrowed key must not set Control.
  reader.focus();
  const std::size_t first = reader.seen();
  {
    auto input_conn = x11::XConnection::open();
    ASSERT_TRUE(input_conn);
    input::XTestInput in(*input_conn);
    auto typed = input::type_keysyms(*input_conn, in, {kEacute, 'b', kEacute});
    ASSERT_TRUE(typed) << typed.error().message();
    EXPECT_EQ(typed->characters, 3u);
  }
  auto seen = reader.since(first, 3);
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& e : seen) {
    EXPECT_NE(e.keycode, in_row) << "typing pressed the keycode in Control's row";
    EXPECT_EQ(e.state & kAllModifiers, 0) << "a typed key carried a modifier";
  }
  EXPECT_EQ(seen[0].keycode, seen[4].keycode) << "é was typed on one borrowed keycode";
  EXPECT_TRUE(keyboard_as_before(reader.conn(), *before));
}

}  // namespace
}  // namespace kiv::platform::test
