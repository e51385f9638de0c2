// The GNOME Shell helper's capture routes against a stand-in helper on the
// session bus (GNOME Shell cannot run here): the desktop, and one window
// sized from the helper's list before and after its capture.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/window_capture.hpp"
#include "compositor_stand_in.hpp"
#include "desktop_support.hpp"
#include "kiv/core/sessions/zoom.hpp"
#include "kiv/core/image/image.hpp"

namespace kiv::platform::capture {
namespace {

using nlohmann::json;

// The stand-in, run from a root-owned executable named gnome-shell (a hard
// link to, or copy of, the interpreter).
class GnomeCaptureShell {
 public:
  explicit GnomeCaptureShell(const json& spec) {
    char tmpl[] = "/tmp/kiv-gcap-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string exe = dir_ + "/gnome-shell";
    if (::link("/usr/bin/python3.11", exe.c_str()) != 0) std::filesystem::copy_file("/usr/bin/python3.11", exe);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string script = std::string(KIV_PLATFORM_TEST_DIR) + "/gnome_capture_stand_in.py";
    const std::string text = spec.dump();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::setenv("PYTHONHOME", "/usr", 1);
      ::execl(exe.c_str(), "gnome-shell", script.c_str(), text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    ready_ = std::fgets(line, sizeof line, f) != nullptr && std::string(line) == "ready\n";
    std::fclose(f);
  }
  ~GnomeCaptureShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

std::string png_base64(std::uint32_t w, std::uint32_t h, std::uint8_t red) {
  auto png = core::image::encode_rgba_to_png(core::image::filled(w, h, red, 20, 30));
  return core::base64_encode(*png);
}

std::string rects(std::uint32_t w, std::uint32_t h) {
  return json::array({{{"id", 41}, {"pid", 500}, {"x", 10}, {"y", 20}, {"w", w}, {"h", h}, {"title", "t"}}}).dump();
}

class GnomeCapture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::x11_fixture_desktop()); }
};

TEST_F(GnomeCapture, TheDesktopComesFromTheHelper) {
  for (bool quoted : {false, true}) {
    GnomeCaptureShell shell({{"version", 11}, {"rects", "[]"}, {"png", png_base64(64, 48, 7)}, {"quoted", quoted}});
    ASSERT_TRUE(shell.ready());
    test::WaylandSessionScope scope;  // native Wayland, another compositor
    auto desktop = capture_display_rgba();
    ASSERT_TRUE(desktop) << desktop.error();
    EXPECT_EQ(desktop->width, 64u);
    EXPECT_EQ(desktop->pixels[0], 7);
  }
  GnomeCaptureShell broken({{"version", 11}, {"rects", "[]"}, {"png", "not base64!"}});
  ASSERT_TRUE(broken.ready());
  test::WaylandSessionScope scope;
  auto failed = capture_display_rgba();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "GNOME compositor helper capture failed");
}

TEST_F(GnomeCapture, OneWindowSizedBeforeAndAfterItsCapture) {
  const std::string prefix = "surface_identity_unproven: Wayland capture cannot prove pixels belong to window 41: ";
  const std::string failed =
      prefix + "the GNOME helper could not capture this window (minimized, closed, or the screen is locked)";
  struct Case {
    const char* name;
    json spec;
    std::optional<std::uint32_t> pid;
    std::string error;  // empty: an image of 200x100
  } cases[] = {
      {"same size", {{"version", 9}, {"rects", rects(200, 100)}, {"png", png_base64(200, 100, 9)}}, 500, ""},
      {"twice the size, uniformly", {{"version", 9}, {"rects", rects(200, 100)}, {"png", png_base64(400, 200, 9)}},
       std::nullopt, ""},
      {"not one scale", {{"version", 9}, {"rects", rects(200, 100)}, {"png", png_base64(400, 100, 9)}}, 500, failed},
      {"resized during the capture",
       {{"version", 9}, {"rects", rects(200, 100)}, {"rects_after", rects(201, 100)}, {"png", png_base64(200, 100, 9)}},
       500, failed},
      {"another process's window", {{"version", 9}, {"rects", rects(200, 100)}, {"png", png_base64(200, 100, 9)}}, 501,
       failed},
      {"old helper", {{"version", 8}, {"rects", rects(200, 100)}}, 500,
       prefix + "the loaded GNOME helper is API 8; window capture needs API 9 or newer. Re-run the Kiv Driver "
                "installer, then log out and back in so GNOME Shell loads the new helper"},
  };
  for (const auto& c : cases) {
    GnomeCaptureShell shell(c.spec);
    ASSERT_TRUE(shell.ready()) << c.name;
    test::WaylandSessionScope scope;
    auto answer = capture_window_route(WindowCaptureRoute::GnomeHelper, 41, c.pid);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<RgbaImage>(answer))
          << c.name << ": " << (std::holds_alternative<std::string>(answer) ? std::get<std::string>(answer) : "n/a");
      EXPECT_EQ(std::get<RgbaImage>(answer).width, 200u) << c.name;
      EXPECT_EQ(std::get<RgbaImage>(answer).height, 100u) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << c.name;
      EXPECT_EQ(std::get<std::string>(answer), c.error) << c.name;
    }
  }
  // The owner pid goes with the request ("0" without one).
  GnomeCaptureShell shell({{"version", 9},
                           {"rects", rects(200, 100)},
                           {"png", png_base64(200, 100, 9)},
                           {"args_file", "/tmp/kiv-gcap-args"}});
  ASSERT_TRUE(shell.ready());
  test::WaylandSessionScope scope;
  (void)capture_window_route(WindowCaptureRoute::GnomeHelper, 41, std::nullopt);
  std::ifstream args("/tmp/kiv-gcap-args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "41 0");
  std::filesystem::remove("/tmp/kiv-gcap-args");
}

TEST_F(GnomeCapture, WithoutTheHelperTheRoutesDoNotApply) {
  test::WaylandSessionScope scope;
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(capture_window_route(WindowCaptureRoute::GnomeHelper, 41, 500)));
}

TEST(GnomeReply, QuotedOrBareBase64) {
  EXPECT_EQ(decode_quoted_base64_reply("('aGk=',)"), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(decode_quoted_base64_reply("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_FALSE(decode_quoted_base64_reply("('aGk=,)"));
  EXPECT_FALSE(decode_quoted_base64_reply("a!"));
}

}  // namespace
}  // namespace kiv::platform::capture
