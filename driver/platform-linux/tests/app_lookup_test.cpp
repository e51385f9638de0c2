// Finding the AT-SPI application of a process, and the AT-SPI window listing,
// on the test desktop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "atspi/native/debug.hpp"
#include "atspi/native/window_list.hpp"
#include "desktop_support.hpp"
#include "proc/process.hpp"

namespace kiv::platform::test {
namespace {

using kiv::testing::shared_desktop;

std::uint32_t fixture_pid() { return static_cast<std::uint32_t>(shared_desktop().fixture_pid()); }

// A process that does nothing, named like the fixture ("python3").
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", "-c", "import time; time.sleep(60)", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait for the exec, after which the process carries its new name.
    for (int i = 0; i < 500 && proc::process_comm_name(static_cast<std::uint32_t>(pid_)) != "python3"; ++i) {
      ::usleep(2000);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

class AppLookup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x11_fixture_desktop()); }
  void TearDown() override { atspi::override_atspi_debug_for_tests(std::nullopt); }
};

TEST_F(AppLookup, FindsTheFixtureByItsProcessWithItsWindow) {
  atspi::override_atspi_debug_for_tests(true);
  ::testing::internal::CaptureStderr();
  auto r = atspi::find_application_for_pid(connection(), fixture_pid());
  std::string err = ::testing::internal::GetCapturedStderr();
  auto* found = std::get_if<atspi::FoundApplication>(&r);
  ASSERT_NE(found, nullptr);
  ASSERT_TRUE(found->children.has_value());
  ASSERT_EQ(found->children->size(), 1u);
  auto frame = atspi::bounded_accessible_proxy(connection(), found->children->front());
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(atspi::bounded_get_role_name(frame.value()).value(), "frame");
  EXPECT_EQ(atspi::bounded_get_name(frame.value()).value(), "Kiv Fixture");
  EXPECT_NE(err.find("[kiv-atspi] registry root has "), std::string::npos) << err;
  EXPECT_NE(err.find("application(s); seeking pid " + std::to_string(fixture_pid()) + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[kiv-atspi]   app bus=Some(\"" + found->app.ref.bus_name + "\") pid=Some(" +
                     std::to_string(fixture_pid()) + ")\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[kiv-atspi]   matching app has_children=true\n"), std::string::npos) << err;
}

TEST_F(AppLookup, AProcessWithoutApplicationIsNotFound) {
  // This test process has no accessible application, and no application's
  // process shares its name.
  auto r = atspi::find_application_for_pid(connection(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(std::holds_alternative<atspi::AppNotFound>(r));
}

TEST_F(AppLookup, AnExitedProcessIsNotFound) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  auto r = atspi::find_application_for_pid(connection(), static_cast<std::uint32_t>(child));
  EXPECT_TRUE(std::holds_alternative<atspi::AppNotFound>(r));
}

TEST_F(AppLookup, FallsBackToTheOnlyApplicationWithTheSameProcessName) {
  Sleeper sleeper;
  atspi::override_atspi_debug_for_tests(true);
  ::testing::internal::CaptureStderr();
  auto r = atspi::find_application_for_pid(connection(), sleeper.pid());
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string pid = std::to_string(sleeper.pid());
  EXPECT_NE(err.find("no application accessible matched pid " + pid +
                     " by exact pid; trying WM_CLASS/process-name fallback"),
            std::string::npos)
      << err;
  if (shared_desktop().sway_fixture_pid() == 0) {
    auto* found = std::get_if<atspi::FoundApplication>(&r);
    ASSERT_NE(found, nullptr) << err;
    auto owner = atspi::pid_of(connection(), found->app.ref.bus_name);
    EXPECT_EQ(owner.value(), fixture_pid());
    EXPECT_NE(err.find("process-name fallback matched pid " + pid + " (python3) to AT-SPI app pid " +
                       std::to_string(fixture_pid())),
              std::string::npos)
        << err;
  } else {
    // Two python3 applications: the fallback refuses to guess.
    EXPECT_TRUE(std::holds_alternative<atspi::AppNotFound>(r));
    EXPECT_NE(err.find("process-name fallback for pid " + pid + " (python3) found 2 candidate(s); refusing"),
              std::string::npos)
        << err;
  }
}

class WindowListing : public AppLookup {};

TEST_F(WindowListing, ListsTheFixtureWindowWithItsFrame) {
  auto windows = atspi::atspi_list_windows(fixture_pid());
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows.front();
  EXPECT_EQ(w.title, "Kiv Fixture");
  EXPECT_EQ(w.pid, fixture_pid());
  EXPECT_EQ(w.window_id, static_cast<std::uint64_t>(fixture_pid()) << 16);
  EXPECT_GT(w.width, 100);
  EXPECT_GT(w.height, 100);
  EXPECT_TRUE(w.is_on_screen);
  EXPECT_TRUE(w.z_index.has_value());
  EXPECT_FALSE(w.app_name.empty());
}

TEST_F(WindowListing, ListsEveryWindowOfTheApplication) {
  auto& desk = shared_desktop();
  ASSERT_TRUE(desk.fixture_command("open Second window"));
  auto windows = atspi::atspi_list_windows(fixture_pid());
  ASSERT_TRUE(desk.fixture_command("close Second window"));
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].title, "Kiv Fixture");
  EXPECT_EQ(windows[1].title, "Second window");
  EXPECT_EQ(windows[1].window_id, (static_cast<std::uint64_t>(fixture_pid()) << 16) | 1u);
  EXPECT_TRUE(windows[0].z_index.has_value());
  EXPECT_TRUE(windows[1].z_index.has_value());
  EXPECT_NE(windows[0].z_index, windows[1].z_index);
}

TEST_F(WindowListing, FiltersByProcess) {
  EXPECT_TRUE(atspi::atspi_list_windows(static_cast<std::uint32_t>(::getpid())).empty());
  bool fixture_listed = false;
  for (const auto& w : atspi::atspi_list_windows(std::nullopt)) fixture_listed |= w.pid == fixture_pid();
  EXPECT_TRUE(fixture_listed);
}

TEST(WindowIds, AreThePidShiftedWithTheChildIndex) {
  EXPECT_EQ(atspi::atspi_window_id(0, 0), 1u);
  EXPECT_EQ(atspi::atspi_window_id(5, 0), 5u << 16);
  EXPECT_EQ(atspi::atspi_window_id(5, 2), (5u << 16) | 2u);
}

TEST(WindowIds, StackingComesFromTheX11WindowOfTheSameTitle) {
  auto x11 = [](std::uint32_t pid, const char* title, std::uint64_t z) {
    session::SessionWindow w;
    w.pid = pid;
    w.title = title;
    w.z_index = z;
    return w;
  };
  std::vector<session::SessionWindow> two = {x11(7, "Other", 1), x11(7, "Editor", 4), x11(8, "Editor", 9)};
  EXPECT_EQ(atspi::match_x11_z_index(two, 7, "Editor"), 4u);
  EXPECT_EQ(atspi::match_x11_z_index(two, 7, "Missing"), std::nullopt);
  std::vector<session::SessionWindow> one = {x11(7, "Other", 3), x11(8, "Editor", 9)};
  EXPECT_EQ(atspi::match_x11_z_index(one, 7, "Editor"), 3u);
  EXPECT_EQ(atspi::match_x11_z_index(one, 6, "Editor"), std::nullopt);
}

}  // namespace
}  // namespace kiv::platform::test
