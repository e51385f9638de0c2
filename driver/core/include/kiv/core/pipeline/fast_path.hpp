// The fast path: with it on, the call entry reads the acted-on window once
// right after an action and folds that read into the action's result.
// Beside it, the action streak: single actions sent one after another earn
// a hint to batch them with run_steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/tool_result.hpp"

namespace kiv::core {

enum class FastPathMode : std::uint8_t { off = 0, shadow = 1, guard = 2, on = 3 };
std::string_view fast_path_wire_name(FastPathMode mode);
// "1"/"on"/"true" on, "shadow", "guard", anything else off (trimmed, ASCII
// case ignored).
FastPathMode parse_fast_path_text(std::string_view text);

// The process's mode: KIV_DRIVER_FAST_PATH read once, or what set_config
// stored since.
FastPathMode fast_path_mode();
void set_fast_path_mode(FastPathMode mode);

// Folds the follow-up read into the action's result.
void merge_fast_path_read(ToolResult& action, ToolResult read);
// Sets `fast_path.delta` in the result's structured content.
void attach_fast_path_delta(ToolResult& result, Json delta);

// The last counted action and streak length of each session label.
class ActionStreakTable {
 public:
  // Counts an action of the label at `now`; true when a hint is due.
  bool count(const std::string& label, std::chrono::steady_clock::time_point now);
  void reset(const std::string& label);
  std::size_t size();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last;
    std::uint32_t count = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};
std::shared_ptr<ActionStreakTable> process_action_streaks();

// Counts the call in its session's streak and adds the batching hint to
// every second action of a streak.
void note_action_streak(ActionStreakTable& table, std::chrono::steady_clock::time_point now, std::string_view tool,
                        const std::optional<std::string>& session, bool batch_step, const Json& pid_window,
                        ToolResult& result);

}  // namespace kiv::core
