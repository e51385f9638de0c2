// Services around a tree walk: the quarantine of applications that stop
// answering, per-root warm-up locks, and owner resolution of references.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "atspi/native/bounded.hpp"

namespace kiv::platform::atspi {

// --- quarantine --------------------------------------------------------------
// Records `pid` as unresponsive and, unless one runs already, starts a
// background probe that waits up to 25 s for the application to answer
// GetState; the pid leaves the set when the probe ends, whatever its outcome.
void quarantine_unresponsive_application(std::int32_t pid, const AtspiObjectRef& app);
bool is_quarantined(std::int32_t pid);

// --- walk locks ----------------------------------------------------------------
// One lock per walk target, shared by every walk of the same target. It admits
// one holder at a time; a target that has been warmed closes it for good, so
// later attempts return at once without it.
class WalkLock {
 public:
  // Tries to take the lock until `deadline`; false when the time ran out or
  // the lock is closed.
  bool acquire_until(std::chrono::steady_clock::time_point deadline);
  void release();
  // Marks the target warmed and closes the lock (the holder calls it).
  void close_warmed();
  bool warmed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool warmed_ = false;
};
std::shared_ptr<WalkLock> walk_lock_for_root(std::int32_t pid, const AtspiObjectRef& root);

// --- owner resolution ----------------------------------------------------------
using OwnerCache = std::map<std::string, std::optional<std::string>>;
// The reference under the unique name of its owner; none when it has none.
std::optional<AtspiObjectRef> resolve_reference_owner(const AtspiConnection& c, const AtspiObjectRef& ref,
                                                      OwnerCache& cache);
bool is_document_role(const std::string& role);
bool is_web_process_bus_name(const std::string& bus_name);

}  // namespace kiv::platform::atspi
