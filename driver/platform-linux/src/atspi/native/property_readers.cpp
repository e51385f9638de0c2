#include "atspi/native/property_readers.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "atspi/native/bounded.hpp"

namespace kiv::platform::atspi {

Result<std::int32_t> read_child_count(const AtspiConnection& c, const std::string& bus_name, const std::string& path) {
  if (!dbus::valid_bus_name(bus_name)) return fail("bad a11y destination: invalid bus name '" + bus_name + "'");
  if (!dbus::valid_object_path(path)) return fail("bad a11y path: invalid object path '" + path + "'");
  auto count = bounded_child_count(c, AtspiObjectRef{bus_name, path});
  if (count.ok()) return count.value();
  if (count.timed_out()) return fail("Accessible.ChildCount failed: timed out");
  return fail("Accessible.ChildCount failed: " + count.error().text());
}

namespace {

constexpr auto kWarmUpLimit = std::chrono::seconds(3);

// Set once, when the warm-up call has answered or its 3 s have passed.
struct WarmUpSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void publish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
};

struct WarmUps {
  std::mutex mutex;
  std::map<std::int32_t, std::shared_ptr<WarmUpSignal>> by_pid;  // never removed
};

WarmUps& warm_ups() {
  static auto* w = new WarmUps();
  return *w;
}

void warm_up_application(const AtspiConnection& c, const AtspiObjectRef& app, std::shared_ptr<WarmUpSignal> signal) {
  auto call = c.bus->new_call(app.bus_name, app.path, "org.a11y.atspi.Accessible", "GetAttributes");
  if (!call) return signal->publish();
  c.bus->call_async(*call, kWarmUpLimit, [signal](dbus::Outcome<sdbus::MethodReply>) { signal->publish(); });
}

}  // namespace

Clock::duration warm_up_wait_bound(std::optional<Clock::duration> left) {
  if (!left) return std::chrono::milliseconds(1500);
  return std::min<Clock::duration>(std::max(Clock::duration::zero(), *left), kWarmUpLimit) / 2;
}

bool wait_for_application_warm_up(const AtspiConnection& c, std::int32_t pid, const AtspiObjectRef& app) {
  std::shared_ptr<WarmUpSignal> signal;
  bool start = false;
  {
    std::lock_guard lock(warm_ups().mutex);
    auto& slot = warm_ups().by_pid[pid];
    if (!slot) {
      slot = std::make_shared<WarmUpSignal>();
      start = true;
    }
    signal = slot;
  }
  if (start) warm_up_application(c, app, signal);
  std::optional<Clock::duration> left;
  if (auto d = operation_deadline()) left = *d - Clock::now();
  const auto bound = warm_up_wait_bound(left);
  std::unique_lock lock(signal->mutex);
  if (bound <= Clock::duration::zero()) return signal->done;
  return signal->cv.wait_for(lock, bound, [&] { return signal->done; });
}

}  // namespace kiv::platform::atspi
