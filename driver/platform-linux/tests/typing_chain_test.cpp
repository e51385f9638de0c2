// The routes type_text tries before key events, on the test desktop: a text
// field of the target window through AT-SPI (the focused one, else the only
// editable one of a fully walked window), and a Tk entry through Tk send.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "keyboard/entry_insert.hpp"
#include "keyboard/tool_makers.hpp"
#include "kiv/core/sessions/snapshot_store.hpp"
#include "process_probe_support.hpp"
#include "tool_test_support.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;

struct TkApp {
  TkApp() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::string script = std::string(KIV_PLATFORM_TEST_DIR) + "/../../../testing/fixtures/tk_fixture.tcl";
      ::execl("/usr/bin/wish", "wish", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') ready += c;
  }
  ~TkApp() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  pid_t pid = -1;
  int out = -1;
  std::string ready;
};

TEST(TypingChain, ATkEntryTakesTheTextThroughTkSendAndIsReadBack) {
  ASSERT_TRUE(x11_fixture_desktop());
  TkApp tk;
  ASSERT_EQ(tk.ready, "ready kiv-tk-target " + std::to_string(tk.pid));
  const auto pid = static_cast<std::uint32_t>(tk.pid);
  std::uint64_t window = 0;
  ASSERT_TRUE(eventually([&] {
    auto listed = x11::x11_list_windows(pid);
    if (!listed.empty()) window = listed.front().window_id;
    return window != 0;
  }));
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>();
  auto type = keyboard::make_type_text_tool(context);
  auto r = call_tool(*type, {{"pid", pid}, {"window_id", window}, {"text", "a{b}c\\d"}, {"session", "tk-chain"}});
  ASSERT_FALSE(r.error()) << result_text(r);
  EXPECT_EQ(result_text(r), "Typed 7 character(s) (via X11, delivery_mode=background).");
  EXPECT_EQ(structured(r)["path"], "tk_send") << to_text(structured(r));
  EXPECT_EQ(structured(r)["effect"], "confirmed");
  EXPECT_EQ(structured(r)["characters"], 7);
}

std::string text_of(const AtspiObjectRef& ref) {
  auto proxies = atspi::bounded_get_proxies(atspi::bounded_accessible_proxy(connection(), ref).value());
  auto text = atspi::bounded_text_proxy(proxies.value());
  if (!text.ok()) return "<no text>";
  auto t = atspi::bounded_get_text(text.value(), 0, -1);
  return t.ok() ? t.value() : std::string("<unreadable>");
}

void set_text(const AtspiObjectRef& ref, const std::string& text) {
  auto set = *connection().bus->new_call(ref.bus_name, ref.path, "org.a11y.atspi.EditableText", "SetTextContents");
  set << text;
  (void)connection().bus->call(set, 3s);
}

TEST(TypingChain, AFieldOfTheTargetWindowTakesTheTextWithoutKeysAndAWindowWithoutOneGetsNothing) {
  ASSERT_TRUE(x11_fixture_desktop());
  auto& desk = kiv::testing::shared_desktop();
  const auto pid = static_cast<std::uint32_t>(desk.fixture_pid());
  auto entry = fixture_element("text");
  ASSERT_TRUE(entry);
  const std::string saved = text_of(entry->ref);
  set_text(entry->ref, "");
  auto inserted = keyboard::insert_text_fallback(pid, desk.fixture_xid(), "chained", 1500ms);
  const std::string now = text_of(entry->ref);
  set_text(entry->ref, saved);
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_TRUE(inserted->inserted);
  EXPECT_EQ(now, "chained");

  // A dialog with buttons and a label only: nothing written, nothing guessed.
  ASSERT_TRUE(desk.fixture_command("dialog Chain Dialog"));
  std::uint64_t dialog = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : x11::x11_list_windows(pid))
      if (w.title == "Chain Dialog") dialog = w.window_id;
    return dialog != 0;
  }));
  auto none = keyboard::insert_text_fallback(pid, dialog, "nowhere", 1500ms);
  desk.fixture_command("close Chain Dialog");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->inserted);
  EXPECT_FALSE(none->guess);
  EXPECT_EQ(text_of(entry->ref), saved);
}

}  // namespace
}  // namespace kiv::platform::test
