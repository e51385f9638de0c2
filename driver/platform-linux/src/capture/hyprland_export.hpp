// One Hyprland window through Hyprland's toplevel export protocol, proven
// before and after: the target is chosen from the compositor's client list
// (its export handle must name exactly one window), the Wayland connection
// must reach the same compositor process as the Hyprland IPC, and the client
// list read again after the copy must show the same record, or the pixels
// are refused. Each capture opens its own connection, buffer and memory
// file and releases them before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/x11_image.hpp"
#include "compositor/hyprland.hpp"
#include "kiv/contract/expected.hpp"

namespace kiv::platform::capture {

using HyprlandTarget = compositor::HyprlandClient;

// The client of `window` in the list, when its owner (if one is given) and
// visibility are proven and its low 32 bits name no other client.
Expected<HyprlandTarget, std::string> select_export_target(const std::vector<compositor::HyprlandClient>& clients,
                                                           std::uint64_t window,
                                                           std::optional<std::uint32_t> owner_pid);

// The wl_shm buffer the compositor asked for.
struct BufferParams {
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
};

// "unsupported wl_shm capture format {}", "capture row overflow" or
// "invalid or oversized toplevel buffer parameters"; nothing when the
// buffer may be made (stride x height within 256 MiB).
std::optional<std::string> check_export_buffer(const BufferParams& params);

// The copied rows without padding, upright, in the compositor's format.
struct PackedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t format = 0, width = 0, height = 0;
};

// Packs stride x height bytes of a copied buffer (y_invert: bottom row
// first in memory).
Expected<PackedFrame, std::string> pack_export_rows(const std::vector<std::uint8_t>& bytes,
                                                    const BufferParams& params, bool y_invert);

// RGBA of a packed frame: the two ARGB layouts are swizzled, the X layouts
// made opaque; any other format, or a byte length other than width x height
// x 4 (at most 256 MiB), is refused.
Expected<RgbaImage, std::string> packed_frame_to_rgba(PackedFrame frame);

// The export exchange on the session's display for one target: connection,
// peer proof, registry, frame, buffer, copy, read; all within `deadline`.
Expected<PackedFrame, std::string> export_hyprland_toplevel(const HyprlandTarget& target,
                                                            std::chrono::steady_clock::time_point deadline);

// The window route: the window's pixels fitted to the size Hyprland lists
// for it, or the one refusal "Hyprland target identity or toplevel export
// could not be verified" (the inner error kept in `detail` when asked for).
Expected<RgbaImage, std::string> capture_hyprland_export(std::uint64_t window, std::optional<std::uint32_t> owner_pid,
                                                         std::string* detail = nullptr);

}  // namespace kiv::platform::capture
