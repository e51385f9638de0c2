// Where a page action lands on the screen, for the agent's cursor overlay:
// whether the tab's document is visible, and the screen point of a viewport
// point (the viewport taken to sit at the bottom of the native window,
// centred horizontally, below the browser's own chrome).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/core/browser/cdp_connection.hpp"
#include "kiv/core/browser/targets.hpp"

namespace kiv::core {

struct PageOverlayRequest {
  std::optional<double> screen_x;
  std::optional<double> screen_y;
  std::string label;
  std::string window_text;
  std::uint64_t window_number = 0;
  bool page_visible = false;
  std::uint8_t mode = 0;
};

// What the overlay step reads of the action's resolved tab.
struct OverlayTab {
  CdpConnection::Handle connection;
  std::string session_id;
  CdpWindowBounds window_frame;
  std::string window_text;
  std::uint64_t window_number = 0;
};

using OverlaySink = std::function<boost::asio::awaitable<void>(PageOverlayRequest)>;

// Never fails: every failure reads as not visible.
boost::asio::awaitable<bool> page_is_visible(const CdpConnection::Handle& connection, std::string session_id);

// The screen point of (x, y) for a viewport of cw x ch in the native frame,
// or none when the numbers are not plausible.
std::optional<std::pair<double, double>> viewport_point_on_screen(double x, double y, double cw, double ch,
                                                                  const CdpWindowBounds& frame);

// Hands the overlay request to the platform and waits for it; never fails
// (a failure only drops the screen point).
boost::asio::awaitable<void> sync_page_overlay(std::string label, std::string caller_session, double x, double y,
                                               std::uint8_t mode, OverlayTab tab, OverlaySink sink);

}  // namespace kiv::core
