#include "atspi/native/walk_support.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <set>
#include <tuple>

#include "proc/text.hpp"

namespace kiv::platform::atspi {

// ---------------------------------------------------------------------------
// Quarantine

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(25);

struct Quarantine {
  std::mutex mutex;
  std::set<std::int32_t> pids;
};

Quarantine& quarantine() {
  static Quarantine* q = new Quarantine();
  return *q;
}

void release_pid(std::int32_t pid) {
  std::lock_guard lock(quarantine().mutex);
  quarantine().pids.erase(pid);
}

// The probe: waits for GetState of the application, then lets the pid go.
void probe_unresponsive_application(std::int32_t pid, AtspiObjectRef app) {
  auto c = atspi_connection();
  if (!c) {
    release_pid(pid);
    return;
  }
  auto call = (*c)->bus->new_call(app.bus_name, app.path, "org.a11y.atspi.Accessible", "GetState");
  if (!call) {
    release_pid(pid);
    return;
  }
  (*c)->bus->call_async(*call, kProbeLimit, [pid](dbus::Outcome<sdbus::MethodReply>) { release_pid(pid); });
}

}  // namespace

void quarantine_unresponsive_application(std::int32_t pid, const AtspiObjectRef& app) {
  {
    std::lock_guard lock(quarantine().mutex);
    if (!quarantine().pids.insert(pid).second) return;  // a probe runs already
  }
  atspi_runtime().spawn([pid, app] { probe_unresponsive_application(pid, app); });
}

bool is_quarantined(std::int32_t pid) {
  std::lock_guard lock(quarantine().mutex);
  return quarantine().pids.count(pid) != 0;
}

// ---------------------------------------------------------------------------
// Walk locks

bool WalkLock::acquire_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return !held_ || warmed_; });
  if (warmed_ || held_) return false;
  held_ = true;
  return true;
}

void WalkLock::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

void WalkLock::close_warmed() {
  {
    std::lock_guard lock(mutex_);
    warmed_ = true;
    held_ = false;
  }
  cv_.notify_all();
}

bool WalkLock::warmed() const {
  std::lock_guard lock(mutex_);
  return warmed_;
}

std::shared_ptr<WalkLock> walk_lock_for_root(std::int32_t pid, const AtspiObjectRef& root) {
  static std::mutex mutex;
  static auto* locks = new std::map<std::tuple<std::int32_t, std::string, std::string>, std::shared_ptr<WalkLock>>();
  std::lock_guard lock(mutex);
  auto& slot = (*locks)[{pid, root.bus_name, root.path}];
  if (!slot) slot = std::make_shared<WalkLock>();
  return slot;
}

// ---------------------------------------------------------------------------
// Owner resolution

std::optional<AtspiObjectRef> resolve_reference_owner(const AtspiConnection& c, const AtspiObjectRef& ref,
                                                      OwnerCache& cache) {
  if (!ref.bus_name.empty() && ref.bus_name[0] == ':') return ref;
  if (auto hit = cache.find(ref.bus_name); hit != cache.end()) {
    if (!hit->second) return std::nullopt;
    return AtspiObjectRef{*hit->second, ref.path};
  }
  std::optional<std::string> owner;
  if (dbus::valid_bus_name(ref.bus_name)) {
    auto answer = bounded_get_name_owner(c, ref.bus_name);
    if (answer.ok()) owner = answer.value();
  }
  cache[ref.bus_name] = owner;
  if (!owner) return std::nullopt;
  return AtspiObjectRef{*owner, ref.path};
}

bool is_document_role(const std::string& role) {
  std::string r = proc::ascii_lower(role);
  return r.find("document") != std::string::npos || r == "embedded";
}

bool is_web_process_bus_name(const std::string& bus_name) {
  std::string n = proc::ascii_lower(bus_name);
  return n.find("webkit") != std::string::npos || n.find("webprocess") != std::string::npos;
}

}  // namespace kiv::platform::atspi
