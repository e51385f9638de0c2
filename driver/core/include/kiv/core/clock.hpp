// The clocks the pipeline reads, behind one interface so that limits measured
// in seconds (lane grace, capture lifetime, streak window) are tested without
// waiting.
#pragma once

#include <chrono>
#include <memory>

namespace kiv::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Real time (for timestamps in milliseconds of the Unix epoch).
  virtual std::chrono::system_clock::time_point system_now() const = 0;
};

// The real clocks.
std::shared_ptr<const Clock> system_clocks();

// Milliseconds of the Unix epoch; 0 when the clock reads before the epoch.
std::uint64_t unix_millis(const Clock& clock);

}  // namespace kiv::core
