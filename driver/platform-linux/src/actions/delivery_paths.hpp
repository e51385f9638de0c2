// The delivery path words: which path carried an action's input, reported in
// a tool's `path` member and its summary. "_fg" marks the foreground form
// (the exact target was activated under the focus guard). A vocabulary of
// its own, apart from ActionResult's route and the execution transport.
#pragma once

#include <string_view>

namespace kiv::platform::actions::path {

inline constexpr std::string_view ax = "ax";
inline constexpr std::string_view ax_fg = "ax_fg";
inline constexpr std::string_view x11_atspi = "x11_atspi";
inline constexpr std::string_view wayland_atspi = "wayland_atspi";
inline constexpr std::string_view mpx_pointer = "mpx_pointer";
inline constexpr std::string_view x11_xsendevent = "x11_xsendevent";
inline constexpr std::string_view x11_xtest_fg = "x11_xtest_fg";
inline constexpr std::string_view x11_pixel = "x11_pixel";
inline constexpr std::string_view x11_pixel_fg = "x11_pixel_fg";
inline constexpr std::string_view xtest_desktop = "xtest_desktop";
inline constexpr std::string_view xtest = "xtest";
inline constexpr std::string_view wayland_desktop = "wayland_desktop";
inline constexpr std::string_view wayland_activate = "wayland_activate";
inline constexpr std::string_view wayland_kiv_compositor = "wayland_kiv_compositor";
inline constexpr std::string_view wayland_focused = "wayland_focused";
inline constexpr std::string_view key_events = "key_events";
inline constexpr std::string_view key_events_fg = "key_events_fg";
inline constexpr std::string_view mpx_uinput = "mpx_uinput";
inline constexpr std::string_view pty = "pty";
inline constexpr std::string_view click_select_fg = "click_select_fg";
inline constexpr std::string_view click_select_mpx = "click_select_mpx";
inline constexpr std::string_view click_type_mpx = "click_type_mpx";
inline constexpr std::string_view click_type_fg = "click_type_fg";
// Used in messages only; no `path` member is written for it.
inline constexpr std::string_view pointer = "pointer";
inline constexpr std::string_view background_unavailable = "background_unavailable";
inline constexpr std::string_view background_unavailable_pointer = "background_unavailable_pointer";
inline constexpr std::string_view background_unavailable_chromium = "background_unavailable_chromium";

}  // namespace kiv::platform::actions::path
