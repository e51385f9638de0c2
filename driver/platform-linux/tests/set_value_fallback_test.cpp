// set_value's keyboard fallback on the X11 fixture's value window, in the
// combo-box forms the tool reports as its path: the option picked after a
// real pointer click in the foreground (click_select_fg), and after a click
// through the session's own master pointer with Escape on its own keyboard
// (click_select_mpx), which leaves the person's pointer where it was. Every
// value is read back over AT-SPI.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "atspi/native/element_ops.hpp"
#include "desktop_support.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/key_chord.hpp"
#include "kiv/platform/window_snapshot.hpp"
#include "session/action_scope.hpp"
#include "session/wayland_session.hpp"
#include "tools/set_value_fallback.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

constexpr const char* kTitle = "Fallback Values";
constexpr const char* kSession = "fallback-free";

class FallbackForms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    session::detect_wayland_session();
    pid_ = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
    xid_ = open_fixture_window("values", kTitle);
    ASSERT_NE(xid_, 0u);
    store_ = std::make_shared<core::SnapshotStore>("set-value-fallback-test");
    WindowReadRequest request;
    request.pid = pid_;
    request.window_id = xid_;
    request.timeout = 20s;
    read_ = read_window_elements(request, *store_, std::nullopt);
    ASSERT_TRUE(read_.snapshot_key) << read_.text;
  }
  void TearDown() override {
    shared_desktop().fixture_command(std::string("close ") + kTitle);
    input::release_session_mpx(kSession);
  }

  const WindowElement* row(const std::string& role) {
    for (const auto& e : read_.elements) {
      if (e.role == role) return &e;
    }
    ADD_FAILURE() << "no " << role << " in\n" << read_.text;
    return nullptr;
  }
  std::optional<AtspiObjectRef> address(const std::string& role) {
    auto frame = find_element(application_of(pid_)->app.ref, "frame", std::string(kTitle));
    if (!frame) return std::nullopt;
    auto found = find_element(frame->ref, role);
    if (!found) return std::nullopt;
    return found->ref;
  }
  std::optional<std::string> value_of(const AtspiObjectRef& ref) {
    auto r = atspi::read_value(ref);
    return r ? *r : std::nullopt;
  }
  // The application handles the input after it was sent.
  std::optional<std::string> settled_value(const AtspiObjectRef& ref, const std::string& wanted) {
    std::optional<std::string> back;
    for (int i = 0; i < 40 && back != std::optional<std::string>(wanted); ++i) {
      std::this_thread::sleep_for(50ms);
      back = value_of(ref);
    }
    return back;
  }
  tools::FallbackInput input_for(const WindowElement& e, const AtspiObjectRef& ref, std::string value, bool combo,
                                 bool foreground) {
    tools::FallbackInput input;
    input.pid = pid_;
    input.window_id = xid_;
    input.element.accessible = core::AccessibleRef{ref.bus_name, ref.path};
    input.element.bounds = e.bounds;
    input.element.role = e.role;
    input.value = std::move(value);
    input.combo_box = combo;
    input.foreground = foreground;
    input.session_key = kSession;
    return input;
  }
  static Result<tools::FallbackOutcome> run(const tools::FallbackInput& input) {
    return session::run_action_step<tools::FallbackOutcome>(
        "set_value keyboard fallback", 12s,
        [&](const std::shared_ptr<session::ActionContext>&) { return tools::set_value_keyboard_fallback(input); });
  }
  static std::pair<int, int> person_pointer() {
    auto conn = x11::XConnection::open();
    if (!conn) return {-1, -1};
    auto focus = input::read_person_focus(*conn);
    if (!focus) return {-1, -1};
    return {focus->pointer_x, focus->pointer_y};
  }

  std::uint32_t pid_ = 0;
  std::uint64_t xid_ = 0;
  std::shared_ptr<core::SnapshotStore> store_;
  WindowRead read_;
};

TEST_F(FallbackForms, AComboBoxIsPickedAfterAForegroundClick) {
  const auto* combo = row("combo box");
  auto ref = address("combo box");
  ASSERT_TRUE(combo && ref && combo->bounds) << read_.text;
  ASSERT_EQ(value_of(*ref), std::optional<std::string>("Red"));
  auto done = run(input_for(*combo, *ref, "green", true, true));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(settled_value(*ref, "Green"), std::optional<std::string>("Green"));
  EXPECT_EQ(tools::fallback_path(true, true), "click_select_fg");
  // An option the combo box does not offer: nothing is picked.
  auto missing = run(input_for(*combo, *ref, "Purple", true, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("no_such_option", 0), 0u) << missing.error().message();
  EXPECT_EQ(settled_value(*ref, "Green"), std::optional<std::string>("Green"));
}

TEST_F(FallbackForms, TheFocusFreeComboPickUsesTheSessionsOwnPointerAndKeyboard) {
  tools::install_window_key_sender([](const std::string& session_key, std::uint32_t pid, std::uint64_t window,
                                      const std::string& key, const std::vector<std::string>& modifiers) -> Result<Done> {
    auto sent = keyboard::send_keys_to_x11_window(session_key, pid, window, key, modifiers, std::nullopt);
    if (!sent) return fail(sent.error());
    return Done{};
  });
  struct Uninstall {
    ~Uninstall() { tools::install_window_key_sender(nullptr); }
  } uninstall;
  const auto pointer_before = person_pointer();

  // The combo box: the option picked after the session's own click.
  const auto* combo = row("combo box");
  auto combo_ref = address("combo box");
  ASSERT_TRUE(combo && combo_ref && combo->bounds) << read_.text;
  auto picked = run(input_for(*combo, *combo_ref, "Blue", true, false));
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(settled_value(*combo_ref, "Blue"), std::optional<std::string>("Blue"));
  EXPECT_EQ(tools::fallback_path(true, false), "click_select_mpx");

  // The person's pointer never moved.
  EXPECT_EQ(person_pointer(), pointer_before);
}

}  // namespace
}  // namespace kiv::platform::test
