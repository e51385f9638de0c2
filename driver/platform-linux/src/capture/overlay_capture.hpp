// The desktop capture that keeps the agent's own cursor overlay out.
//
// On X11 the overlay thread is asked, through OverlayHideChannel, to hide its
// windows and hand over the pixels under each (save-under patches); the
// capture then runs, leftover overlay pixels are repaired from the patches,
// and the hide ends as soon as the capture returns. Where the overlay cannot
// be kept out, the report says so. The channel's generation number makes a
// late answer harmless: a request takes only the answer to itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/x11_image.hpp"
#include "kiv/contract/expected.hpp"

namespace kiv::platform::capture {

struct SaveUnderPatch {
  std::vector<std::uint8_t> under;    // BGRA rows
  std::vector<std::uint8_t> overlay;  // BGRA rows
  std::uint64_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
};

struct OverlayHidden {
  std::vector<SaveUnderPatch> patches;
  bool settle = false;
  bool compositing = false;
};
using OverlayHideOutcome = std::variant<std::string, OverlayHidden>;

struct OverlayHideChannel {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t generation = 0;
  bool hide_requested = false;
  struct Ack {
    std::uint64_t generation;
    OverlayHideOutcome outcome;
  };
  std::optional<Ack> ack;
};
OverlayHideChannel& overlay_hide_channel();

// The overlay thread's side: the request it should answer now, if any, and
// its answer (posted only while that generation is still being asked for).
std::optional<std::uint64_t> pending_overlay_hide();
void post_overlay_hide_ack(std::uint64_t generation, OverlayHideOutcome outcome);

// Hooks the overlay installs: whether its windows exist, and a redraw request
// that wakes its thread. Until an overlay installs them no overlay exists.
struct OverlayHooks {
  std::function<bool()> windows_exist;
  std::function<void()> request_redraw;
};
void set_overlay_hooks(OverlayHooks hooks);

void end_overlay_hide();

// Ends the hide when released.
class OverlayHideGuard {
 public:
  OverlayHideGuard() = default;
  explicit OverlayHideGuard(bool active) : active_(active) {}
  OverlayHideGuard(OverlayHideGuard&& o) noexcept : active_(o.active_) { o.active_ = false; }
  OverlayHideGuard& operator=(OverlayHideGuard&& o) noexcept;
  ~OverlayHideGuard() { release(); }
  void release();

 private:
  bool active_ = false;
};

struct OverlayExclusion {
  enum class Status { not_present, not_excluded, excluded } status = Status::not_present;
  std::string text;  // the method (excluded) or the reason (not_excluded)
  OverlayHideGuard guard;
  std::vector<SaveUnderPatch> patches;
};
OverlayExclusion exclude_agent_overlay(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

// The report attached to desktop captures.
struct AgentOverlayCapture {
  std::string status;  // "excluded", "not_present", "not_excluded"
  std::optional<std::string> method;
  std::optional<std::string> reason;
};

// Repairs leftover overlay pixels in place; the number repaired.
std::uint64_t repair_leftover_overlay(RgbaImage& image, const std::vector<SaveUnderPatch>& patches);

struct DesktopCapture {
  RgbaImage image;
  bool x11_fallback = false;
  std::optional<std::string> method_note;  // "x11_save_under"
};
Expected<DesktopCapture, std::string> capture_desktop_excluding_overlay(const std::vector<SaveUnderPatch>& patches);

AgentOverlayCapture merge_overlay_report(const OverlayExclusion& exclusion, const DesktopCapture& capture);

}  // namespace kiv::platform::capture
