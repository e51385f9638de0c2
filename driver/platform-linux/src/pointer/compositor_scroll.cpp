#include "pointer/compositor_scroll.hpp"

#include <algorithm>
#include <cstdio>

#include "compositor/kiv_compositor_input.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::pointer {
namespace {

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

Result<std::vector<std::string>> compositor_scroll_lines(const CompositorScrollRequest& request) {
  if (request.pid == 0) return fail("kiv-compositor target pid must be positive");
  const std::string target = "root:" + std::to_string(request.pid);
  // One notch of the compositor's wheel is 15 units, as a mouse wheel's.
  const std::string word = proc::ascii_lower(request.direction);
  int axis = 0;
  double value = 0;
  if (word == "up") axis = 0, value = -15.0;
  else if (word == "down" || word == "page") axis = 0, value = 15.0;
  else if (word == "left") axis = 1, value = -15.0;
  else if (word == "right") axis = 1, value = 15.0;
  else return fail("unsupported kiv-compositor scroll direction " + request.direction);
  std::vector<std::string> lines{"m " + target + " 0 " + one_decimal(request.x) + " " + one_decimal(request.y)};
  const std::string wheel = "a " + target + " 0 " + std::to_string(axis) + " " + one_decimal(value);
  lines.insert(lines.end(), std::max<std::uint32_t>(request.count, 1), wheel);
  return lines;
}

Result<Done> compositor_scroll_step(const CompositorScrollRequest& request) {
  auto lines = compositor_scroll_lines(request);
  if (!lines) return fail(lines.error());
  return session::input_send_gate([&] { return compositor::send_compositor_command(*lines); });
}

}  // namespace kiv::platform::pointer
