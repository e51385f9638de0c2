#include "kiv/core/driver_core.hpp"

#include <unistd.h>

namespace kiv::core {

std::unique_ptr<DriverCore> make_driver_core() {
  auto core = std::make_unique<DriverCore>();
  core->own_pid = static_cast<std::int64_t>(::getpid());
  return core;
}

}  // namespace kiv::core
