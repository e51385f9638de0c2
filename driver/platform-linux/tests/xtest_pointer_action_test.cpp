// One XTest pointer action (modifiers, motion, clicks, releases, borrowed
// keycodes) and Caps Lock coming back after a cancelled typing action,
// against Xvfb. The events are recorded on a window of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstddef>
#include <optional>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.hpp"
#include "drag/gestures.hpp"
#include "input/key_tap.hpp"
#include "input/keymap.hpp"
#include "input/xtest_typing.hpp"
#include "pointer/pointer_delivery.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kSuperL = 0xffeb;

struct Event {
  std::uint8_t type = 0;
  std::uint8_t detail = 0;
  std::uint16_t state = 0;
  std::uint32_t time = 0;
};

// An override-redirect window on top of everything that holds the keyboard
// and records what reaches it.
class Recorder {
 public:
  static constexpr std::int16_t kX = 300, kY = 200;
  static constexpr std::uint16_t kSize = 120;

  Recorder() {
    auto c = x11::XConnection::open();
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    conn_.emplace(std::move(*c));
    window_ = xcb_generate_id(conn_->get());
    std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                     XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, window_, conn_->root(), kX, kY, kSize, kSize, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_->get(), window_);
    // The pointer starts off the window, so the action's motion shows.
    xcb_warp_pointer(conn_->get(), XCB_WINDOW_NONE, conn_->root(), 0, 0, 0, 0, 5, 5);
    (void)conn_->sync();
    for (int i = 0; i < 100 && !grabbed_; ++i) {
      auto cookie = xcb_grab_keyboard(conn_->get(), 0, window_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                      XCB_GRAB_MODE_ASYNC);
      xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(conn_->get(), cookie, nullptr);
      grabbed_ = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
      std::free(reply);
      if (!grabbed_) std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(30ms);
    drain();
    events_.clear();
  }
  ~Recorder() {
    if (!conn_) return;
    xcb_ungrab_keyboard(conn_->get(), XCB_CURRENT_TIME);
    xcb_destroy_window(conn_->get(), window_);
    (void)conn_->sync();
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool ready() const { return conn_ && grabbed_; }
  const x11::XConnection& conn() const { return *conn_; }

  // Takes the events that have arrived.
  void drain() {
    (void)conn_->sync();
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
      const std::uint8_t type = e->response_type & 0x7f;
      if (type >= XCB_KEY_PRESS && type <= XCB_MOTION_NOTIFY) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);  // the same layout for all five
        events_.push_back({type, k->detail, k->state, k->time});
      }
      std::free(e);
    }
  }
  // Waits until `count` events of `type` have arrived since event `from`.
  bool wait_for(std::uint8_t type, std::size_t count, std::size_t from = 0,
                std::chrono::milliseconds limit = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      drain();
      std::size_t n = 0;
      for (std::size_t i = from; i < events_.size(); ++i) n += events_[i].type == type ? 1 : 0;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  const std::vector<Event>& events() const { return events_; }

  // The pointer's button and modifier state now.
  std::uint16_t pointer_mask() const {
    auto p = conn_->reply(xcb_query_pointer(conn_->get(), conn_->root()), xcb_query_pointer_reply, "QueryPointer");
    return p ? (*p)->mask : 0xffff;
  }

 private:
  std::optional<x11::XConnection> conn_;
  xcb_window_t window_ = 0;
  bool grabbed_ = false;
  std::vector<Event> events_;
};

std::uint8_t keycode_of(const input::KeyboardMapping& mapping, std::uint32_t keysym) {
  auto found = mapping.find(keysym);
  return found ? found->first : 0;
}

// "K+37" for a key press of keycode 37, "B-1" for the release of button 1,
// "M" for a motion.
std::vector<std::string> shape(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    switch (e.type) {
      case XCB_KEY_PRESS: out.push_back("K+" + std::to_string(e.detail)); break;
      case XCB_KEY_RELEASE: out.push_back("K-" + std::to_string(e.detail)); break;
      case XCB_BUTTON_PRESS: out.push_back("B+" + std::to_string(e.detail)); break;
      case XCB_BUTTON_RELEASE: out.push_back("B-" + std::to_string(e.detail)); break;
      default:
        if (out.empty() || out.back() != "M") out.push_back("M");
    }
  }
  return out;
}

// A write on a connection a cancel shut down must not end the process (the
// driver ignores SIGPIPE the same way).
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

TEST(XTestPointerAction, ModifiersGoDownBeforeTheMotionAndUpAfterTheClicks) {
  ASSERT_TRUE(x11_fixture_desktop());
  Recorder rec;
  ASSERT_TRUE(rec.ready());
  auto mapping = input::read_keyboard_mapping(rec.conn());
  ASSERT_TRUE(mapping) << mapping.error().message();
  const std::string ctrl = std::to_string(keycode_of(*mapping, kControlL));
  const std::string shift = std::to_string(keycode_of(*mapping, kShiftL));
  ASSERT_NE(ctrl, "0");
  ASSERT_NE(shift, "0");

  struct Case {
    std::uint64_t clicks;
    std::uint8_t button;
    std::vector<std::string> modifiers;
    std::vector<std::string> expected;
    std::uint16_t held_state;  // the modifier state the presses carry
  };
  const Case cases[] = {
      {0, 1, {}, {"M", "B+1", "B-1"}, 0},
      {1, 3, {"shift"}, {"K+" + shift, "M", "B+3", "B-3", "K-" + shift}, XCB_MOD_MASK_SHIFT},
      {2, 1, {"ctrl", "Shift"}, {"K+" + ctrl, "K+" + shift, "M", "B+1", "B-1", "B+1", "B-1", "K-" + shift, "K-" + ctrl},
       XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT},
  };
  for (const auto& c : cases) {
    const std::string what = "clicks " + std::to_string(c.clicks) + ", " + std::to_string(c.modifiers.size()) +
                             " modifiers";
    xcb_warp_pointer(rec.conn().get(), XCB_WINDOW_NONE, rec.conn().root(), 0, 0, 0, 0, 5, 5);
    rec.drain();
    const std::size_t first = rec.events().size();
    auto done = pointer::xtest_pointer_action(Recorder::kX + 40, Recorder::kY + 40, c.button, c.clicks, c.modifiers);
    ASSERT_TRUE(done) << what << ": " << done.error().message();
    ASSERT_TRUE(rec.wait_for(XCB_BUTTON_RELEASE, std::max<std::uint64_t>(c.clicks, 1), first)) << what;
    rec.wait_for(XCB_KEY_RELEASE, c.modifiers.size(), first, 300ms);
    std::vector<Event> seen(rec.events().begin() + static_cast<std::ptrdiff_t>(first), rec.events().end());
    EXPECT_EQ(shape(seen), c.expected) << what;
    // The widget sees the modifiers on the motion and on every press, and
    // each press held and each click spaced as a person's would be.
    const Event* last_release = nullptr;
    for (const auto& e : seen) {
      if (e.type == XCB_MOTION_NOTIFY || e.type == XCB_BUTTON_PRESS) {
        EXPECT_EQ(e.state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL), c.held_state) << what;
      }
      if (e.type == XCB_BUTTON_PRESS && last_release != nullptr) EXPECT_GE(e.time - last_release->time, 49u) << what;
      if (e.type == XCB_BUTTON_RELEASE) {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
          if (&*it >= &e) continue;
          if (it->type == XCB_BUTTON_PRESS) {
            EXPECT_GE(e.time - it->time, 34u) << what;
            break;
          }
        }
        last_release = &e;
      }
    }
    EXPECT_EQ(rec.pointer_mask() & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3),
              0)
        << what;
  }
}

// The person's keymap, with every keysym `keysym` taken off its keycodes for
// the test and put back when it ends.
class KeysymRemoved {
 public:
  KeysymRemoved(const x11::XConnection& conn, std::uint32_t keysym) : conn_(conn) {
    auto mapping = input::read_keyboard_mapping(conn);
    if (!mapping) return;
    per_ = mapping->keysyms_per_keycode;
    for (std::size_t row = 0; row < mapping->rows(); ++row) {
      std::vector<std::uint32_t> syms(mapping->keysyms.begin() + static_cast<std::ptrdiff_t>(row * per_),
                                      mapping->keysyms.begin() + static_cast<std::ptrdiff_t>((row + 1) * per_));
      if (std::find(syms.begin(), syms.end(), keysym) == syms.end()) continue;
      saved_.push_back({static_cast<std::uint8_t>(row + input::KeyboardMapping::kFirstKeycode), syms});
      std::replace(syms.begin(), syms.end(), keysym, 0u);
      change(saved_.back().first, syms);
    }
    (void)conn.sync();
  }
  ~KeysymRemoved() {
    for (const auto& [keycode, syms] : saved_) change(keycode, syms);
    (void)conn_.sync();
  }
  KeysymRemoved(const KeysymRemoved&) = delete;
  KeysymRemoved& operator=(const KeysymRemoved&) = delete;
  bool removed_some() const { return !saved_.empty(); }

 private:
  void change(std::uint8_t keycode, const std::vector<std::uint32_t>& syms) {
    xcb_change_keyboard_mapping(conn_.get(), 1, keycode, per_, syms.data());
  }
  const x11::XConnection& conn_;
  std::uint8_t per_ = 0;
  std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>> saved_;
};

TEST(XTestPointerAction, AModifierWithoutAKeycodeBorrowsASpareOneAndGivesItBack) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  Recorder rec;
  ASSERT_TRUE(rec.ready());
  KeysymRemoved gone(rec.conn(), kSuperL);
  ASSERT_TRUE(gone.removed_some());
  auto before = input::read_keyboard_mapping(rec.conn());
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->find(kSuperL));
  const auto spare = input::find_spare_keycode(*before);
  ASSERT_TRUE(spare);

  // The action presses the borrowed keycode around its click.
  rec.drain();
  std::size_t first = rec.events().size();
  auto done = pointer::xtest_pointer_action(Recorder::kX + 40, Recorder::kY + 40, 1, 1, {"super"});
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(rec.wait_for(XCB_KEY_RELEASE, 1, first));
  std::vector<Event> seen(rec.events().begin() + static_cast<std::ptrdiff_t>(first), rec.events().end());
  const std::string code = std::to_string(*spare);
  EXPECT_EQ(shape(seen), (std::vector<std::string>{"K+" + code, "M", "B+1", "B-1", "K-" + code}));
  auto after = input::read_keyboard_mapping(rec.conn());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keysyms, before->keysyms) << "the borrowed keycode was not given back";

  // Given back on the failing paths too: a later key name that is unknown
  // (nothing sent), and a send gate that refuses (nothing sent either).
  auto unknown = pointer::xtest_pointer_action(Recorder::kX + 40, Recorder::kY + 40, 1, 1, {"super", "nosuchkey"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown key: nosuchkey");
  {
    session::ActionScope late(0ms);
    auto refused = pointer::xtest_pointer_action(Recorder::kX + 40, Recorder::kY + 40, 1, 1, {"super"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::foreground_timeout);
  }
  after = input::read_keyboard_mapping(rec.conn());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keysyms, before->keysyms) << "a failed action kept the borrowed keycode";
  std::this_thread::sleep_for(50ms);
  rec.drain();
  EXPECT_EQ(rec.events().size() - first, seen.size()) << "a failed action sent input";
}

// A drag held with a modifier that no key carries borrows a spare keycode
// the same way: in the modifier's row (the events carry its state bit), and
// given back after the releases.
TEST(XTestPointerAction, ADragModifierWithoutAKeycodeBorrowsASpareOneAndGivesItBack) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  Recorder rec;
  ASSERT_TRUE(rec.ready());
  KeysymRemoved gone(rec.conn(), kSuperL);
  ASSERT_TRUE(gone.removed_some());
  auto before = input::read_keyboard_mapping(rec.conn());
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->find(kSuperL));
  const auto spare = input::find_spare_keycode(*before);
  ASSERT_TRUE(spare);

  rec.drain();
  const std::size_t first = rec.events().size();
  const drag::GesturePlan plan{{Recorder::kX + 20, Recorder::kY + 60}, {Recorder::kX + 90, Recorder::kY + 60}, 0, 3, 1};
  auto done = drag::xtest_drag(plan, {"super"}, false);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(rec.wait_for(XCB_KEY_RELEASE, 1, first));
  std::vector<Event> seen(rec.events().begin() + static_cast<std::ptrdiff_t>(first), rec.events().end());
  const std::string code = std::to_string(*spare);
  EXPECT_EQ(shape(seen), (std::vector<std::string>{"K+" + code, "M", "B+1", "M", "B-1", "K-" + code}));
  for (const auto& e : seen) {
    if (e.type == XCB_BUTTON_PRESS || e.type == XCB_BUTTON_RELEASE) {
      EXPECT_NE(e.state & XCB_MOD_MASK_4, 0) << int(e.type);
    }
  }
  auto after = input::read_keyboard_mapping(rec.conn());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keysyms, before->keysyms) << "the borrowed keycode was not given back";
  EXPECT_EQ(rec.pointer_mask() & (std::uint16_t{XCB_MOD_MASK_4} | std::uint16_t{XCB_BUTTON_MASK_1}), 0)
      << "input stayed held";

  // Given back when the drag is refused before any input, too.
  {
    session::ActionScope late(0ms);
    auto refused = drag::xtest_drag(plan, {"super"}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::foreground_timeout);
  }
  after = input::read_keyboard_mapping(rec.conn());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keysyms, before->keysyms) << "a refused drag kept the borrowed keycode";
}

TEST(XTestPointerAction, ACancelDuringTheHoldSendsNothingMoreButReleasesEverything) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  Recorder rec;
  ASSERT_TRUE(rec.ready());
  auto mapping = input::read_keyboard_mapping(rec.conn());
  ASSERT_TRUE(mapping);
  const std::string shift = std::to_string(keycode_of(*mapping, kShiftL));

  auto context = session::new_action_scope(10s);
  std::optional<Result<Done>> outcome;
  std::thread action([&] {
    session::ActionScope scope(context);
    outcome.emplace(pointer::xtest_pointer_action(Recorder::kX + 40, Recorder::kY + 40, 1, 2, {"shift"}));
  });
  // Cancelled from another thread while the first press is held (35 ms; the
  // press has been confirmed a moment after it arrived here).
  const bool pressed = rec.wait_for(XCB_BUTTON_PRESS, 1);
  std::this_thread::sleep_for(12ms);
  session::cancel_action_io(*context);
  action.join();
  ASSERT_TRUE(pressed);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << "a cancelled action reported success";

  ASSERT_TRUE(rec.wait_for(XCB_KEY_RELEASE, 1));
  std::this_thread::sleep_for(100ms);
  rec.drain();
  EXPECT_EQ(shape(rec.events()), (std::vector<std::string>{"K+" + shift, "M", "B+1", "B-1", "K-" + shift}));
  EXPECT_EQ(rec.pointer_mask() & (XCB_MOD_MASK_SHIFT | XCB_BUTTON_MASK_1), 0) << "input stayed held";
}

// Caps Lock's latched state, from the XKB state of the core keyboard.
std::optional<bool> caps_locked(const x11::XConnection& conn) {
  auto use = conn.reply(xcb_xkb_use_extension(conn.get(), 1, 0), xcb_xkb_use_extension_reply, "XkbUseExtension");
  if (!use || !(*use)->supported) return std::nullopt;
  auto state = conn.reply(xcb_xkb_get_state(conn.get(), XCB_XKB_ID_USE_CORE_KBD), xcb_xkb_get_state_reply,
                          "XkbGetState");
  if (!state) return std::nullopt;
  return ((*state)->lockedMods & XCB_MOD_MASK_LOCK) != 0;
}

std::uint8_t caps_lock_keycode(const x11::XConnection& conn) {
  auto mods = conn.reply(xcb_get_modifier_mapping(conn.get()), xcb_get_modifier_mapping_reply, "mods");
  if (!mods) return 0;
  return xcb_get_modifier_mapping_keycodes(mods->get())[(*mods)->keycodes_per_modifier];  // row 1: Lock
}

TEST(CapsLockRestore, ComesBackOnAfterATypingActionIsCancelledMidway) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  Recorder rec;  // the typed letters land here
  ASSERT_TRUE(rec.ready());
  const std::uint8_t caps = caps_lock_keycode(rec.conn());
  ASSERT_NE(caps, 0);
  auto locked = caps_locked(rec.conn());
  ASSERT_TRUE(locked);
  if (!*locked) ASSERT_TRUE(input::xtest_tap_key(rec.conn().get(), caps));
  ASSERT_TRUE(rec.conn().sync());
  ASSERT_EQ(caps_locked(rec.conn()), std::optional<bool>(true));

  auto context = session::new_action_scope(30s);
  std::optional<Result<input::TypedText>> typed;
  std::thread action([&] {
    session::ActionScope scope(context);
    typed.emplace(input::xtest_type_text(std::string(20000, 'a')));
  });
  // The typing turned Caps Lock off: cancel it from here while it types.
  bool off = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !off && std::chrono::steady_clock::now() < until;) {
    off = caps_locked(rec.conn()) == std::optional<bool>(false);
  }
  session::cancel_action_io(*context);
  action.join();
  ASSERT_TRUE(off);
  ASSERT_TRUE(typed);
  ASSERT_FALSE(*typed) << "the typing finished before the cancel";
  EXPECT_EQ(caps_locked(rec.conn()), std::optional<bool>(true)) << "Caps Lock stayed off after the cancel";

  // Leave Caps Lock as the other tests expect it.
  ASSERT_TRUE(input::xtest_tap_key(rec.conn().get(), caps));
  ASSERT_TRUE(rec.conn().sync());
}

// A local socket that takes connections and never answers: an X server that
// does not take the events.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int n = 901; n < 960 && fd_ < 0; ++n) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: no file to remove
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) {
        fd_ = fd;
        name_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
  }
  ~SilentDisplay() {
    if (fd_ >= 0) ::close(fd_);  // the waiting connection fails and its thread ends
  }
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;
  const char* name() const { return fd_ >= 0 ? name_.c_str() : nullptr; }

 private:
  int fd_ = -1;
  std::string name_;
};

TEST(CapsLockRestore, ReportsAServerThatDoesNotTakeTheEvents) {
  ASSERT_TRUE(x11_fixture_desktop());
  ignore_sigpipe();
  SilentDisplay silent;
  ASSERT_NE(silent.name(), nullptr);
  auto probe = x11::XConnection::open();
  ASSERT_TRUE(probe);
  const std::uint8_t caps = caps_lock_keycode(*probe);
  ASSERT_NE(caps, 0);

  // Once its action is cancelled the input connection is dead, so the tap
  // goes to a fresh connection, which never answers.
  auto context = session::new_action_scope(10s);
  {
    session::ActionScope scope(context);
    auto conn = x11::open_x11_input_connection();
    ASSERT_TRUE(conn) << conn.error().message();
    session::cancel_action_io(*context);
    auto outcome = input::caps_lock_restore_outcome(*conn, caps, silent.name());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "the X server did not take the events within 2s");
  }

  // Outside a cancelled action a failed tap is the outcome: no fresh
  // connection is tried.
  auto dead = x11::XConnection::open();
  ASSERT_TRUE(dead);
  ::shutdown(dead->fd(), SHUT_RDWR);
  auto outcome = input::caps_lock_restore_outcome(*dead, caps, silent.name());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message().rfind("QueryPointer failed", 0), 0u) << outcome.error().message();
}

}  // namespace
}  // namespace kiv::platform::test
