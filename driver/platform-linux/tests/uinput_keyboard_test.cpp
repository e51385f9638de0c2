// The session's uinput keyboard: its device set-up and key records against a
// recording stand-in of the kernel (this machine has no /dev/uinput), and its
// X side (names, key repeat, the wait for the slave) on Xvfb.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop_support.hpp"
#include "input/key_delivery.hpp"
#include "input/mpx_pool.hpp"
#include "input/uinput_keyboard.hpp"
#include "input/xtest.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"

#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

// A kernel stand-in: a socket pair whose far end reads what the device got,
// and the set-up requests recorded.
struct StandInKernel {
  StandInKernel() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fds[0] = fds[1] = -1;
  }
  ~StandInKernel() {
    if (fds[0] >= 0) ::close(fds[0]);
  }
  input::UinputDeviceLayer layer() {
    input::UinputDeviceLayer l;
    l.open = [this]() -> Result<int> { return fds[1]; };
    l.control = [this](int, const input::UinputRequest& r) -> int {
      if (static_cast<int>(requests.size()) == fail_at) {
        errno = EPERM;
        return -1;
      }
      if (throw_at == static_cast<int>(requests.size())) throw std::runtime_error("boom");
      requests.push_back(r);
      return 0;
    };
    return l;
  }
  // The (type, code, value) of each 24-byte record waiting on the far end.
  std::vector<std::vector<int>> records() {
    std::vector<std::vector<int>> out;
    std::uint8_t buf[24 * 64];
    const ssize_t n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT);
    for (ssize_t at = 0; n > 0 && at + 24 <= n; at += 24) {
      std::uint16_t type, code;
      std::int32_t value;
      std::memcpy(&type, buf + at + 16, 2);
      std::memcpy(&code, buf + at + 18, 2);
      std::memcpy(&value, buf + at + 20, 4);
      out.push_back({type, code, value});
    }
    if (n > 0) EXPECT_EQ(n % 24, 0) << "a partial record";
    return out;
  }
  bool device_closed() {
    char c;
    return ::recv(fds[0], &c, 1, MSG_DONTWAIT) == 0;
  }
  int fds[2] = {-1, -1};
  std::vector<input::UinputRequest> requests;
  int fail_at = -1;
  int throw_at = -1;
};

TEST(UinputKeyboard, TheDeviceIsMadeWithEveryKeyAndItsIdentityOrRefusedWithTheReason) {
  StandInKernel kernel;
  auto made = input::create_uinput_keyboard("KIV s1 \x01 uinput keyboard", kernel.layer());
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(kernel.requests.size(), 1u + 255u + 2u);
  EXPECT_EQ(kernel.requests[0].request, static_cast<unsigned long>(UI_SET_EVBIT));
  EXPECT_EQ(kernel.requests[0].value, EV_KEY);
  for (int code = 1; code <= 255; ++code) {
    EXPECT_EQ(kernel.requests[code].request, static_cast<unsigned long>(UI_SET_KEYBIT));
    EXPECT_EQ(kernel.requests[code].value, code);
  }
  EXPECT_EQ(kernel.requests[256],
            (input::UinputRequest{UI_DEV_SETUP, 0, "KIV s1 _ uinput keyboard", BUS_USB, 0x1234, 0x5678, 0x0111}));
  EXPECT_EQ(kernel.requests[257].request, static_cast<unsigned long>(UI_DEV_CREATE));
  EXPECT_EQ((*made)->name(), "KIV s1 _ uinput keyboard");
  made->reset();
  EXPECT_TRUE(kernel.device_closed());  // the last handle destroys the device

  struct Case {
    int fail_at, throw_at;
    std::string message;
  };
  for (const Case& c : {Case{3, -1, std::strerror(EPERM)}, Case{257, -1, std::strerror(EPERM)},
                        Case{-1, 256, "device creation panicked: boom"}}) {
    StandInKernel refusing;
    refusing.fail_at = c.fail_at;
    refusing.throw_at = c.throw_at;
    auto refused = input::create_uinput_keyboard("k", refusing.layer());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::uinput_unavailable);
    EXPECT_EQ(refused.error().message(), "Linux uinput device unavailable: " + c.message);
    EXPECT_TRUE(refusing.device_closed()) << c.fail_at;
  }
  auto missing = input::create_uinput_keyboard("k", input::kernel_uinput_layer("/nonexistent/uinput"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::uinput_unavailable);
  EXPECT_EQ(missing.error().message(), std::string("Linux uinput device unavailable: ") + std::strerror(ENOENT));
}

TEST(UinputKeyboard, KeyRecordsTheGateAndTheEndOfADelivery) {
  StandInKernel kernel;
  auto made = input::create_uinput_keyboard("k", kernel.layer());
  ASSERT_TRUE(made);
  input::remember_virtual_keyboard("s-records", *made);
  input::KeyDeliveryState state{"s-records", *made, {}, 0, 0};
  ASSERT_TRUE(input::write_key_event(state, 29, true));  // ctrl
  ASSERT_TRUE(input::write_key_event(state, 20, true));  // t
  ASSERT_TRUE(input::write_key_event(state, 20, false));
  EXPECT_EQ(kernel.records(),
            (std::vector<std::vector<int>>{{EV_KEY, 29, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, 20, 1},
                                           {EV_SYN, SYN_REPORT, 0}, {EV_KEY, 20, 0}, {EV_SYN, SYN_REPORT, 0}}));
  EXPECT_EQ(state.written, 3u);
  EXPECT_EQ(state.held, (std::vector<std::uint16_t>{29}));
  {
    // Past the deadline a press writes and counts nothing; a release goes out.
    session::ActionScope late(session::new_action_scope(0ms));
    auto refused = input::write_key_event(state, 42, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::foreground_timeout);
    EXPECT_EQ(state.written, 3u);
    EXPECT_TRUE(kernel.records().empty());
    EXPECT_TRUE(input::write_key_event(state, 29, false));
    EXPECT_EQ(kernel.records(), (std::vector<std::vector<int>>{{EV_KEY, 29, 0}, {EV_SYN, SYN_REPORT, 0}}));
  }
  // Confirmed: the keyboard stays the session's.
  state.confirmed = state.written;
  input::finish_key_delivery(state);
  EXPECT_EQ(input::find_virtual_keyboard("s-records"), *made);

  // Unconfirmed, with a key still down: released, newest first, and the
  // keyboard leaves the table; the device lives while a handle does.
  input::KeyDeliveryState second{"s-records", *made, {}, 0, 0};
  ASSERT_TRUE(input::write_key_event(second, 42, true));
  ASSERT_TRUE(input::write_key_event(second, 30, true));
  (void)kernel.records();
  input::finish_key_delivery(second);
  EXPECT_EQ(kernel.records(), (std::vector<std::vector<int>>{{EV_KEY, 30, 0}, {EV_SYN, SYN_REPORT, 0},
                                                             {EV_KEY, 42, 0}, {EV_SYN, SYN_REPORT, 0}}));
  EXPECT_EQ(input::find_virtual_keyboard("s-records"), nullptr);
  EXPECT_FALSE(kernel.device_closed());
  made->reset();
  EXPECT_TRUE(kernel.device_closed());
}

TEST(UinputKeyboard, DeviceNamesComeFromTheMasterKeyboard) {
  struct Case {
    std::string master;
    std::string device;  // empty: vanished
  };
  for (const Case& c : {Case{"KIV s1 keyboard", "KIV s1 uinput keyboard"}, Case{" keyboard", " uinput keyboard"},
                        Case{"KIV s1 pointer", ""}, Case{"keyboard", ""}}) {
    auto name = input::virtual_keyboard_device_name(c.master, 7);
    if (c.device.empty()) {
      ASSERT_FALSE(name) << c.master;
      EXPECT_EQ(name.error().message(), "master keyboard 7 vanished");
    } else {
      ASSERT_TRUE(name) << c.master;
      EXPECT_EQ(*name, c.device);
    }
  }
}

struct UinputKeyboardDesktop : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto devices = input::acquire_session_master("uinput-keyboard-test");
    ASSERT_TRUE(devices) << devices.error().message();
    masters = *devices;
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn.emplace(std::move(*c));
  }
  void TearDown() override { input::release_session_mpx("uinput-keyboard-test"); }
  input::MpxDevices masters;
  std::optional<x11::XConnection> conn;
};

TEST_F(UinputKeyboardDesktop, KeyRepeatIsTurnedOffOnTheDeviceAlone) {
  auto slave = input::master_key_slave(*conn, masters.master_keyboard);
  ASSERT_TRUE(slave) << slave.error().message();
  auto repeat_on = [&](std::int32_t device) {
    auto c = conn->reply(xcb_xkb_get_controls(conn->get(), static_cast<xcb_xkb_device_spec_t>(device)),
                         xcb_xkb_get_controls_reply, "XkbGetControls");
    return c && ((*c)->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) != 0;
  };
  ASSERT_TRUE(conn->reply(xcb_xkb_use_extension(conn->get(), 1, 0), xcb_xkb_use_extension_reply, "use"));
  ASSERT_TRUE(repeat_on(*slave));
  ASSERT_TRUE(input::disable_key_repeat(*conn, *slave));
  EXPECT_FALSE(repeat_on(*slave));
  EXPECT_TRUE(repeat_on(XCB_XKB_ID_USE_CORE_KBD));  // the person's keyboard keeps it
  auto none = input::disable_key_repeat(*conn, 250);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not turn off key repeat on the virtual keyboard 250");
}

TEST_F(UinputKeyboardDesktop, AKeyboardTheServerNeverListsLeavesNothingBehind) {
  // The stand-in device takes the set-up, but no X slave ever appears.
  StandInKernel kernel;
  {
    session::ActionScope scope(session::new_action_scope(400ms));
    auto made = input::make_virtual_keyboard("uinput-keyboard-test", masters, kernel.layer());
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message().find("timed out waiting for X input slave device '"), std::string::npos)
        << made.error().message();
    EXPECT_NE(made.error().message().find(" uinput keyboard'"), std::string::npos) << made.error().message();
  }
  EXPECT_FALSE(kernel.requests.empty());
  EXPECT_TRUE(kernel.device_closed());
  EXPECT_EQ(input::find_virtual_keyboard("uinput-keyboard-test"), nullptr);

  // A device layer that can't open is the uinput refusal, unchanged.
  input::UinputDeviceLayer closed;
  closed.open = []() -> Result<int> { return fail(input::uinput_unavailable(std::strerror(EACCES))); };
  auto refused = input::make_virtual_keyboard("uinput-keyboard-test", masters, closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::uinput_unavailable);

  input::MpxDevices gone = masters;
  gone.master_keyboard = 240;
  auto vanished = input::make_virtual_keyboard("uinput-keyboard-test", gone, kernel.layer());
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().message(), "master keyboard 240 vanished");
}

TEST_F(UinputKeyboardDesktop, ADeliverysKeysGoToTheDeviceNotToXTest) {
  StandInKernel kernel;
  auto made = input::create_uinput_keyboard("k", kernel.layer());
  ASSERT_TRUE(made);
  input::remember_virtual_keyboard("route-test", *made);
  auto key_down = [&](std::uint8_t keycode) {
    auto map = conn->reply(xcb_query_keymap(conn->get()), xcb_query_keymap_reply, "QueryKeymap");
    return map && ((*map)->keys[keycode / 8] & (1u << (keycode % 8))) != 0;
  };
  {
    input::XTestInput in(*conn);
    input::UinputKeyRoute route("route-test", *made, in);
    ASSERT_TRUE(in.press_key(37));  // Control_L: Linux code 29
    ASSERT_TRUE(in.press_key(38));  // a: Linux code 30
    ASSERT_TRUE(in.release_key(38));
    ASSERT_TRUE(in.sync());
    EXPECT_FALSE(key_down(37));  // nothing went through XTest
    {
      session::ActionScope late(session::new_action_scope(0ms));
      EXPECT_FALSE(in.press_key(39));
    }
    EXPECT_EQ(kernel.records(),
              (std::vector<std::vector<int>>{{EV_KEY, 29, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, 30, 1},
                                             {EV_SYN, SYN_REPORT, 0}, {EV_KEY, 30, 0}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(route.state().written, 3u);
    // Modifiers an earlier action left down are let go on the same device.
    ASSERT_TRUE(in.release_key_uncounted(50));  // Shift_L: Linux code 42
    EXPECT_EQ(kernel.records(), (std::vector<std::vector<int>>{{EV_KEY, 42, 0}, {EV_SYN, SYN_REPORT, 0}}));
    // Ending unconfirmed: the held key goes up on the device and the
    // keyboard leaves the table.
    route.finish(false);
    EXPECT_EQ(kernel.records(), (std::vector<std::vector<int>>{{EV_KEY, 29, 0}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(input::find_virtual_keyboard("route-test"), nullptr);
    // Afterwards the sender is XTest's again.
    ASSERT_TRUE(in.press_key(50));
    ASSERT_TRUE(in.sync());
    EXPECT_TRUE(key_down(50));
    ASSERT_TRUE(in.release_held());
    ASSERT_TRUE(in.sync());
  }
  EXPECT_TRUE(kernel.records().empty());
}

}  // namespace
}  // namespace kiv::platform::test
