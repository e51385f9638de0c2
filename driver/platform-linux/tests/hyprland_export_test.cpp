// Hyprland's window route through its toplevel export, against stand-ins of
// Hyprland's IPC and of its export protocol served by this test process (so
// the same-compositor peer proof holds as on a real session): the target
// choice, the buffer checks, the packing and conversion, the proof after the
// copy and the fit to the listed size.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "capture/hyprland_export.hpp"
#include "capture/window_capture.hpp"
#include "compositor_stand_in.hpp"
#include "hyprland_export_stand_in.hpp"

namespace kiv::platform::capture {
namespace {

using compositor::HyprlandClient;
using test::HyprlandExportConfig;
using test::HyprlandExportStandIn;
using test::SocketServer;
using test::WaylandSessionScope;

HyprlandClient client(std::uint64_t address, std::int32_t pid, bool hidden = false) {
  HyprlandClient c;
  c.address = address;
  c.pid = pid;
  c.hidden = hidden;
  c.width = 4;
  c.height = 2;
  return c;
}

TEST(HyprlandExportTarget, Selection) {
  const std::vector<HyprlandClient> clients = {client(0x2a, 10), client(0x1000000063, 11), client(0x200000063, 12),
                                               client(0x77, 13, true)};
  struct Case {
    std::uint64_t window;
    std::optional<std::uint32_t> pid;
    const char* error;  // nullptr: selected
  } cases[] = {
      {0x2a, 10, nullptr},
      {0x2a, std::nullopt, nullptr},  // no owner given: any owner
      {0x2a, 99, "requested Hyprland target ownership/visibility is unproven"},
      {0x77, 13, "requested Hyprland target ownership/visibility is unproven"},  // hidden
      {0x1000000063, 11, "Hyprland toplevel export handle is ambiguous"},       // same low 32 bits
      {0x200000063, std::nullopt, "Hyprland toplevel export handle is ambiguous"},
      {0x99, std::nullopt, "requested Hyprland window no longer exists; refresh list_windows"},
  };
  for (const auto& c : cases) {
    auto t = select_export_target(clients, c.window, c.pid);
    if (c.error) {
      ASSERT_FALSE(t) << std::hex << c.window;
      EXPECT_EQ(t.error(), c.error);
    } else {
      ASSERT_TRUE(t) << t.error();
      EXPECT_EQ(t->address, c.window);
    }
  }
}

TEST(HyprlandExportBuffer, ParametersAndPacking) {
  struct Case {
    BufferParams p;
    const char* error;
  } cases[] = {
      {{1, 1920, 1080, 7680}, nullptr},
      {{1, 1920, 1080, 7679}, "invalid or oversized toplevel buffer parameters"},
      {{0, 4096, 16385, 16384}, "invalid or oversized toplevel buffer parameters"},  // 268,451,840 bytes
      {{0, 4096, 16384, 16384}, nullptr},                                            // exactly 256 MiB
      {{0x34324241, 1, 1, 4}, nullptr},
      {{0x34324258, 1, 1, 4}, nullptr},
      {{0x36314752, 1, 1, 4}, "unsupported wl_shm capture format RG16"},
      {{1, 1u << 30, 1, 0xFFFFFFFF}, "capture row overflow"},
      {{1, 0, 1, 4}, "invalid or oversized toplevel buffer parameters"},
  };
  for (const auto& c : cases) {
    auto bad = check_export_buffer(c.p);
    EXPECT_EQ(bad.value_or(""), c.error ? c.error : "") << c.p.width << "x" << c.p.height << " " << c.p.stride;
  }
  // Two rows A (first in memory) and B with padding: y_invert gives B, A.
  const std::vector<std::uint8_t> rows = {1, 2, 3, 4, 9, 9, 9, 9, 5, 6, 7, 8, 9, 9, 9, 9};
  auto upright = pack_export_rows(rows, {0, 1, 2, 8}, false);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  auto flipped = pack_export_rows(rows, {0, 1, 2, 8}, true);
  ASSERT_TRUE(flipped);
  EXPECT_EQ(flipped->pixels, (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
}

TEST(HyprlandExportBuffer, FormatsToRgba) {
  struct Case {
    std::uint32_t format;
    std::vector<std::uint8_t> rgba;  // of memory bytes {1, 2, 3, 4}
  } cases[] = {
      {0, {3, 2, 1, 4}},            // ARGB8888
      {1, {3, 2, 1, 255}},          // XRGB8888: opaque
      {0x34324241, {1, 2, 3, 4}},   // ABGR8888: unchanged, alpha kept
      {0x34324258, {1, 2, 3, 255}}, // XBGR8888
  };
  for (const auto& c : cases) {
    auto rgba = packed_frame_to_rgba(PackedFrame{{1, 2, 3, 4}, c.format, 1, 1});
    ASSERT_TRUE(rgba) << c.format;
    EXPECT_EQ(rgba->pixels, c.rgba) << c.format;
  }
  EXPECT_FALSE(packed_frame_to_rgba(PackedFrame{{1, 2, 3, 4}, 0x36314752, 1, 1}));
  EXPECT_FALSE(packed_frame_to_rgba(PackedFrame{{1, 2, 3}, 0, 1, 1}));  // bytes short of width x height x 4
}

// A Hyprland session: the IPC answers the client list held in `clients`,
// the display is the export stand-in, both served by this process.
class HyprlandExport : public ::testing::Test {
 protected:
  HyprlandExport()
      : scope_(WaylandSessionScope::Vars{{"HYPRLAND_INSTANCE_SIGNATURE", "exportsig"}}),
        ipc_(scope_.dir() + "/hypr/exportsig/.socket.sock", [this](const std::string& request) {
          if (request != "j/clients") return std::string("[]");
          std::lock_guard lock(mutex_);
          const std::string reply = replies_.empty() ? clients_ : replies_.front();
          if (!replies_.empty()) replies_.erase(replies_.begin());
          return reply;
        }, false) {}
  void serve(const HyprlandExportConfig& config) {
    export_.reset();
    const std::string path = scope_.dir() + "/wayland-hypr";
    export_ = std::make_unique<HyprlandExportStandIn>(path, config);
    ::setenv("WAYLAND_DISPLAY", path.c_str(), 1);
  }
  static std::string list(int width, int height, int x = 10) {
    return "[{\"address\":\"0x2a\",\"pid\":" + std::to_string(::getpid()) + ",\"title\":\"t\",\"class\":\"c\","
           "\"hidden\":false,\"at\":[" + std::to_string(x) + ",20],\"size\":[" + std::to_string(width) + "," +
           std::to_string(height) + "]}]";
  }
  void clients(std::string json, std::vector<std::string> replies = {}) {
    std::lock_guard lock(mutex_);
    clients_ = std::move(json);
    replies_ = std::move(replies);
  }

  WaylandSessionScope scope_;
  std::mutex mutex_;
  std::string clients_ = "[]";
  std::vector<std::string> replies_;
  SocketServer ipc_;
  std::unique_ptr<HyprlandExportStandIn> export_;
};

TEST_F(HyprlandExport, TheWindowsPixelsAtItsListedSize) {
  clients(list(4, 2));
  HyprlandExportConfig config;
  config.format = 1;  // XRGB8888 with padding: stride 20 for 4 pixels
  config.stride = 20;
  serve(config);
  std::string detail;
  auto image = capture_hyprland_export(0x2a, static_cast<std::uint32_t>(::getpid()), &detail);
  ASSERT_TRUE(image) << detail;
  ASSERT_EQ(image->width, 4u);
  ASSERT_EQ(image->height, 2u);
  // Memory {x, y, 142, 77}, XRGB: red 142, green y, blue x, opaque.
  const std::size_t at = (1 * 4 + 3) * 4;
  EXPECT_EQ((std::vector<std::uint8_t>(image->pixels.begin() + at, image->pixels.begin() + at + 4)),
            (std::vector<std::uint8_t>{142, 1, 3, 255}));
  EXPECT_EQ(export_->log(), (std::vector<std::string>{"capture overlay=0 handle=42", "copy ignore_damage=1"}));

  // A frame twice the listed size is fitted down to it.
  HyprlandExportConfig big;
  big.width = 8;
  big.height = 4;
  big.stride = 32;
  big.format = 0x34324241;
  serve(big);
  image = capture_hyprland_export(0x2a, std::nullopt, &detail);
  ASSERT_TRUE(image) << detail;
  EXPECT_EQ(image->width, 4u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->pixels[3], 77);  // ABGR keeps its alpha

  // Through the route walk's entry: the same pixels.
  auto answer = capture_window_route(WindowCaptureRoute::HyprlandExport, 0x2a, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RgbaImage>(answer));
}

TEST_F(HyprlandExport, EveryFailureIsTheOneRefusal) {
  const std::string refusal = "Hyprland target identity or toplevel export could not be verified";
  struct Case {
    const char* name;
    HyprlandExportConfig config;
    std::vector<std::string> replies;  // client lists in the order they are asked for
    const char* detail;
  };
  HyprlandExportConfig plain;
  HyprlandExportConfig failed_copy = plain;
  failed_copy.fail_copy = true;
  HyprlandExportConfig failed_early = plain;
  failed_early.fail_params = true;
  HyprlandExportConfig no_shm = plain;
  no_shm.format.reset();
  HyprlandExportConfig rgb565 = plain;
  rgb565.format = 0x36314752;
  HyprlandExportConfig no_manager = plain;
  no_manager.manager = false;
  HyprlandExportConfig silent = plain;
  silent.never_finish = true;
  const Case cases[] = {
      {"moved during the copy", plain, {list(4, 2), list(4, 2, 11)}, "the Hyprland window changed during the capture"},
      {"resized during the copy", plain, {list(4, 2), list(5, 2)}, "the Hyprland window changed during the capture"},
      {"gone after the copy", plain, {list(4, 2), "[]"}, "requested Hyprland window no longer exists; refresh list_windows"},
      {"copy failed", failed_copy, {}, "toplevel export copy failed for window 0x2a"},
      {"failed before params", failed_early, {}, "toplevel export copy failed for window 0x2a"},
      {"no wl_shm buffer", no_shm, {}, "compositor offered no wl_shm buffer for the toplevel"},
      {"16-bit buffer", rgb565, {}, "unsupported wl_shm capture format RG16"},
      {"no export manager", no_manager, {}, "compositor does not expose wl_shm and hyprland_toplevel_export_manager_v1"},
  };
  for (const auto& c : cases) {
    clients(list(4, 2), c.replies);
    serve(c.config);
    std::string detail;
    auto image = capture_hyprland_export(0x2a, std::nullopt, &detail);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error(), refusal) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
  // A copy that never ends is cut off at the exchange's deadline.
  clients(list(4, 2));
  serve(silent);
  auto target = client(0x2a, ::getpid());
  const auto started = std::chrono::steady_clock::now();
  auto frame = export_hyprland_toplevel(target, started + std::chrono::milliseconds(400));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "wayland capture timed out waiting for toplevel frame copy");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // The route walk wraps the refusal in the identity error with the window id.
  clients("[]");
  serve(plain);
  auto answer = capture_window_route(WindowCaptureRoute::HyprlandExport, 0x2a, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(std::get<std::string>(answer),
            "surface_identity_unproven: Wayland capture cannot prove pixels belong to window 42: " + refusal);
}

TEST_F(HyprlandExport, TheIpcMustBeTheDisplaysCompositor) {
  serve({});
  // Another process of this user serves the IPC socket.
  const std::string ipc = scope_.dir() + "/hypr/othersig/.socket.sock";
  std::filesystem::create_directories(std::filesystem::path(ipc).parent_path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, ipc.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::setenv("HYPRLAND_INSTANCE_SIGNATURE", "othersig", 1);
  auto frame = export_hyprland_toplevel(client(0x2a, ::getpid()), std::chrono::steady_clock::now() + std::chrono::seconds(2));
  ::setenv("HYPRLAND_INSTANCE_SIGNATURE", "exportsig", 1);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "Hyprland IPC and WAYLAND_DISPLAY name different compositor processes");
  EXPECT_TRUE(export_->log().empty());  // nothing was asked of the display
}

}  // namespace
}  // namespace kiv::platform::capture
