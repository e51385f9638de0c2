// A stand-in compositor that serves ext-image-copy-capture, its output and
// foreign-toplevel sources and the ext foreign-toplevel list (which the
// compositors here do not offer), with libwayland-server on a socket of its
// own, from a thread of this test process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::test {

struct ExtStandInConfig {
  bool capture_manager = true;
  bool output_sources = true;
  bool toplevel_list = true;
  bool toplevel_sources = true;
  std::vector<std::string> toplevels = {"toplevel-1", "toplevel-2"};
  std::uint32_t width = 4, height = 3;
  std::vector<std::uint32_t> formats = {1};  // wl_shm codes advertised, in order
  bool send_done = true;
  bool stop_session = false;                 // "stopped" instead of constraints
  std::optional<std::uint32_t> fail_reason;  // the frame fails with this code
  bool never_finish = false;                 // the frame never ends
  // The colour of toplevel i is {10 + i, 20 + i, 30 + i}; outputs are grey
  // 200; the alpha byte is 77, so formats with alpha show it.
};

class ExtStandIn {
 public:
  ExtStandIn(const std::string& socket_path, ExtStandInConfig config);
  ~ExtStandIn();
  ExtStandIn(const ExtStandIn&) = delete;
  ExtStandIn& operator=(const ExtStandIn&) = delete;
  // Requests the clients made, in order ("create_session options=0", ...).
  std::vector<std::string> log() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::platform::test
