// The whole desktop through the desktop portal's Screenshot interface on the
// session bus, for desktops whose compositor gives the driver no capture of
// its own. The portal answers with the URI of a file it wrote; the file is
// read only when the answer came from the portal's own bus connection, that
// connection belongs to this user, and the file is a fresh regular file of
// this user within the capture size limit (read without following a link).
// Only such a file, holding a PNG, is deleted after reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/core/service/portal_probe.hpp"

namespace kiv::platform::capture {

struct PortalImage {
  std::vector<std::uint8_t> bytes;
};
struct PortalUnavailable {};  // the route does not apply: try the next one
struct PortalFailed {
  std::string message;  // the person or the portal refused
};
using PortalScreenshotResult = std::variant<PortalImage, PortalUnavailable, PortalFailed>;

// One request, blocking the calling thread for at most `limit` (30 s by
// default) plus the file read.
PortalScreenshotResult portal_screenshot(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether some connection owns the portal's bus name: the health report's
// probe too, so it lives below both.
using core::portal_available;

// The local file path of a portal's file URI: scheme `file`, host empty or
// localhost, an absolute percent-decoded path; none for any other URI.
std::optional<std::string> portal_file_path(const std::string& uri);

// A fresh handle token: five letters, "_", ten of [A-Za-z0-9]; none when the
// system's random source gives nothing.
std::optional<std::string> portal_handle_token();

}  // namespace kiv::platform::capture
