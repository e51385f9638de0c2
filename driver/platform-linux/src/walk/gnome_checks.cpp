#include "walk/gnome_checks.hpp"

#include <vector>

#include "atspi/native/deadline.hpp"
#include "atspi/native/session_facts.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::walk {

namespace {

// Sessions where the compositor's own identities hold, or where no shell
// helper exists to ask.
bool needs_no_shell_proof(std::uint64_t window_id) {
  if (window_id == 0) return true;
  const auto s = session::cached_wayland_session();
  return !s.native() || s.compositor == session::Compositor::hyprland;
}

}  // namespace

bool gnome_single_window_check(std::int32_t pid, std::uint64_t window_id, bool target_entry_known) {
  if (target_entry_known || needs_no_shell_proof(window_id)) return true;
  if (pid < 0) return false;
  auto ids = atspi::gnome_shell_window_ids(static_cast<std::uint32_t>(pid));
  if (!ids) return !atspi::gnome_shell_present();
  return ids->size() == 1 && ids->front() == window_id;
}

bool gnome_frame_trusted(std::optional<std::uint64_t> target_entry, std::uint64_t window_id, std::int32_t pid) {
  if (target_entry || needs_no_shell_proof(window_id)) return true;
  const auto budget = atspi::current_call_budget();
  if (budget <= atspi::Clock::duration::zero()) return false;
  auto answer = atspi::run_blocking_within_deadline(
      [pid, window_id] { return gnome_single_window_check(pid, window_id, false); }, atspi::Clock::now() + budget);
  return answer.value_or(false);
}

Result<Done> gnome_membership_precheck(std::optional<std::uint64_t> target_entry, std::uint64_t window_id,
                                       std::uint64_t element_entry, std::int32_t pid) {
  if (needs_no_shell_proof(window_id)) return Done{};
  std::optional<std::vector<std::uint64_t>> ids;
  if (pid >= 0) ids = atspi::gnome_shell_window_ids(static_cast<std::uint32_t>(pid));
  if (!ids) {
    if (!atspi::gnome_shell_present()) return Done{};
    if (!target_entry) return fail(window_membership_unproven(kGnomeFrameUnproven));
  } else if (!target_entry) {
    if (ids->size() == 1 && ids->front() == window_id) return Done{};
    return fail(window_membership_unproven(kGnomeFrameUnproven));
  }
  if (element_entry != *target_entry) return fail(window_membership_unproven(kNotRequestedWindow));
  return Done{};
}

}  // namespace kiv::platform::walk
