// Opening the socket of an X display ourselves, so that it can be handed to
// the action before the X set-up handshake starts: a server that accepts the
// connection and then never answers would otherwise hold xcb_connect without
// bound, out of reach of the action's cancel.
//
//   auto socket = x11::open_display_socket(":1");   // or nullptr: $DISPLAY
//   // register socket->fd, then:
//   xcb_connection_t* c = xcb_connect_to_fd(socket->release(), auth);
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kiv::platform::x11 {

// A connected, not yet set-up socket of an X display and the facts of the
// display name that the set-up needs.
class DisplaySocket {
 public:
  DisplaySocket() = default;
  DisplaySocket(DisplaySocket&& other) noexcept;
  DisplaySocket& operator=(DisplaySocket&& other) noexcept;
  ~DisplaySocket();
  DisplaySocket(const DisplaySocket&) = delete;
  DisplaySocket& operator=(const DisplaySocket&) = delete;

  int fd() const { return fd_; }
  // Gives the descriptor away (to xcb_connect_to_fd, which closes it).
  int release();

  int display = 0;
  int screen = 0;

 private:
  friend std::optional<DisplaySocket> open_display_socket(const char*, std::chrono::steady_clock::time_point,
                                                          const std::function<bool()>&);
  int fd_ = -1;
};

// Connects to the display's socket: ":N" and "unix:N" go to the local
// socket (abstract first, then /tmp/.X11-unix/XN, as xcb does), "host:N" to
// TCP port 6000 + N. A connect that is slow to complete is given up at
// `deadline` or once `stop` says so. Empty when the name is of another form
// or nothing answers the connect: the caller then connects the ordinary way,
// which reports the failure in xcb's own words.
std::optional<DisplaySocket> open_display_socket(const char* display, std::chrono::steady_clock::time_point deadline,
                                                 const std::function<bool()>& stop);

// The authorization xcb would send for this socket: the best
// MIT-MAGIC-COOKIE-1 entry of the authority file for the peer's address and
// the display number. Empty when there is none (the server may not ask).
class DisplayAuth {
 public:
  explicit DisplayAuth(const DisplaySocket& socket);
  // nullptr without an entry.
  xcb_auth_info_t* get() { return found_ ? &info_ : nullptr; }

 private:
  bool found_ = false;
  std::string name_;
  std::string data_;
  xcb_auth_info_t info_{};
};

}  // namespace kiv::platform::x11
