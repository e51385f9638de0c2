// Background chords the window manager owns: which ones are refused, which
// become a close request, and that a refused chord sends no key at all.
#include <gtest/gtest.h>

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/chord_road.hpp"
#include "keyboard/tool_makers.hpp"
#include "session/wayland_session.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using keyboard::WmChordPlan;
using kiv::testing::shared_desktop;

TEST(WmChordPlan, ClassifiesByTrimmedLowerCasedNames) {
  struct Case {
    const char* key;
    std::vector<std::string> modifiers;
    WmChordPlan plan;
  };
  const Case cases[] = {
      // The close chord, with or without shift, in any case and spacing.
      {"F4", {"alt"}, WmChordPlan::close},
      {" f4 ", {"Alt"}, WmChordPlan::close},
      {"F4", {" ALT "}, WmChordPlan::close},
      {"F4", {"alt", "shift"}, WmChordPlan::close},
      {"F4", {"Alt_L"}, WmChordPlan::close},
      {"F4", {"option"}, WmChordPlan::close},
      // ctrl+alt and super come before the close chord.
      {"F4", {"ctrl", "alt"}, WmChordPlan::refuse},
      {"F4", {"alt", "super"}, WmChordPlan::refuse},
      {"Delete", {"ctrl", "alt"}, WmChordPlan::refuse},
      {"Delete", {"Control", "ALT_R"}, WmChordPlan::refuse},
      {"t", {"ctrl_l", "alt_l"}, WmChordPlan::refuse},
      // Every super spelling.
      {"L", {"super"}, WmChordPlan::refuse},
      {"d", {"Super_R"}, WmChordPlan::refuse},
      {"d", {"SUPER_L"}, WmChordPlan::refuse},
      {"d", {"Meta"}, WmChordPlan::refuse},
      {"d", {"Win"}, WmChordPlan::refuse},
      {"d", {"cmd"}, WmChordPlan::refuse},
      {"d", {"Command"}, WmChordPlan::refuse},
      {"d", {"HYPER"}, WmChordPlan::refuse},
      // alt with the window manager's keys; every alt spelling.
      {"space", {"option"}, WmChordPlan::refuse},
      {"Tab", {"alt_l"}, WmChordPlan::refuse},
      {"tab", {"Alt_R"}, WmChordPlan::refuse},
      {"F5", {"alt"}, WmChordPlan::refuse},
      {"F7", {"alt"}, WmChordPlan::refuse},
      {"F8", {"alt"}, WmChordPlan::refuse},
      {"F10", {"alt"}, WmChordPlan::refuse},
      {"Esc", {"alt"}, WmChordPlan::refuse},
      {"Escape", {"alt"}, WmChordPlan::refuse},
      {"SPACE", {"\xC2\xA0" "alt\xE2\x80\x83"}, WmChordPlan::refuse},  // no-break space, em space
      {"F2", {"alt"}, WmChordPlan::none},
      {"F6", {"alt"}, WmChordPlan::none},
      {"x", {"alt"}, WmChordPlan::none},
      // With shift only Tab is the window manager's.
      {"Tab", {"alt", "shift"}, WmChordPlan::refuse},
      {"Tab", {"Shift_L", "alt"}, WmChordPlan::refuse},
      {"F5", {"alt", "shift"}, WmChordPlan::none},
      {"space", {"alt", "shift_r"}, WmChordPlan::none},
      // No alt, no super: the application's.
      {"w", {"ctrl"}, WmChordPlan::none},
      {"Tab", {"ctrl_r"}, WmChordPlan::none},
      {"F4", {}, WmChordPlan::none},
      {"Tab", {"shift"}, WmChordPlan::none},
      // A name of no class is none of them (not super).
      {"Tab", {"fn"}, WmChordPlan::none},
      {"d", {"altgr"}, WmChordPlan::none},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.key) + " with";
    for (const auto& m : c.modifiers) what += " [" + m + "]";
    EXPECT_EQ(keyboard::classify_wm_chord(c.key, c.modifiers), c.plan) << what;
  }
  EXPECT_EQ(keyboard::chord_label("Delete", {"ctrl", "alt"}), "ctrl+alt+Delete");
  EXPECT_EQ(keyboard::chord_label("F4", {" ALT "}), " ALT +F4");
}

TEST(WmChordPlan, RefusalNamesTheChordAndTheWaysAround) {
  // The test desktop is X11 without the driver's compositor.
  testing::ScopedEnv no_inject("KIV_INJECT_SOCKET", nullptr);
  auto refused = keyboard::plan_key_delivery("Delete", {"ctrl", "alt"}, 77, 4242, keyboard::RequestedMode::unspecified);
  ASSERT_TRUE(refused);
  const std::string hint =
      "ctrl+alt+Delete is a window-manager binding (mutter's passive grab on the core keyboard); a virtual-keyboard "
      "chord in background mode reaches the window, not the WM, so it would do nothing. Use the driver instead: "
      "launch_app / list_windows / bring_to_front to switch windows, hotkey alt+F4 (or kill_app) to close one, or "
      "retry with delivery_mode:\"foreground\".";
  EXPECT_TRUE(refused->error());
  EXPECT_EQ(refused->execution, nullptr);
  ASSERT_EQ(refused->content.size(), 1u);
  EXPECT_EQ(result_text(*refused), "Refused ctrl+alt+Delete on pid 4242: " + hint);
  Json want = Json::object();
  want["code"] = "wm_chord_unavailable";
  want["effect"] = "refused";
  want["verified"] = false;
  want["delivery_mode"] = "background";
  want["chord"] = "ctrl+alt+Delete";
  want["hint"] = hint;
  EXPECT_EQ(structured(*refused).dump(), want.dump());
  EXPECT_EQ(structured(*refused).dump().rfind(R"({"code":"wm_chord_unavailable","effect":"refused","verified":false,)"
                                               R"("delivery_mode":"background","chord":"ctrl+alt+Delete","hint":)",
                                               0),
            0u);

  // The label keeps the caller's spelling.
  auto spaced = keyboard::plan_key_delivery("space", {" Option "}, 77, 7, keyboard::RequestedMode::background);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(structured(*spaced)["chord"], " Option +space");

  // Foreground delivery, the driver's compositor and native Wayland input
  // take the chord as given; an empty or non-UTF-8 socket name counts as unset.
  EXPECT_FALSE(keyboard::plan_key_delivery("Delete", {"ctrl", "alt"}, 77, 1, keyboard::RequestedMode::foreground));
  {
    testing::ScopedEnv inject("KIV_INJECT_SOCKET", "/run/user/0/kiv-inject");
    EXPECT_FALSE(keyboard::plan_key_delivery("Delete", {"ctrl", "alt"}, 77, 1, keyboard::RequestedMode::background));
  }
  for (const char* unset : {"", "\xFF\xFE"}) {
    testing::ScopedEnv inject("KIV_INJECT_SOCKET", unset);
    EXPECT_TRUE(keyboard::plan_key_delivery("Delete", {"ctrl", "alt"}, 77, 1, keyboard::RequestedMode::background));
  }
  {
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-9");
    testing::ScopedEnv native("KIV_DRIVER_RS_ENABLE_WAYLAND", "1");
    ASSERT_TRUE(session::detect_wayland_session().native());
    EXPECT_FALSE(keyboard::plan_key_delivery("L", {"super"}, 77, 1, keyboard::RequestedMode::background));
  }
  ASSERT_FALSE(session::detect_wayland_session().native());
}

// Raw key reports of every device, selected on the root window: whatever
// route a chord takes, its keys pass through here.
class RawKeyCounter {
 public:
  bool open() {
    auto c = x11::XConnection::open();
    if (!c) return false;
    conn_.emplace(std::move(*c));
    const auto* ext = xcb_get_extension_data(conn_->get(), &xcb_input_id);
    if (ext == nullptr || ext->present == 0) return false;
    opcode_ = ext->major_opcode;
    auto version = xcb_input_xi_query_version_reply(conn_->get(),
                                                    xcb_input_xi_query_version(conn_->get(), 2, 3), nullptr);
    if (version == nullptr) return false;
    std::free(version);
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    auto cookie = xcb_input_xi_select_events_checked(conn_->get(), conn_->root(), 1, &mask.head);
    if (auto* e = xcb_request_check(conn_->get(), cookie)) {
      std::free(e);
      return false;
    }
    return true;
  }
  // The reports that arrive within `wait` (after a round trip, so every
  // event the server had made is in).
  int count(std::chrono::milliseconds wait) {
    std::free(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr));
    const auto until = std::chrono::steady_clock::now() + wait;
    int n = 0;
    while (true) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
        if ((e->response_type & 0x7f) == XCB_GE_GENERIC) {
          const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
          if (ge->extension == opcode_ &&
              (ge->event_type == XCB_INPUT_RAW_KEY_PRESS || ge->event_type == XCB_INPUT_RAW_KEY_RELEASE))
            ++n;
        }
        std::free(e);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return n;
      pollfd p{conn_->fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  std::optional<x11::XConnection> conn_;
  std::uint8_t opcode_ = 0;
};

TEST(WmChordPlanDesktop, ARefusedChordSendsNoKey) {
  ASSERT_TRUE(x11_fixture_desktop());
  testing::ScopedEnv no_inject("KIV_INJECT_SOCKET", nullptr);
  ASSERT_FALSE(session::detect_wayland_session().native());
  const auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const auto window = shared_desktop().fixture_xid();
  auto context = std::make_shared<core::PlatformToolContext>();
  auto hotkey = keyboard::make_hotkey_tool(context);
  auto press = keyboard::make_press_key_tool(context);
  RawKeyCounter keys;
  ASSERT_TRUE(keys.open());
  (void)keys.count(100ms);

  auto args = [&](Json extra) {
    Json a = {{"pid", pid}, {"window_id", window}, {"session", "wm-chord"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  // An application chord on the same road: its keys are seen here.
  auto sent = call_tool(*hotkey, args({{"keys", {"shift", "End"}}}));
  ASSERT_FALSE(sent.error()) << result_text(sent);
  EXPECT_GE(keys.count(500ms), 4);

  auto refused = call_tool(*hotkey, args({{"keys", {"ALT", "Escape"}}}));
  EXPECT_TRUE(refused.error());
  EXPECT_EQ(structured(refused)["code"], "wm_chord_unavailable") << result_text(refused);
  EXPECT_EQ(structured(refused)["chord"], "ALT+Escape");
  EXPECT_EQ(result_text(refused).rfind("Refused ALT+Escape on pid " + std::to_string(pid) + ": ", 0), 0u);
  // press_key passes its modifier names through: the aliases count.
  for (const auto& [key, modifier] : {std::pair{"space", "Option"}, std::pair{"F10", " alt_l "}}) {
    auto pressed = call_tool(*press, args({{"key", key}, {"modifiers", {modifier}}}));
    EXPECT_TRUE(pressed.error());
    EXPECT_EQ(structured(pressed)["chord"], std::string(modifier) + "+" + key) << result_text(pressed);
  }
  EXPECT_EQ(keys.count(500ms), 0);
  input::release_session_mpx("wm-chord");
}

}  // namespace
}  // namespace kiv::platform::test
