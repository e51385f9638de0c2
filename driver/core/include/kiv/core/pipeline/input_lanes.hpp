// The input lanes an acting call may take before its handler runs, and the
// check that refuses an action planned from a stale window read.
//
// The desktop lane admits one acting call at a time across the process
// (later calls wait); the pid lane of text input admits one text-input call
// per process and refuses a second one at once. What a call took is kept in
// its InputLaneHold and given back when the hold is released or dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/clock.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/pipeline/refusal.hpp"
#include "kiv/core/pipeline/runtime_services.hpp"

namespace kiv::core {

// The pids with a text input in progress.
class TextInputSlots {
 public:
  // True when the pid was free and is now taken.
  bool claim(std::int64_t pid);
  void release(std::int64_t pid);

 private:
  std::mutex mu_;
  std::set<std::int64_t> pids_;
};
std::shared_ptr<TextInputSlots> process_text_input_slots();

class DesktopLaneLease;

// The right to drive the real pointer and keyboard.
class DesktopInputLane : public std::enable_shared_from_this<DesktopInputLane> {
 public:
  explicit DesktopInputLane(std::shared_ptr<const Clock> clock = system_clocks(),
                            std::chrono::steady_clock::duration grace = std::chrono::seconds(12));

  // Takes the permit without waiting; null when it is held.
  std::shared_ptr<DesktopLaneLease> try_acquire();
  // True when the holder's call released the lane at least the grace ago
  // while its input worker still holds the permit.
  bool holder_overdue();
  // Marks the lease's call as released (only while that lease is the
  // running holder).
  void mark_released(std::uint64_t generation);

  // A waiter's wake-up: called when the permit frees.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };
  void add_waiter(const std::shared_ptr<Waiter>& w);
  void remove_waiter(const Waiter* w);

  const Clock& clock() const { return *clock_; }

 private:
  friend class DesktopLaneLease;
  void return_permit();

  std::shared_ptr<const Clock> clock_;
  std::chrono::steady_clock::duration grace_;
  std::mutex mu_;
  bool permit_taken_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t holder_generation_ = 0;
  enum class Release { never, running, released } release_ = Release::never;
  std::chrono::steady_clock::time_point released_at_{};
  std::vector<std::weak_ptr<Waiter>> waiters_;
};
std::shared_ptr<DesktopInputLane> process_desktop_input_lane();

// One acquisition of the desktop lane, shared by the call and any input
// worker it starts; the permit returns when the last holder drops it.
class DesktopLaneLease {
 public:
  DesktopLaneLease(std::shared_ptr<DesktopInputLane> lane, std::uint64_t generation)
      : lane_(std::move(lane)), generation_(generation) {}
  DesktopLaneLease(const DesktopLaneLease&) = delete;
  DesktopLaneLease& operator=(const DesktopLaneLease&) = delete;
  ~DesktopLaneLease() { lane_->return_permit(); }
  std::uint64_t generation() const { return generation_; }
  DesktopInputLane& lane() const { return *lane_; }

 private:
  std::shared_ptr<DesktopInputLane> lane_;
  std::uint64_t generation_;
};

// Marks the call's use of the lease over and drops the caller's reference.
void release_desktop_lease(std::shared_ptr<DesktopLaneLease> lease);

// What one call holds; released exactly once (release() or destruction).
class InputLaneHold {
 public:
  InputLaneHold() = default;
  InputLaneHold(const InputLaneHold&) = delete;
  InputLaneHold& operator=(const InputLaneHold&) = delete;
  ~InputLaneHold() { release(); }

  void set_text_input(std::shared_ptr<TextInputSlots> slots, std::int64_t pid);
  void set_desktop(std::shared_ptr<DesktopLaneLease> lease);
  const std::shared_ptr<DesktopLaneLease>& desktop() const { return desktop_; }
  std::optional<std::int64_t> text_input_pid() const { return pid_; }
  void release();

 private:
  std::shared_ptr<TextInputSlots> slots_;
  std::optional<std::int64_t> pid_;
  std::shared_ptr<DesktopLaneLease> desktop_;
};

struct LaneRequest {
  enum class Kind { desktop, pid } kind = Kind::desktop;
  std::int64_t pid = 0;
};

// Takes the lane into the hold, or gives the input_busy refusal. The desktop
// lane waits while its holder's call runs, polling every 100 ms and waking
// when the permit frees.
Task<std::optional<ToolResult>> acquire_input_lane(LaneRequest request, InputLaneHold& hold,
                                                   std::shared_ptr<DesktopInputLane> lane,
                                                   std::shared_ptr<TextInputSlots> slots);

// True when the call takes the desktop lane before it runs.
bool select_dispatch_route(std::string_view tool, const Json& args, bool background_answer);

// None, or the stale_revision refusal of an action planned from another
// revision of its window's tree.
std::optional<ToolResult> check_ui_tree_revision(std::string_view tool, std::uint64_t revision, const Json& args,
                                                 RevisionStore& revisions);

}  // namespace kiv::core
