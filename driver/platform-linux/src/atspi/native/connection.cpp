#include "atspi/native/connection.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "atspi/native/bus_probe.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/debug.hpp"
#include "proc/text.hpp"

namespace kiv::platform::atspi {

std::optional<AtspiObjectRef> object_ref_to_owned(const std::string& bus_name, const std::string& path) {
  if (bus_name.empty()) return std::nullopt;
  return AtspiObjectRef{bus_name, path};
}

// ---------------------------------------------------------------------------
// Run-time

struct AtspiRuntime::Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
};

AtspiRuntime::AtspiRuntime() : queue_(std::make_shared<Queue>()) {
  std::thread worker([q = queue_] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(q->mutex);
        q->cv.wait(lock, [&] { return !q->tasks.empty(); });
        task = std::move(q->tasks.front());
        q->tasks.pop_front();
      }
      task();
    }
  });
  worker_id_ = worker.get_id();
  // Lives until the process exits, like the run-time itself.
  worker.detach();
}

void AtspiRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->cv.notify_one();
}

AtspiRuntime& atspi_runtime() {
  // Never destroyed: tasks and the connection outlive every caller.
  static AtspiRuntime* runtime = new AtspiRuntime();
  return *runtime;
}

bool on_runtime_thread() { return atspi_runtime().on_worker() || dbus::on_any_dispatch_thread(); }

// ---------------------------------------------------------------------------
// Focus tracker

namespace {

struct Store {
  std::mutex mutex;
  std::map<std::string, std::string> paths;
};

Store& focused_store() {
  static Store* s = new Store();
  return *s;
}

Store& descendant_store() {
  static Store* s = new Store();
  return *s;
}

void tracker_message(sdbus::Message& msg) {
  ObjectEvent event;
  try {
    event.interface = msg.getInterfaceName();
    event.member = msg.getMemberName();
    event.sender = msg.getSender();
    event.path = msg.getPath();
  } catch (const sdbus::Error&) {
    return;
  }
  if (event.interface.rfind("org.a11y.atspi", 0) != 0) return;
  try {
    std::int32_t d1 = 0, d2 = 0;
    sdbus::Variant any;
    msg >> event.detail >> d1 >> d2 >> any;
    event.detail1 = d1;
    if (event.member == "ActiveDescendantChanged") {
      auto ref = any.get<sdbus::Struct<std::string, sdbus::ObjectPath>>();
      event.descendant = object_ref_to_owned(std::get<0>(ref), std::get<1>(ref));
    }
  } catch (const sdbus::Error&) {
    return;  // not an AT-SPI event
  }
  focus_tracker_handle(event);
}

}  // namespace

void focus_tracker_handle(const ObjectEvent& event) {
  if (event.interface != "org.a11y.atspi.Event.Object" || event.sender.empty()) return;
  if (event.member == "StateChanged" && event.detail == "focused") {
    Store& s = focused_store();
    std::lock_guard lock(s.mutex);
    if (event.detail1 != 0) {
      s.paths[event.sender] = event.path;
    } else {
      auto it = s.paths.find(event.sender);
      // A newer focus of the same application stays.
      if (it != s.paths.end() && it->second == event.path) s.paths.erase(it);
    }
  } else if (event.member == "ActiveDescendantChanged") {
    Store& s = descendant_store();
    std::lock_guard lock(s.mutex);
    s.paths[event.sender] = event.descendant ? event.descendant->path : kNullPath;
  }
}

std::optional<std::string> focused_object_path(const std::string& app_bus_name) {
  Store& s = focused_store();
  std::lock_guard lock(s.mutex);
  auto it = s.paths.find(app_bus_name);
  if (it == s.paths.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> active_descendant_path(const std::string& app_bus_name) {
  Store& s = descendant_store();
  std::lock_guard lock(s.mutex);
  auto it = s.paths.find(app_bus_name);
  if (it == s.paths.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Connection

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
// Exchanges of the connection set-up have no limit of their own; the
// operation around them bounds them, and outside any operation this does.
constexpr auto kSetupLimit = std::chrono::seconds(25);

std::atomic<const AtspiConnection*> g_connection{nullptr};
// The one connection attempt at a time. Timed: a caller waits for another
// caller's attempt no longer than its own operation allows.
std::timed_mutex g_permit;

// An exchange of the set-up ran out of the operation's time: the operation
// is over, whatever the set-up does next.
void note_setup_timeout() {
  if (operation_deadline() && abandon_budget(kSetupLimit) <= Clock::duration::zero()) mark_operation_abandoned();
}
std::once_flag g_tracker_started;

using BusConnect = kiv::Expected<std::shared_ptr<dbus::Bus>, dbus::DbusError>;

// Connects to a message bus at `address` (the session bus when empty)
// within the set-up's time: a bus that accepts and never answers the
// handshake must not hold the caller past its operation. A unix socket is
// probed first with bounded waits (the D-Bus client's own connect waits
// without limit) and only a bus that answered is handed to the client;
// other transports connect on a thread of their own, and a late connection
// is dropped there.
BusConnect connect_within_setup(const std::string& address) {
  const auto deadline = Clock::now() + abandon_budget(kSetupLimit);
  auto timeout = [] {
    note_setup_timeout();
    return kiv::unexpected(dbus::DbusError{"org.freedesktop.DBus.Error.Timeout", "the bus did not answer the handshake"});
  };
  auto open = [address] { return address.empty() ? dbus::Bus::connect_session() : dbus::Bus::connect(address); };
  const auto probed = address.empty() ? dbus::session_bus_address() : std::optional<std::string>(address);
  if (probed) {
    const auto probe = dbus::probe_bus(*probed, deadline);
    switch (probe.kind) {
      case dbus::ProbeOutcome::Kind::answered:
        return open();
      case dbus::ProbeOutcome::Kind::timed_out:
        return timeout();
      case dbus::ProbeOutcome::Kind::failed:
        return kiv::unexpected(dbus::DbusError{"org.freedesktop.DBus.Error.NoServer", probe.detail});
      case dbus::ProbeOutcome::Kind::unsupported:
        break;
    }
  }
  auto opened = run_blocking_within_deadline(open, deadline);
  if (opened) return std::move(*opened);
  return timeout();
}

Result<bool> register_event(dbus::Bus& bus, const std::string& event) {
  auto call = bus.new_call(kRegistry, kRegistryPath, kRegistry, "RegisterEvent");
  if (!call) return fail(call.error().text());
  *call << event;
  auto reply = bus.call(*call, abandon_budget(kSetupLimit));
  if (reply.timed_out()) {
    note_setup_timeout();
    return fail("RegisterEvent timed out");
  }
  if (reply.failed()) return fail(reply.error().text());
  return true;
}

void register_for_events(dbus::Bus& bus) {
  if (auto r = register_event(bus, "object:"); !r) {
    atspi_debug([&] { return "AT-SPI object-event registration failed: " + r.error().message(); });
  }
  struct Subscription {
    const char* event;
    const char* rule;
    const char* failure;
  };
  for (const Subscription& s :
       {Subscription{"object:state-changed", "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'",
                     "AT-SPI state-changed subscription failed: "},
        Subscription{"object:active-descendant-changed",
                     "type='signal',interface='org.a11y.atspi.Event.Object',member='ActiveDescendantChanged'",
                     "AT-SPI active-descendant subscription failed: "}}) {
    if (auto r = register_event(bus, s.event); !r) {
      atspi_debug([&] { return s.failure + r.error().message(); });
      continue;
    }
    if (auto m = bus.add_match(s.rule, tracker_message); !m) {
      atspi_debug([&] { return s.failure + m.error().text(); });
    }
  }
}

Result<std::shared_ptr<dbus::Bus>> bus_from_environment() {
  const char* raw = std::getenv("AT_SPI_BUS_ADDRESS");
  if (raw == nullptr || *raw == '\0' || !proc::valid_utf8(raw)) return fail("");
  std::string address = raw;
  if (auto problem = dbus::address_problem(address)) {
    atspi_debug([&] { return "AT_SPI_BUS_ADDRESS " + address + " invalid (" + *problem + "); asking org.a11y.Bus"; });
    return fail("");
  }
  auto bus = connect_within_setup(address);
  if (!bus) {
    atspi_debug([&] {
      return "AT_SPI_BUS_ADDRESS " + address + " unreachable (" + bus.error().text() + "); asking org.a11y.Bus";
    });
    return fail("");
  }
  return *bus;
}

// The accessibility bus address announced by the session bus. The session
// connection is not kept; the reply, declared after it, is freed first (a
// message freed after its connection crashes the D-Bus client).
Result<std::string> announced_address() {
  auto session = connect_within_setup("");
  if (!session) return fail(session.error().text());
  auto call = (*session)->new_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  if (!call) return fail(call.error().text());
  auto reply = (*session)->call(*call, abandon_budget(kSetupLimit));
  if (reply.timed_out()) {
    note_setup_timeout();
    return fail("org.a11y.Bus.GetAddress timed out");
  }
  if (reply.failed()) return fail(reply.error().text());
  std::string address;
  try {
    reply.value() >> address;
  } catch (const sdbus::Error& e) {
    return fail(e.getName() + ": " + e.getMessage());
  }
  return address;
}

Result<std::shared_ptr<dbus::Bus>> bus_from_session() {
  auto address = announced_address();
  if (!address) return fail(address.error());
  if (auto problem = dbus::address_problem(*address)) return fail("invalid address " + *address + ": " + *problem);
  auto bus = connect_within_setup(*address);
  if (!bus) return fail(bus.error().text());
  return *bus;
}

void start_focus_tracker(const AtspiConnection& connection) {
  std::call_once(g_tracker_started, [&] {
    connection.bus->set_closed_handler([] { atspi_debug([] { return std::string("AT-SPI focus tracker stream ended"); }); });
  });
}

}  // namespace

Result<const AtspiConnection*> atspi_connection() {
  if (const AtspiConnection* c = g_connection.load(std::memory_order_acquire)) {
    start_focus_tracker(*c);
    return c;
  }
  // Waiting for an attempt in progress is part of the operation: bounded by
  // its abandon point (outside an operation, by the set-up limit).
  std::unique_lock permit(g_permit, std::defer_lock);
  if (!permit.try_lock_for(abandon_budget(kSetupLimit))) {
    mark_operation_abandoned();
    return fail("AT-SPI connect failed: another connection attempt did not finish in time");
  }
  if (const AtspiConnection* c = g_connection.load(std::memory_order_acquire)) {
    start_focus_tracker(*c);
    return c;
  }
  auto bus = bus_from_environment();
  if (!bus) {
    bus = bus_from_session();
    if (!bus) return fail("AT-SPI connect failed: " + bus.error().message());
  }
  register_for_events(**bus);
  // A set-up that ran out of its operation's time is dropped, not kept: the
  // bus did not answer in time, and the next caller tries again.
  if (operation_deadline() && abandon_budget(kSetupLimit) <= Clock::duration::zero()) {
    mark_operation_abandoned();
    return fail("AT-SPI connect failed: the accessibility bus did not answer before the deadline");
  }
  // Kept for the rest of the process, also when it later breaks.
  auto* connection = new AtspiConnection{*bus};
  g_connection.store(connection, std::memory_order_release);
  start_focus_tracker(*connection);
  return connection;
}

void warm_up_atspi_connection(const std::function<void(std::optional<Error>)>& send) {
  auto outcome = atspi_block_on([] { return atspi_connection(); });
  if (outcome) send(std::nullopt);
  else send(outcome.error());
}

}  // namespace kiv::platform::atspi
