// The Sway focus adapter: reads which window Sway has focused and focuses
// one exact container, confirmed in Sway's own tree. A window is a pair
// (pid, con_id); both must match before a focus counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "compositor/peer.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::focus {

struct SwayFocusedWindow {
  std::int32_t pid = 0;
  std::uint64_t con_id = 0;
  bool operator==(const SwayFocusedWindow&) const = default;
};

// The focused window of Sway's tree: the first pid-bearing node flagged
// focused, none when there is none, or the error of reading the tree.
Result<std::optional<SwayFocusedWindow>> sway_window_records(compositor::Clock::time_point deadline);

// Focuses container `con_id` and waits, polling every 10 ms, until Sway
// reports exactly (pid, con_id) focused. One deadline bounds the command
// and the confirmation.
Result<Done> sway_focus_container(std::int32_t pid, std::uint64_t con_id, compositor::Clock::time_point deadline);

// Sway changes its tree (what IPC reports) at once, but shows a new layout
// only when every window whose size changed has drawn it, or when its
// transaction timeout (`txn_timeout`, 200 ms unless configured) ran out; a
// change made while an earlier one still waits is shown after that one.
// Pointer input hits what is shown, and Sway offers no way to read that, so
// after a focus change the pointer waits out this bound: twice the timeout.
std::chrono::milliseconds sway_layout_shown_bound(compositor::Clock::time_point deadline);
// The `txn_timeout` a GET_CONFIG reply sets, else Sway's 200 ms (exposed for tests).
std::chrono::milliseconds sway_transaction_timeout(const std::string& get_config_reply);

// The reading of a RUN_COMMAND reply: nothing when every command ran, else
// the cause (exposed for tests).
std::optional<std::string> sway_command_reply_problem(const std::string& command, const std::string& payload);

}  // namespace kiv::platform::focus
