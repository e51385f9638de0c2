// The health report's Wayland globals probe: exact interface names, against
// a stand-in compositor that offers ext-image-copy-capture without wlr
// screencopy, and against headless sway that offers the reverse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ext_capture_stand_in.hpp"
#include "kiv/sdk/linux_health.hpp"
#include "kiv/testing/desktop.hpp"

namespace kiv::platform::test {
namespace {

class ProbeEnv {
 public:
  explicit ProbeEnv(const std::string& display, const std::string& runtime) {
    for (const char* v : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "KIV_DRIVER_RS_ENABLE_WAYLAND", "NIRI_SOCKET"}) {
      const char* s = std::getenv(v);
      saved_.emplace_back(v, s ? std::optional<std::string>(s) : std::nullopt);
    }
    ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("KIV_DRIVER_RS_ENABLE_WAYLAND", "1", 1);
    ::unsetenv("NIRI_SOCKET");
  }
  ~ProbeEnv() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(WaylandProbe, ExtCaptureWithoutScreencopy) {
  char tmpl[] = "/tmp/kiv-probe-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    ExtStandIn server(dir + "/wayland-probe", {});
    ProbeEnv env(dir + "/wayland-probe", dir);
    auto check = kiv::sdk::run_linux_health_check("wayland_backend");
    EXPECT_NE(check.message.find("foreign-toplevel=false, screencopy=false, ext-image-copy=true, "
                                 "ext-output-source=true, virtual-pointer=false, wl_shm=true"),
              std::string::npos)
        << check.message;
  }
  std::filesystem::remove_all(dir);
}

TEST(WaylandProbe, HeadlessSwayOffersScreencopyOnly) {
  auto& desk = kiv::testing::shared_desktop();
  ASSERT_TRUE(desk.require(kiv::testing::Component::sway_fixture));
  ProbeEnv env(desk.wayland_display(), desk.runtime_dir());
  auto check = kiv::sdk::run_linux_health_check("wayland_backend");
  EXPECT_NE(check.message.find("foreign-toplevel=true, screencopy=true, ext-image-copy=false, "
                               "ext-output-source=false, virtual-pointer=true, wl_shm=true"),
            std::string::npos)
      << check.message;
}

}  // namespace
}  // namespace kiv::platform::test
