// The isolated input lane as the input tools use it: whether the compositor
// input plug-in is there, the qualification of a background target, and one
// kept lane connection per driver session (at most two, one per plug-in
// lane), reused while its target and mode still match.
//
// Every call blocks (socket waits, 25 ms polls for a busy connection), so it
// runs on the blocking pool inside the action's scope. Each wait is cut into
// 25 ms slices that stop at the call's cancel flag and at the action's cancel
// or deadline; a call stopped before its input went out is `ActionCancelled`,
// one stopped after it an unknown delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lane/lane_protocol.hpp"

namespace kiv::platform::lane {

// A native-Wayland Hyprland session whose lane sockets (of this user, not
// links) are there, or the test switch is "1".
bool hyprland_input_plugin_enabled();

// The background qualification of a target.
struct Qualification {
  enum class Kind { qualified, admitted_by_user, refused };
  Kind kind = Kind::qualified;
  std::string code;  // refused
};
// `client_pid` and `xwayland` are what Hyprland reports at the address
// (none: no client there).
struct ClientFacts {
  std::int32_t pid = 0;
  std::optional<bool> xwayland;
};
Qualification qualify_background_client(std::uint32_t pid, const std::optional<ClientFacts>& client,
                                        const std::vector<IsolatedInputAction>& actions);
// The person's admission list: kiv-driver/hyprland-apps.txt in the
// configuration directory (none when there is no home).
std::optional<std::string> admission_list_path();
// The canonical executables the list names (first 64 KiB, absolute lines only).
std::vector<std::string> read_admission_list(const std::string& path);
// {"ok": false, "code": code, "detail": code}.
Json qualification_refusal(const std::string& code);

struct LaneCall {
  std::optional<std::string> session;
  std::uint32_t pid = 0;
  std::uint64_t window = 0;
  std::vector<IsolatedInputAction> actions;
  CompletionSignal completion;
  CancelFlag cancel;
  bool foreground = false;
  bool sequence = false;
};

// The lane's reply (or the qualification's refusal object), with
// "admission": "user" added for a client the person admitted.
LaneResult<Json> send_isolated_input(LaneCall call);
LaneResult<Json> send_isolated_input_action(std::optional<std::string> session, std::uint32_t pid,
                                            std::uint64_t window, IsolatedInputAction action,
                                            CompletionSignal completion, CancelFlag cancel, bool foreground);
// Wheel steps only; several steps are one sequence.
LaneResult<Json> send_isolated_scroll(std::optional<std::string> session, std::uint32_t pid, std::uint64_t window,
                                      std::vector<IsolatedInputAction> steps, CancelFlag cancel,
                                      bool foreground = false);

// How many session slots the pool holds (tests).
std::size_t isolated_lane_slots();

}  // namespace kiv::platform::lane
