#include "input/server_check.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "proc/text.hpp"

namespace kiv::platform::input {
namespace {

std::string display_value() {
  const char* d = std::getenv("DISPLAY");
  if (d == nullptr || !proc::valid_utf8(d)) return "";
  return d;
}

}  // namespace

std::optional<std::string> x_server_process_name(const std::string& lock_dir) {
  std::string display = display_value();
  auto colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string number = display.substr(colon + 1);
  number = proc::trim(number.substr(0, number.find('.')));
  if (number.empty()) return std::nullopt;
  std::ifstream lock(lock_dir + "/.X" + number + "-lock");
  if (!lock) return std::nullopt;
  std::stringstream ss;
  ss << lock.rdbuf();
  const std::string pid = proc::trim(ss.str());
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  char target[4096];
  const auto n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<std::size_t>(n));
    std::string name = path.substr(path.rfind('/') + 1);
    if (!name.empty() && proc::valid_utf8(name)) return name;
  }
  std::ifstream comm("/proc/" + pid + "/comm");
  if (!comm) return std::nullopt;
  std::stringstream c;
  c << comm.rdbuf();
  std::string name = proc::trim(c.str());
  if (name.empty()) return std::nullopt;
  return name;
}

Result<Done> check_mpx_capable_server(const x11::XConnection& conn) {
  const xcb_setup_t* setup = conn.setup();
  std::string vendor(xcb_setup_vendor(setup), static_cast<std::size_t>(xcb_setup_vendor_length(setup)));
  if (proc::ascii_lower(vendor).find("tigervnc") != std::string::npos)
    return fail("parallel_mouse_drag is not supported on this X server ('" + vendor +
                "'). Xtigervnc exposes only its built-in VNC/XTEST devices, so Linux uinput/libinput pointers cannot "
                "become real X input devices here.");
  if (x_server_process_name() == std::optional<std::string>("Xtigervnc")) {
    std::string display = display_value();
    return fail("parallel_mouse_drag is not supported on display " + (display.empty() ? "<unknown>" : display) +
                " because the active X server is Xtigervnc. Xtigervnc exposes only its built-in VNC/XTEST devices, "
                "so Linux uinput/libinput pointers cannot become real X input devices in this environment.");
  }
  return Done{};
}

}  // namespace kiv::platform::input
