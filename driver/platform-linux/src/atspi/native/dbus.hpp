// One D-Bus connection with its own dispatch thread.
//
// The dispatch thread is the only reader of the socket: it runs sd-bus's
// processing, reply callbacks and match handlers. Any other thread may build
// and send calls; `call` blocks the calling thread until the reply, an error
// or the end of its budget, whichever comes first. A reply that arrives after
// the budget is dropped. Every exchange states its own budget: nothing waits
// without a bound.
//
// A connection that breaks stays usable as an object: its calls then fail
// with the D-Bus client's errors, and the closed handler runs once.
#pragma once

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/Types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atspi/native/outcome.hpp"
#include "kiv/contract/expected.hpp"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace kiv::platform::dbus {

using Clock = std::chrono::steady_clock;

class Bus {
 public:
  // A message-bus connection (with Hello) to `address`, or to the session bus.
  static kiv::Expected<std::shared_ptr<Bus>, DbusError> connect(const std::string& address);
  static kiv::Expected<std::shared_ptr<Bus>, DbusError> connect_session();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A method call message; a DbusError when a name or the path is invalid.
  kiv::Expected<sdbus::MethodCall, DbusError> new_call(const std::string& destination, const std::string& path,
                                                       const std::string& interface, const std::string& member);

  // Sends `call` and waits at most `budget`. A budget of zero or less sends
  // nothing and times out at once.
  Outcome<sdbus::MethodReply> call(sdbus::MethodCall& call, Clock::duration budget);

  // Sends `call`; `done` runs once on the dispatch thread with the reply, the
  // error, or timed out after `limit`.
  void call_async(sdbus::MethodCall& call, Clock::duration limit,
                  std::function<void(Outcome<sdbus::MethodReply>)> done);

  // Adds a match rule on the bus daemon and a handler for the messages it
  // lets through; the handler runs on the dispatch thread.
  kiv::Expected<bool, DbusError> add_match(const std::string& rule, std::function<void(sdbus::Message&)> handler);

  // Runs once, on the dispatch thread, when the connection ends.
  void set_closed_handler(std::function<void()> handler);

  // Stops and joins the dispatch thread (no handler runs after it returns).
  void stop_dispatch();

  bool on_dispatch_thread() const { return std::this_thread::get_id() == loop_id_.load(); }
  bool closed() const { return closed_.load(); }
  std::string unique_name() const;

 private:
  Bus() = default;
  void start();
  void loop();
  void wake();

  std::unique_ptr<sdbus::IConnection> connection_;
  // Sends every call, so that reply bookkeeping lives as long as the connection.
  std::unique_ptr<sdbus::IProxy> sender_;
  std::vector<std::shared_ptr<void>> match_slots_;
  std::mutex mutex_;
  std::mutex stop_mutex_;
  std::function<void()> closed_handler_;
  std::thread thread_;
  std::atomic<std::thread::id> loop_id_{};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  int wake_fd_ = -1;
};

// The D-Bus client's error as a DbusError.
inline DbusError from_sdbus(const sdbus::Error& e) { return {e.getName(), e.getMessage()}; }

// A reply read as T: a failure or a time-out passes through; arguments that
// do not read as T are the D-Bus client's error.
template <class T>
Outcome<T> reply_value(Outcome<sdbus::MethodReply> reply) {
  if (!reply.ok()) return reply.template forward<T>();
  try {
    T value{};
    reply.value() >> value;
    return value;
  } catch (const sdbus::Error& e) {
    return from_sdbus(e);
  }
}

// A variant (a property's value) read as T, likewise.
template <class T>
Outcome<T> variant_value(const Outcome<sdbus::Variant>& variant) {
  if (!variant.ok()) return variant.template forward<T>();
  try {
    return variant.value().get<T>();
  } catch (const sdbus::Error& e) {
    return from_sdbus(e);
  }
}

// True on the dispatch thread of any Bus.
bool on_any_dispatch_thread();

// True when `name` is a valid D-Bus bus name (unique ":..." or well-known).
bool valid_bus_name(const std::string& name);
// True when `path` is a valid D-Bus object path.
bool valid_object_path(const std::string& path);
// Checks a D-Bus server address; the reason when it is not one.
std::optional<std::string> address_problem(const std::string& address);

}  // namespace kiv::platform::dbus
