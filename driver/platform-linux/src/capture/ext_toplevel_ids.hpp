// Window ids for ext foreign toplevels. The ext toplevel list names each
// window by an identifier string the compositor keeps for the window's whole
// life; the driver's tools name windows by 64-bit numbers. The process-wide
// registry gives every identifier a number once (2^48 + n, n from
// 0xF0000000 up), never reuses or changes it, and answers the identifier of
// an id for the window capture. Any thread may call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "session/session_window.hpp"

namespace kiv::platform::capture {

inline constexpr std::uint64_t kExtToplevelIdBase = 0x1000000000000ULL;  // 2^48

// The window id of the identifier, giving it a new number when it has none.
Expected<std::uint64_t, std::string> assign_ext_toplevel_id(const std::string& identifier);

// The identifier an ext window id was given to; none for ids of other spaces
// and for numbers never given out.
std::optional<std::string> ext_toplevel_identifier_for_id(std::uint64_t window_id);

// One toplevel the ext list announced, with the id the registry gave it.
struct ExtToplevel {
  std::uint64_t window_id = 0;
  std::string identifier, title, app_id;
};

// The compositor's ext toplevels on a fresh connection to the display named
// by the environment, sorted by id. With `capture_ready_only` the answer is
// no list unless the compositor also offers ext capture of toplevels. Every
// round trip is bounded by the deadline (1 s per step without one).
Expected<std::optional<std::vector<ExtToplevel>>, std::string> list_ext_toplevels(
    bool capture_ready_only, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The listed toplevels (in id order) completed from the accessibility
// bus's windows, which know process and place: a toplevel takes the window
// of the same title, else of the same application id, each only when the
// match cannot be another window's (with `strict`, as for a list whose ids
// capture pixels: unique on both sides). Accessibility windows left over
// follow, unchanged.
std::vector<session::SessionWindow> join_ext_toplevels_with_accessibility(
    const std::vector<ExtToplevel>& toplevels, const std::vector<session::SessionWindow>& accessibility, bool strict);

namespace testing_only {
// Starts the number search at `next` as if every number below had been
// given out (for the exhaustion case; keeps known identifiers).
void set_next_ext_number(std::uint32_t next);
}  // namespace testing_only

}  // namespace kiv::platform::capture
