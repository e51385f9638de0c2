#include "atspi/native/dbus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <optional>

namespace kiv::platform::dbus {

namespace {

// The sd-bus timer is only a backstop; the caller's own wait decides.
constexpr auto kBackstop = std::chrono::seconds(2);

std::uint64_t micros(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us <= 0 ? 1 : static_cast<std::uint64_t>(us);
}

thread_local bool tl_dispatch = false;

// Buses whose dispatch thread runs. Connections kept for the whole process
// are never destroyed, so at exit their threads are stopped before the
// library's own statics go away (a message read during that teardown
// crashed the process after its work was done).
struct LiveBuses {
  std::mutex mutex;
  std::vector<Bus*> buses;
};
LiveBuses& live_buses() {
  static auto* live = new LiveBuses();
  return *live;
}
void stop_live_buses_at_exit() {
  std::vector<Bus*> buses;
  {
    std::lock_guard lock(live_buses().mutex);
    buses = live_buses().buses;
  }
  for (Bus* bus : buses) bus->stop_dispatch();
}
void register_exit_stop() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library's message statics are made first, so their clean-up runs
    // after this one.
    { sdbus::Variant warm; }
    std::atexit(stop_live_buses_at_exit);
  });
}

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Outcome<sdbus::MethodReply>> result;
};

}  // namespace

kiv::Expected<std::shared_ptr<Bus>, DbusError> Bus::connect(const std::string& address) {
  std::shared_ptr<Bus> bus(new Bus());
  try {
    bus->connection_ = sdbus::createSessionBusConnectionWithAddress(address);
  } catch (const sdbus::Error& e) {
    return kiv::unexpected(from_sdbus(e));
  }
  bus->start();
  return bus;
}

kiv::Expected<std::shared_ptr<Bus>, DbusError> Bus::connect_session() {
  std::shared_ptr<Bus> bus(new Bus());
  try {
    bus->connection_ = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return kiv::unexpected(from_sdbus(e));
  }
  bus->start();
  return bus;
}

void Bus::start() {
  register_exit_stop();
  sender_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
  std::lock_guard lock(live_buses().mutex);
  live_buses().buses.push_back(this);
}

void Bus::stop_dispatch() {
  std::lock_guard lock(stop_mutex_);
  stopping_ = true;
  wake();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

Bus::~Bus() {
  {
    std::lock_guard lock(live_buses().mutex);
    auto& v = live_buses().buses;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  stop_dispatch();
  match_slots_.clear();
  sender_.reset();
  connection_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Bus::wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool on_any_dispatch_thread() { return tl_dispatch; }

void Bus::loop() {
  loop_id_ = std::this_thread::get_id();
  tl_dispatch = true;
  bool broken = false;
  while (!stopping_) {
    sdbus::IConnection::PollData poll_data{};
    try {
      while (connection_->processPendingRequest()) {
        if (stopping_) return;
      }
      poll_data = connection_->getEventLoopPollData();
    } catch (const sdbus::Error&) {
      broken = true;
      break;
    }
    pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake_fd_, POLLIN, 0}};
    int timeout = poll_data.getPollTimeout();
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) {
      broken = true;
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // Let sd-bus see the hang-up: it fails the pending calls, then reports the end.
      try {
        while (connection_->processPendingRequest()) {
        }
      } catch (const sdbus::Error&) {
      }
      broken = true;
      break;
    }
  }
  if (broken && !stopping_) {
    closed_ = true;
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(closed_handler_);
    }
    if (handler) handler();
  }
}

kiv::Expected<sdbus::MethodCall, DbusError> Bus::new_call(const std::string& destination, const std::string& path,
                                                          const std::string& interface, const std::string& member) {
  if (!valid_bus_name(destination)) {
    return kiv::unexpected(DbusError{"org.freedesktop.DBus.Error.InvalidArgs", "invalid bus name '" + destination + "'"});
  }
  if (!valid_object_path(path)) {
    return kiv::unexpected(DbusError{"org.freedesktop.DBus.Error.InvalidArgs", "invalid object path '" + path + "'"});
  }
  try {
    auto proxy = sdbus::createProxy(*connection_, destination, path);
    return proxy->createMethodCall(interface, member);
  } catch (const sdbus::Error& e) {
    return kiv::unexpected(from_sdbus(e));
  }
}

Outcome<sdbus::MethodReply> Bus::call(sdbus::MethodCall& call, Clock::duration budget) {
  if (budget <= Clock::duration::zero()) return TimedOut{};
  auto deadline = Clock::now() + budget;
  auto waiter = std::make_shared<Waiter>();
  sdbus::PendingAsyncCall pending;
  try {
    pending = sender_->callMethod(
        call,
        [waiter](sdbus::MethodReply& reply, const sdbus::Error* error) {
          std::lock_guard lock(waiter->mutex);
          if (error != nullptr) waiter->result.emplace(from_sdbus(*error));
          else waiter->result.emplace(std::move(reply));
          waiter->cv.notify_all();
        },
        micros(budget + kBackstop));
  } catch (const sdbus::Error& e) {
    return from_sdbus(e);
  }
  wake();
  std::unique_lock lock(waiter->mutex);
  waiter->cv.wait_until(lock, deadline, [&] { return waiter->result.has_value(); });
  // A reply that is ready when the time runs out is still taken.
  if (waiter->result) return std::move(*waiter->result);
  lock.unlock();
  pending.cancel();
  return TimedOut{};
}

void Bus::call_async(sdbus::MethodCall& call, Clock::duration limit,
                     std::function<void(Outcome<sdbus::MethodReply>)> done) {
  auto started = Clock::now();
  try {
    sender_->callMethod(
        call,
        [done, started, limit](sdbus::MethodReply& reply, const sdbus::Error* error) {
          if (error == nullptr) {
            done(std::move(reply));
          } else if (Clock::now() - started >= limit && (error->getName() == "org.freedesktop.DBus.Error.NoReply" ||
                                                         error->getName() == "org.freedesktop.DBus.Error.Timeout")) {
            done(TimedOut{});
          } else {
            done(from_sdbus(*error));
          }
        },
        micros(limit));
  } catch (const sdbus::Error& e) {
    done(from_sdbus(e));
    return;
  }
  wake();
}

kiv::Expected<bool, DbusError> Bus::add_match(const std::string& rule, std::function<void(sdbus::Message&)> handler) {
  try {
    auto slot = connection_->addMatch(rule, std::move(handler));
    std::lock_guard lock(mutex_);
    match_slots_.push_back(std::shared_ptr<void>(slot.release(), slot.get_deleter()));
  } catch (const sdbus::Error& e) {
    return kiv::unexpected(from_sdbus(e));
  }
  wake();
  return true;
}

void Bus::set_closed_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  closed_handler_ = std::move(handler);
}

std::string Bus::unique_name() const {
  try {
    return connection_->getUniqueName();
  } catch (const sdbus::Error&) {
    return {};
  }
}

namespace {

bool name_char(char c, bool allow_dash) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         (allow_dash && c == '-');
}

}  // namespace

bool valid_bus_name(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  bool unique = name[0] == ':';
  std::size_t start = unique ? 1 : 0;
  if (name.size() == start || name[start] == '.') return false;
  int elements = 0;
  std::size_t pos = start;
  while (pos <= name.size()) {
    std::size_t dot = name.find('.', pos);
    std::size_t end = dot == std::string::npos ? name.size() : dot;
    if (end == pos) return false;
    // Elements of well-known names must not start with a digit.
    if (!unique && name[pos] >= '0' && name[pos] <= '9') return false;
    for (std::size_t i = pos; i < end; ++i) {
      if (!name_char(name[i], true)) return false;
    }
    ++elements;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return elements >= 2;
}

bool valid_object_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  char prev = '/';
  for (std::size_t i = 1; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') {
      if (prev == '/') return false;
    } else if (!name_char(c, false)) {
      return false;
    }
    prev = c;
  }
  return true;
}

std::optional<std::string> address_problem(const std::string& address) {
  if (address.empty()) return "empty address";
  std::size_t pos = 0;
  while (pos <= address.size()) {
    std::size_t semi = address.find(';', pos);
    std::string entry = address.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    if (!entry.empty()) {
      std::size_t colon = entry.find(':');
      if (colon == std::string::npos) return "missing transport in '" + entry + "'";
      std::string transport = entry.substr(0, colon);
      if (transport.empty()) return "empty transport in '" + entry + "'";
      std::string rest = entry.substr(colon + 1);
      bool has_place = false;
      std::size_t kpos = 0;
      while (!rest.empty() && kpos <= rest.size()) {
        std::size_t comma = rest.find(',', kpos);
        std::string kv = rest.substr(kpos, comma == std::string::npos ? std::string::npos : comma - kpos);
        std::size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) return "malformed key=value pair '" + kv + "'";
        std::string key = kv.substr(0, eq);
        std::string value = kv.substr(eq + 1);
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (value[i] == '%') {
            if (i + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
              return "bad escape in '" + kv + "'";
            }
          }
        }
        if (key == "path" || key == "abstract" || key == "dir" || key == "tmpdir" || key == "runtime" ||
            key == "host" || key == "port") {
          has_place = true;
        }
        if (comma == std::string::npos) break;
        kpos = comma + 1;
      }
      if (transport == "unix" && !has_place) return "unix address without path, abstract, dir, tmpdir or runtime";
      if ((transport == "tcp" || transport == "nonce-tcp") && !has_place) return "tcp address without host or port";
    }
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

}  // namespace kiv::platform::dbus
