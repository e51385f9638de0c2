// The recording's trace of the desktop pointer: a thread that asks the
// Hyprland compositor for the pointer position about thirty times a second
// and appends one JSON line per position to the recording's cursor.jsonl.
// Outside a Hyprland session, or when the compositor does not answer within
// 100 ms, a step simply yields no line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kiv::core {

// The stop request shared by the recording and its sampler thread.
class SamplerStop {
 public:
  void request();
  bool requested() const { return flag_.load(); }
  // Sleeps until `until` or a stop request; true when stopped.
  bool wait_until(std::chrono::steady_clock::time_point until);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// A reply holding exactly one JSON object with numeric "x" and "y".
std::optional<std::pair<double, double>> parse_cursor_reply(std::string_view bytes);

// The pointer position from the Hyprland IPC socket named by the session's
// environment, within 100 ms; none otherwise.
std::optional<std::pair<double, double>> query_hyprland_cursor(const SamplerStop& stop);

// The thread body: samples until stopped, writes the lines to `fd` (which it
// closes) and returns the number of samples.
std::uint64_t sample_cursor_positions(std::chrono::steady_clock::time_point start, int fd, SamplerStop& stop);

// One recording's sampler thread; stopping (or dropping it) ends the thread.
class CursorSampler {
 public:
  // Creates (or truncates) cursor.jsonl in the directory and starts the
  // thread; null when the file cannot be opened.
  static std::unique_ptr<CursorSampler> start(const std::string& recording_dir);
  ~CursorSampler();
  // Stops the thread, waits for it and gives the sample count.
  std::uint64_t stop();

 private:
  CursorSampler() = default;
  std::shared_ptr<SamplerStop> stop_;
  std::thread thread_;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
};

}  // namespace kiv::core
