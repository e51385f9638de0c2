// set_value's focus-free text form on the X11 fixture's value window, with the
// person at work in another window: the session's own master pointer clicks
// the entry and its own keyboard replaces the text, read back over AT-SPI,
// while the person's pointer and focused window stay theirs. A click on
// something that takes no keyboard focus types nothing.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "atspi/native/element_ops.hpp"
#include "desktop_support.hpp"
#include "input/key_tap.hpp"
#include "input/keymap.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/key_chord.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "person_window_support.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tools/set_value_fallback.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

constexpr const char* kTitle = "Typed Values";
constexpr const char* kSession = "fallback-typing";

class FocusFreeTyping : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    xid_ = open_fixture_window("values", kTitle);
    ASSERT_NE(xid_, 0u);
    // The person works in another window, away from the one typed into.
    person_ = open_person_window(*conn_, {1200, 760}, [&](xcb_window_t w) {
      const std::array<std::uint32_t, 2> at{900, 560};
      xcb_configure_window(conn_->get(), w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at.data());
      const std::array<std::uint32_t, 2> home{40, 40};
      xcb_configure_window(conn_->get(), static_cast<xcb_window_t>(xid_), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                           home.data());
      (void)conn_->sync();
    });
    ASSERT_NE(person_, 0u);
    ASSERT_TRUE(eventually([&] {
      auto at = x11::x11_window_position(xid_);
      return at && at->x < 200 && at->y < 200;
    }));
    tools::install_window_key_sender([](const std::string& session_key, std::uint32_t pid, std::uint64_t window,
                                        const std::string& key,
                                        const std::vector<std::string>& modifiers) -> Result<Done> {
      auto sent = keyboard::send_keys_to_x11_window(session_key, pid, window, key, modifiers, std::nullopt);
      if (!sent) return fail(sent.error());
      return Done{};
    });
    store_ = std::make_shared<core::SnapshotStore>("set-value-typing-test");
    WindowReadRequest request;
    request.pid = pid_;
    request.window_id = xid_;
    request.timeout = 20s;
    read_ = read_window_elements(request, *store_, std::nullopt);
    ASSERT_TRUE(read_.snapshot_key) << read_.text;
  }
  void TearDown() override {
    tools::install_window_key_sender(nullptr);
    shared_desktop().fixture_command(std::string("close ") + kTitle);
    (void)shared_desktop().fixture_command("close Person");
    input::release_session_mpx(kSession);
  }

  // The entry row holding `value`, and its accessible.
  const WindowElement* row(const std::string& value) {
    for (const auto& e : read_.elements) {
      if (e.role == "text" && e.value == std::optional<std::string>(value)) return &e;
    }
    ADD_FAILURE() << "no entry holding " << value << " in\n" << read_.text;
    return nullptr;
  }
  std::optional<AtspiObjectRef> address(const std::string& value) {
    auto frame = find_element(application_of(pid_)->app.ref, "frame", std::string(kTitle));
    if (!frame) return std::nullopt;
    return entry_under(frame->ref, value, 0);
  }
  static std::optional<AtspiObjectRef> entry_under(const AtspiObjectRef& root, const std::string& value, int depth) {
    if (depth > 30) return std::nullopt;
    auto children = atspi::read_children(connection(), root);
    if (!children.ok()) return std::nullopt;
    for (const auto& child : children.value()) {
      auto proxy = atspi::bounded_accessible_proxy(connection(), child);
      if (!proxy.ok()) continue;
      auto r = atspi::bounded_get_role_name(proxy.value());
      if (r.ok() && r.value() == "text" && value_of(child) == std::optional<std::string>(value)) return child;
      if (auto deeper = entry_under(child, value, depth + 1)) return deeper;
    }
    return std::nullopt;
  }
  static std::optional<std::string> value_of(const AtspiObjectRef& ref) {
    auto r = atspi::read_value(ref);
    return r ? *r : std::nullopt;
  }
  static std::optional<std::string> settled_value(const AtspiObjectRef& ref, const std::string& wanted) {
    std::optional<std::string> back;
    for (int i = 0; i < 40 && back != std::optional<std::string>(wanted); ++i) {
      std::this_thread::sleep_for(50ms);
      back = value_of(ref);
    }
    return back;
  }
  tools::FallbackInput input_for(const WindowElement& e, const AtspiObjectRef& ref, std::string value) {
    tools::FallbackInput input;
    input.pid = pid_;
    input.window_id = xid_;
    input.element.accessible = core::AccessibleRef{ref.bus_name, ref.path};
    input.element.bounds = e.bounds;
    input.element.role = e.role;
    input.value = std::move(value);
    input.session_key = kSession;
    return input;
  }
  static Result<tools::FallbackOutcome> run(const tools::FallbackInput& input) {
    return session::run_action_step<tools::FallbackOutcome>(
        "set_value keyboard fallback", 12s,
        [&](const std::shared_ptr<session::ActionContext>&) { return tools::set_value_keyboard_fallback(input); });
  }
  // The person's pointer and the top-level window of their X focus (after
  // input through a second master the window manager may leave its
  // active-window hint at none while the focus, which decides where the
  // person's keys go, is right).
  std::pair<std::pair<int, int>, std::optional<xcb_window_t>> person() {
    auto focus = input::read_person_focus(*conn_);
    if (!focus) return {{-1, -1}, std::nullopt};
    return {{focus->pointer_x, focus->pointer_y}, top_level(focus->focus)};
  }
  std::optional<xcb_window_t> top_level(xcb_window_t w) {
    for (int depth = 0; depth < 16 && w != XCB_NONE && w != conn_->root(); ++depth) {
      auto tree = conn_->reply(xcb_query_tree(conn_->get(), w), xcb_query_tree_reply, "QueryTree");
      if (!tree) return std::nullopt;
      if ((*tree)->parent == conn_->root()) return w;
      w = (*tree)->parent;
    }
    return w;
  }

  std::optional<x11::XConnection> conn_;
  std::uint32_t pid_ = 0;
  std::uint64_t xid_ = 0;
  xcb_window_t person_ = 0;
  std::shared_ptr<core::SnapshotStore> store_;
  WindowRead read_;
};

TEST_F(FocusFreeTyping, TheEntryTakesTheValueWhileThePersonKeepsTheirWindow) {
  const auto* entry = row("hello");
  auto ref = address("hello");
  ASSERT_TRUE(entry && ref && entry->bounds) << read_.text;
  ASSERT_EQ(value_of(*ref), std::optional<std::string>("hello"));
  const auto before = person();
  ASSERT_TRUE(before.second && *before.second != XCB_NONE);
  EXPECT_EQ(tools::fallback_path(false, false), "click_type_mpx");

  // Replaced whole, accented text included.
  auto typed = run(input_for(*entry, *ref, "wörld 42"));
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(settled_value(*ref, "wörld 42"), std::optional<std::string>("wörld 42"));

  // The person's pointer never moved and their window is active again.
  EXPECT_TRUE(eventually([&] { return person() == before; }, 2s))
      << person().first.first << "," << person().first.second << " " << person().second.value_or(0) << " vs "
      << before.first.first << "," << before.first.second << " " << before.second.value_or(0);
}

// The session's own keyboard has its own Caps Lock: with the person's Caps
// Lock on, the entry still takes the value as given, and the person's Caps
// Lock stays on.
TEST_F(FocusFreeTyping, ThePersonsCapsLockLeavesTheValueAsGiven) {
  const auto* entry = row("hello");
  auto ref = address("hello");
  ASSERT_TRUE(entry && ref && entry->bounds) << read_.text;
  auto mapping = input::read_keyboard_mapping(*conn_);
  ASSERT_TRUE(mapping) << mapping.error().message();
  auto caps_key = mapping->find(0xffe5);  // Caps_Lock
  ASSERT_TRUE(caps_key);
  const std::uint8_t caps = caps_key->first;
  auto caps_on = [&] {
    auto reply = xcb_query_pointer_reply(conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr);
    const bool on = reply != nullptr && (reply->mask & XCB_MOD_MASK_LOCK) != 0;
    std::free(reply);
    return on;
  };
  // Whatever happens, the shared desktop's Caps Lock ends off.
  struct CapsOff {
    std::function<void()> off;
    ~CapsOff() { off(); }
  } leave_off{[&] {
    if (caps_on()) (void)input::xtest_tap_key(conn_->get(), caps);
  }};
  ASSERT_TRUE(input::xtest_tap_key_unless_caps_locked(conn_->get(), caps));
  ASSERT_TRUE(caps_on());
  const std::string value = "Mixed Case abc";
  auto typed = run(input_for(*entry, *ref, value));
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(settled_value(*ref, value), std::optional<std::string>(value));
  EXPECT_TRUE(caps_on());
}

TEST_F(FocusFreeTyping, AClickThatLeavesTheTargetUnfocusedTypesNothing) {
  // A disabled entry takes no keyboard focus from the click.
  const auto* locked = row("locked");
  auto locked_ref = address("locked");
  auto entry_ref = address("hello");
  ASSERT_TRUE(locked && locked_ref && entry_ref && locked->bounds) << read_.text;
  const auto before = person();

  auto refused = run(input_for(*locked, *locked_ref, "typed"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("nothing was typed"), std::string::npos) << refused.error().message();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(value_of(*locked_ref), std::optional<std::string>("locked"));
  EXPECT_EQ(value_of(*entry_ref), std::optional<std::string>("hello"));
  EXPECT_TRUE(eventually([&] { return person() == before; }, 2s))
      << person().first.first << "," << person().first.second << " " << person().second.value_or(0) << " vs "
      << before.first.first << "," << before.first.second << " " << before.second.value_or(0);
}

}  // namespace
}  // namespace kiv::platform::test
