// Window capture under the driver's own compositor: the window's pixels are
// asked for over the compositor's inject socket and arrive as one shared
// memory descriptor attached to the reply line, never through the stream.
// The compositor is proven first: the inject socket and the Wayland display
// must be served, for this user, by the same process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "capture/x11_image.hpp"
#include "kiv/contract/expected.hpp"

namespace kiv::platform::capture {

// A descriptor that closes itself exactly once.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// One reply: its bytes up to and including the line feed, and at most one
// descriptor (received close-on-exec, owned here).
struct InjectReply {
  std::string line;
  std::optional<OwnedFd> descriptor;
};

Expected<InjectReply, std::string> read_inject_reply(int socket);

// "image W H" -> (W, H), both non-zero.
Expected<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_window_capture_reply(const std::string& line);

Expected<OwnedFd, std::string> require_window_pixels_descriptor(std::optional<OwnedFd> descriptor);

// Blue, green, red, alpha pixels of width x height behind `fd` (at least
// that many bytes), as RGBA.
Expected<RgbaImage, std::string> read_window_pixels(int fd, std::uint32_t width, std::uint32_t height);

// The route: the window's pixels, or the reason (without the refusal's
// prefix) the compositor's answer cannot be taken as the window's.
Expected<RgbaImage, std::string> capture_inject_window(std::uint64_t window, std::optional<std::uint32_t> owner_pid);

}  // namespace kiv::platform::capture
