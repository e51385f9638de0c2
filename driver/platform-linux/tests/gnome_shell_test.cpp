// The GNOME Shell window helper on a native Wayland session: its attestation
// and window list, and what the accessibility layer concludes from them,
// against a stand-in of GNOME Shell on the test desktop's session bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "atspi/native/frame_origin.hpp"
#include "atspi/native/membership.hpp"
#include "atspi/native/session_facts.hpp"
#include "compositor/shell_helper.hpp"
#include "compositor/window_rect.hpp"
#include "kiv/core/sessions/zoom.hpp"
#include "kiv/core/image/image.hpp"
#include "tools/get_window_state_preview.hpp"
#include "tools/window_state.hpp"
#include "tools/pointer_tools.hpp"
#include "tool_test_support.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "session/action_deadline.hpp"
#include "walk/element_screen_bounds.hpp"
#include "walk/gnome_checks.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::shared_desktop;
using namespace std::chrono_literals;

// The stand-in, run from a root-owned executable named gnome-shell (a hard
// link to the Python interpreter).
class GnomeShell {
 public:
  GnomeShell(const std::string& rects, int version, const char* mode, const std::string& preview = "",
             const std::string& rects_after = "") {
    char tmpl[] = "/tmp/kiv-shell-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string exe = dir_ + "/gnome-shell";
    if (::link("/usr/bin/python3.11", exe.c_str()) != 0) std::filesystem::copy_file("/usr/bin/python3.11", exe);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = std::string(KIV_PLATFORM_TEST_DIR) + "/gnome_shell_stand_in.py";
    std::string version_text = std::to_string(version);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::setenv("PYTHONHOME", "/usr", 1);
      ::execl(exe.c_str(), "gnome-shell", script.c_str(), rects.c_str(), version_text.c_str(), mode, preview.c_str(),
              (rects_after.empty() ? rects : rects_after).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    ready_ = std::fgets(line, sizeof line, f) != nullptr && std::string(line) == "ready\n";
    std::fclose(f);
  }
  ~GnomeShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class GnomeHelper : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x11_fixture_desktop()); }
};

std::string rects_of(std::uint32_t pid, std::initializer_list<std::uint64_t> ids) {
  std::string json = "[";
  int x = 100;
  for (auto id : ids) {
    if (json.size() > 1) json += ",";
    json += "{\"id\":" + std::to_string(id) + ",\"pid\":" + std::to_string(pid) + ",\"x\":" + std::to_string(x) +
            ",\"y\":50,\"w\":640,\"h\":480,\"title\":\"w\"}";
    x += 700;
  }
  return json + ",{\"id\":999,\"pid\":1,\"x\":0,\"y\":0,\"w\":10,\"h\":10,\"title\":\"other\"}]";
}

TEST_F(GnomeHelper, AnAttestedHelperListsTheWindows) {
  auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  GnomeShell shell(rects_of(pid, {41}), 11, "same");
  ASSERT_TRUE(shell.ready());
  WaylandSessionScope scope;
  auto attested = compositor::attest_shell_helper(session::action_deadline_after(800ms), true);
  ASSERT_TRUE(attested.has_value());
  EXPECT_EQ(attested->api_version, 11u);
  EXPECT_TRUE(atspi::gnome_shell_present());
  EXPECT_TRUE(atspi::shell_helper_attested(41));
  EXPECT_EQ(atspi::gnome_shell_window_ids(pid), std::vector<std::uint64_t>{41});
  EXPECT_EQ(atspi::gnome_shell_window_ids(12345), std::vector<std::uint64_t>{});
  EXPECT_TRUE(atspi::sole_shell_window_confirmed(pid, 41, false));
  EXPECT_FALSE(atspi::sole_shell_window_confirmed(pid, 42, false));
  EXPECT_FALSE(atspi::sole_shell_window_confirmed(12345, 42, false));  // an empty list
  EXPECT_TRUE(atspi::sole_shell_window_confirmed(pid, 42, true));
  // The helper's rectangle places the process's only window.
  EXPECT_EQ(compositor::compositor_window_rect(pid, 0, std::nullopt), std::make_pair(100, 50));
  EXPECT_EQ(atspi::window_frame_origin(pid, 0, std::nullopt), atspi::Origin(100, 50));
  // A window the attested helper does not list has no origin, whatever was remembered.
  session::SessionWindow seen;
  seen.pid = 4242;
  seen.x = 3;
  seen.y = 4;
  atspi::remember_window_origins({seen});
  EXPECT_EQ(atspi::window_frame_origin(4242, 0, std::nullopt), std::nullopt);
}

TEST_F(GnomeHelper, MembershipIsProvenWithTheHelpersList) {
  auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  auto element = fixture_element("push button", "Press me");
  ASSERT_TRUE(element);
  auto app = application_of(pid);
  ASSERT_TRUE(app && app->children);
  atspi::ElementIdentity id = atspi::RecordedIdentity{element->ref, app->children->front()};
  {
    // The helper lists the window alone: the application-scoped walk is accepted.
    GnomeShell shell(rects_of(pid, {41}), 11, "same");
    ASSERT_TRUE(shell.ready());
    WaylandSessionScope scope;
    auto verdict = atspi::verify_window_membership(id, pid, 41);
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_FALSE(verdict->skipped);
  }
  {
    // Two windows of the process: the frame of this one is unproven.
    GnomeShell shell(rects_of(pid, {41, 43}), 11, "same");
    ASSERT_TRUE(shell.ready());
    WaylandSessionScope scope;
    auto verdict = atspi::verify_window_membership(id, pid, 41);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind(), ErrorKind::window_membership_unproven);
    EXPECT_EQ(verdict.error().message(),
              "the accessibility frame of this GNOME window is unproven and its process has other windows");
  }
}

// The click tools prove that a token's element still belongs to the window
// its read named before anything is pressed: with a second window of the
// process the frame of window 41 is unproven, so every click is refused.
TEST_F(GnomeHelper, ElementClicksAreRefusedWhenTheWindowMembershipIsUnproven) {
  auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  auto button = fixture_element("push button", "Press me");
  auto label = fixture_element("label");
  ASSERT_TRUE(button && label);
  auto context = std::make_shared<core::PlatformToolContext>();
  context->snapshots = std::make_shared<core::SnapshotStore>("gnome-membership");
  core::CachedElement cached;
  cached.accessible = core::AccessibleRef{button->ref.bus_name, button->ref.path};
  cached.role = button->role;
  cached.name = button->name;
  auto table = std::make_shared<core::ElementTable>();
  (*table)[2] = cached;
  auto stored = context->snapshots->store_snapshot(static_cast<std::int32_t>(pid), 41, table, std::nullopt,
                                                   core::ScreenshotInput{}, true);
  ASSERT_TRUE(stored);
  const std::string token = core::element_token_text(stored->key, 2);
  const std::string before = name_of(label->ref);

  GnomeShell shell(rects_of(pid, {41, 43}), 11, "same");
  ASSERT_TRUE(shell.ready());
  WaylandSessionScope scope;
  for (const auto& tool : {tools::make_click_tool(context), tools::make_right_click_tool(context),
                           tools::make_double_click_tool(context)}) {
    SCOPED_TRACE(tool->definition().name);
    // In the foreground: right_click and double_click refuse a background
    // press on this desktop before they read the token.
    auto r = call_tool(*tool, Json{{"pid", pid}, {"element_token", token}, {"delivery_mode", "foreground"}});
    EXPECT_TRUE(r.error());
    EXPECT_EQ(result_text(r), tool->definition().name +
                                  ": the element's membership in window_id 41 is unproven (the accessibility frame of "
                                  "this GNOME window is unproven and its process has other windows); call "
                                  "get_window_state again");
    EXPECT_EQ(structured(r)["refusal"]["code"], "window_scope_unproven") << structured(r).dump();
  }
  // Nothing was pressed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(name_of(label->ref), before);
}

TEST_F(GnomeHelper, AHelperThatIsNotGnomeShellsOwnIsRefused) {
  auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  GnomeShell shell(rects_of(pid, {41}), 11, "split");
  ASSERT_TRUE(shell.ready());
  WaylandSessionScope scope;
  EXPECT_FALSE(compositor::attest_shell_helper(session::action_deadline_after(800ms), false).has_value());
  EXPECT_FALSE(atspi::shell_helper_attested(41));
  EXPECT_FALSE(atspi::gnome_shell_window_ids(pid).has_value());
  // GNOME Shell runs, but no proven helper answers: nothing is confirmed.
  EXPECT_FALSE(atspi::sole_shell_window_confirmed(pid, 41, false));
}

TEST_F(GnomeHelper, AnOldHelperHasNoWindowList) {
  auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  GnomeShell shell(rects_of(pid, {41}), 3, "same");
  ASSERT_TRUE(shell.ready());
  WaylandSessionScope scope;
  EXPECT_TRUE(atspi::shell_helper_attested(41));
  EXPECT_FALSE(atspi::gnome_shell_window_ids(pid).has_value());
}


// The element-bounds walk and the GNOME window checks on GNOME Shell: a frame
// stands for the window only when the helper lists it as the process's only
// window.
TEST_F(GnomeHelper, WalkedBoundsNeedTheProcessesOnlyWindow) {
  auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  const auto ipid = static_cast<std::int32_t>(pid);
  {
    GnomeShell shell(rects_of(pid, {41, 43}), 11, "same");
    ASSERT_TRUE(shell.ready());
    WaylandSessionScope scope;
    EXPECT_FALSE(walk::gnome_single_window_check(ipid, 41, false));
    EXPECT_TRUE(walk::gnome_single_window_check(ipid, 41, true));
    auto trusted = atspi::with_operation_deadline(3s, [&] { return walk::gnome_frame_trusted(std::nullopt, 41, ipid); });
    ASSERT_TRUE(trusted);
    EXPECT_FALSE(*trusted);
    auto unproven = walk::gnome_membership_precheck(std::nullopt, 41, 0, ipid);
    ASSERT_FALSE(unproven);
    EXPECT_EQ(unproven.error().kind(), ErrorKind::window_membership_unproven);
    EXPECT_EQ(unproven.error().message(), walk::kGnomeFrameUnproven);
    // A proven entry is compared instead.
    EXPECT_TRUE(walk::gnome_membership_precheck(0, 41, 0, ipid));
    auto elsewhere = walk::gnome_membership_precheck(0, 41, 1, ipid);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message(), walk::kNotRequestedWindow);

    auto walked = walk::element_bounds_by_walk(pid, 41, 0);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().kind(), ErrorKind::window_membership_unproven) << walked.error().message();
    EXPECT_EQ(walked.error().message(), walk::kGnomeFrameUnproven);
  }
  {
    GnomeShell shell(rects_of(pid, {41}), 11, "same");
    ASSERT_TRUE(shell.ready());
    WaylandSessionScope scope;
    EXPECT_TRUE(walk::gnome_single_window_check(ipid, 41, false));
    EXPECT_TRUE(walk::gnome_membership_precheck(std::nullopt, 41, 0, ipid));
    // The helper's frame origin (100, 50) places the window reading.
    auto walked = walk::element_bounds_by_walk(pid, 41, 0);
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_GE(walked->x, 100);
    EXPECT_GE(walked->y, 50);
  }
  {
    // GNOME Shell runs but its helper is not proven: only a proven entry passes.
    GnomeShell shell(rects_of(pid, {41}), 11, "split");
    ASSERT_TRUE(shell.ready());
    WaylandSessionScope scope;
    EXPECT_FALSE(walk::gnome_single_window_check(ipid, 41, false));
    auto refused = walk::gnome_membership_precheck(std::nullopt, 41, 0, ipid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), walk::kGnomeFrameUnproven);
    EXPECT_TRUE(walk::gnome_membership_precheck(2, 41, 2, ipid));
  }
}

// The helper's window preview as get_window_state's first screenshot route
// on native Wayland: a 640x480 window, its preview asked at 320.
TEST_F(GnomeHelper, WindowPreviewRoute) {
  auto pid = static_cast<std::uint32_t>(shared_desktop().fixture_pid());
  char tmpl[] = "/tmp/kiv-preview-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  auto png = core::image::encode_rgba_to_png(core::image::RgbaImage{320, 240, std::vector<std::uint8_t>(320 * 240 * 4, 200)});
  ASSERT_TRUE(png);
  const std::string preview = dir + "/preview";
  std::ofstream(preview) << "320 240\n" << core::base64_encode(*png);
  std::string resized = rects_of(pid, {41});
  resized.replace(resized.find("\"w\":640"), 7, "\"w\":641");

  struct Case {
    const char* what;
    int version;
    std::string rects_after;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"helper API 11", 11, "", true},
      {"helper API 9 is too old", 9, "", false},
      {"window resized during the capture", 11, resized, false},
  };
  for (const auto& c : cases) {
    GnomeShell shell(rects_of(pid, {41}), c.version, "same", preview, c.rects_after);
    ASSERT_TRUE(shell.ready()) << c.what;
    WaylandSessionScope scope;
    std::filesystem::remove(preview + ".args");
    auto out = tools::capture_via_shell_preview(41, pid, 320, tools::shell_helper_preview_transport());
    ASSERT_EQ(out.has_value(), c.accepted) << c.what;
    if (!out) continue;
    EXPECT_EQ(out->png, *png) << c.what;  // no resize: the preview is not larger than the window
    EXPECT_EQ(out->window_width, 640u);
    EXPECT_EQ(out->window_height, 480u);
    std::ifstream args(preview + ".args");
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, "41 " + std::to_string(pid) + " 320");
  }

  // Through the observation: a screenshot-only read takes the preview, whose
  // source size is the window's; a read with the tree never asks the helper.
  GnomeShell shell(rects_of(pid, {41}), 11, "same", preview);
  ASSERT_TRUE(shell.ready());
  WaylandSessionScope scope;
  tools::WindowStateRequest request;
  request.pid = pid;
  request.window_id = 41;
  request.max_image_dimension = 320;
  request.include_accessibility_tree = false;
  request.observation_only = true;
  auto observed = tools::observe_window_state(request);
  ASSERT_TRUE(observed) << observed.error();
  ASSERT_TRUE(observed->screenshot);
  EXPECT_EQ(observed->screenshot->source_width, 640u);
  EXPECT_EQ(observed->screenshot->width, 320u);
  EXPECT_TRUE(observed->screenshot->downscaled);
  EXPECT_EQ(observed->screenshot->png_base64, core::base64_encode(*png));
  std::filesystem::remove(preview + ".args");
  request.include_accessibility_tree = true;
  request.capture_wanted = true;
  (void)tools::observe_window_state(request);
  EXPECT_FALSE(std::filesystem::exists(preview + ".args"));
}

}  // namespace
}  // namespace kiv::platform::test
