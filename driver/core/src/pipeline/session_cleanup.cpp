#include "kiv/core/pipeline/session_cleanup.hpp"

#include "kiv/core/pipeline/session_capture_scope.hpp"

namespace kiv::core {

void mark_session_closing(SessionSlot& slot, std::uint8_t reason, std::uint8_t flag) {
  switch (slot.state) {
    case SessionState::active:
      slot.state = SessionState::closing;
      slot.close_flag = flag;
      slot.close_reason = reason;
      break;
    case SessionState::closing:
      slot.close_flag = static_cast<std::uint8_t>(slot.close_flag | flag);
      if (slot.close_reason == kCloseExpiry) slot.close_reason = reason;
      break;
    case SessionState::ended: break;
  }
}

std::vector<CleanupFailure> clone_cleanup_failures(const std::vector<CleanupFailure>& failures) { return failures; }

CleanupOutcome run_session_cleanup(SessionRegistry& registry, std::string_view key) {
  const std::string session_key(key);
  std::vector<CleanupHook> snapshot;
  std::uint8_t version = 0;
  {
    std::lock_guard lock(registry.mutex());
    auto it = registry.slots.find(key);
    if (it == registry.slots.end() || it->second.state != SessionState::ended || !it->second.cleanup.hooks)
      return CleanupOutcome{};
    CleanupRecord& record = it->second.cleanup;
    if (record.in_progress) return CleanupOutcome{clone_cleanup_failures(record.failures), false, true};
    record.in_progress = true;
    version = record.version;
    for (const auto& hook : *record.hooks)
      if (!record.completed.count(hook.id)) snapshot.push_back(hook);
  }
  forget_session_capture_policy(key);

  std::vector<std::uint64_t> completed;
  std::vector<CleanupFailure> failures;
  while (true) {
    for (auto& hook : snapshot) {
      std::optional<std::string> error;
      bool panicked = false;
      try {
        error = run_blocking_in_runtime([&] { return (*hook.callable)(session_key); });
      } catch (...) {
        panicked = true;
      }
      if (panicked) failures.push_back({hook.label, "cleanup hook panicked"});
      else if (error) failures.push_back({hook.label, *error});
      else completed.push_back(hook.id);
      hook.callable.reset();
    }
    std::lock_guard lock(registry.mutex());
    auto it = registry.slots.find(key);
    if (it == registry.slots.end() || it->second.state != SessionState::ended || !it->second.cleanup.hooks)
      return CleanupOutcome{};
    CleanupRecord& record = it->second.cleanup;
    if (record.version != version) {
      // The hook list changed while the hooks ran: run the new list.
      version = record.version;
      failures.clear();
      snapshot = *record.hooks;
      continue;
    }
    record.completed.insert(completed.begin(), completed.end());
    record.failures = failures;
    record.in_progress = false;
    bool complete = record.completed.size() == record.hooks->size();
    if (complete) record.hooks.reset();
    return CleanupOutcome{clone_cleanup_failures(failures), complete, false};
  }
}

}  // namespace kiv::core
