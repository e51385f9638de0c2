// A kernel uinput pointer device of the driver's own (three buttons, relative
// motion and both wheels), attached by the X server as a slave that a
// session's master pointer can own. Most desktops reserve /dev/uinput to
// root and some kernels have none: every failure of making the device is
// `uinput_unavailable` with the system's reason, so callers can fall back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kiv/platform/error.hpp"

namespace kiv::platform::input {

// Control characters (below U+0020 and U+007F..U+009F) replaced by "_".
std::string sanitize_device_name(std::string_view name);
// The sanitized name cut to at most 78 bytes at a character boundary.
std::string uinput_device_name(std::string_view name);

Error uinput_unavailable(const std::string& reason);

// The device set-up requests, in order, as the kernel gets them (exposed so
// tests can run the creation against a recording stand-in of the kernel).
struct UinputRequest {
  unsigned long request = 0;
  int value = 0;                 // the bit for UI_SET_*BIT requests
  std::string name;              // UI_DEV_SETUP: the device name
  std::uint16_t bustype = 0, vendor = 0, product = 0, version = 0;
  bool operator==(const UinputRequest&) const = default;
};
// Sends one request on `fd`; 0 or -1 with errno set, like ioctl(2).
using UinputControl = std::function<int(int fd, const UinputRequest&)>;
// The kernel's own: ioctl(2).
int kernel_uinput_control(int fd, const UinputRequest& request);

class UinputPointer {
 public:
  ~UinputPointer();
  UinputPointer(const UinputPointer&) = delete;
  UinputPointer& operator=(const UinputPointer&) = delete;

  // One button transition (X button 1..3) with its synchronisation report.
  Result<Done> button(std::uint8_t x11_button, bool down);
  // Wheel notches (positive: down or right) with a synchronisation report.
  Result<Done> wheel(bool vertical, std::int32_t notches);
  const std::string& name() const { return name_; }

 private:
  friend Result<std::shared_ptr<UinputPointer>> create_uinput_pointer_on(int, std::string_view, const UinputControl&);
  UinputPointer(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<Done> write_events(const std::vector<std::uint8_t>& bytes);
  std::mutex mutex_;
  int fd_ = -1;
  std::string name_;
};

// Opens /dev/uinput (or `path`) and makes the device.
Result<std::shared_ptr<UinputPointer>> create_uinput_pointer(std::string_view name,
                                                             const std::string& path = "/dev/uinput");
// Makes the device on an open descriptor (owned from here on, closed on
// failure) through `control`.
Result<std::shared_ptr<UinputPointer>> create_uinput_pointer_on(int fd, std::string_view name,
                                                                const UinputControl& control = kernel_uinput_control);

}  // namespace kiv::platform::input
