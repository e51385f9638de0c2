#include "drag/xsend.hpp"

#include <algorithm>
#include <cstring>

#include "session/action_scope.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::drag {
namespace {

struct Target {
  xcb_window_t window = 0;
  std::int16_t x = 0, y = 0, root_x = 0, root_y = 0;
};

std::int16_t clamp16(std::int32_t v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }

// The deepest child of `window` under the point, with the point in its
// coordinates and on the root.
Result<Target> deepest_under(const x11::XConnection& conn, std::uint64_t window, std::int32_t x, std::int32_t y) {
  if (!x11::fits_x11(window)) return fail("window " + std::to_string(window) + " is out of X11 range");
  Target t;
  t.window = static_cast<xcb_window_t>(window);
  t.x = clamp16(x);
  t.y = clamp16(y);
  for (int depth = 0; depth < 32; ++depth) {
    auto tr = conn.reply(xcb_translate_coordinates(conn.get(), t.window, t.window, t.x, t.y),
                         xcb_translate_coordinates_reply, "TranslateCoordinates");
    if (!tr) return fail(tr.error());
    xcb_window_t child = (*tr)->child;
    if (child == XCB_NONE) break;
    auto into = conn.reply(xcb_translate_coordinates(conn.get(), t.window, child, t.x, t.y),
                           xcb_translate_coordinates_reply, "TranslateCoordinates");
    if (!into) return fail(into.error());
    t.window = child;
    t.x = (*into)->dst_x;
    t.y = (*into)->dst_y;
  }
  auto root = conn.reply(xcb_translate_coordinates(conn.get(), t.window, conn.root(), t.x, t.y),
                         xcb_translate_coordinates_reply, "TranslateCoordinates");
  if (!root) return fail(root.error());
  t.root_x = (*root)->dst_x;
  t.root_y = (*root)->dst_y;
  return t;
}

// Leaves the thread's action for the life of the object: a release must go
// out even when the action was cancelled, whose connections are shut down.
class OutsideAction {
 public:
  explicit OutsideAction(bool leave) : leave_(leave) {
    if (leave_) previous_ = session::enter_action_scope(nullptr);
  }
  ~OutsideAction() {
    if (leave_) session::exit_action_scope(std::move(previous_));
  }

 private:
  bool leave_;
  std::shared_ptr<session::ActionContext> previous_;
};

Result<Done> send(std::uint8_t code, std::uint32_t mask, std::uint64_t window, std::int32_t x, std::int32_t y,
                  std::uint8_t button, bool gated) {
  OutsideAction outside(!gated);
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto target = deepest_under(*conn, window, x, y);
  if (!target) return fail(target.error());
  CorePointerEvent e;
  e.code = code;
  e.detail = code == 6 ? 0 : button;
  e.root = conn->root();
  e.event = target->window;
  e.root_x = target->root_x;
  e.root_y = target->root_y;
  e.event_x = target->x;
  e.event_y = target->y;
  // A press carries no button yet; motion and release carry the held one.
  e.state = code == 4 ? 0 : button_state_mask(button);
  std::uint8_t wire[32];
  encode_core_pointer_event(e, wire);
  auto write = [&]() -> Result<Done> {
    auto cookie = xcb_send_event_checked(conn->get(), 0, target->window, mask, reinterpret_cast<const char*>(wire));
    return conn->check(cookie, "SendEvent");
  };
  if (!gated) return write();
  return session::input_send_gate(write);
}

}  // namespace

std::uint16_t button_state_mask(std::uint8_t button) {
  return button >= 1 && button <= 5 ? static_cast<std::uint16_t>(0x100u << (button - 1)) : 0;
}

void encode_core_pointer_event(const CorePointerEvent& e, std::uint8_t out[32]) {
  std::memset(out, 0, 32);
  auto put16 = [&](int at, std::uint16_t v) { std::memcpy(out + at, &v, 2); };
  auto put32 = [&](int at, std::uint32_t v) { std::memcpy(out + at, &v, 4); };
  out[0] = e.code;
  out[1] = e.detail;
  put32(8, e.root);
  put32(12, e.event);
  put16(20, static_cast<std::uint16_t>(e.root_x));
  put16(22, static_cast<std::uint16_t>(e.root_y));
  put16(24, static_cast<std::uint16_t>(e.event_x));
  put16(26, static_cast<std::uint16_t>(e.event_y));
  put16(28, e.state);
  out[30] = 1;  // same screen
}

Result<Done> x11_send_button_press(std::uint64_t window, std::int32_t x, std::int32_t y, std::uint8_t button) {
  return send(4, XCB_EVENT_MASK_BUTTON_PRESS, window, x, y, button, true);
}
Result<Done> x11_send_held_motion(std::uint64_t window, std::int32_t x, std::int32_t y, std::uint8_t button) {
  return send(6, XCB_EVENT_MASK_POINTER_MOTION, window, x, y, button, true);
}
Result<Done> x11_send_button_release(std::uint64_t window, std::int32_t x, std::int32_t y, std::uint8_t button) {
  return send(5, XCB_EVENT_MASK_BUTTON_RELEASE, window, x, y, button, false);
}

}  // namespace kiv::platform::drag
