#include "kiv/platform/error.hpp"

namespace kiv::platform {

std::string Error::debug() const {
  const char* kind = "Error";
  switch (kind_) {
    case ErrorKind::plain: kind = "Error"; break;
    case ErrorKind::cached_element_gone: kind = "CachedElementGone"; break;
    case ErrorKind::input_may_have_landed: kind = "InputMayHaveLanded"; break;
    case ErrorKind::window_membership_unproven: kind = "WindowMembershipUnproven"; break;
    case ErrorKind::foreground_timeout: kind = "ForegroundTimeout"; break;
    case ErrorKind::uinput_unavailable: kind = "UinputUnavailable"; break;
    case ErrorKind::point_outside_window: kind = "PointOutsideWindow"; break;
    case ErrorKind::target_occluded: kind = "TargetOccluded"; break;
    case ErrorKind::background_pointer_failed: kind = "BackgroundPointerFailed"; break;
    case ErrorKind::option_pick_sent: kind = "OptionPickSent"; break;
    case ErrorKind::popup_keyboard_grab: kind = "PopupKeyboardGrab"; break;
    case ErrorKind::popup_owner_gone: kind = "PopupOwnerGone"; break;
  }
  return std::string(kind) + "(\"" + message_ + "\")";
}

Error target_occluded_error(OccludingWindow facts) {
  std::string title_part = facts.covering_title.empty() ? "" : " \"" + facts.covering_title + "\"";
  std::string pid_part = facts.covering_pid ? " (pid " + std::to_string(*facts.covering_pid) + ")" : "";
  Error e("screen point (" + std::to_string(facts.x) + ", " + std::to_string(facts.y) + ") over window " +
              std::to_string(facts.target_window) + " is covered by window " + std::to_string(facts.covering_window) +
              title_part + pid_part + "; a real pointer press there would land on the covering window",
          ErrorKind::target_occluded);
  e.occluding_ = std::make_shared<const OccludingWindow>(std::move(facts));
  return e;
}

}  // namespace kiv::platform
