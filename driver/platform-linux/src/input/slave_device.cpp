#include "input/slave_device.hpp"

#include <xcb/xinput.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "input/mpx_pool.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::input {

using namespace std::chrono_literals;

Result<std::int32_t> wait_for_slave_device(const x11::XConnection& conn, std::string_view name, std::uint16_t use,
                                           std::chrono::milliseconds limit) {
  const auto deadline = session::action_deadline_after(limit);
  for (;;) {
    auto devices = list_input_devices(conn);
    if (!devices) return fail(devices.error());
    for (const auto& d : *devices)
      if (d.use == use && d.name == name) return d.id;
    if (session::Clock::now() >= deadline)
      return fail("timed out waiting for X input slave device '" + std::string(name) + "'");
    std::this_thread::sleep_until(std::min(session::action_deadline_after(50ms), deadline));
  }
}

Result<Done> wait_for_device_gone(const x11::XConnection& conn, std::string_view name,
                                  std::chrono::milliseconds limit) {
  const auto deadline = session::action_deadline_after(limit);
  for (;;) {
    auto devices = list_input_devices(conn);
    if (!devices) return fail(devices.error());
    bool listed = false;
    for (const auto& d : *devices) listed = listed || d.name == name;
    if (!listed) return Done{};
    if (session::Clock::now() >= deadline) return fail("the unplugged '" + std::string(name) + "' is still listed");
    std::this_thread::sleep_until(std::min(session::action_deadline_after(20ms), deadline));
  }
}

void flatten_slave_acceleration(const x11::XConnection& conn, std::int32_t device) {
  auto profile = conn.atom("libinput Accel Profile Enabled", true);
  if (!profile || *profile == XCB_ATOM_NONE) return;
  auto r = conn.reply(xcb_input_xi_get_property(conn.get(), static_cast<xcb_input_device_id_t>(device), 0, *profile,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 16),
                      xcb_input_xi_get_property_reply, "XIGetProperty");
  if (!r || (*r)->format != 8 || (*r)->num_items < 2 || (*r)->num_items > 8) return;
  std::vector<std::uint8_t> flat((*r)->num_items, 0);
  flat[1] = 1;
  (void)conn.check(xcb_input_xi_change_property_checked(conn.get(), static_cast<xcb_input_device_id_t>(device),
                                                        XCB_PROP_MODE_REPLACE, 8, *profile, (*r)->type,
                                                        static_cast<std::uint32_t>(flat.size()), flat.data()),
                   "XIChangeProperty");
}

}  // namespace kiv::platform::input
