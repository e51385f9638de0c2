// Typing into terminals: which windows count as terminals (their WM_CLASS
// on a real X server, real xterm among them), paced typing's pauses and its
// partial-failure report, and type_text into a real xterm through the pty, as
// foreground key events when only the window class says "terminal", and the
// background refusal where no background route reaches the X server. Every
// effect is read back from the file the terminal's shell writes.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "focus/paced_typing.hpp"
#include "focus/terminal_window.hpp"
#include "input/mpx_actions.hpp"
#include "input/mpx_pool.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "person_window_support.hpp"
#include "process_probe_support.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"
#include "x11/connection.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::shared_desktop;

TEST(TerminalWords, EitherNameContainingAWordMakesATerminal) {
  struct Case {
    const char* first;
    const char* second;
    bool terminal;
  } cases[] = {
      {"xterm", "XTerm", true},
      {"uxterm", "UXTerm", true},
      {"gnome-terminal-server", "Gnome-terminal", true},
      {"", "org.gnome.Terminal", true},  // through "terminal"
      {"Alacritty", "", true},
      {"kitty", "kitty", true},
      {"org.wezfurlong.wezterm", "", true},
      {"konsole", "KONSOLE", true},
      {"com.mitchellh.ghostty", "", true},
      {"iTerm2", "", true},
      {"tilix", "Tilix", true},
      {"gedit", "Gedit", false},
      {"term", "Term", false},  // no word is contained in it
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(focus::names_are_terminal(c.first, c.second), c.terminal) << c.first << " / " << c.second;
}

// A window of this test's own with the given WM_CLASS (none when empty).
class ClassWindow {
 public:
  ClassWindow(const x11::XConnection& conn, const std::string& instance, const std::string& class_name)
      : conn_(conn), window_(xcb_generate_id(conn.get())) {
    xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, window_, conn.screen()->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (!instance.empty() || !class_name.empty()) {
      std::string value = instance + '\0' + class_name + '\0';
      xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(value.size()), value.data());
    }
    (void)conn.sync();
  }
  ~ClassWindow() {
    xcb_destroy_window(conn_.get(), window_);
    (void)conn_.sync();
  }
  xcb_window_t id() const { return window_; }

 private:
  const x11::XConnection& conn_;
  xcb_window_t window_;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A real xterm whose shell copies every character it reads (no line
// buffering, no echo) into a file. `program` is the name it runs under:
// xterm takes its WM_CLASS instance from it, the driver its process name.
class XTerm {
 public:
  XTerm(const std::string& dir, const std::string& program)
      : file_(dir + "/" + program + ".out"),
        child_("exec -a " + program + " xterm -geometry 60x10+40+40 -e sh -c 'stty -icanon -echo; exec cat > " +
               file_ + "' 2>/dev/null") {
    const auto pid = static_cast<std::uint32_t>(child_.pid());
    eventually(
        [&] {
          for (const auto& w : x11::x11_list_windows(pid))
            if (w.is_on_screen) window_ = w.window_id;
          return window_ != 0 && std::ifstream(file_).good();
        },
        15s);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  std::uint64_t window() const { return window_; }
  std::string output() const { return read_all(file_); }

 private:
  std::string file_;
  ShellChild child_;
  std::uint64_t window_ = 0;
};

class TerminalTyping : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11_fixture_desktop());
    auto c = x11::XConnection::open();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    context_ = std::make_shared<core::PlatformToolContext>();
    context_->snapshots = std::make_shared<core::SnapshotStore>();
  }
  void TearDown() override {
    (void)shared_desktop().fixture_command("close Person");
    input::release_session_mpx("terminal");
  }
  core::ToolResult type(const XTerm& term, const std::string& text, const char* mode) {
    auto tool = keyboard::make_type_text_tool(context_);
    Json args = {{"pid", term.pid()}, {"window_id", term.window()}, {"text", text}, {"session", "terminal"}};
    if (mode) args["delivery_mode"] = mode;
    return call_tool(*tool, args);
  }
  std::optional<x11::XConnection> conn_;
  std::shared_ptr<core::PlatformToolContext> context_;
  TempDir dir_;
};

TEST_F(TerminalTyping, TheWindowClassDecidesOnARealServer) {
  XTerm real(dir_.path(), "xterm");
  ASSERT_NE(real.window(), 0u);
  EXPECT_TRUE(focus::window_is_terminal_task(real.window()));  // XTerm
  EXPECT_FALSE(focus::window_is_terminal_task(shared_desktop().fixture_xid()));

  struct Case {
    const char* instance;
    const char* class_name;
    bool terminal;
  } cases[] = {
      {"gnome-terminal-server", "org.gnome.Terminal", true},
      {"uxterm", "UXTerm", true},
      {"editor", "Editor", false},
      {"", "", false},  // no WM_CLASS at all
  };
  for (const auto& c : cases) {
    ClassWindow w(*conn_, c.instance, c.class_name);
    EXPECT_EQ(focus::window_is_terminal_task(w.id()), c.terminal) << c.instance << " / " << c.class_name;
  }
  // A window that no longer exists, and a display that does not answer.
  xcb_window_t gone = 0;
  {
    ClassWindow w(*conn_, "xterm", "XTerm");
    gone = w.id();
  }
  EXPECT_FALSE(focus::window_is_terminal_task(gone));
  kiv::testing::ScopedEnv dead("DISPLAY", ":987");
  EXPECT_FALSE(focus::window_is_terminal_task(real.window()));
}

TEST_F(TerminalTyping, AKnownTerminalTakesTheTextOnItsPtyInEveryMode) {
  XTerm term(dir_.path(), "xterm");
  ASSERT_NE(term.window(), 0u);
  const xcb_window_t person = open_person_window(*conn_, {1200, 700});
  std::string expected;
  for (const char* mode : {"background", "foreground", static_cast<const char*>(nullptr)}) {
    const std::string text = std::string(mode ? mode : "none") + " é;";
    expected += text;
    auto r = type(term, text, mode);
    ASSERT_FALSE(r.error()) << result_text(r);
    EXPECT_EQ(result_text(r), "Typed " + std::to_string(text.size() - 1) +
                                  " character(s) (terminal emulator: pty/XTest key events).");
    EXPECT_EQ(structured(r)["path"], "pty");
    EXPECT_TRUE(eventually([&] { return term.output() == expected; })) << term.output();
  }
  // No key event and no focus change: the person's window stayed active.
  EXPECT_EQ(x11::root_active_window(*conn_), person);
}

TEST_F(TerminalTyping, AWindowThatIsATerminalOnlyByItsClassGetsKeyEvents) {
  // Under another program name the process is no known terminal; its
  // WM_CLASS (instance "kivshell", class "XTerm") still says it is one.
  XTerm term(dir_.path(), "kivshell");
  ASSERT_NE(term.window(), 0u);
  const xcb_window_t person = open_person_window(*conn_, {1200, 700});

  auto fg = type(term, "fg ok", "foreground");
  ASSERT_FALSE(fg.error()) << result_text(fg);
  EXPECT_EQ(result_text(fg), "Typed 5 character(s) (terminal emulator: pty/XTest key events).");
  EXPECT_EQ(structured(fg)["path"], "key_events_fg");
  EXPECT_TRUE(eventually([&] { return term.output() == "fg ok"; })) << term.output();
  EXPECT_TRUE(eventually([&] { return x11::root_active_window(*conn_) == person; }));

  {
    // Where no background route reaches the X server, nothing is typed and
    // the call says there is no background path.
    kiv::testing::ScopedEnv type_env("XDG_SESSION_TYPE", "x11");
    kiv::testing::ScopedEnv desktop_env("XDG_CURRENT_DESKTOP", "KDE");
    auto none = type(term, "lost", "background");
    EXPECT_TRUE(none.error()) << result_text(none);
    EXPECT_EQ(structured(none)["code"], "background_unavailable") << structured(none).dump();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(term.output(), "fg ok");

  // In the background the session's own master keyboard types; the
  // person's window keeps the focus.
  auto bg = type(term, " bg", "background");
  ASSERT_FALSE(bg.error()) << result_text(bg);
  EXPECT_TRUE(eventually([&] { return term.output() == "fg ok bg"; })) << term.output();
  // The person's keys still go to the person's window (openbox may leave
  // _NET_ACTIVE_WINDOW at 0 after input through a second master; the X
  // focus decides).
  auto focus = input::read_person_focus(*conn_);
  ASSERT_TRUE(focus);
  auto chain = x11::window_ancestors(*conn_, focus->focus);
  auto person_chain = x11::window_ancestors(*conn_, person);
  ASSERT_FALSE(chain.empty() || person_chain.empty());
  EXPECT_EQ(chain.back(), person_chain.back());
}

TEST(PacedTyping, PausesAfterEveryCharacterAndTellsHowFarItGot) {
  struct Case {
    std::string text;
    std::size_t fail_at;  // 0-based character that fails; npos: none
    std::string error;
    std::string expected;  // empty: success
    ErrorKind kind;
  } cases[] = {
      {"abc", std::string::npos, "", "", ErrorKind::plain},
      {"abc", 1, "foreground_unavailable: niri keyboard focus is not on window 7; nothing was typed",
       "type_text stopped after 1 of 3 characters: foreground_unavailable: niri keyboard focus is not on window 7",
       ErrorKind::input_may_have_landed},
      {"abc", 0, "foreground_unavailable: niri keyboard focus is not on window 7; nothing was typed",
       "foreground_unavailable: niri keyboard focus is not on window 7; nothing was typed", ErrorKind::plain},
      {"\xC3\xA9\xE2\x9C\x93z", 2, "keyboard gone", "type_text stopped after 2 of 3 characters: keyboard gone",
       ErrorKind::input_may_have_landed},
  };
  for (const auto& c : cases) {
    std::vector<std::string> typed;
    std::vector<std::chrono::steady_clock::time_point> at;
    const auto start = std::chrono::steady_clock::now();
    auto r = focus::type_text_paced(c.text, 50ms, [&](const std::string& one) -> Result<Done> {
      at.push_back(std::chrono::steady_clock::now());
      if (typed.size() == c.fail_at) return fail(c.error);
      typed.push_back(one);
      return Done{};
    });
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(typed, (std::vector<std::string>{"a", "b", "c"}));
      // A pause follows every character, the last one included.
      for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 50ms);
      EXPECT_GE(took, 150ms);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.expected);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(typed.size(), c.fail_at);
    }
  }
  // The action's deadline cuts a pause short.
  session::ActionScope scope(100ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = focus::type_text_paced("ab", 5s, [](const std::string&) -> Result<Done> { return Done{}; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  (void)r;
}

}  // namespace
}  // namespace kiv::platform::test
