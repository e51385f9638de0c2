// The pieces of Wayland input that are plain values: key events and masks of
// the virtual keyboard, its keymaps, wtype command lines, the driver's
// compositor lines, the backend route table, the seat choice and the rule
// that combines an action's result with its focus restore.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "compositor/backend_routes.hpp"
#include "compositor/keyboard_backends.hpp"
#include "compositor/kiv_compositor_input.hpp"
#include "focus/compositor_gnome.hpp"
#include "focus/compositor_guard.hpp"
#include "focus/compositor_niri.hpp"
#include "input/uinput_pointer.hpp"
#include "wayland/virtual_keyboard.hpp"
#include "wayland/virtual_pointer.hpp"
#include "wayland/wayland_client.hpp"

namespace kiv::platform {
namespace {

using wayland::KeyboardEvent;

TEST(VirtualKeyboard, ChordEventsCarryTheRunningModifierMask) {
  auto events = wayland::chord_events({"ctrl", "shift"}, 30);
  ASSERT_TRUE(events);
  const std::vector<KeyboardEvent> expected = {
      {29, 4, true}, {42, 5, true}, {30, 5, true}, {30, 5, false}, {42, 4, false}, {29, 0, false}};
  EXPECT_EQ(*events, expected);
  auto logo = wayland::chord_events({"logo", "alt"}, 28);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->front(), (KeyboardEvent{125, 64, true}));
  EXPECT_EQ((*logo)[1], (KeyboardEvent{56, 72, true}));
  EXPECT_EQ(wayland::chord_events({"hyper"}, 30).error().message(), "unsupported Wayland modifier 'hyper'");
  auto plain = wayland::chord_events({}, 30);
  EXPECT_EQ(*plain, (std::vector<KeyboardEvent>{{30, 0, true}, {30, 0, false}}));
}

TEST(VirtualKeyboard, KeymapsAreWhatTheCompositorIsHanded) {
  const auto& chord = wayland::chord_keymap_text();
  EXPECT_EQ(chord.size(), 230u);  // 231 with the NUL byte the compositor gets
  EXPECT_EQ(chord.rfind("xkb_keymap {\n", 0), 0u);
  EXPECT_NE(chord.find(" xkb_symbols { include \"pc+us+inet(evdev)\" };\n"), std::string::npos);
  // One keycode per distinct keysym, in first-seen order; the wake-up key last.
  auto map = wayland::text_keymap({0x61, 0xe9, 0x61, 0x100263a});
  EXPECT_EQ(map.keycodes, (std::vector<std::uint32_t>{1, 2, 1, 3}));
  EXPECT_EQ(map.wake_keycode, 4u);
  EXPECT_NE(map.text.find("key <K2> { [ 0x000000e9 ] };"), std::string::npos) << map.text;
  EXPECT_NE(map.text.find("key <K3> { [ 0x0100263a ] };"), std::string::npos);
  EXPECT_NE(map.text.find("key <K4> { [ Shift_L ] };"), std::string::npos);
  EXPECT_NE(map.text.find("<K1> = 9;"), std::string::npos);
}

TEST(KeyboardBackends, WtypeArgumentsAndModifierNames) {
  auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  EXPECT_EQ(joined(compositor::wtype_chord_args({"ctrl", "shift"}, "t")),
            "-k Shift_L -s 30 -M ctrl -M shift -s 20 -k t -s 20 -m shift -m ctrl");
  EXPECT_EQ(joined(compositor::wtype_chord_args({"ctrl"}, "Return")), "-k Shift_L -s 30 -M ctrl -s 20 -k Return -s 20 -m ctrl");
  EXPECT_EQ(joined(compositor::wtype_chord_args({}, "pagedown")), "-k Shift_L -s 30 -s 20 -k Next -s 20");
  struct Case {
    const char* name;
    std::optional<std::string> modifier;
  } cases[] = {{"Control", "ctrl"}, {"ctrl", "ctrl"}, {"ALT", "alt"}, {"Shift", "shift"},  {"super", "logo"},
               {"cmd", "logo"},     {"Windows", "logo"}, {"a", std::nullopt}, {"Return", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(compositor::normalized_modifier(c.name), c.modifier) << c.name;
}

TEST(KivCompositorLines, LinesAndRefusals) {
  EXPECT_EQ(*compositor::kiv_compositor_hotkey_line(4242, {"Control", "Shift", "T"}), "h root:4242 ctrl,shift t");
  EXPECT_EQ(*compositor::kiv_compositor_hotkey_line(4242, {"cmd", "option", "F5"}), "h root:4242 meta,alt f5");
  EXPECT_EQ(compositor::kiv_compositor_hotkey_line(4242, {"t"}).error().message(),
            "kiv-compositor hotkey requires at least one modifier");
  EXPECT_EQ(compositor::kiv_compositor_hotkey_line(4242, {"ctrl", "pageup"}).error().message(),
            "kiv-compositor does not support hotkey key \"pageup\"");
  EXPECT_EQ(compositor::kiv_compositor_hotkey_line(4242, {"hyper", "a"}).error().message(),
            "kiv-compositor does not support modifier \"hyper\"");
  EXPECT_EQ(compositor::kiv_compositor_hotkey_line(4242, {}).error().message(),
            "kiv-compositor hotkey requires a non-modifier key");
  EXPECT_EQ(*compositor::kiv_compositor_key_line(4242, "Enter"), "k root:4242 Enter");
  EXPECT_EQ(compositor::kiv_compositor_key_line(4242, "a").error().message(),
            "kiv-compositor does not support key \"a\"; supported keys: enter, return, tab, escape, esc, backspace, "
            "space, up, down, left, right, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12");
  auto clicks = compositor::kiv_compositor_click_lines(4242, 2, 1, 10, 20.5);
  ASSERT_TRUE(clicks);
  EXPECT_EQ(*clicks, (std::vector<std::string>{"m root:4242 0 10.0 20.5", "b root:4242 0 272 1",
                                               "b root:4242 0 272 0", "m root:4242 0 10.0 20.5",
                                               "m root:4242 0 10.0 20.5", "b root:4242 0 272 1",
                                               "b root:4242 0 272 0"}));
  EXPECT_EQ(compositor::kiv_compositor_click_lines(4242, 1, 3, 1, 2)->at(1), "b root:4242 0 273 1");
  EXPECT_EQ(*compositor::kiv_compositor_type_line(4242, "hi\n"), "t root:4242 68690a");
  EXPECT_EQ(compositor::kiv_compositor_type_line(4242, "h\xC3\xA9").error().message(),
            "kiv-compositor cannot type '\xC3\xA9': only printable ASCII plus newline and tab are supported in the v1 "
            "injection protocol");
  EXPECT_EQ(compositor::kiv_compositor_type_line(4242, "a\x1b").error().message(),
            "kiv-compositor cannot type '\\u{1b}': only printable ASCII plus newline and tab are supported in the v1 "
            "injection protocol");
  // Without a pid nothing is sent: the refusal names the missing target.
  EXPECT_EQ(compositor::kiv_compositor_key_line(0, "Enter").error().message().rfind("foreground_unavailable: ", 0), 0u);
  struct Answer {
    const char* line;
    const char* error;  // nullptr: accepted
  } answers[] = {{"ok", nullptr},
                 {"  ok \n", nullptr},
                 {"err", "kiv-compositor rejected the command"},
                 {"err  no such window ", "kiv-compositor rejected the command: no such window"},
                 {"okay", "unexpected kiv-compositor response: \"okay\""},
                 {"say \"hi\"", "unexpected kiv-compositor response: \"say \\\"hi\\\"\""}};
  for (const auto& a : answers) {
    auto r = compositor::check_compositor_answer(a.line);
    if (a.error == nullptr) EXPECT_TRUE(r) << a.line;
    else EXPECT_EQ(r ? std::string("accepted") : r.error().message(), a.error) << a.line;
  }
  compositor::clear_kiv_compositor_foreground_target();
  EXPECT_EQ(compositor::kiv_compositor_foreground_target().error().message(),
            "foreground_unavailable: kiv-compositor has no verified foreground target; call bring_to_front before "
            "desktop keyboard input");
  compositor::record_kiv_compositor_foreground_target(7, 9);
  EXPECT_EQ(*compositor::kiv_compositor_foreground_target(), std::make_pair(7u, std::uint64_t{9}));
  compositor::clear_kiv_compositor_foreground_target();
}

TEST(BackendRoutes, ListsBySession) {
  using session::Compositor;
  using session::WaylandMode;
  using V = std::vector<std::uint8_t>;
  struct Case {
    WaylandMode mode;
    Compositor compositor;
    V display, window, keyboard, pointer, overlay, readout;
  } cases[] = {
      {WaylandMode::not_wayland, Compositor::niri, {7}, {7}, {0, 2, 3}, {3}, {255}, {2}},
      {WaylandMode::wayland, Compositor::kiv_compositor, {7}, {7}, {0, 2, 3}, {3}, {}, {2}},
      {WaylandMode::wayland, Compositor::other, {7}, {7}, {2, 3}, {3}, {}, {2}},
      {WaylandMode::native_wayland, Compositor::kiv_compositor, {2, 3, 4, 5, 6, 7}, {0, 3}, {0, 2, 3}, {0, 1}, {0, 1, 2}, {0}},
      {WaylandMode::native_wayland, Compositor::hyprland, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1}, {1, 2, 3}, {0, 1}, {0, 1, 2}, {1}},
      {WaylandMode::native_wayland, Compositor::other, {0, 2, 3, 4, 5, 6, 7}, {0, 2, 4, 5, 6}, {1, 2, 3}, {0, 1}, {0, 1, 2}, {0}},
  };
  for (const auto& c : cases) {
    auto r = compositor::build_backend_routes(c.mode, c.compositor);
    const auto label = std::to_string(int(c.mode)) + "/" + std::to_string(int(c.compositor));
    EXPECT_EQ(r.display_capture, c.display) << label;
    EXPECT_EQ(r.window_capture, c.window) << label;
    EXPECT_EQ(r.keyboard, c.keyboard) << label;
    EXPECT_EQ(r.desktop_pointer, c.pointer) << label;
    EXPECT_EQ(r.cursor_overlay, c.overlay) << label;
    EXPECT_EQ(r.cursor_readout, c.readout) << label;
  }
  auto published = compositor::publish_backend_routes(WaylandMode::native_wayland, Compositor::niri);
  EXPECT_EQ(published->keyboard, (V{1, 2, 3}));
}

TEST(WaylandSeat, TheLastSeatThatIsNotTheDriversOwn) {
  using wayland::last_user_seat_index;
  EXPECT_EQ(last_user_seat_index({"seat0"}), 0u);
  EXPECT_EQ(last_user_seat_index({"seat0", "Kiv-Agent"}), 0u);
  EXPECT_EQ(last_user_seat_index({"seat0", "seat1", "Kiv-Test-Agent-3"}), 1u);
  EXPECT_EQ(last_user_seat_index({"Kiv-Agent", "Kiv-Agent-2", "Kiv-Test-Agent"}), std::nullopt);
  EXPECT_EQ(last_user_seat_index({}), std::nullopt);
  EXPECT_EQ(wayland::linux_button_for_x11(1), 272u);
  EXPECT_EQ(wayland::linux_button_for_x11(3), 273u);
  EXPECT_EQ(wayland::linux_button_for_x11(2), 274u);
  EXPECT_EQ(wayland::linux_button_for_x11(9), 272u);
}

TEST(CompositorFocus, ActionAndRestoreResultsCombine) {
  auto ok = Result<Done>(Done{});
  Result<Done> refused = fail("foreground_unavailable: niri window 7 no longer exists");
  const Error restore("Sway did not confirm focus on exact container 3");
  EXPECT_TRUE(focus::combine_with_restore(ok, std::nullopt));
  auto landed = focus::combine_with_restore(ok, restore);
  ASSERT_FALSE(landed);
  EXPECT_EQ(landed.error().message(),
            "the input was sent, but the prior focus could not be restored: Sway did not confirm focus on exact "
            "container 3");
  EXPECT_EQ(landed.error().kind(), ErrorKind::input_may_have_landed);
  EXPECT_EQ(focus::combine_with_restore(refused, std::nullopt).error().message(), refused.error().message());
  EXPECT_EQ(focus::combine_with_restore(refused, restore).error().message(),
            "foreground_unavailable: niri window 7 no longer exists; the prior focus also could not be restored: Sway "
            "did not confirm focus on exact container 3");
  // Refusals pass unchanged; other errors become foreground_unavailable.
  EXPECT_EQ(focus::as_refusal(Error("foreground_timeout: x")).message(), "foreground_timeout: x");
  EXPECT_EQ(focus::as_refusal(Error("niri IPC timed out")).message(), "foreground_unavailable: niri IPC timed out");
  EXPECT_EQ(focus::refusal_code_of(Error("screen_locked: y")), std::nullopt);
  EXPECT_TRUE(focus::kwin_window_id(0xE0000002ull));
  EXPECT_FALSE(focus::kwin_window_id(42));
  EXPECT_EQ(focus::kwin_input_binding_refusal(3758096386ull).rfind(
                "foreground_unavailable: KWin input can be bound to window 3758096386 only through", 0),
            0u);
}

TEST(CompositorFocus, ReadingTheGnomeAndNiriAnswers) {
  auto f = focus::gnome_focused_in(R"([{"id":3,"pid":10,"focused":false},{"id":4,"pid":11,"focused":true}])");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->id, 4u);
  EXPECT_EQ((*f)->pid, 11u);
  EXPECT_FALSE(*focus::gnome_focused_in(R"([{"id":3,"pid":10}])"));
  EXPECT_EQ(focus::gnome_focused_in(R"([{"id":4,"pid":11,"focused":true},{"id":4,"pid":12}])").error().message(),
            "GNOME Shell listed focused window 4 more than once");
  EXPECT_EQ(focus::gnome_focused_in("{").error().message(), "the verified GNOME Shell helper API is unavailable");
  auto ws = focus::parse_niri_workspaces(
      R"([{"id":1,"idx":1,"name":null,"output":"HDMI-A-1","is_active":true,"is_focused":true,"active_window_id":5},
          {"id":2,"idx":2,"name":null,"output":null,"is_active":false,"is_focused":false,"active_window_id":null}])");
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->size(), 2u);
  EXPECT_EQ((*ws)[0].output, "HDMI-A-1");
  EXPECT_EQ((*ws)[0].active_window_id, 5u);
  EXPECT_FALSE((*ws)[1].output);
  EXPECT_FALSE((*ws)[1].active_window_id);
  EXPECT_FALSE(focus::parse_niri_workspaces(R"([{"idx":1}])"));
}

TEST(VirtualPointer, MissingProtocolIsClassifiedOnlyWithNativeInput) {
  const Error missing("no input backend for this compositor (no-zwlr-virtual-pointer): it exposes no "
                      "zwlr_virtual_pointer_manager_v1");
  EXPECT_EQ(wayland::classify_virtual_pointer_error(false, missing).message(), missing.message());
  auto classified = wayland::classify_virtual_pointer_error(true, missing);
  EXPECT_EQ(classified.message().rfind("foreground_unavailable: the compositor offers no virtual pointer", 0), 0u);
  EXPECT_NE(classified.message().find(missing.message()), std::string::npos);
  const Error other("the Wayland connection failed");
  EXPECT_EQ(wayland::classify_virtual_pointer_error(true, other).message(), other.message());
}

}  // namespace
}  // namespace kiv::platform

namespace kiv::platform {
namespace {

TEST(UinputPointer, NamesAreSanitizedAndCutAtACharacterBoundary) {
  EXPECT_EQ(input::sanitize_device_name("a\tb\nc\x7f" "d\xC2\x85" "e"), "a_b_c_d_e");
  EXPECT_EQ(input::uinput_device_name(std::string(90, 'x')), std::string(78, 'x'));
  // A two-byte character across the limit is dropped whole.
  const std::string straddle = std::string(77, 'x') + "\xC3\xA9" + "yy";
  EXPECT_EQ(input::uinput_device_name(straddle), std::string(77, 'x'));
}

TEST(UinputPointer, CreationSendsTheDeviceSetUpAndRefusesWithTheSystemsReason) {
  std::vector<input::UinputRequest> seen;
  int fail_at = -1;
  auto control = [&](int, const input::UinputRequest& r) -> int {
    if (static_cast<int>(seen.size()) == fail_at) {
      errno = EPERM;
      return -1;
    }
    seen.push_back(r);
    return 0;
  };
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto made = input::create_uinput_pointer_on(fds[1], "Kiv agent pointer", control);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen[0].request, static_cast<unsigned long>(UI_SET_EVBIT));
  EXPECT_EQ(seen[0].value, EV_KEY);
  EXPECT_EQ((std::vector<int>{seen[1].value, seen[2].value, seen[3].value}),
            (std::vector<int>{BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}));
  EXPECT_EQ(seen[4].value, EV_REL);
  EXPECT_EQ((std::vector<int>{seen[5].value, seen[6].value, seen[7].value, seen[8].value}),
            (std::vector<int>{REL_X, REL_Y, REL_HWHEEL, REL_WHEEL}));
  EXPECT_EQ(seen[9], (input::UinputRequest{UI_DEV_SETUP, 0, "Kiv agent pointer", BUS_USB, 0x1234, 0x5678, 0x0111}));
  EXPECT_EQ(seen[10].request, static_cast<unsigned long>(UI_DEV_CREATE));
  // A button transition is one key record and one synchronisation report.
  ASSERT_TRUE((*made)->button(1, true));
  char buf[64];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 48);
  EXPECT_EQ((*made)->button(9, true).error().message(), "unsupported button 9 for uinput pointer");
  made->reset();
  ::close(fds[0]);
  // A refused request closes the descriptor and says why.
  seen.clear();
  fail_at = 9;
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto refused = input::create_uinput_pointer_on(fds[1], "x", control);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::uinput_unavailable);
  EXPECT_EQ(refused.error().message(), std::string("Linux uinput device unavailable: ") + std::strerror(EPERM));
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);  // closed
  ::close(fds[0]);
  // The kernel's own device node, where there is none.
  auto missing = input::create_uinput_pointer("x", "/nonexistent/uinput");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), std::string("Linux uinput device unavailable: ") + std::strerror(ENOENT));
}

}  // namespace
}  // namespace kiv::platform
