// The accessibility bus connection and the run-time it lives on.
//
// Every AT-SPI call of the platform layer goes over one process-wide
// connection to the accessibility bus. Its dispatch thread (the run-time's
// I/O worker) reads the socket and runs reply callbacks and event handlers;
// the run-time's task worker runs the background tasks that are spawned on it
// (probes of unresponsive applications, warm-ups), one after another.
//
// Tool code is synchronous: it enters this layer through `atspi_block_on`,
// which runs one operation to completion on the calling thread, blocking it
// on the bus replies. Calling it from the dispatch thread or the task worker
// would deadlock them, so from there the operation runs on a thread of its
// own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "atspi/native/dbus.hpp"
#include "kiv/platform/error.hpp"

namespace kiv::platform::atspi {

// An accessible object: the unique bus name of its application's connection
// and its object path. The null reference has an empty bus name; where a
// path must be stored for it, it is kNullPath.
struct AtspiObjectRef {
  std::string bus_name;
  std::string path;
  bool operator==(const AtspiObjectRef&) const = default;
  bool operator<(const AtspiObjectRef& o) const {
    return bus_name != o.bus_name ? bus_name < o.bus_name : path < o.path;
  }
};

inline constexpr const char* kNullPath = "/org/a11y/atspi/null";

// A reference as a reply gives it: none for the null reference (no bus name).
std::optional<AtspiObjectRef> object_ref_to_owned(const std::string& bus_name, const std::string& path);

struct AtspiConnection {
  std::shared_ptr<dbus::Bus> bus;
};

class AtspiRuntime {
 public:
  // Runs `task` on the task worker, after the tasks spawned before it.
  void spawn(std::function<void()> task);
  bool on_worker() const { return std::this_thread::get_id() == worker_id_; }

 private:
  friend AtspiRuntime& atspi_runtime();
  AtspiRuntime();
  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::thread::id worker_id_;
};

// The process-wide run-time, built on first use and kept until exit.
AtspiRuntime& atspi_runtime();

// True on a thread that must not block on bus replies.
bool on_runtime_thread();

// Runs one accessibility operation to completion and returns its result.
template <class F>
auto atspi_block_on(F&& op) -> std::invoke_result_t<F> {
  atspi_runtime();
  if (!on_runtime_thread()) return std::forward<F>(op)();
  using R = std::invoke_result_t<F>;
  std::optional<R> result;
  std::thread([&] { result.emplace(op()); }).join();
  return std::move(*result);
}

// The process-wide connection, made on first success. Failures are not
// cached: the next caller tries again. Error: "AT-SPI connect failed: {}".
Result<const AtspiConnection*> atspi_connection();

// The start-up warm-up: makes the connection and hands its outcome (nothing,
// or the error) to `send`.
void warm_up_atspi_connection(const std::function<void(std::optional<Error>)>& send);

// Focus tracker stores, by application bus name.
std::optional<std::string> focused_object_path(const std::string& app_bus_name);
std::optional<std::string> active_descendant_path(const std::string& app_bus_name);

// The tracker's handling of one decoded object event (exposed for tests):
// `kind` is "StateChanged" or "ActiveDescendantChanged".
struct ObjectEvent {
  std::string interface;  // of the signal
  std::string member;
  std::string sender;     // the subject's bus name
  std::string path;       // the subject's path
  std::string detail;     // StateChanged: the state's name
  int detail1 = 0;        // StateChanged: 1 set, 0 cleared
  std::optional<AtspiObjectRef> descendant;  // ActiveDescendantChanged
};
void focus_tracker_handle(const ObjectEvent& event);

}  // namespace kiv::platform::atspi
