// Whether a window belongs to a terminal emulator, from the names that say
// which application it is: its WM_CLASS instance and class on X11 (and on
// Wayland without native input), its title and application id on native
// Wayland. Typing into a terminal takes its own route (the shell's pty, or
// key events that a terminal accepts), so the typing tools ask this first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::platform::focus {

// Matched as lower-case substrings of either name, in this order.
inline constexpr std::array<std::string_view, 10> kTerminalWords = {
    "alacritty", "ghostty", "gnome-terminal", "iterm", "kitty", "konsole", "terminal", "tilix", "wezterm", "xterm"};

// True when either name, lower-cased (ASCII), contains a terminal word.
bool names_are_terminal(std::string_view first, std::string_view second);

// The title and application id the compositor (Sway, else niri) holds for
// a native Wayland window; none when neither knows it.
std::optional<std::pair<std::string, std::string>> wayland_window_names(std::uint64_t window);

// Blocking: the names of `window` in the session's display mode, then the
// word match. Every failure (no display, no such window, no names) is false.
bool window_is_terminal_task(std::uint64_t window);

}  // namespace kiv::platform::focus
