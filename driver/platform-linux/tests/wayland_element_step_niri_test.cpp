// The keyboard element step on niri, against a stand-in of niri's IPC: the
// guard reads niri's focus before anything is focused or sent, and the paced
// text stops before a character while niri's focus is elsewhere.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "element/keyboard_steps.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform {
namespace {

class NiriTextStep : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::SocketServer>(
        scope_.dir() + "/niri.sock",
        [this](const std::string& request) -> std::string {
          if (request != "\"FocusedWindow\"") return "{\"Err\":\"unknown request\"}\n";
          if (broken_) return "{\"Err\":\"compositor busy\"}\n";
          const std::uint64_t f = focused_;
          nlohmann::json window = f == 0 ? nlohmann::json(nullptr)
                                         : nlohmann::json{{"id", f}, {"pid", 4242}, {"workspace_id", 1}};
          return nlohmann::json{{"Ok", {{"FocusedWindow", window}}}}.dump() + "\n";
        },
        true);
    ::setenv("NIRI_SOCKET", server_->path().c_str(), 1);
    session::detect_wayland_session();
    compositor::reset_niri_connection_memory_for_tests();
  }
  void TearDown() override {
    server_.reset();
    compositor::reset_niri_connection_memory_for_tests();
  }
  test::WaylandSessionScope scope_;
  std::atomic<std::uint64_t> focused_{5};
  std::atomic<bool> broken_{false};
  std::unique_ptr<test::SocketServer> server_;
};

TEST_F(NiriTextStep, NothingIsFocusedOrSentUnlessNiriShowsTheTargetFocused) {
  ASSERT_TRUE(compositor::wayland_native_input_active());
  session::ActionScope scope(std::chrono::seconds(5));
  // An element no bus knows: had the guard let the step through, focusing it
  // would have failed with another text.
  element::FocusTarget nowhere{atspi::AtspiObjectRef{":1.9999", "/org/a11y/atspi/accessible/1"}, 3, std::nullopt};
  const element::StepTarget target{4242, 7, nowhere};
  struct Case {
    const char* what;
    std::uint64_t focused;
    bool broken;
  };
  const Case cases[] = {{"another window focused", 5, false}, {"no window focused", 0, false},
                        {"niri's focus unreadable", 7, true}};
  const std::string refusal = "foreground_unavailable: the lock state is unknown";
  for (const auto& c : cases) {
    focused_ = c.focused;
    broken_ = c.broken;
    auto keys = element::guarded_focus_then_send_input(std::vector<std::string>{"ctrl", "a"}, target);
    ASSERT_FALSE(keys) << c.what;
    EXPECT_EQ(keys.error().message().rfind(refusal, 0), 0u) << c.what << ": " << keys.error().message();
    auto typed = element::guarded_focus_then_niri_type("abc", 50, target);
    ASSERT_FALSE(typed) << c.what;
    EXPECT_EQ(typed.error().message().rfind(refusal, 0), 0u) << c.what << ": " << typed.error().message();
  }
  // The refusal names why the lock state is unknown.
  auto typed = element::guarded_focus_then_niri_type("abc", 0, target);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(),
            "foreground_unavailable: the lock state is unknown (this compositor reports no lock state) and the "
            "target's focus was not read back");
}

// A refusal before the first character comes back as it is: nothing was typed.
TEST_F(NiriTextStep, PacedTextStopsBeforeACharacterWhileTheFocusIsElsewhere) {
  session::ActionScope scope(std::chrono::seconds(5));
  focused_ = 5;
  auto typed = element::niri_type_text_paced("\xC3\xA9t\xC3\xA9", 7, 50);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(),
            "foreground_unavailable: niri keyboard focus is not on window 7; nothing was typed");
  EXPECT_NE(typed.error().kind(), ErrorKind::input_may_have_landed);
}

}  // namespace
}  // namespace kiv::platform
