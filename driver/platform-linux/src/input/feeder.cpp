#include "input/feeder.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <cerrno>
#include <cstring>

#include "input/process_identity.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::input {

namespace {
constexpr std::uint16_t kEvSyn = 0, kEvKey = 1, kSynReport = 0;

Result<Done> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(std::string("uinput write failed: ") + std::strerror(errno), ErrorKind::uinput_unavailable));
    if (n == 0) return fail(Error(std::string("uinput write wrote nothing"), ErrorKind::uinput_unavailable));
    done += static_cast<std::size_t>(n);
  }
  return Done{};
}
}  // namespace

std::optional<std::uint16_t> uinput_button_code(std::uint8_t button) {
  switch (button) {
    case 1: return 0x110;
    case 2: return 0x112;
    case 3: return 0x111;
    default: return std::nullopt;
  }
}

std::vector<std::uint8_t> input_event_record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  std::vector<std::uint8_t> rec(24, 0);  // struct timeval (16) + type + code + value
  std::memcpy(rec.data() + 16, &type, 2);
  std::memcpy(rec.data() + 18, &code, 2);
  std::memcpy(rec.data() + 20, &value, 4);
  return rec;
}

UinputFeeder::UinputFeeder(int fd) : fd_(fd) {}

UinputFeeder::~UinputFeeder() {
  while (!held_.empty()) (void)write_key(held_.back(), false);
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<UinputFeeder>> UinputFeeder::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return fail(Error("uinput unavailable: cannot open " + path + ": " + std::strerror(errno),
                      ErrorKind::uinput_unavailable));
  }
  return std::make_unique<UinputFeeder>(fd);
}

bool uinput_route_usable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool background_route_usable() {
  if (is_kde_plasma_x11_session()) return false;
  auto conn = x11::XConnection::open_within_action();
  if (!conn) return false;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn->get(), &xcb_input_id);
  if (ext == nullptr || !ext->present) return false;
  auto v = conn->reply(xcb_input_xi_query_version(conn->get(), 2, 3), xcb_input_xi_query_version_reply,
                       "XIQueryVersion");
  return v && ((*v)->major_version > 2 || ((*v)->major_version == 2 && (*v)->minor_version >= 2));
}

Result<Done> UinputFeeder::write_key(std::uint16_t code, bool down) {
  if (down) {
    auto permit = session::acquire_send_permit();
    if (!permit) return fail(permit.error());
    auto rec = input_event_record(kEvKey, code, 1);
    auto syn = input_event_record(kEvSyn, kSynReport, 0);
    rec.insert(rec.end(), syn.begin(), syn.end());
    if (auto ok = write_all(fd_, rec.data(), rec.size()); !ok) return ok;
    held_.push_back(code);
    return Done{};
  }
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (*it == code) {
      held_.erase(std::next(it).base());
      break;
    }
  }
  auto rec = input_event_record(kEvKey, code, 0);
  auto syn = input_event_record(kEvSyn, kSynReport, 0);
  rec.insert(rec.end(), syn.begin(), syn.end());
  return write_all(fd_, rec.data(), rec.size());
}

Result<Done> UinputFeeder::press_button(std::uint8_t button) {
  auto code = uinput_button_code(button);
  if (!code) return fail("unsupported button " + std::to_string(button) + " for uinput pointer");
  return write_key(*code, true);
}

Result<Done> UinputFeeder::release_button(std::uint8_t button) {
  auto code = uinput_button_code(button);
  if (!code) return fail("unsupported button " + std::to_string(button) + " for uinput pointer");
  return write_key(*code, false);
}

Result<Done> UinputFeeder::press_key(std::uint8_t keycode) {
  if (keycode < 8) return fail("keycode " + std::to_string(keycode) + " has no uinput key");
  return write_key(static_cast<std::uint16_t>(keycode - 8), true);
}

Result<Done> UinputFeeder::release_key(std::uint8_t keycode) {
  if (keycode < 8) return fail("keycode " + std::to_string(keycode) + " has no uinput key");
  return write_key(static_cast<std::uint16_t>(keycode - 8), false);
}

XTestMasterFeeder::XTestMasterFeeder(std::unique_ptr<x11::XConnection> conn, std::uint16_t master)
    : conn_(std::move(conn)), xtest_(std::make_unique<XTestInput>(*conn_, master)) {}

Result<std::unique_ptr<XTestMasterFeeder>> XTestMasterFeeder::open(std::uint16_t master_pointer) {
  auto conn = x11::open_x11_input_connection();
  if (!conn) return fail(conn.error());
  auto owned = std::make_unique<x11::XConnection>(std::move(*conn));
  auto set = owned->check(xcb_input_xi_set_client_pointer_checked(owned->get(), XCB_WINDOW_NONE, master_pointer),
                          "XISetClientPointer");
  if (!set) return fail(set.error());
  return std::unique_ptr<XTestMasterFeeder>(new XTestMasterFeeder(std::move(owned), master_pointer));
}

}  // namespace kiv::platform::input
