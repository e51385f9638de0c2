#include "input/qt5_focus_bridge.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "element/synthetic_focus.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::input {
namespace {

constexpr std::uint8_t kFocusIn = element::kFocusInCode;
constexpr std::uint8_t kFocusOut = element::kFocusOutCode;

std::optional<std::string> read_maps(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens the input connection and sends one focus event through the gate.
// The FocusOut gives back what the FocusIn took, so it goes out after the
// action's end too: outside the action, on a connection of its own.
Result<Done> focus_event(xcb_window_t window, std::uint8_t type) {
  if (type != kFocusIn) {
    auto action = session::enter_action_scope(nullptr);
    auto conn = x11::open_x11_input_connection();
    Result<Done> sent = conn ? send_focus_change_event(*conn, window, type) : Result<Done>(fail(conn.error()));
    session::exit_action_scope(std::move(action));
    return sent;
  }
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto permit = session::acquire_send_permit();
  if (!permit) return fail(permit.error());
  return send_focus_change_event(*conn, window, type);
}

}  // namespace

Result<Done> send_focus_change_event(const x11::XConnection& conn, xcb_window_t window, std::uint8_t type) {
  element::FocusEvent event;
  event.code = type;
  event.event_window = window;
  // The event is the request's 32 bytes after its header; sent checked, so a
  // window that went away is reported.
  const auto request = element::synthetic_focus_request(window, event);
  std::array<char, 32> body{};
  std::memcpy(body.data(), request.data() + 12, body.size());
  return conn.check(xcb_send_event_checked(conn.get(), 0, window, XCB_EVENT_MASK_FOCUS_CHANGE, body.data()),
                    "SendEvent");
}

bool maps_name_qt5(const std::string& maps) {
  return maps.find("libQt5Gui") != std::string::npos || maps.find("libQt5Widgets") != std::string::npos;
}

Result<Qt5BridgeWrite> qt5_focus_bridge_insert(std::uint32_t pid, std::uint64_t window,
                                               const std::function<Result<Done>()>& write) {
  auto maps = read_maps(pid);
  if (!maps || !maps_name_qt5(*maps)) return fail("not a Qt5 process; synthetic-FocusIn bridge workaround skipped");
  if (!x11::fits_x11(window)) return fail("window " + std::to_string(window) + " is out of X11 range");
  const auto w = static_cast<xcb_window_t>(window);
  if (auto in = focus_event(w, kFocusIn); !in) return fail(in.error());
  // Qt moves its focus on the next turn of its event loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Qt5BridgeWrite out;
  // The write is input too: none once the action is over.
  if (auto ctx = session::current_action_context(); ctx && (ctx->cancelled() || ctx->expired()))
    out.write = fail(session::foreground_timeout_error());
  else
    out.write = write();
  // The window is told it lost the focus again, also after a failed write.
  if (auto back = focus_event(w, kFocusOut); !back) out.focus_out_error = back.error();
  return out;
}

}  // namespace kiv::platform::input
