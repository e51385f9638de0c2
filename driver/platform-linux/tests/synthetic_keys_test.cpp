// Synthetic key chords against a real X client (xev, which reports every key
// event it gets with its synthetic flag, window, position and state) and the
// choice between the master keyboard and synthetic events, on Xvfb.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.hpp"
#include "input/feeder.hpp"
#include "input/keymap.hpp"
#include "keyboard/key_outcomes.hpp"
#include "keyboard/keyboard_delivery.hpp"
#include "keyboard/synthetic_chord.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "tool_test_support.hpp"
#include "kiv/contract/json.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"

#include <nlohmann/json.hpp>

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

struct SeenKey {
  bool press = false;
  bool synthetic = false;
  std::uint32_t window = 0;
  int x = 0, y = 0, root_x = 0, root_y = 0;
  unsigned state = 0;
  unsigned keycode = 0;
  std::string keysym;
};

// xev in a session of its own, line-buffered, its key events parsed.
class Xev {
 public:
  Xev() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(fds[1], 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::execl("/usr/bin/stdbuf", "stdbuf", "-oL", "/usr/bin/xev", "-geometry", "300x200+40+40", "-event", "keyboard",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    // "Outer window is 0x..., inner window is 0x..."
    std::smatch m;
    const std::regex ids("Outer window is (0x[0-9a-f]+), inner window is (0x[0-9a-f]+)");
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      read_some(100ms);
      if (std::regex_search(text_, m, ids)) {
        outer_ = static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
        inner_ = static_cast<std::uint32_t>(std::stoul(m[2].str(), nullptr, 16));
        break;
      }
    }
  }
  ~Xev() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Xev(const Xev&) = delete;
  Xev& operator=(const Xev&) = delete;

  // Waits until the window is viewable.
  bool mapped(const x11::XConnection& conn) const {
    for (int i = 0; i < 100 && outer_ != 0; ++i) {
      auto a = conn.reply(xcb_get_window_attributes(conn.get(), outer_), xcb_get_window_attributes_reply, "attrs");
      if (a && (*a)->map_state == XCB_MAP_STATE_VIEWABLE) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Key events reported after `quiet` passes without new output.
  std::vector<SeenKey> keys(std::chrono::milliseconds quiet = 400ms) {
    while (read_some(quiet)) {
    }
    std::vector<SeenKey> out;
    const std::regex block(
        "(KeyPress|KeyRelease) event, serial \\d+, synthetic (YES|NO), window (0x[0-9a-f]+),\\s*"
        "root 0x[0-9a-f]+, subw 0x[0-9a-f]+, time \\d+, \\((-?\\d+),(-?\\d+)\\), root:\\((-?\\d+),(-?\\d+)\\),\\s*"
        "state (0x[0-9a-f]+), keycode (\\d+) \\(keysym 0x[0-9a-f]+, ([^)]*)\\)");
    for (std::sregex_iterator it(text_.begin(), text_.end(), block), end; it != end; ++it) {
      const auto& m = *it;
      SeenKey k;
      k.press = m[1] == "KeyPress";
      k.synthetic = m[2] == "YES";
      k.window = static_cast<std::uint32_t>(std::stoul(m[3].str(), nullptr, 16));
      k.x = std::stoi(m[4].str());
      k.y = std::stoi(m[5].str());
      k.root_x = std::stoi(m[6].str());
      k.root_y = std::stoi(m[7].str());
      k.state = static_cast<unsigned>(std::stoul(m[8].str(), nullptr, 16));
      k.keycode = static_cast<unsigned>(std::stoul(m[9].str()));
      k.keysym = m[10].str();
      out.push_back(k);
    }
    return out;
  }
  void clear() {
    while (read_some(100ms)) {
    }
    text_.clear();
  }

  pid_t pid() const { return pid_; }
  std::uint32_t outer() const { return outer_; }
  std::uint32_t inner() const { return inner_; }

 private:
  bool read_some(std::chrono::milliseconds wait) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
  std::uint32_t outer_ = 0, inner_ = 0;
};

struct XevDesktop : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c) << c.error().message();
    conn.emplace(std::move(*c));
    xev.emplace();
    ASSERT_NE(xev->outer(), 0u) << "xev did not start";
    ASSERT_TRUE(xev->mapped(*conn));
    xev->clear();
  }
  std::pair<int, int> root_origin() {
    auto t = conn->reply(xcb_translate_coordinates(conn->get(), xev->outer(), conn->root(), 0, 0),
                         xcb_translate_coordinates_reply, "translate");
    return t ? std::pair<int, int>{(*t)->dst_x, (*t)->dst_y} : std::pair<int, int>{-1, -1};
  }
  std::optional<x11::XConnection> conn;
  std::optional<Xev> xev;  // started once the desktop is up
};

TEST(SyntheticKeys, EventBytesAndModifierBits) {
  keyboard::SyntheticKeyEvent e;
  e.press = false;
  e.keycode = 38;
  e.root = 0x1234;
  e.event = 0x200002;
  e.root_x = -5;
  e.root_y = 700;
  e.event_x = 5;
  e.event_y = 10;
  e.state = 5;
  const auto b = keyboard::encode_synthetic_key_event(e);
  EXPECT_EQ(b[0], XCB_KEY_RELEASE);
  EXPECT_EQ(b[1], 38);
  EXPECT_EQ(b[2] | b[3] | b[4] | b[5] | b[6] | b[7], 0);  // sequence and time
  xcb_key_press_event_t decoded;
  std::memcpy(&decoded, b.data(), sizeof decoded);
  EXPECT_EQ(decoded.root, 0x1234u);
  EXPECT_EQ(decoded.event, 0x200002u);
  EXPECT_EQ(decoded.child, 0u);
  EXPECT_EQ(decoded.root_x, -5);
  EXPECT_EQ(decoded.root_y, 700);
  EXPECT_EQ(decoded.event_x, 5);
  EXPECT_EQ(decoded.event_y, 10);
  EXPECT_EQ(decoded.state, 5);
  EXPECT_EQ(decoded.same_screen, 1);

  for (auto [name, bit] : std::vector<std::pair<std::string, unsigned>>{
           {"shift", 1}, {"ctrl", 4}, {"Control", 4}, {"alt", 8}, {"mod1", 8}, {"win", 0x40}, {"super", 0x40},
           {"meta", 0x40}, {"mod4", 0x40}, {"hyper", 0}, {"", 0}})
    EXPECT_EQ(keyboard::modifier_state_mask(name), bit) << name;
}

TEST_F(XevDesktop, ChordsArriveWithTheRunningStateAndThePoint) {
  const auto [ox, oy] = root_origin();
  struct Expect {
    bool press;
    std::string keysym;  // empty: the chord's key
    unsigned state;
  };
  struct Case {
    std::string key;
    std::vector<std::string> modifiers;
    std::optional<std::pair<std::int32_t, std::int32_t>> point;
    std::vector<Expect> events;
    std::uint32_t window;
    int x, y, root_x, root_y;
  };
  const std::vector<Case> cases = {
      {"t",
       {"ctrl", "shift"},
       std::nullopt,
       {{true, "Control_L", 0}, {true, "Shift_L", 4}, {true, "", 5}, {false, "", 5}, {false, "Shift_L", 5},
        {false, "Control_L", 4}},
       xev->outer(), 0, 0, 0, 0},
      // A point of the outer window, outside xev's inner one.
      {"a", {}, std::pair{200, 150}, {{true, "a", 0}, {false, "a", 0}}, xev->outer(), 200, 150, ox + 200, oy + 150},
      // A keysym on the shifted level is sent with Shift.
      {"!", {}, std::nullopt, {{true, "Shift_L", 0}, {true, "exclam", 1}, {false, "exclam", 1}, {false, "Shift_L", 1}},
       xev->outer(), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto sent = keyboard::send_synthetic_key_chord(xev->outer(), c.point, c.key, c.modifiers);
    ASSERT_TRUE(sent) << sent.error().message();
    auto seen = xev->keys();
    ASSERT_EQ(seen.size(), c.events.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].press, c.events[i].press) << i;
      EXPECT_TRUE(seen[i].synthetic) << i;
      EXPECT_EQ(seen[i].window, c.window) << i;
      EXPECT_EQ(seen[i].state, c.events[i].state) << i;
      if (!c.events[i].keysym.empty()) EXPECT_EQ(seen[i].keysym, c.events[i].keysym) << i;
      EXPECT_EQ((std::vector<int>{seen[i].x, seen[i].y, seen[i].root_x, seen[i].root_y}),
                (std::vector<int>{c.x, c.y, c.root_x, c.root_y}))
          << i;
    }
    // The key's press and release carry the same keycode.
    if (seen.size() >= 2) EXPECT_EQ(seen[seen.size() / 2 - 1].keycode, seen[seen.size() / 2].keycode);
    xev->clear();
  }
}

TEST_F(XevDesktop, TheDeepestChildHoldingThePointGetsThePointInItsCoordinates) {
  // xev's inner window: 50x50 at (10,10) of the outer one.
  struct Case {
    std::int32_t x, y;
    std::uint32_t window;
    std::int32_t cx, cy;
  };
  for (const Case& c : {Case{15, 20, xev->inner(), 5, 10}, Case{10, 10, xev->inner(), 0, 0},
                        Case{59, 59, xev->inner(), 49, 49}, Case{60, 20, xev->outer(), 60, 20},
                        Case{200, 150, xev->outer(), 200, 150}, Case{-5, 3, xev->outer(), -5, 3}}) {
    auto d = keyboard::deepest_child_at_point(*conn, xev->outer(), c.x, c.y);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ((std::vector<std::int64_t>{d->window, d->x, d->y}), (std::vector<std::int64_t>{c.window, c.cx, c.cy}))
        << c.x << "," << c.y;
  }
  auto gone = keyboard::deepest_child_at_point(*conn, 0x7ffffff0, 1, 1);
  EXPECT_FALSE(gone);
}

TEST_F(XevDesktop, AKeyNoKeyCarriesGoesOutOnASpareKeycodeThatIsGivenBack) {
  // F12 taken off the keyboard for the test, put back after it.
  constexpr std::uint32_t kF12 = 0xFFC9;
  auto original = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(original);
  auto f12 = original->find(kF12);
  ASSERT_TRUE(f12);
  const std::uint8_t f12_code = f12->first;
  const std::uint8_t per = original->keysyms_per_keycode;
  const std::size_t f12_row = f12_code - input::KeyboardMapping::kFirstKeycode;
  std::vector<std::uint32_t> f12_syms(original->keysyms.begin() + f12_row * per,
                                      original->keysyms.begin() + (f12_row + 1) * per);
  struct Restore {
    x11::XConnection& c;
    std::uint8_t code, per;
    std::vector<std::uint32_t> syms;
    ~Restore() {
      xcb_change_keyboard_mapping(c.get(), 1, code, per, syms.data());
      (void)c.sync();
    }
  } restore{*conn, f12_code, per, f12_syms};
  std::vector<std::uint32_t> none(per, 0);
  xcb_change_keyboard_mapping(conn->get(), 1, f12_code, per, none.data());
  ASSERT_TRUE(conn->sync());
  auto before = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->find(kF12));

  auto sent = keyboard::send_synthetic_key_chord(xev->outer(), std::nullopt, "f12", {});
  ASSERT_TRUE(sent) << sent.error().message();
  auto seen = xev->keys();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].press);
  EXPECT_EQ(seen[0].keysym, "F12");  // read while the binding held
  auto after = input::read_keyboard_mapping(*conn);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keysyms, before->keysyms) << "the borrowed keycode " << seen[0].keycode << " was not given back";
}

TEST_F(XevDesktop, NoPressAfterTheDeadline) {
  session::ActionScope scope(session::new_action_scope(0ms));
  auto sent = keyboard::send_synthetic_key_chord(xev->outer(), std::nullopt, "t", {"ctrl"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::foreground_timeout);
  EXPECT_TRUE(xev->keys().empty());
}

// A cancel shuts the action's connection down between a key's press and its
// release: a second press is refused, and the release still reaches the
// window, on a fresh connection.
TEST_F(XevDesktop, AReleaseAfterACancelStillReachesTheWindow) {
  auto context = session::new_action_scope(10s);
  session::ActionScope scope(context);
  auto own = x11::open_x11_input_connection();
  ASSERT_TRUE(own) << own.error().message();
  auto mapping = input::read_keyboard_mapping(*own);
  ASSERT_TRUE(mapping);
  auto t = mapping->find(0x74);
  ASSERT_TRUE(t);
  keyboard::SyntheticKeyEvent e;
  e.root = own->root();
  e.event = xev->outer();
  e.keycode = t->first;
  ASSERT_TRUE(keyboard::send_synthetic_key_event(*own, e));
  session::cancel_action_io(*context);
  EXPECT_FALSE(keyboard::send_synthetic_key_event(*own, e));
  e.press = false;
  auto released = keyboard::send_synthetic_key_event(*own, e);
  EXPECT_TRUE(released) << released.error().message();
  auto seen = xev->keys();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].press);
  EXPECT_FALSE(seen[1].press);
  EXPECT_EQ(seen[1].keycode, seen[0].keycode);
}

// The master route's answer is chosen by the test; the fallback runs for real.
TEST_F(XevDesktop, TheFallbackRunsOnlyWhereSyntheticEventsCanLandAndNeverAfterKeysWent) {
  const auto gtk = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  const auto plain = static_cast<std::uint32_t>(xev->pid());
  ASSERT_TRUE(keyboard::synthetic_key_dropping_toolkit(gtk));
  ASSERT_FALSE(keyboard::synthetic_key_dropping_toolkit(plain));
  auto error = [](std::string text, ErrorKind kind) {
    return [=](const keyboard::KeyboardDeliveryRequest&) -> Result<keyboard::MpxKeyReport> {
      return fail(Error(text, kind));
    };
  };
  keyboard::MasterKeySender delivered = [](const keyboard::KeyboardDeliveryRequest&) -> Result<keyboard::MpxKeyReport> {
    return keyboard::MpxKeyReport{};
  };
  enum class Want { master, synthetic, unchanged, wrapped, refused };
  struct Case {
    const char* what;
    bool route_usable;
    keyboard::MasterKeySender master;
    std::uint32_t pid;
    Want want;
  };
  const std::vector<Case> cases = {
      {"master delivers", true, delivered, plain, Want::master},
      {"master fails for a plain client", true, error("XISetFocus failed", ErrorKind::plain), plain, Want::synthetic},
      {"no master route, plain client", false, delivered, plain, Want::synthetic},
      {"master fails for GTK", true, error("XISetFocus failed", ErrorKind::plain), gtk, Want::wrapped},
      {"element focus failed", true, error("AT-SPI Component.GrabFocus returned false for element 3", ErrorKind::plain),
       plain, Want::wrapped},
      {"no master route, GTK", false, delivered, gtk, Want::refused},
      {"keys may have landed", true, error("half typed", ErrorKind::input_may_have_landed), plain, Want::unchanged},
      {"out of time", true, error("foreground_timeout: late", ErrorKind::foreground_timeout), plain, Want::unchanged},
      {"no uinput device", true, error("Linux uinput device unavailable: x", ErrorKind::uinput_unavailable), plain,
       Want::unchanged},
      {"popup holds the keyboard", true, error("popup grabs", ErrorKind::popup_keyboard_grab), plain, Want::unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keyboard::KeyboardDeliveryRequest request;
    request.session_key = "synthetic-test";
    request.pid = c.pid;
    request.window = xev->outer();
    request.key = "q";
    auto r = keyboard::mpx_keyboard_delivery(request, c.route_usable, c.master);
    const auto seen = xev->keys();
    switch (c.want) {
      case Want::master:
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->synthetic());
        EXPECT_TRUE(seen.empty());
        break;
      case Want::synthetic:
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->synthetic());
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].keysym, "q");
        EXPECT_TRUE(seen[0].synthetic);
        break;
      case Want::unchanged:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().find("virtual master"), std::string::npos) << r.error().message();
        EXPECT_TRUE(seen.empty());
        break;
      case Want::wrapped:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("virtual master keyboard delivery failed: ", 0), 0u)
            << r.error().message();
        EXPECT_TRUE(seen.empty());
        break;
      case Want::refused:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("background_unavailable: ", 0), 0u) << r.error().message();
        EXPECT_TRUE(seen.empty());
        break;
    }
    if (!r && c.want == Want::unchanged) {
      // The master's error goes back as it came.
      EXPECT_NE(r.error().kind(), ErrorKind::plain);
    }
    xev->clear();
  }
}

// Where no master keyboard of the session's own can reach the server (KDE
// Plasma on X11 is refused one), press_key and hotkey fall back to
// synthetic events for a plain X client and refuse a GTK window.
TEST_F(XevDesktop, WithoutAMasterRouteTheToolsSendSyntheticKeysOrRefuse) {
  kiv::testing::ScopedEnv type("XDG_SESSION_TYPE", "x11");
  kiv::testing::ScopedEnv kde("XDG_CURRENT_DESKTOP", "KDE");
  ASSERT_FALSE(input::background_route_usable());
  auto press_key = keyboard::make_press_key_tool(nullptr);
  auto hotkey = keyboard::make_hotkey_tool(nullptr);

  auto r = call_tool(*press_key, Json{{"pid", xev->pid()}, {"window_id", xev->outer()}, {"key", "q"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_NE(result_text(r).find("synthetic key events"), std::string::npos) << result_text(r);
  EXPECT_EQ(structured(r)["path"], "x11_xsendevent");
  EXPECT_EQ(structured(r)["effect"], "unverifiable");
  auto seen = xev->keys();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].keysym, "q");
  xev->clear();

  r = call_tool(*hotkey, Json{{"pid", xev->pid()}, {"window_id", xev->outer()}, {"keys", {"ctrl", "s"}}});
  ASSERT_FALSE(r.error()) << result_text(r);
  seen = xev->keys();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].state, 4u);

  const auto gtk = static_cast<std::uint32_t>(kiv::testing::shared_desktop().fixture_pid());
  r = call_tool(*press_key, Json{{"pid", gtk}, {"window_id", kiv::testing::shared_desktop().fixture_xid()},
                                 {"key", "q"}});
  EXPECT_TRUE(r.error());
  // Only the foreground refusal words become structured codes; this refusal
  // names itself in its text.
  EXPECT_EQ(result_text(r).rfind("background_unavailable: no keyboard of this session's own can reach the window", 0),
            0u)
      << result_text(r);
}

TEST(SyntheticKeys, TheResultNeverClaimsTheKeysLanded) {
  keyboard::KeyDelivery d;
  d.kind = keyboard::KeyDelivery::Kind::synthetic;
  auto result = keyboard::key_action_result("Pressed key 'q'", d);
  ASSERT_NE(result.structured_json(), nullptr);
  const Json& s = *result.structured_json();
  EXPECT_EQ(s["path"], "x11_xsendevent");
  EXPECT_EQ(s["verified"], false);
  EXPECT_EQ(s["delivery_confirmed"], false);
  EXPECT_EQ(s["effect"], "unverifiable");
}

}  // namespace
}  // namespace kiv::platform::test
