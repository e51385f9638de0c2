#include "atspi/native/debug.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kiv::platform::atspi {

namespace {
// 0: not overridden; 1: on; 2: off.
std::atomic<int> override_state{0};
}  // namespace

bool atspi_debug_enabled() {
  int o = override_state.load(std::memory_order_relaxed);
  if (o != 0) return o == 1;
  static const bool from_environment = std::getenv("KIV_ATSPI_DEBUG") != nullptr;
  return from_environment;
}

void write_debug_line(const std::string& message) {
  std::string line = "[kiv-atspi] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void override_atspi_debug_for_tests(std::optional<bool> on) {
  override_state = on ? (*on ? 1 : 2) : 0;
}

std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::string debug_optional(const std::optional<std::uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace kiv::platform::atspi
