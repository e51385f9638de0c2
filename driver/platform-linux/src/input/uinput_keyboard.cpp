#include "input/uinput_keyboard.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <unistd.h>
#include <xcb/xinput.h>
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "input/feeder.hpp"
#include "input/key_delivery.hpp"
#include "input/slave_device.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::input {

namespace {

using namespace std::chrono_literals;

Result<Done> write_record(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) {
  const auto rec = input_event_record(type, code, value);
  std::size_t done = 0;
  while (done < rec.size()) {
    const ssize_t n = ::write(fd, rec.data() + done, rec.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string(std::strerror(n < 0 ? errno : EIO)));
    done += static_cast<std::size_t>(n);
  }
  return Done{};
}

struct KeyboardTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<UinputKeyboard>> keyboards;
};
KeyboardTable& table() {
  static KeyboardTable t;
  return t;
}

}  // namespace

UinputDeviceLayer kernel_uinput_layer(const std::string& path) {
  UinputDeviceLayer layer;
  layer.open = [path]() -> Result<int> {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(uinput_unavailable(std::strerror(errno)));
    return fd;
  };
  return layer;
}

Error master_keyboard_vanished(std::int32_t id) {
  return Error("master keyboard " + std::to_string(id) + " vanished");
}

Result<std::string> virtual_keyboard_device_name(std::string_view master_name, std::int32_t master_id) {
  constexpr std::string_view suffix = " keyboard";
  if (master_name.size() < suffix.size() || master_name.substr(master_name.size() - suffix.size()) != suffix)
    return fail(master_keyboard_vanished(master_id));
  return std::string(master_name.substr(0, master_name.size() - suffix.size())) + " uinput keyboard";
}

UinputKeyboard::~UinputKeyboard() {
  // Closing the descriptor destroys the kernel device; the X server then
  // drops its slave.
  if (fd_ >= 0) ::close(fd_);
}

Result<Done> UinputKeyboard::write_key(std::uint16_t code, bool press) {
  std::lock_guard lock(mutex_);
  if (auto ok = write_record(fd_, EV_KEY, code, press ? 1 : 0); !ok) return ok;
  return write_record(fd_, EV_SYN, SYN_REPORT, 0);
}

Result<std::shared_ptr<UinputKeyboard>> create_uinput_keyboard(std::string_view name, const UinputDeviceLayer& layer) {
  auto opened = layer.open ? layer.open() : Result<int>(fail(uinput_unavailable("no device layer")));
  if (!opened) return fail(opened.error().kind() == ErrorKind::uinput_unavailable
                               ? opened.error()
                               : uinput_unavailable(opened.error().message()));
  const int fd = *opened;
  try {
    std::vector<UinputRequest> requests;
    requests.push_back({UI_SET_EVBIT, EV_KEY, "", 0, 0, 0, 0});
    for (int code = 1; code <= 255; ++code) requests.push_back({UI_SET_KEYBIT, code, "", 0, 0, 0, 0});
    const std::string device = uinput_device_name(name);
    requests.push_back({UI_DEV_SETUP, 0, device, BUS_USB, 0x1234, 0x5678, 0x0111});
    requests.push_back({UI_DEV_CREATE, 0, "", 0, 0, 0, 0});
    for (const auto& r : requests) {
      if (layer.control(fd, r) < 0) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        return fail(uinput_unavailable(reason));
      }
    }
    return std::shared_ptr<UinputKeyboard>(new UinputKeyboard(fd, device));
  } catch (const std::exception& e) {
    ::close(fd);
    return fail(uinput_unavailable(std::string("device creation panicked: ") + e.what()));
  } catch (...) {
    ::close(fd);
    return fail(uinput_unavailable("device creation panicked: unknown panic"));
  }
}

Result<Done> write_key_event(KeyDeliveryState& state, std::uint16_t code, bool press) {
  Result<Done> written = Done{};
  if (press) {
    // Refused presses write nothing and count nothing.
    auto permit = session::acquire_send_permit();
    if (!permit) return fail(permit.error());
    written = state.keyboard->write_key(code, true);
  } else {
    written = state.keyboard->write_key(code, false);
  }
  ++state.written;
  state.held.erase(std::remove(state.held.begin(), state.held.end(), code), state.held.end());
  if (press) state.held.push_back(code);
  return written;
}

void finish_key_delivery(KeyDeliveryState& state) {
  if (state.keyboard) {
    while (!state.held.empty()) (void)write_key_event(state, state.held.back(), false);
    if (state.written > state.confirmed) forget_virtual_keyboard(state.session_key);
  }
  state.keyboard.reset();
}

std::shared_ptr<UinputKeyboard> find_virtual_keyboard(const std::string& session_key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.keyboards.find(session_key);
  return it == t.keyboards.end() ? nullptr : it->second;
}

void remember_virtual_keyboard(const std::string& session_key, std::shared_ptr<UinputKeyboard> keyboard) {
  std::shared_ptr<UinputKeyboard> replaced;  // dropped outside the lock
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto& slot = t.keyboards[session_key];
  replaced = std::exchange(slot, std::move(keyboard));
}

void forget_virtual_keyboard(const std::string& session_key) {
  std::shared_ptr<UinputKeyboard> dropped;
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.keyboards.find(session_key);
  if (it == t.keyboards.end()) return;
  dropped = std::move(it->second);
  t.keyboards.erase(it);
}

Result<Done> disable_key_repeat(const x11::XConnection& conn, std::int32_t device) {
  const auto refused = [device] {
    return fail(Error("could not turn off key repeat on the virtual keyboard " + std::to_string(device)));
  };
  auto xkb = conn.reply(xcb_xkb_use_extension(conn.get(), 1, 0), xcb_xkb_use_extension_reply, "XkbUseExtension");
  if (!xkb || !(*xkb)->supported) return refused();
  const auto spec = static_cast<xcb_xkb_device_spec_t>(device);
  std::uint8_t per_key_repeat[32] = {};
  auto set = conn.check(xcb_xkb_set_controls_checked(conn.get(), spec, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     XCB_XKB_BOOL_CTRL_REPEAT_KEYS, 0,
                                                     XCB_XKB_CONTROL_CONTROLS_ENABLED, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, per_key_repeat),
                        "XkbSetControls");
  if (!set) return refused();
  auto controls = conn.reply(xcb_xkb_get_controls(conn.get(), spec), xcb_xkb_get_controls_reply, "XkbGetControls");
  if (!controls || ((*controls)->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) != 0) return refused();
  return Done{};
}

Result<std::shared_ptr<UinputKeyboard>> make_virtual_keyboard(const std::string& session_key,
                                                              const MpxDevices& devices,
                                                              const UinputDeviceLayer& layer) {
  auto conn = x11::XConnection::open();
  if (!conn) return fail(conn.error());
  auto listed = list_input_devices(*conn);
  if (!listed) return fail(listed.error());
  auto master = std::find_if(listed->begin(), listed->end(),
                             [&](const InputDevice& d) { return d.id == devices.master_keyboard; });
  if (master == listed->end()) return fail(master_keyboard_vanished(devices.master_keyboard));
  auto name = virtual_keyboard_device_name(master->name, devices.master_keyboard);
  if (!name) return fail(name.error());
  // A keyboard of this session dropped a moment ago can still be listed.
  if (auto gone = wait_for_device_gone(*conn, *name); !gone) return fail(gone.error());

  auto keyboard = create_uinput_keyboard(*name, layer);
  if (!keyboard) return fail(keyboard.error());
  // From here the handle closes the device on every failure.
  auto slave = wait_for_slave_device(*conn, (*keyboard)->name(), kSlaveKeyboardUse);
  if (!slave) return fail(slave.error());
  (*keyboard)->set_slave_id(*slave);

  struct {
    xcb_input_attach_slave_t attach;
  } change{{XCB_INPUT_HIERARCHY_CHANGE_TYPE_ATTACH_SLAVE, 2, static_cast<xcb_input_device_id_t>(*slave),
            static_cast<xcb_input_device_id_t>(devices.master_keyboard)}};
  auto attached = conn->check(
      xcb_input_xi_change_hierarchy_checked(conn->get(), 1,
                                            reinterpret_cast<const xcb_input_hierarchy_change_t*>(&change.attach)),
      "XIChangeHierarchy(XIAttachSlave)");
  if (!attached) return fail(Error("XIChangeHierarchy(XIAttachSlave) failed: " + attached.error().message()));
  if (auto synced = conn->sync(); !synced) return fail(synced.error());
  if (auto repeat = disable_key_repeat(*conn, *slave); !repeat) return fail(repeat.error());

  // The first real key goes out only after the server reported the
  // device's own keys.
  auto watch = RawKeyWatch::open(*slave);
  if (!watch) return fail(watch.error());
  KeyDeliveryState warm{session_key, *keyboard, {}, 0, 0};
  Result<Done> written = write_key_event(warm, kWarmUpKeyCode, true);
  if (written) {
    session::sleep_within_action(10ms);
    written = write_key_event(warm, kWarmUpKeyCode, false);
    session::sleep_within_action(10ms);
  }
  const bool reported = written && (*watch)->await(warm.written);
  warm.confirmed = (*watch)->confirmed();
  // Not yet in the table: an unconfirmed warm-up forgets nothing of another.
  warm.session_key.clear();
  finish_key_delivery(warm);
  if (!written) return fail(written.error());
  if (!reported)
    return fail(Error("virtual keyboard: the X server did not report the new keyboard's warm-up key within 1.5s"));
  session::sleep_within_action(120ms);
  remember_virtual_keyboard(session_key, *keyboard);
  return *keyboard;
}

Result<std::shared_ptr<UinputKeyboard>> session_virtual_keyboard(const std::string& session_key,
                                                                 const MpxDevices& devices) {
  if (auto kept = find_virtual_keyboard(session_key)) return kept;
  return make_virtual_keyboard(session_key, devices);
}

UinputKeyRoute::UinputKeyRoute(std::string session_key, std::shared_ptr<UinputKeyboard> keyboard, XTestInput& in)
    : state_{std::move(session_key), std::move(keyboard), {}, 0, 0}, in_(in) {
  // XTestInput has taken the send gate for a press already.
  in_.set_key_writer([this](std::uint8_t keycode, bool press) -> Result<Done> {
    if (keycode < 8) return fail("keycode " + std::to_string(keycode) + " has no Linux key code");
    const auto code = static_cast<std::uint16_t>(keycode - 8);
    auto written = state_.keyboard->write_key(code, press);
    ++state_.written;
    state_.held.erase(std::remove(state_.held.begin(), state_.held.end(), code), state_.held.end());
    if (press) state_.held.push_back(code);
    return written;
  });
}

UinputKeyRoute::~UinputKeyRoute() { finish(false); }

void UinputKeyRoute::finish(bool confirmed) {
  if (finished_) return;
  finished_ = true;
  (void)in_.release_held();
  in_.set_key_writer(nullptr);
  if (confirmed) state_.confirmed = state_.written;
  finish_key_delivery(state_);
}

Result<std::shared_ptr<UinputKeyboard>> uinput_keyboard_if_usable(const std::string& session_key,
                                                                  const MpxDevices& devices) {
  if (!uinput_route_usable()) return std::shared_ptr<UinputKeyboard>();
  return session_virtual_keyboard(session_key, devices);
}

}  // namespace kiv::platform::input
