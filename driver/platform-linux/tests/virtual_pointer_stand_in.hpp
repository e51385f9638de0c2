// A stand-in compositor for virtual-pointer input: one seat, one output and
// the wlroots virtual-pointer manager, served with libwayland-server on a
// socket of its own from a thread of the test process. It records what the
// clients' pointers send, so tests can check that every pressed button is
// released (or its device gone) on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kiv::platform::test {

class VirtualPointerStandIn {
 public:
  // An output of `width` x `height` at the origin.
  VirtualPointerStandIn(const std::string& socket_path, std::int32_t width = 1000, std::int32_t height = 800);
  ~VirtualPointerStandIn();
  VirtualPointerStandIn(const VirtualPointerStandIn&) = delete;
  VirtualPointerStandIn& operator=(const VirtualPointerStandIn&) = delete;

  // "create", "motion X Y W H", "button CODE 1|0", "destroy", "gone" (the
  // client disconnected with the pointer alive), in order; frames are left out.
  std::vector<std::string> log() const;
  // Codes pressed on pointers that still exist and not released.
  std::set<std::uint32_t> pressed() const;
  // Live virtual pointers.
  int pointers() const;
  // While silent the compositor reads nothing, so round trips time out.
  void set_silent(bool silent);
  // Called on the server's thread after each press (code) is recorded.
  void on_press(std::function<void(std::uint32_t)> hook);
  // Drops every client connection.
  void disconnect_clients();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::platform::test
