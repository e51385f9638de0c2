// A private Wayland connection for one input action: its own display
// connection and event queue, the registry's globals collected in two round
// trips, the seats with their names, and deadline-bounded round trips. The
// input devices (virtual pointer, virtual keyboard) are made on top of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

struct wl_display;
struct wl_event_queue;
struct wl_registry;
struct wl_seat;
struct wl_output;
struct wl_interface;

namespace kiv::platform::wayland {

struct SeatRecord {
  wl_seat* seat = nullptr;
  std::uint32_t name = 0;
  std::string seat_name;
};

struct OutputRecord {
  wl_output* output = nullptr;
  std::uint32_t name = 0;
  // Logical position and size (xdg-output when offered, else the mode size
  // divided by the scale at the output's position).
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::int32_t mode_width = 0, mode_height = 0, scale = 1;
  bool logical_known = false;
  std::string output_name;  // xdg-output's name, when it gives one
};

struct GlobalRecord {
  std::uint32_t name = 0;
  std::string interface;
  std::uint32_t version = 0;
};

class WaylandClient {
 public:
  // Connects to $WAYLAND_DISPLAY and collects the globals, the seats' names
  // and (with `outputs`) the outputs' logical layout before `deadline`.
  static Result<std::unique_ptr<WaylandClient>> connect(std::chrono::steady_clock::time_point deadline,
                                                        bool outputs);
  ~WaylandClient();
  WaylandClient(const WaylandClient&) = delete;
  WaylandClient& operator=(const WaylandClient&) = delete;

  wl_display* display() const { return display_; }
  wl_event_queue* queue() const { return queue_; }
  const std::vector<GlobalRecord>& globals() const { return globals_; }
  const std::vector<SeatRecord>& seats() const { return seats_; }
  const std::vector<OutputRecord>& outputs() const { return outputs_; }
  // Whether the compositor offered xdg-output (the logical layout).
  bool has_xdg_output() const { return xdg_output_manager_ != nullptr; }

  // Binds global `interface` (lowest of its version and `max_version`) on
  // this connection's queue; null when the compositor does not offer it.
  void* bind(const wl_interface* interface, std::uint32_t max_version);
  // The person's seat: the last seat whose name is not one of the driver's own.
  wl_seat* user_seat() const;
  Result<Done> roundtrip(std::chrono::steady_clock::time_point deadline);
  // Writes out what was queued; an error when the connection is gone.
  Result<Done> flush();

  struct Listeners;

 private:
  WaylandClient() = default;
  wl_display* display_ = nullptr;
  wl_event_queue* queue_ = nullptr;
  wl_registry* registry_ = nullptr;
  void* xdg_output_manager_ = nullptr;
  std::vector<GlobalRecord> globals_;
  std::vector<SeatRecord> seats_;
  std::vector<OutputRecord> outputs_;
  std::vector<void*> xdg_outputs_;
  friend struct Listeners;
};

// The seat name rule (exposed for tests): the last name that is not one of
// the driver's own seats ("Kiv-Agent", "Kiv-Agent-2", "Kiv-Test-Agent",
// "Kiv-Test-Agent-*"); none when there is none.
std::optional<std::size_t> last_user_seat_index(const std::vector<std::string>& seat_names);

}  // namespace kiv::platform::wayland
