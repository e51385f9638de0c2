#include "focus/screensaver.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "atspi/native/dbus.hpp"
#include "proc/text.hpp"

namespace kiv::platform::focus {
namespace {

using Clock = std::chrono::steady_clock;

class Query {
 public:
  Query(const std::string& service, std::chrono::nanoseconds limit)
      : service_(service), limit_(limit), deadline_(Clock::now() + limit) {}

  Clock::duration remaining() const { return deadline_ - Clock::now(); }
  std::string late() const { return service_ + " did not answer within " + format_limit(limit_); }

  // One call on `bus`, with the time left.
  Result<sdbus::MethodReply> call(dbus::Bus& bus, const std::string& destination, const std::string& path,
                                  const std::string& interface, const std::string& member,
                                  const std::function<void(sdbus::MethodCall&)>& args) {
    if (remaining() <= Clock::duration::zero()) return fail(late());
    auto message = bus.new_call(destination, path, interface, member);
    if (!message) return fail(message.error().text());
    try {
      args(*message);
    } catch (const sdbus::Error& e) {
      return fail(e.getName() + ": " + e.getMessage());
    }
    auto outcome = bus.call(*message, remaining());
    if (outcome.timed_out()) return fail(late());
    if (outcome.failed()) return fail(outcome.error().text());
    return std::move(outcome).value();
  }

  Result<std::shared_ptr<dbus::Bus>> connect(const std::string* address) {
    if (remaining() <= Clock::duration::zero()) return fail(late());
    auto bus = address ? dbus::Bus::connect(*address) : dbus::Bus::connect_session();
    if (!bus) return fail(bus.error().text());
    if (remaining() <= Clock::duration::zero()) return fail(late());
    return std::move(*bus);
  }

 private:
  std::string service_;
  std::chrono::nanoseconds limit_;
  Clock::time_point deadline_;
};

template <class T>
Result<T> read_answer(Result<sdbus::MethodReply> reply) {
  if (!reply) return fail(reply.error());
  try {
    T value{};
    *reply >> value;
    return value;
  } catch (const sdbus::Error& e) {
    return fail(e.getName() + ": " + e.getMessage());
  }
}

}  // namespace

std::string format_limit(std::chrono::nanoseconds limit) {
  auto ns = limit.count() < 0 ? 0 : static_cast<std::uint64_t>(limit.count());
  struct Unit {
    std::uint64_t size;
    const char* name;
    int digits;
  };
  static constexpr Unit units[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}, {1, "ns", 0}};
  for (const auto& u : units) {
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::string fraction = std::to_string(ns % u.size);
    fraction.insert(0, static_cast<std::size_t>(u.digits) - std::min<std::size_t>(fraction.size(), u.digits), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (u.digits > 0 && !fraction.empty()) out += "." + fraction;
    return out + u.name;
  }
  return "0ns";
}

std::string system_bus_address() {
  const char* value = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (value != nullptr && proc::valid_utf8(value)) return value;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

Result<bool> screensaver_active_in_session(const std::string& service, const std::string& path,
                                           std::chrono::nanoseconds limit) {
  Query q(service, limit);
  auto session = q.connect(nullptr);
  if (!session) return fail(session.error());
  const std::string daemon = "org.freedesktop.DBus", daemon_path = "/org/freedesktop/DBus";

  auto owner = read_answer<std::string>(q.call(**session, daemon, daemon_path, daemon, "GetNameOwner",
                                               [&](sdbus::MethodCall& m) { m << service; }));
  if (!owner) return fail(owner.error());
  auto owner_pid = read_answer<std::uint32_t>(q.call(**session, daemon, daemon_path, daemon,
                                                     "GetConnectionUnixProcessID",
                                                     [&](sdbus::MethodCall& m) { m << *owner; }));
  if (!owner_pid) return fail(owner_pid.error());

  const std::string address = system_bus_address();
  auto system = q.connect(&address);
  if (!system) return fail(system.error());
  const std::string login = "org.freedesktop.login1", login_path = "/org/freedesktop/login1",
                    manager = "org.freedesktop.login1.Manager";
  auto owner_session = read_answer<sdbus::ObjectPath>(q.call(
      **system, login, login_path, manager, "GetSessionByPID", [&](sdbus::MethodCall& m) { m << *owner_pid; }));
  if (!owner_session) return fail(owner_session.error());
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto own_session = read_answer<sdbus::ObjectPath>(
      q.call(**system, login, login_path, manager, "GetSessionByPID", [&](sdbus::MethodCall& m) { m << self; }));
  if (!own_session) return fail(own_session.error());
  if (static_cast<const std::string&>(*owner_session) != static_cast<const std::string&>(*own_session)) {
    return fail("its owner runs in logind session " + std::string(*owner_session) + ", not this process's " +
                std::string(*own_session));
  }
  return read_answer<bool>(q.call(**session, *owner, path, service, "GetActive", [](sdbus::MethodCall&) {}));
}

}  // namespace kiv::platform::focus
