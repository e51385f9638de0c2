// The wire side of the Hyprland isolated input lanes: a lane socket served
// by the driver's compositor input plug-in, proven to belong to the running
// compositor, greeted, claimed for one session, and then one target line, one
// command and its acknowledgements per action. Requests are short ASCII
// datagrams (SOCK_SEQPACKET); every reply is one JSON object.
//
// A refusal of the plug-in is data (a reply object whose `ok` is false); the
// errors below are failures of the exchange itself. `dispatch_unknown` means a
// command may have reached the plug-in but its final answer was not learned.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::platform::lane {

// Set by the owner of a lane call when it stops waiting. Setting it waits for
// a lane packet being written at that moment, so once `store(true)` returns no
// further packet of the call goes out; the lane re-reads it right before each
// write and between its waits.
class LaneCancel {
 public:
  void store(bool value) {
    std::lock_guard lock(send_mutex_);
    set_.store(value);
  }
  bool load() const { return set_.load(); }

  // Runs `write` unless the flag is set; false when it was set (nothing ran).
  template <class Write>
  bool write_unless_cancelled(Write&& write) {
    std::lock_guard lock(send_mutex_);
    if (set_.load()) return false;
    std::forward<Write>(write)();
    return true;
  }

 private:
  std::atomic<bool> set_{false};
  std::mutex send_mutex_;
};
using CancelFlag = std::shared_ptr<LaneCancel>;
inline CancelFlag new_cancel_flag() { return std::make_shared<LaneCancel>(); }

// Fired once the plug-in acknowledges that a drag has started; destroyed
// unfired when no start comes.
using CompletionSignal = std::shared_ptr<std::promise<void>>;

struct RouteError {
  enum class Kind { other, lane_busy, action_cancelled, dispatch_unknown };
  Kind kind = Kind::other;
  // dispatch_unknown: the explanation and the input phases the plug-in had confirmed.
  std::string detail;
  std::uint32_t acknowledged_phases = 0;
  // What the agent reads.
  std::string text() const;
};
RouteError lane_busy_error();
RouteError action_cancelled_error();
RouteError dispatch_unknown_error(std::string detail, std::uint32_t phases);
RouteError route_error(std::string text);

struct LaneOk {};

template <class T>
using LaneResult = kiv::Expected<T, RouteError>;

// One input action for one exact window; coordinates are logical pixels
// inside the target window.
struct IsolatedInputAction {
  enum class Kind { activate, key, click, key_chord, scroll, drag, hover };
  Kind kind = Kind::activate;
  // key: Linux input-event code and shift.
  std::uint32_t code = 0;
  bool shift = false;
  // click, hover, scroll (optional point), drag start
  std::optional<double> x, y;
  std::uint64_t count = 1;
  std::uint32_t button = 1;  // 1 left, 2 middle, 3 right
  // key chord
  std::string name;
  std::vector<std::string> modifiers;
  // scroll
  std::string direction;
  std::uint64_t amount = 1;
  // drag end
  double to_x = 0, to_y = 0;
  std::uint64_t duration_ms = 0;

  bool keyboard() const { return kind == Kind::key || kind == Kind::key_chord; }
};

enum class RouteMode { unset, background, foreground };

// One connected, greeted and claimed lane. Closes its socket when destroyed.
struct IsolatedInputConnection {
  IsolatedInputConnection() = default;
  IsolatedInputConnection(IsolatedInputConnection&& o) noexcept;
  IsolatedInputConnection& operator=(IsolatedInputConnection&& o) noexcept;
  IsolatedInputConnection(const IsolatedInputConnection&) = delete;
  IsolatedInputConnection& operator=(const IsolatedInputConnection&) = delete;
  ~IsolatedInputConnection();

  std::optional<unsigned> claimed_lane;
  std::string socket_path;
  std::string session_label;
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  bool test_protocol = false;
  RouteMode route = RouteMode::unset;
  int fd = -1;
  CancelFlag cancel;
  std::string epoch, challenge;
  std::uint64_t sequence = 0;
  bool foreground_target = false;
  bool hover = false;
};

// "1" exactly in KIV_DRIVER_EXPERIMENTAL_HYPRLAND_INPUT: the test plug-in.
bool isolated_input_test_protocol();
// $XDG_RUNTIME_DIR/hypr/$HYPRLAND_INSTANCE_SIGNATURE/<lane socket>, or why not.
kiv::Expected<std::string, std::string> isolated_input_socket_path(unsigned lane);

// The lane socket, the Wayland display and Hyprland's IPC socket are served by
// one process of this user.
LaneResult<LaneOk> verify_input_plugin_peer(int lane_fd);

// Lane 0, else lane 1 when lane 0 is busy.
LaneResult<IsolatedInputConnection> connect_isolated_input_lane(const std::string& label, std::uint32_t pid,
                                                                std::uint64_t window, CancelFlag cancel);

// Runs the actions (several in sequence when `sequence` is set) and gives the
// plug-in's outcome object, or the failure of the exchange.
LaneResult<Json> send_isolated_input_actions(IsolatedInputConnection& connection,
                                             const std::vector<IsolatedInputAction>& actions,
                                             CompletionSignal completion, bool foreground, bool sequence);

// Number text as the plug-in reads it: shortest round-trip decimal, no exponent.
std::string protocol_number(double v);
// The command line of one action, or why it cannot be sent.
kiv::Expected<std::string, std::string> format_input_command(const IsolatedInputAction& action, std::uint64_t sequence,
                                                             const std::string& target, std::uint64_t revision,
                                                             double width, double height);

}  // namespace kiv::platform::lane
