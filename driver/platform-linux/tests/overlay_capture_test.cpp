// The overlay hide handshake against a stand-in overlay thread, the
// leftover-pixel repair and the report merge.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "capture/overlay_capture.hpp"
#include "kiv/core/image/image.hpp"

namespace kiv::platform::capture {
namespace {

// Stands in for the X11 overlay thread: woken by redraw requests, it answers
// the pending hide after `delay` with `outcome`.
class StandInOverlay {
 public:
  StandInOverlay(std::chrono::milliseconds delay, OverlayHideOutcome outcome)
      : delay_(delay), outcome_(std::move(outcome)), thread_([this] { run(); }) {
    set_overlay_hooks({[] { return true; }, [this] {
                         std::lock_guard lock(mu_);
                         ++wakes_;
                         cv_.notify_all();
                       }});
  }
  ~StandInOverlay() {
    set_overlay_hooks({});
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  int wakes() {
    std::lock_guard lock(mu_);
    return wakes_;
  }
  bool late_ack_was_dropped() const { return late_dropped_; }

 private:
  void run() {
    std::unique_lock lock(mu_);
    int seen = 0;
    while (!stop_) {
      cv_.wait(lock, [&] { return stop_ || wakes_ > seen; });
      if (stop_) break;
      seen = wakes_;
      auto g = pending_overlay_hide();
      if (!g) continue;  // a redraw to show the windows again
      lock.unlock();
      std::this_thread::sleep_for(delay_);
      post_overlay_hide_ack(*g, outcome_);
      {
        auto& ch = overlay_hide_channel();
        std::lock_guard l(ch.mu);
        late_dropped_ = !ch.ack.has_value() && !ch.hide_requested;
      }
      lock.lock();
    }
  }
  std::chrono::milliseconds delay_;
  OverlayHideOutcome outcome_;
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
  bool stop_ = false;
  std::atomic<bool> late_dropped_{false};
  std::thread thread_;
};

TEST(OverlayHide, NoOverlayIsNotPresent) {
  set_overlay_hooks({});
  auto r = exclude_agent_overlay();
  EXPECT_EQ(r.status, OverlayExclusion::Status::not_present);
  EXPECT_EQ(merge_overlay_report(r, {}).status, "not_present");
}

TEST(OverlayHide, PromptAnswerExcludesUntilTheGuardIsReleased) {
  OverlayHidden hidden;
  hidden.patches.push_back({{1, 2, 3, 255}, {9, 9, 9, 255}, 1, 1, 0, 0});
  StandInOverlay overlay(std::chrono::milliseconds(5), hidden);
  auto r = exclude_agent_overlay();
  ASSERT_EQ(r.status, OverlayExclusion::Status::excluded) << r.text;
  EXPECT_EQ(r.text, "x11_unshaped_overlay");
  EXPECT_EQ(r.patches.size(), 1u);
  EXPECT_TRUE(pending_overlay_hide().has_value());  // hidden while the capture runs
  const int wakes = overlay.wakes();
  r.guard.release();
  EXPECT_FALSE(pending_overlay_hide().has_value());
  EXPECT_GT(overlay.wakes(), wakes);  // asked to show its windows again
}

TEST(OverlayHide, LateOrFailedAnswersLeaveTheOverlayVisible) {
  {
    StandInOverlay overlay(std::chrono::milliseconds(300), OverlayHidden{});
    auto r = exclude_agent_overlay(std::chrono::milliseconds(100));
    EXPECT_EQ(r.status, OverlayExclusion::Status::not_excluded);
    EXPECT_EQ(r.text, "the X11 agent cursor overlay did not hide within 100 ms");
    EXPECT_FALSE(pending_overlay_hide().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(overlay.late_ack_was_dropped());
  }
  {
    StandInOverlay overlay(std::chrono::milliseconds(1), std::string("no windows to unmap"));
    auto r = exclude_agent_overlay();
    EXPECT_EQ(r.status, OverlayExclusion::Status::not_excluded);
    EXPECT_EQ(r.text, "the X11 agent cursor overlay could not be hidden: no windows to unmap");
    auto report = merge_overlay_report(r, {});
    EXPECT_EQ(report.status, "not_excluded");
    EXPECT_EQ(report.reason, r.text);
  }
}

SaveUnderPatch patch(std::int32_t x, std::int32_t y, std::uint64_t w, std::uint64_t h, std::array<std::uint8_t, 3> under_rgb,
                     std::array<std::uint8_t, 3> overlay_rgb) {
  SaveUnderPatch p{{}, {}, w, h, x, y};
  for (std::uint64_t i = 0; i < w * h; ++i) {
    p.under.insert(p.under.end(), {under_rgb[2], under_rgb[1], under_rgb[0], 255});
    p.overlay.insert(p.overlay.end(), {overlay_rgb[2], overlay_rgb[1], overlay_rgb[0], 255});
  }
  return p;
}

TEST(OverlayRepair, RepairsOnlyPixelsStillShowingTheOverlay) {
  auto img = core::image::filled(4, 4, 10, 20, 30);
  // Leftover overlay colour at (1,1) and (3,3); (2,2) shows something else.
  auto set = [&](int x, int y, std::array<std::uint8_t, 3> c) {
    for (int k = 0; k < 3; ++k) img.pixels[(y * 4 + x) * 4 + k] = c[k];
  };
  set(1, 1, {255, 0, 0});
  set(2, 2, {0, 0, 255});
  set(3, 3, {255, 0, 0});
  std::vector<SaveUnderPatch> patches = {
      patch(1, 1, 2, 2, {10, 20, 30}, {255, 0, 0}),   // repairs (1,1); (2,2) differs from both
      patch(1, 1, 1, 1, {7, 7, 7}, {255, 0, 0}),      // overlaps: the first patch claimed it
      patch(3, 3, 2, 2, {10, 20, 30}, {255, 0, 0}),   // partly outside: only (3,3)
      patch(0, 0, 1, 1, {10, 20, 30}, {10, 20, 30}),  // overlay == under: nothing
      {{1, 2}, {3, 4}, 1, 1, 0, 0},                   // malformed: skipped
  };
  EXPECT_EQ(repair_leftover_overlay(img, patches), 2u);
  EXPECT_EQ(img.pixels[(1 * 4 + 1) * 4], 10);
  EXPECT_EQ(img.pixels[(3 * 4 + 3) * 4], 10);
  EXPECT_EQ(img.pixels[(2 * 4 + 2) * 4 + 2], 255);  // left as captured
  EXPECT_EQ(repair_leftover_overlay(img, {patch(0, 0, 4, 4, {1, 1, 1}, {1, 1, 1})}), 0u);
}

TEST(OverlayRepair, ReportMergeTable) {
  OverlayExclusion excluded;
  excluded.status = OverlayExclusion::Status::excluded;
  excluded.text = "x11_unshaped_overlay";
  DesktopCapture plain, repaired;
  repaired.method_note = "x11_save_under";
  EXPECT_EQ(merge_overlay_report(excluded, plain).method, "x11_unshaped_overlay");
  EXPECT_EQ(merge_overlay_report(excluded, repaired).method, "x11_unshaped_overlay+x11_save_under");
  EXPECT_EQ(merge_overlay_report(excluded, repaired).status, "excluded");
}

}  // namespace
}  // namespace kiv::platform::capture
