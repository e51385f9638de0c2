// The wait for the drawn agent cursor to arrive before a desktop click on
// native Wayland: the click asks the cursor overlay to bring the named
// cursor to the click's screen point and sends nothing until the overlay
// reports that it is there. An overlay serves the request channel; the
// request carries a one-shot completion that the overlay fires on arrival
// or drops to say the cursor will not arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kiv/core/pipeline/driver_tool.hpp"
#include "pointer/agent_cursor.hpp"

namespace kiv::platform::pointer {

struct ArrivalSignal;

// The overlay's side of one arrival: `arrive` reports the cursor there;
// dropping the sender unanswered reports that it will not arrive.
class ArrivalSender {
 public:
  explicit ArrivalSender(std::shared_ptr<ArrivalSignal> signal) : signal_(std::move(signal)) {}
  ArrivalSender(ArrivalSender&&) noexcept = default;
  ArrivalSender& operator=(ArrivalSender&& other) noexcept;
  ArrivalSender(const ArrivalSender&) = delete;
  ArrivalSender& operator=(const ArrivalSender&) = delete;
  ~ArrivalSender();
  void arrive();
  // False once the click stopped waiting (it timed out or went away).
  bool waiting() const;

 private:
  std::shared_ptr<ArrivalSignal> signal_;
};

struct CursorArrivalRequest {
  std::string key;
  ScreenPoint point;
  ArrivalSender done;
};

// The overlay's request channel: a bounded queue the overlay takes
// requests from. A request it cannot take is refused at once, never held.
class CursorArrivalChannel {
 public:
  explicit CursorArrivalChannel(std::size_t capacity = 8) : capacity_(capacity) {}
  // False when the channel is full or closed; the request is then dropped.
  bool offer(CursorArrivalRequest request);
  // The overlay's end: the next request, waiting at most `wait`.
  std::optional<CursorArrivalRequest> take(std::chrono::milliseconds wait);
  // Refuses later offers and drops the queued requests unanswered.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<CursorArrivalRequest> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

// What the process knows of a Wayland overlay that draws the agent cursor.
struct WaylandCursorOverlay {
  bool available = false;                 // a Wayland cursor overlay exists
  bool arrival_renderer_running = false;  // it animates arrivals
  bool switched_on = false;               // the agent cursor overlay is switched on
  std::shared_ptr<CursorArrivalChannel> channel;  // none: never set up
};
// Settles the overlay facts once for the process (the first call wins; the
// answer says whether this call settled them). Until then, and on a
// desktop with no overlay, the overlay is unavailable.
bool settle_wayland_cursor_overlay(WaylandCursorOverlay overlay);
WaylandCursorOverlay wayland_cursor_overlay();

// The overlay reports the cursor of `key` arrived at the point of its
// waiting request. False when no request of that cursor waits.
bool complete_cursor_arrival(const std::string& key);

inline constexpr std::chrono::milliseconds kCursorArrivalLimit{10000};

// Whether a desktop click waits for the cursor: on native Wayland with an
// available overlay, for a named cursor the pipeline has not marked.
bool cursor_arrival_wait_applies(const WaylandCursorOverlay& overlay, bool native_wayland, const std::string& key);

// The arrival step of a click whose wait applies: switches the cursor on
// and records the point, then, unless the overlay is switched off, asks the
// overlay and waits at most `limit`. Nothing when the click may go on; the
// reason it may not otherwise. The request is withdrawn however it ends.
core::Task<std::optional<std::string>> cursor_arrival_step(WaylandCursorOverlay overlay, std::string key,
                                                           ScreenPoint point,
                                                           std::chrono::milliseconds limit = kCursorArrivalLimit);

}  // namespace kiv::platform::pointer
