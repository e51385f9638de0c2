// The GNOME Shell focus adapter's activation and the GNOME route of the
// guarded compositor run, against a stand-in GNOME Shell on the test
// desktop's session bus whose helper focuses the windows it is asked to (or
// refuses, or answers yes and focuses nothing).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "focus/compositor_gnome.hpp"
#include "focus/compositor_guard.hpp"
#include "keyboard/tool_makers.hpp"
#include "session/action_scope.hpp"
#include "tool_test_support.hpp"
#include "tools/pointer_tools.hpp"

namespace kiv::platform::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stand-in, run from a root-owned executable named gnome-shell (a hard
// link to the Python interpreter) so that the helper's attestation holds.
class FocusingShell {
 public:
  FocusingShell(const std::string& rects, const char* activate) {
    char tmpl[] = "/tmp/kiv-shell-focus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string exe = dir_ + "/gnome-shell";
    if (::link("/usr/bin/python3.11", exe.c_str()) != 0) std::filesystem::copy_file("/usr/bin/python3.11", exe);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string script = std::string(KIV_PLATFORM_TEST_DIR) + "/gnome_shell_focus_stand_in.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::setenv("PYTHONHOME", "/usr", 1);
      ::execl(exe.c_str(), "gnome-shell", script.c_str(), rects.c_str(), activate, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[256] = {};
    ready_ = std::fgets(line, sizeof line, out_) != nullptr && std::string(line) == "ready\n";
    if (ready_) reader_ = std::thread([this] { read_lines(); });
  }
  ~FocusingShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();  // ends at end of file
    if (out_ != nullptr) std::fclose(out_);
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  // The Activate arguments so far.
  std::vector<std::string> activations() {
    std::lock_guard lock(mutex_);
    return activations_;
  }
  // True once the Activate arguments are `expected`: the stand-in writes each
  // before it answers, and they are read here a moment later.
  bool activations_are(const std::vector<std::string>& expected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (activations() != expected && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return activations() == expected;
  }

 private:
  void read_lines() {
    char line[256];
    while (std::fgets(line, sizeof line, out_) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(mutex_);
      if (text.rfind("activate ", 0) == 0) activations_.push_back(text.substr(9));
    }
  }

  std::string dir_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> activations_;
};

struct Record {
  std::uint64_t id;
  std::optional<std::uint32_t> pid;
  bool focused;
};
std::string rects_json(std::initializer_list<Record> records) {
  std::string json = "[";
  for (const auto& r : records) {
    if (json.size() > 1) json += ",";
    json += "{\"id\":" + std::to_string(r.id) + ",\"pid\":" + (r.pid ? std::to_string(*r.pid) : "null") +
            ",\"x\":10,\"y\":20,\"w\":300,\"h\":200,\"title\":\"w\",\"focused\":" + (r.focused ? "true" : "false") + "}";
  }
  return json + "]";
}

// The target (pid 100, window 41) and the person's window (pid 200, window 42).
const std::string kPersonFocused = rects_json({{41, 100, false}, {42, 200, true}});

class GnomeFocus : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x11_fixture_desktop()); }
};

TEST_F(GnomeFocus, ActivationIsConfirmedFromTheHelpersList) {
  struct Case {
    const char* name;
    const char* activate;
    std::int32_t pid;
    std::uint64_t window;
    bool ok;
    bool waits;  // the failure comes only at the deadline
    std::vector<std::string> asked;
  } cases[] = {
      {"focused as asked", "follow", 100, 41, true, false, {"41"}},
      {"Activate answers false", "refuse", 100, 41, false, false, {"41"}},
      {"answers true, focus stays", "stuck", 100, 41, false, true, {"41"}},
      {"the id is focused under another pid", "follow", 101, 41, false, true, {"41"}},
      {"window id past 32 bits", "follow", 100, 4294967296ull, false, false, {}},
  };
  for (const auto& c : cases) {
    FocusingShell shell(kPersonFocused, c.activate);
    ASSERT_TRUE(shell.ready()) << c.name;
    WaylandSessionScope scope;
    const auto started = Clock::now();
    auto r = focus::gnome_activate_window(c.pid, c.window, Clock::now() + 400ms);
    const auto took = Clock::now() - started;
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), "GNOME Shell did not confirm activation of exact window " + std::to_string(c.window))
          << c.name;
      EXPECT_EQ(took >= 400ms, c.waits) << c.name;
    }
    EXPECT_LT(took, 1500ms) << c.name;
    EXPECT_TRUE(shell.activations_are(c.asked)) << c.name << ": " << shell.activations().size();
    if (c.ok) {
      auto now = focus::gnome_focused_window(Clock::now() + 500ms);
      ASSERT_TRUE(now && *now) << c.name;
      EXPECT_EQ((*now)->id, 41u);
    }
  }
}

TEST_F(GnomeFocus, TheRouteFocusesTheTargetActsAndGivesTheFocusBack) {
  struct Case {
    const char* name;
    std::string rects;
    const char* activate;
    bool acted;
    std::string error;  // empty: success
    std::vector<std::string> asked;
  } cases[] = {
      {"person's window focused", kPersonFocused, "follow", true, "", {"41", "42"}},
      {"target already focused", rects_json({{41, 100, true}, {42, 200, false}}), "follow", true, "", {}},
      {"prior focus without pid", rects_json({{41, 100, false}, {42, std::nullopt, true}}), "follow", false,
       "foreground_unavailable: the compositor exposes no restorable prior focus, so nothing was focused", {}},
      {"focused id listed twice", rects_json({{41, 100, false}, {42, 200, true}, {42, 300, false}}), "follow", false,
       "GNOME Shell listed focused window 42 more than once", {}},
      {"target never confirmed", kPersonFocused, "stuck", false,
       "GNOME Shell did not confirm activation of exact window 41", {"41", "42"}},
  };
  for (const auto& c : cases) {
    FocusingShell shell(c.rects, c.activate);
    ASSERT_TRUE(shell.ready()) << c.name;
    WaylandSessionScope scope;
    session::ActionScope action(5s);
    bool acted = false;
    std::optional<std::uint64_t> focused_while_acting;
    auto r = focus::run_compositor_focus_guard(focus::ForegroundTarget{100, 41}, [&]() -> Result<Done> {
      acted = true;
      if (auto f = focus::gnome_focused_window(Clock::now() + 500ms); f && *f) focused_while_acting = (*f)->id;
      return Done{};
    });
    EXPECT_EQ(acted, c.acted) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(focused_while_acting, std::optional<std::uint64_t>(41)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.name << ": " << r.error().message();
    }
    EXPECT_TRUE(shell.activations_are(c.asked)) << c.name << ": " << shell.activations().size();
    // Where the target was focused, the person's window has its focus back,
    // whether the action ran or not.
    if (c.asked.size() == 2) {
      auto after = focus::gnome_focused_window(Clock::now() + 500ms);
      ASSERT_TRUE(after && *after) << c.name;
      EXPECT_EQ((*after)->id, 42u) << c.name;
    }
  }
}

// The acting tools ask the helper's list whose a named window is: a window
// it gives to another process, or to none, is refused with the owner
// mismatch before anything is activated.
TEST_F(GnomeFocus, AWindowTheHelperListsForAnotherPidIsRefusedBeforeAnyActivation) {
  FocusingShell shell(rects_json({{41, 100, false}, {42, 200, true}, {43, std::nullopt, false}}), "follow");
  ASSERT_TRUE(shell.ready());
  WaylandSessionScope scope;
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("gnome-owner");
  struct Case {
    const char* tool;
    std::shared_ptr<core::DriverTool> made;
    Json args;
  } cases[] = {
      {"click", tools::make_click_tool(context), Json{{"x", 5}, {"y", 5}, {"_native_window_pixels", true}}},
      {"press_key", keyboard::make_press_key_tool(context), Json{{"key", "a"}}},
      {"type_text", keyboard::make_type_text_tool(context), Json{{"text", "abc"}}},
  };
  for (const auto& c : cases) {
    for (const std::uint64_t window : {41u, 43u}) {
      SCOPED_TRACE(std::string(c.tool) + " window " + std::to_string(window));
      Json args = c.args;
      args["pid"] = self;
      args["window_id"] = window;
      args["delivery_mode"] = "foreground";
      auto r = call_tool(*c.made, args);
      const std::string whose = window == 41 ? "belongs to pid 100, not pid " + std::to_string(self)
                                             : std::string("has no provable owner (the GNOME Shell helper names no "
                                                           "process for it)");
      EXPECT_EQ(result_text(r), std::string(c.tool) + ": window_id " + std::to_string(window) + " " + whose +
                                    "; no input was sent. Pass the pid that owns the window (list_windows gives "
                                    "both).");
      const Json refused{{"code", "window_owner_pid_mismatch"}, {"effect", "refused"}, {"pid", self},
                         {"window_id", window},                 {"owner_pid", window == 41 ? Json(100) : Json(nullptr)}};
      EXPECT_EQ(structured(r).dump(), refused.dump());
    }
  }
  EXPECT_TRUE(shell.activations_are({}));
}

}  // namespace
}  // namespace kiv::platform::test
