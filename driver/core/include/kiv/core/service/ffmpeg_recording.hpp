// A screen recording written by an ffmpeg child process, and its stop: ask
// ffmpeg to finish the file ("q" on its standard input), wait for it within
// a bounded time, and report the file and the recording's length.
//
// The record has one owner; the stop consumes it, so a recording is stopped
// at most once. A record released without a stop kills and reaps ffmpeg.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kiv/contract/expected.hpp"
#include "kiv/core/service/contained_child.hpp"

namespace kiv::core {

// Reads a descriptor to its end on a thread of its own, keeping only the
// last 4096 bytes; read errors end the reading quietly. The thread closes
// the descriptor.
class StderrCollector {
 public:
  static constexpr std::size_t kTailBytes = 4096;
  explicit StderrCollector(int fd);
  StderrCollector(StderrCollector&&) noexcept = default;
  StderrCollector& operator=(StderrCollector&&) noexcept = default;
  // A collector that was not joined runs on detached.
  ~StderrCollector();
  // Waits for the end of the stream and gives the tail.
  std::string join();

 private:
  std::shared_ptr<std::string> tail_;
  std::thread thread_;
};

struct FfmpegRecording {
  std::string output_path;
  ContainedChild child;
  std::chrono::steady_clock::time_point started;
  std::unique_ptr<StderrCollector> stderr_collector;

  FfmpegRecording() = default;
  FfmpegRecording(FfmpegRecording&&) noexcept = default;
  FfmpegRecording& operator=(FfmpegRecording&&) noexcept = default;
  // Releases the child (killed and reaped when still running), closes its
  // descriptors and leaves the collector running detached.
  ~FfmpegRecording();
};

struct RecordingStop {
  std::string output_path;
  std::uint64_t duration_ms = 0;
  bool stopped = true;
};

// "failed to create recording output directory {}: {}"
std::string recording_dir_error(std::string_view path, std::string_view error);
// "Failed to spawn ffmpeg ({}): {}"
std::string ffmpeg_spawn_error(std::string_view program, std::string_view error);

struct FfmpegStopTiming {
  std::chrono::milliseconds shutdown_limit{10000};
  std::chrono::milliseconds poll_interval{80};
};

// Sends "q\n", waits up to the shutdown limit (checking every poll
// interval), kills ffmpeg when it has not ended by then, joins the stderr
// collector. Errors: the exit check's system error, "ffmpeg exited with
// code N" / "ffmpeg exited with signal: ...", "ffmpeg shutdown timed out
// after 10000 ms".
Expected<RecordingStop, std::string> stop_ffmpeg_recording(FfmpegRecording recording,
                                                          FfmpegStopTiming timing = {});

}  // namespace kiv::core
