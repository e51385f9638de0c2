#include "input/uinput_pointer.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "input/feeder.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::input {

std::string sanitize_device_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '_';
    } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      out += '_';  // U+0080..U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string uinput_device_name(std::string_view name) {
  std::string s = sanitize_device_name(name);
  if (s.size() <= 78) return s;
  std::size_t cut = 78;
  // Back to the start of the character that straddles the limit.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
  return s.substr(0, cut);
}

Error uinput_unavailable(const std::string& reason) {
  return Error("Linux uinput device unavailable: " + reason, ErrorKind::uinput_unavailable);
}

int kernel_uinput_control(int fd, const UinputRequest& r) {
  if (r.request == UI_DEV_SETUP) {
    uinput_setup setup{};
    setup.id.bustype = r.bustype;
    setup.id.vendor = r.vendor;
    setup.id.product = r.product;
    setup.id.version = r.version;
    std::strncpy(setup.name, r.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    setup.ff_effects_max = 0;
    return ::ioctl(fd, UI_DEV_SETUP, &setup);
  }
  if (r.request == UI_DEV_CREATE) return ::ioctl(fd, UI_DEV_CREATE);
  return ::ioctl(fd, r.request, r.value);
}

Result<std::shared_ptr<UinputPointer>> create_uinput_pointer_on(int fd, std::string_view name,
                                                                const UinputControl& control) {
  try {
    std::vector<UinputRequest> requests;
    auto bit = [&](unsigned long req, int value) { requests.push_back({req, value, "", 0, 0, 0, 0}); };
    bit(UI_SET_EVBIT, EV_KEY);
    for (int code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) bit(UI_SET_KEYBIT, code);
    bit(UI_SET_EVBIT, EV_REL);
    for (int code : {REL_X, REL_Y, REL_HWHEEL, REL_WHEEL}) bit(UI_SET_RELBIT, code);
    const std::string device = uinput_device_name(name);
    requests.push_back({UI_DEV_SETUP, 0, device, BUS_USB, 0x1234, 0x5678, 0x0111});
    requests.push_back({UI_DEV_CREATE, 0, "", 0, 0, 0, 0});
    for (const auto& r : requests) {
      if (control(fd, r) < 0) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        return fail(uinput_unavailable(reason));
      }
    }
    return std::shared_ptr<UinputPointer>(new UinputPointer(fd, device));
  } catch (const std::exception& e) {
    ::close(fd);
    return fail(uinput_unavailable(std::string("device creation panicked: ") + e.what()));
  } catch (...) {
    ::close(fd);
    return fail(uinput_unavailable("device creation panicked: unknown panic"));
  }
}

Result<std::shared_ptr<UinputPointer>> create_uinput_pointer(std::string_view name, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(uinput_unavailable(std::strerror(errno)));
  return create_uinput_pointer_on(fd, name);
}

UinputPointer::~UinputPointer() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Done> UinputPointer::write_events(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(uinput_unavailable(std::string("write failed: ") + std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return Done{};
}

Result<Done> UinputPointer::button(std::uint8_t x11_button, bool down) {
  auto code = uinput_button_code(x11_button);
  if (!code) return fail("unsupported button " + std::to_string(x11_button) + " for uinput pointer");
  auto bytes = input_event_record(EV_KEY, *code, down ? 1 : 0);
  auto sync = input_event_record(EV_SYN, SYN_REPORT, 0);
  bytes.insert(bytes.end(), sync.begin(), sync.end());
  // Releases are never held back by the send gate.
  if (!down) return write_events(bytes);
  return session::input_send_gate([&] { return write_events(bytes); });
}

Result<Done> UinputPointer::wheel(bool vertical, std::int32_t notches) {
  auto bytes = input_event_record(EV_REL, vertical ? REL_WHEEL : REL_HWHEEL, vertical ? -notches : notches);
  auto sync = input_event_record(EV_SYN, SYN_REPORT, 0);
  bytes.insert(bytes.end(), sync.begin(), sync.end());
  return session::input_send_gate([&] { return write_events(bytes); });
}

}  // namespace kiv::platform::input
