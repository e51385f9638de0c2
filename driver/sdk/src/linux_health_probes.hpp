// Desktop probes of the Linux health checks beyond the X server and the
// Wayland globals: the KWin capture set-up and the niri IPC socket. The
// KWin capture gate and the portal probe are the display capture's own, in
// core. Each is blocking and bounds its own waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "kiv/core/service/kwin_capture_gate.hpp"

namespace kiv::sdk {

// Each probe of another process (the X server, the compositor, the session
// bus) waits this long at most: a socket that accepts and never answers must
// not hold the health report.
inline constexpr auto kProbeLimit = std::chrono::seconds(3);
inline constexpr const char* kProbeLimitText = "3 seconds";

// Runs a probe whose library call cannot be given a deadline (xcb_connect,
// the D-Bus handshake) on a thread of its own and waits at most
// kProbeLimit. A probe still waiting then is left behind: it ends when its
// peer answers or closes, and its answer is dropped.
template <class T>
std::optional<T> within_probe_limit(std::function<T()> probe) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, probe = std::move(probe)] {
      T value = probe();
      std::lock_guard lock(shared->mu);
      shared->value = std::move(value);
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, kProbeLimit, [&] { return shared->value.has_value(); })) return std::nullopt;
  return std::move(shared->value);
}

// The KWin capture switch and the portal's screenshot permission are the
// display capture's own gate, read from one place.
using core::KwinCaptureMode;
using core::kPortalDenialLimit;
using core::kwin_capture_mode;
using core::portal_denies_screenshots;

// The driver's desktop entry as KWin capture needs it.
struct KwinCaptureEntry {
  enum class State { in_order, missing, other_executable, lacks_grants };
  State state = State::missing;
  std::string path;
};

// None when KWin capture is not in use in this session (not a KDE desktop
// by XDG_CURRENT_DESKTOP, or the switch off); else the state of
// "ai.kiv.driver.desktop" under the user's applications folder.
std::optional<KwinCaptureEntry> kwin_capture_entry_state();

// The screen_capture_capability sentence for KWin capture in use.
std::string kwin_capture_note(const KwinCaptureEntry& entry);

// One sentence on the niri IPC socket named by NIRI_SOCKET (whether it
// answers and is served by the compositor of WAYLAND_DISPLAY); none when
// NIRI_SOCKET is unset or empty.
std::optional<std::string> niri_session_note();

}  // namespace kiv::sdk
