#include "capture/overlay_capture.hpp"

#include <thread>

#include "capture/window_capture.hpp"

namespace kiv::platform::capture {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
OverlayHooks& hooks() {
  static OverlayHooks h;
  return h;
}
OverlayHooks current_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks();
}
void request_overlay_redraw() {
  if (auto h = current_hooks(); h.request_redraw) h.request_redraw();
}

}  // namespace

OverlayHideChannel& overlay_hide_channel() {
  static OverlayHideChannel c;
  return c;
}

void set_overlay_hooks(OverlayHooks h) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(h);
}

std::optional<std::uint64_t> pending_overlay_hide() {
  auto& ch = overlay_hide_channel();
  std::lock_guard lock(ch.mu);
  if (!ch.hide_requested) return std::nullopt;
  return ch.generation;
}

void post_overlay_hide_ack(std::uint64_t generation, OverlayHideOutcome outcome) {
  auto& ch = overlay_hide_channel();
  {
    std::lock_guard lock(ch.mu);
    if (!ch.hide_requested || ch.generation != generation) return;  // nobody asks any more
    ch.ack = OverlayHideChannel::Ack{generation, std::move(outcome)};
  }
  ch.changed.notify_all();
}

void end_overlay_hide() {
  auto& ch = overlay_hide_channel();
  {
    std::lock_guard lock(ch.mu);
    ch.hide_requested = false;
    ch.ack.reset();
  }
  ch.changed.notify_all();
}

OverlayHideGuard& OverlayHideGuard::operator=(OverlayHideGuard&& o) noexcept {
  if (this != &o) {
    release();
    active_ = o.active_;
    o.active_ = false;
  }
  return *this;
}

void OverlayHideGuard::release() {
  if (!active_) return;
  active_ = false;
  end_overlay_hide();
  request_overlay_redraw();
}

OverlayExclusion exclude_agent_overlay(std::chrono::milliseconds wait) {
  OverlayExclusion out;
  auto h = current_hooks();
  if (!h.windows_exist || !h.windows_exist()) return out;  // not_present
  auto& ch = overlay_hide_channel();
  std::uint64_t g = 0;
  {
    std::lock_guard lock(ch.mu);
    g = ++ch.generation;
    ch.hide_requested = true;
    ch.ack.reset();
  }
  request_overlay_redraw();
  const auto until = std::chrono::steady_clock::now() + wait;
  std::optional<OverlayHideOutcome> answer;
  {
    std::unique_lock lock(ch.mu);
    ch.changed.wait_until(lock, until, [&] { return ch.ack && ch.ack->generation == g; });
    if (ch.ack && ch.ack->generation == g) {
      answer = std::move(ch.ack->outcome);
      ch.ack.reset();
    }
  }
  out.status = OverlayExclusion::Status::not_excluded;
  if (!answer) {
    end_overlay_hide();
    request_overlay_redraw();
    out.text = "the X11 agent cursor overlay did not hide within " + std::to_string(wait.count()) + " ms";
    return out;
  }
  if (auto* error = std::get_if<std::string>(&*answer)) {
    end_overlay_hide();
    request_overlay_redraw();
    out.text = "the X11 agent cursor overlay could not be hidden: " + *error;
    return out;
  }
  auto& hidden = std::get<OverlayHidden>(*answer);
  if (hidden.settle) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  out.status = OverlayExclusion::Status::excluded;
  out.text = hidden.compositing ? "x11_unshaped_overlay_under_compositor" : "x11_unshaped_overlay";
  out.guard = OverlayHideGuard(true);
  out.patches = std::move(hidden.patches);
  return out;
}

std::uint64_t repair_leftover_overlay(RgbaImage& image, const std::vector<SaveUnderPatch>& patches) {
  const std::int64_t W = image.width, H = image.height;
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(W * H), 0);
  std::uint64_t n = 0;
  for (const auto& p : patches) {
    const std::uint64_t bytes = p.width * p.height * 4;
    if (p.under.size() != bytes || p.overlay.size() != bytes) continue;
    for (std::uint64_t r = 0; r < p.height; ++r)
      for (std::uint64_t c = 0; c < p.width; ++c) {
        const std::int64_t X = p.x + static_cast<std::int64_t>(c), Y = p.y + static_cast<std::int64_t>(r);
        if (X < 0 || Y < 0 || X >= W || Y >= H) continue;
        const std::size_t i = static_cast<std::size_t>((r * p.width + c) * 4);
        if (p.overlay[i] == p.under[i] && p.overlay[i + 1] == p.under[i + 1] && p.overlay[i + 2] == p.under[i + 2])
          continue;
        std::uint8_t& claimed = mask[static_cast<std::size_t>(Y * W + X)];
        if (claimed) continue;
        claimed = 1;
        std::uint8_t* px = &image.pixels[static_cast<std::size_t>(Y * W + X) * 4];
        if (px[0] == p.overlay[i + 2] && px[1] == p.overlay[i + 1] && px[2] == p.overlay[i]) {
          px[0] = p.under[i + 2];
          px[1] = p.under[i + 1];
          px[2] = p.under[i];
          ++n;
        }
      }
  }
  return n;
}

Expected<DesktopCapture, std::string> capture_desktop_excluding_overlay(const std::vector<SaveUnderPatch>& patches) {
  DesktopCapture out;
  x11_fallback() = false;
  auto image = capture_display_rgba();
  out.x11_fallback = x11_fallback();
  if (!image) return unexpected(image.error());
  out.image = std::move(*image);
  // The pixels are still RGBA here, so the repair needs no decode or
  // re-encode; the caller encodes once.
  if (!patches.empty() && repair_leftover_overlay(out.image, patches) > 0) out.method_note = "x11_save_under";
  return out;
}

AgentOverlayCapture merge_overlay_report(const OverlayExclusion& exclusion, const DesktopCapture& capture) {
  using S = OverlayExclusion::Status;
  switch (exclusion.status) {
    case S::not_present: return {"not_present", std::nullopt, std::nullopt};
    case S::not_excluded: return {"not_excluded", std::nullopt, exclusion.text};
    case S::excluded:
      if (capture.method_note) return {"excluded", exclusion.text + "+" + *capture.method_note, std::nullopt};
      return {"excluded", exclusion.text, std::nullopt};
  }
  return {"not_present", std::nullopt, std::nullopt};
}

}  // namespace kiv::platform::capture
