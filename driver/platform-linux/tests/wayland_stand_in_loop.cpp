#include "wayland_stand_in_loop.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server-core.h>

#include <cstring>

namespace kiv::platform::test {

void listen_wayland_stand_in(wl_display* display, const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(socket_path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      wl_display_add_socket_fd(display, fd) != 0)
    ::close(fd);
}

std::thread serve_wayland_stand_in(wl_display* display, const std::atomic<bool>& stop) {
  return std::thread([display, &stop] {
    wl_event_loop* loop = wl_display_get_event_loop(display);
    while (!stop) {
      wl_display_flush_clients(display);
      wl_event_loop_dispatch(loop, 20);
    }
  });
}

}  // namespace kiv::platform::test
