// Senders pass the action's send gate: inside an action that was cancelled,
// or whose deadline has passed, nothing reaches the target (the driver's own
// compositor's inject socket, niri's window focus, a uinput pointer device,
// the X server's keyboard map) and the sender reports the gate's
// foreground_timeout refusal. Releases still go out. The same senders in a
// live action do reach the target, so the silence is the gate's doing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compositor/kiv_compositor_input.hpp"
#include "compositor/niri.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_niri.hpp"
#include "input/keymap.hpp"
#include "input/uinput_pointer.hpp"
#include "session/action_scope.hpp"
#include "x11/connection.hpp"
#include "tool_test_support.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ScopedEnv;
using test::SocketServer;
using test::WaylandSessionScope;

enum class ScopeState { live, cancelled, expired };

const char* name_of(ScopeState s) {
  return s == ScopeState::live ? "live" : s == ScopeState::cancelled ? "cancelled" : "expired";
}

// Runs `send` on a thread of its own inside an action in state `state`.
Result<Done> send_in(ScopeState state, const std::function<Result<Done>()>& send) {
  auto context = session::new_action_scope(state == ScopeState::expired ? 0ns : 10s);
  if (state == ScopeState::cancelled) session::cancel_action_io(*context);
  std::optional<Result<Done>> out;
  std::thread([&] {
    session::ActionScope scope(context);
    out.emplace(send());
  }).join();
  session::release_action_context(context);
  return std::move(*out);
}

// The lines the stand-in took after `before`, without the handshake.
std::vector<std::string> lines_after(SocketServer& server, std::size_t before) {
  auto all = server.requests();
  std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
  std::erase(sent, std::string("kiv-inject v1"));
  return sent;
}

TEST(SendGateSenders, InjectSocketSendersSendNothingOnceTheActionIsOver) {
  WaylandSessionScope scope;
  SocketServer inject(
      scope.dir() + "/inject.sock",
      [](const std::string& line) -> std::string { return line == "kiv-inject v1" ? "kiv-inject v1\n" : "ok\n"; },
      true);
  ScopedEnv socket("KIV_INJECT_SOCKET", inject.path().c_str());
  session::detect_wayland_session();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string target = "root:" + std::to_string(pid);

  struct Case {
    const char* name;
    std::function<Result<Done>()> send;
    // What a refused run still sends: only releases.
    std::vector<std::string> after_end;
  } cases[] = {
      {"key", [&] { return compositor::kiv_compositor_key(pid, "F5"); }, {}},
      {"hotkey", [&] { return compositor::kiv_compositor_hotkey(pid, {"ctrl", "t"}); }, {}},
      {"window focus", [&] { return compositor::kiv_compositor_focus(pid, 77); }, {}},
      {"click", [&] { return compositor::kiv_compositor_click(pid, 1, 1, 10, 20); }, {}},
      {"typing", [&] { return compositor::kiv_compositor_type("hi", pid); }, {}},
      {"drag", [&] { return compositor::kiv_compositor_drag(pid, 1, {1, 2}, {30, 40}, 2, 0ms); },
       {"b " + target + " 0 272 0"}},
  };
  for (const auto& c : cases) {
    for (auto state : {ScopeState::live, ScopeState::cancelled, ScopeState::expired}) {
      const auto before = inject.requests().size();
      auto r = send_in(state, c.send);
      const auto sent = lines_after(inject, before);
      if (state == ScopeState::live) {
        EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_FALSE(sent.empty()) << c.name;
        continue;
      }
      ASSERT_FALSE(r) << c.name << " " << name_of(state);
      EXPECT_EQ(r.error().message(), session::foreground_timeout_error().message()) << c.name << " " << name_of(state);
      EXPECT_EQ(r.error().kind(), ErrorKind::foreground_timeout) << c.name << " " << name_of(state);
      EXPECT_EQ(sent, c.after_end) << c.name << " " << name_of(state);
    }
  }
}

TEST(SendGateSenders, NiriWindowFocusIsNotRequestedOnceTheActionIsOver) {
  WaylandSessionScope scope;
  std::mutex mutex;
  std::vector<std::uint64_t> focus_requests;
  SocketServer niri(
      scope.dir() + "/niri.sock",
      [&](const std::string& request) -> std::string {
        auto body = nlohmann::json::parse(request, nullptr, false);
        if (body.is_object() && body.contains("Action")) {
          std::lock_guard lock(mutex);
          focus_requests.push_back(body["Action"]["FocusWindow"]["id"].get<std::uint64_t>());
          return R"({"Ok":"Handled"})"
                 "\n";
        }
        // Window 7 of pid 4242 is focused as soon as it is asked for.
        nlohmann::json w = {{"id", 7}, {"pid", 4242}, {"workspace_id", 1}, {"is_focused", true}};
        if (request == "\"FocusedWindow\"") return nlohmann::json{{"Ok", {{"FocusedWindow", w}}}}.dump() + "\n";
        return R"({"Err":"unknown request"})"
               "\n";
      },
      true);
  ScopedEnv socket("NIRI_SOCKET", niri.path().c_str());
  session::detect_wayland_session();
  compositor::reset_niri_connection_memory_for_tests();
  focus::NiriFocusPlan plan;
  plan.pid = 4242;
  plan.window = 7;
  for (auto state : {ScopeState::live, ScopeState::cancelled, ScopeState::expired}) {
    {
      std::lock_guard lock(mutex);
      focus_requests.clear();
    }
    auto r = send_in(state, [&] { return focus::niri_focus_window(plan); });
    std::lock_guard lock(mutex);
    if (state == ScopeState::live) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(focus_requests, (std::vector<std::uint64_t>{7}));
      continue;
    }
    ASSERT_FALSE(r) << name_of(state);
    EXPECT_EQ(r.error().message(), session::foreground_timeout_error().message()) << name_of(state);
    EXPECT_TRUE(focus_requests.empty()) << name_of(state);
  }
  compositor::reset_niri_connection_memory_for_tests();
}

TEST(SendGateSenders, UinputPointerPressesAndWheelsWaitForALiveAction) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  auto made = input::create_uinput_pointer_on(fds[1], "Kiv agent pointer", [](int, const input::UinputRequest&) { return 0; });
  ASSERT_TRUE(made) << made.error().message();
  auto& pointer = **made;
  // Bytes the device took: one record and its report are 48.
  auto taken = [&] {
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    return n < 0 ? 0 : static_cast<int>(n);
  };
  struct Case {
    const char* name;
    std::function<Result<Done>()> send;
    bool release;
  } cases[] = {
      {"press", [&] { return pointer.button(1, true); }, false},
      {"wheel", [&] { return pointer.wheel(true, 1); }, false},
      {"release", [&] { return pointer.button(1, false); }, true},
  };
  for (const auto& c : cases) {
    for (auto state : {ScopeState::live, ScopeState::cancelled, ScopeState::expired}) {
      auto r = send_in(state, c.send);
      const int bytes = taken();
      if (state == ScopeState::live || c.release) {
        EXPECT_TRUE(r) << c.name << " " << name_of(state) << ": " << r.error().message();
        EXPECT_EQ(bytes, 48) << c.name << " " << name_of(state);
        continue;
      }
      ASSERT_FALSE(r) << c.name << " " << name_of(state);
      EXPECT_EQ(r.error().message(), session::foreground_timeout_error().message()) << c.name << " " << name_of(state);
      EXPECT_EQ(bytes, 0) << c.name << " " << name_of(state);
    }
  }
  made->reset();
  ::close(fds[0]);
}

// The server's keysyms as they are (this process's own view hides keycodes
// it has lent out).
std::vector<xcb_keysym_t> server_keysyms(const x11::XConnection& conn) {
  auto r = conn.reply(xcb_get_keyboard_mapping(conn.get(), input::KeyboardMapping::kFirstKeycode, 248),
                      xcb_get_keyboard_mapping_reply, "GetKeyboardMapping");
  if (!r) return {};
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r->get());
  return std::vector<xcb_keysym_t>(syms, syms + std::max(xcb_get_keyboard_mapping_keysyms_length(r->get()), 0));
}

TEST(SendGateSenders, NoKeycodeIsBoundForTypingOnceTheActionIsOver) {
  ASSERT_TRUE(test::x11_fixture_desktop());
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn) << conn.error().message();
  const auto before = server_keysyms(*conn);
  ASSERT_FALSE(before.empty());
  // Keysyms no key of the test keyboard carries, through both ways in.
  struct Case {
    const char* name;
    std::uint32_t keysym;
    bool modifier_entry;
  } cases[] = {
      {"a typed character", 0xe9, false},
      {"a character through the chord's way in", 0x1000100, true},
  };
  for (const auto& c : cases) {
    for (auto state : {ScopeState::cancelled, ScopeState::expired, ScopeState::live}) {
      auto mapping = input::read_keyboard_mapping(*conn);
      ASSERT_TRUE(mapping) << mapping.error().message();
      ASSERT_FALSE(mapping->find(c.keysym)) << c.name << ": the keyboard already carries it";
      std::optional<std::vector<xcb_keysym_t>> during;
      auto r = send_in(state, [&]() -> Result<Done> {
        auto key = c.modifier_entry ? input::remap_modifier_keysym(*conn, *mapping, c.keysym, "k")
                                    : input::remap_keysym(*conn, *mapping, c.keysym, "k");
        if (!key) return fail(key.error());
        during = server_keysyms(*conn);
        return Done{};
      });
      if (state == ScopeState::live) {
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_NE(during, before) << c.name << ": the live action bound no keycode";
      } else {
        ASSERT_FALSE(r) << c.name << " " << name_of(state);
        EXPECT_EQ(r.error().message(), session::foreground_timeout_error().message()) << c.name << " " << name_of(state);
        EXPECT_FALSE(during) << c.name << " " << name_of(state);
      }
      // Nothing stays bound, and no keycode stays lent in this process's view.
      EXPECT_EQ(server_keysyms(*conn), before) << c.name << " " << name_of(state);
      auto view = input::read_keyboard_mapping(*conn);
      ASSERT_TRUE(view);
      EXPECT_EQ(view->keysyms, std::vector<std::uint32_t>(before.begin(), before.end())) << c.name << " " << name_of(state);
    }
  }
}

}  // namespace
}  // namespace kiv::platform
