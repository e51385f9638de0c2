// The GNOME Shell window helper (the extension serving org.kiv.DuzUrazi on
// the session bus). Before every call the helper's owner is proven to be
// GNOME Shell itself, running as this user: its connection also owns
// org.gnome.Shell, and its process is the root-owned gnome-shell executable.
// The proof is made twice, with the owner's /proc entry pinned in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::compositor {

using Clock = std::chrono::steady_clock;

// The unique owner of `name` on the session bus, answered before `deadline`.
std::optional<std::string> session_bus_name_owner(const std::string& name, Clock::time_point deadline);

struct ShellHelperAttestation {
  std::string owner;
  std::optional<std::uint32_t> api_version;
};
std::optional<ShellHelperAttestation> attest_shell_helper(Clock::time_point deadline, bool want_version);

// Calls a method of the proven helper that takes no arguments and returns a
// string (GetRects: the JSON window list). Methods that need a newer helper
// API (GetRects: 4) are refused when the helper is older.
Result<std::string> call_shell_helper_versioned(const std::string& method, Clock::time_point deadline);

// Calls a method that takes one text argument and returns a string (Activate
// with the window id in decimal), after the same proof.
Result<std::string> call_shell_helper_with_text(const std::string& method, const std::string& argument,
                                                Clock::time_point deadline);

// CaptureWindowPreview of an attested helper (three text arguments: window
// id, pid, maximum dimension), its (s, u, u) reply rendered as GVariant text:
// ('base64 PNG', uint32 W, uint32 H).
std::optional<std::string> capture_shell_window_preview(const ShellHelperAttestation& helper, const std::string& window,
                                                        const std::string& pid, const std::string& max_dimension,
                                                        Clock::time_point deadline);

// A method of an attested helper with text arguments whose reply is one
// string (Capture, CaptureWindow); none on any failure or past the deadline.
std::optional<std::string> shell_helper_call(const ShellHelperAttestation& helper, const std::string& method,
                                             const std::vector<std::string>& args, Clock::time_point deadline);

// GetRects of an attested helper.
std::optional<std::string> shell_helper_rects(const ShellHelperAttestation& helper, Clock::time_point deadline);

struct ShellWindowRect {
  std::uint64_t id = 0;
  std::optional<std::uint32_t> pid;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::string title;
  bool focused = false;
};
// The windows of a GetRects reply, only those of `pid` when given.
Result<std::vector<ShellWindowRect>> parse_window_rects(const std::string& json, std::optional<std::uint32_t> pid);

// True when `pid` is the gnome-shell executable (comm and file name
// "gnome-shell", owned by root, writable by neither group nor others).
bool gnome_shell_process_proven(std::uint32_t pid);

}  // namespace kiv::platform::compositor
