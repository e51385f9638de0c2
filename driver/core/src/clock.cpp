#include "kiv/core/clock.hpp"

namespace kiv::core {
namespace {
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

std::shared_ptr<const Clock> system_clocks() {
  static const auto clock = std::make_shared<const RealClock>();
  return clock;
}

std::uint64_t unix_millis(const Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kiv::core
