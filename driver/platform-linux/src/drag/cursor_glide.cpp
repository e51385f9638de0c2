#include "drag/cursor_glide.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::platform::drag {
namespace {

namespace asio = boost::asio;

// Shows the button released when the glide ends, however it ends.
struct ReleaseOnExit {
  const std::string& key;
  ~ReleaseOnExit() { pointer::send_agent_cursor_update(key, pointer::ButtonHeldUpdate{false}); }
};

}  // namespace

core::Task<void> drag_cursor_glide(CursorGlide glide) {
  pointer::send_agent_cursor_update(glide.key, pointer::VisibilityUpdate{true});
  pointer::send_agent_cursor_update(glide.key, pointer::ButtonHeldUpdate{true});
  ReleaseOnExit release{glide.key};
  const std::uint64_t n = glide.steps == 0 ? 1 : glide.steps;
  const auto pause = std::chrono::milliseconds(glide.duration_ms / n);
  auto executor = co_await asio::this_coro::executor;
  for (std::uint64_t i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    const pointer::ScreenPoint p{glide.start.first + t * (glide.end.first - glide.start.first) + kCursorFrameOffset.first,
                                 glide.start.second + t * (glide.end.second - glide.start.second) +
                                     kCursorFrameOffset.second};
    pointer::send_agent_cursor_update(glide.key, pointer::PositionUpdate{p, pointer::kRestHeading});
    if (i == n || pause.count() == 0) continue;
    asio::steady_timer timer(executor, pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // cancelled: the call is going away
  }
}

void drag_cursor_glide_step(const std::string& key, pointer::ScreenPoint point) {
  pointer::move_agent_cursor_to(key, point);
}

void start_glide(const std::string& key, pointer::ScreenPoint point) {
  drag_cursor_glide_step(key, point);
  pointer::record_cursor_position(key, point.first, point.second);
  pointer::send_agent_cursor_update(key, pointer::PositionUpdate{point, std::nullopt});
  pointer::send_agent_cursor_update(key, pointer::TargetPointUpdate{point});
}

void show_cursor_pose(const std::string& key, pointer::ScreenPoint point) {
  pointer::record_cursor_position(key, point.first, point.second);
  pointer::send_agent_cursor_update(
      key, pointer::PositionUpdate{{point.first + kCursorFrameOffset.first, point.second + kCursorFrameOffset.second},
                                   pointer::kRestHeading});
}

}  // namespace kiv::platform::drag
