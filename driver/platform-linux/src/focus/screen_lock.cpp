#include "focus/screen_lock.hpp"

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "focus/screensaver.hpp"
#include "proc/text.hpp"
#include "session/action_deadline.hpp"
#include "session/wayland_session.hpp"

namespace kiv::platform::focus {
namespace {

constexpr const char* kNoLockState = "this compositor reports no lock state";

// Why the lock state cannot be read on this desktop, or nothing.
std::optional<std::string> unreadable_lock_state() {
  auto s = session::cached_wayland_session();
  // On native Wayland only the driver's own compositor answers for the
  // lock; the others are driven with native input, which reports none.
  if (s.native() && s.compositor != session::Compositor::kiv_compositor) return std::string(kNoLockState);
  if (std::getenv("SWAYSOCK") != nullptr) return std::string(kNoLockState);
  return std::nullopt;
}

struct Screensaver {
  std::string service, path;
};

Screensaver chosen_screensaver() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop != nullptr && proc::valid_utf8(desktop) && std::string_view(desktop).find("GNOME") != std::string_view::npos)
    return {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"};
  return {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"};
}

}  // namespace

std::optional<std::string> check_screen_lock(std::uint8_t leniency, FocusReadBack read_back) {
  auto reason = unreadable_lock_state();
  if (!reason) {
    const auto saver = chosen_screensaver();
    const auto deadline = session::action_deadline_after(std::chrono::milliseconds(250));
    const auto now = session::Clock::now();
    const auto limit = deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                                      : std::chrono::nanoseconds::zero();
    std::optional<Result<bool>> answer;
    bool panicked = false;
    try {
      std::thread worker([&] {
        try {
          answer.emplace(screensaver_active_in_session(saver.service, saver.path, limit));
        } catch (...) {
          panicked = true;
        }
      });
      worker.join();
    } catch (const std::system_error&) {
      reason = saver.service + ".GetActive probe could not start its thread";
    }
    if (!reason) {
      if (panicked || !answer) {
        reason = saver.service + ".GetActive probe panicked";
      } else if (!*answer) {
        reason = saver.service + ".GetActive: " + answer->error().message();
      } else if (**answer) {
        return std::string("screen_locked: the session screensaver reports itself active, so nothing was sent or captured");
      } else {
        return std::nullopt;
      }
    }
  }
  if (leniency != 0) return std::nullopt;
  if (const bool* focused = std::get_if<bool>(&read_back); focused != nullptr && *focused) return std::nullopt;
  return "foreground_unavailable: the lock state is unknown (" + *reason + ") and the target's focus was not read back";
}

}  // namespace kiv::platform::focus
