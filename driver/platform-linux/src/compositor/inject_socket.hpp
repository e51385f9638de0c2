// The client of the driver's own compositor's inject socket
// ($KIV_INJECT_SOCKET): the "kiv-inject v1" handshake, one reply line per
// command, and the window geometry query.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::compositor {

// Connects (retrying for up to 3 s), proves the peer, shakes hands, then
// sends each command and reads one reply line for it; with `keep_going`, a
// reply it rejects ends the batch.
Result<std::vector<std::string>> inject_socket_exchange(
    const std::vector<std::string>& commands, const std::function<bool(const std::string&)>& keep_going = {});

Result<bool> check_inject_handshake(const std::string& line);

struct CompositorGeometry {
  std::int32_t origin_x = 0, origin_y = 0;
  std::int32_t x = 0, y = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

// Reads a "geometry ..." reply line.
Result<CompositorGeometry> parse_geometry_reply(const std::string& line);

// none when the socket is not configured or the pid is 0; an error when
// the compositor answered but gave no usable geometry.
std::optional<Result<CompositorGeometry>> compositor_window_geometry(std::uint32_t pid);

}  // namespace kiv::platform::compositor
