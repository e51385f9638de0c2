// Text to a terminal window's shell through its pseudo-terminal: no key
// event, no focus change. The text is written to the terminal emulator's own
// master side of the shell's pty, so the shell reads it as typed input.
//
// Only when the identity is certain: a known terminal emulator whose only
// X11 client window is the target and whose descendants hold exactly one
// distinct pty. With several windows or ptys there is no reliable pairing
// between them, and guessing would type into the wrong shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "kiv/platform/error.hpp"

namespace kiv::platform::actions {

struct PtyDelivery {
  enum class Kind { no_target, delivered, failed };
  Kind kind = Kind::no_target;
  // Why the write failed, with its kind (a write the action's send gate
  // refused is a foreground_timeout, or input_may_have_landed after a part).
  Error error{""};
};

// The process name: the last component of argv[0], else the status Name.
std::string terminal_process_name(std::uint32_t pid);
bool is_terminal_emulator(std::uint32_t pid);

// Writes `text` to master `pty_number` among the open descriptors of
// `terminal_pid`. no_target when no such master was found.
PtyDelivery pty_master_lookup(std::uint32_t terminal_pid, std::uint32_t pty_number, std::string_view text);

PtyDelivery find_terminal_pty(std::uint32_t terminal_pid, std::uint64_t window, std::string_view text);

// The target decision alone, for callers and tests: the pty number that
// `find_terminal_pty` would write to, given the terminal's windows and the
// stdin links of its descendants.
std::optional<std::uint32_t> single_pty_number(const std::vector<std::uint64_t>& terminal_windows,
                                               std::uint64_t window, const std::vector<std::string>& stdin_links);

}  // namespace kiv::platform::actions
