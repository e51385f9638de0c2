// The bounded Wayland round trip and the shared-memory file, against a
// compositor stand-in that never answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>

#include "wayland/roundtrip.hpp"
#include "wayland/shm_file.hpp"

namespace kiv::platform::wayland {
namespace {

TEST(WaylandRoundTrip, ASilentCompositorTimesOutAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // fds[1] is the stand-in: it reads nothing and answers nothing.
  wl_display* display = wl_display_connect_to_fd(fds[0]);
  ASSERT_NE(display, nullptr);
  wl_event_queue* queue = wl_display_create_queue(display);
  const auto start = std::chrono::steady_clock::now();
  auto r = wayland_roundtrip(display, queue, start + std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_EQ(r.error().message, "niri did not answer a Wayland round trip in time");
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // A far deadline is still cut at one second per round trip.
  const auto start2 = std::chrono::steady_clock::now();
  auto r2 = wayland_roundtrip(display, queue, start2 + std::chrono::seconds(30));
  ASSERT_FALSE(r2);
  EXPECT_LT(std::chrono::steady_clock::now() - start2, std::chrono::milliseconds(2500));
  // A compositor that hangs up: a failure, not a hang.
  ::close(fds[1]);
  auto r3 = wayland_roundtrip(display, queue, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  EXPECT_FALSE(r3);
  wl_event_queue_destroy(queue);
  wl_display_disconnect(display);
}

TEST(ShmFile, MapsSealsAndReleases) {
  auto f = create_shm_file("kiv-test", 4096);
  ASSERT_TRUE(f) << f.error();
  ASSERT_NE(f->data(), nullptr);
  std::memset(f->data(), 0xAB, 4096);
  EXPECT_EQ(static_cast<unsigned char*>(f->data())[4095], 0xAB);
  // The peer cannot shrink the file under the mapping.
  EXPECT_NE(::ftruncate(f->fd(), 16), 0);
  ShmFile moved = std::move(*f);
  EXPECT_EQ(f->fd(), -1);
  moved.release();
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_FALSE(create_shm_file("kiv-test", static_cast<std::size_t>(1) << 62));
}

}  // namespace
}  // namespace kiv::platform::wayland
