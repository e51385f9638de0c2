// Health probes against peers that accept a connection and never answer:
// each probe gives up after its limit instead of holding the report.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kiv/sdk/linux_health.hpp"
#include "kiv/testing/scoped_env.hpp"
#include "../src/linux_session.hpp"

namespace kiv::sdk {
namespace {

using kiv::testing::ScopedEnv;

// A listening Unix socket that never accepts: connections wait in its
// backlog without an answer.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0) path_ = path;
  }
  ~SilentSocket() {
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool listening() const { return !path_.empty(); }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(LinuxHealthProbes, ACompositorThatNeverAnswersFailsTheCheckInTime) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "kiv_health_probe_XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::string socket_path = dir_template + "/wayland-silent";
  {
    SilentSocket silent(socket_path);
    ASSERT_TRUE(silent.listening());
    ScopedEnv wayland("WAYLAND_DISPLAY", socket_path.c_str());
    ScopedEnv optin("KIV_DRIVER_RS_ENABLE_WAYLAND", "1");
    core::HealthCheck c = run_linux_health_check("wayland_backend", WaylandMode::native);
    EXPECT_EQ(c.status, core::HealthStatus::failing);
    EXPECT_EQ(c.message, "Failed to connect to the Wayland compositor: the compositor did not answer within 3 seconds");
  }
  std::filesystem::remove_all(dir_template);
}

TEST(LinuxHealthProbes, AnXServerThatNeverAnswersFailsTheChecksInTime) {
  ::mkdir("/tmp/.X11-unix", 01777);
  std::string display;
  std::unique_ptr<SilentSocket> silent;
  for (int n = 951; n < 990 && display.empty(); ++n) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    if (::access(path.c_str(), F_OK) == 0) continue;
    silent = std::make_unique<SilentSocket>(path);
    if (silent->listening()) display = ":" + std::to_string(n);
  }
  ASSERT_FALSE(display.empty());
  ScopedEnv env("DISPLAY", display.c_str());
  core::HealthCheck ax = run_linux_health_check("ax_capability", WaylandMode::none);
  EXPECT_EQ(ax.status, core::HealthStatus::failing);
  EXPECT_EQ(ax.message,
            "X11 is not reachable: the X server named by DISPLAY accepted the connection but did not answer within 3 "
            "seconds; UI inspection and event injection will fail.");
  core::HealthCheck capture = run_linux_health_check("screen_capture_capability", WaylandMode::none);
  EXPECT_EQ(capture.status, core::HealthStatus::failing);
  EXPECT_NE(capture.message.find("did not answer within 3 seconds; screen capture will fail."), std::string::npos);
}

}  // namespace
}  // namespace kiv::sdk
