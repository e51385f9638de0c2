#include "kiv/core/service/ffmpeg_recording.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace kiv::core {

StderrCollector::StderrCollector(int fd) : tail_(std::make_shared<std::string>()) {
  thread_ = std::thread([fd, tail = tail_] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      tail->append(buf, static_cast<std::size_t>(n));
      if (tail->size() > kTailBytes) tail->erase(0, tail->size() - kTailBytes);
    }
    ::close(fd);
  });
}

StderrCollector::~StderrCollector() {
  if (thread_.joinable()) thread_.detach();
}

std::string StderrCollector::join() {
  if (thread_.joinable()) thread_.join();
  return *tail_;
}

FfmpegRecording::~FfmpegRecording() { release_contained_child(child); }

std::string recording_dir_error(std::string_view path, std::string_view error) {
  return "failed to create recording output directory " + std::string(path) + ": " + std::string(error);
}

std::string ffmpeg_spawn_error(std::string_view program, std::string_view error) {
  return "Failed to spawn ffmpeg (" + std::string(program) + "): " + std::string(error);
}

Expected<RecordingStop, std::string> stop_ffmpeg_recording(FfmpegRecording recording, FfmpegStopTiming timing) {
  using clock = std::chrono::steady_clock;
  auto elapsed = clock::now() - recording.started;
  std::uint64_t duration_ms =
      elapsed.count() > 0
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
          : 0;

  // "q" and a line feed ask ffmpeg to finish the file.
  int in = recording.child.stdin_fd;
  recording.child.stdin_fd = -1;
  if (in >= 0) {
    (void)write_all_no_sigpipe(in, "q\n", 2);
    ::close(in);
  }

  const auto deadline = clock::now() + timing.shutdown_limit;
  std::optional<std::string> error;
  for (;;) {
    settle_forced_stop(recording.child);
    auto done = try_reap_child(recording.child);
    if (!done) {
      std::string e = std::move(done).error();
      return unexpected(std::move(e));  // the record is released on the way out
    }
    if (*done) {
      const ChildExit& exit = **done;
      if (!exit.success()) error = "ffmpeg exited with " + describe_child_exit(exit);
      break;
    }
    if (clock::now() >= deadline) {
      if (recording.child.forced_stop) ::kill(recording.child.kill_target, SIGKILL);
      ::kill(recording.child.pid, SIGKILL);
      (void)wait_contained_child(recording.child);
      error = "ffmpeg shutdown timed out after " + std::to_string(timing.shutdown_limit.count()) + " ms";
      break;
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
  if (recording.stderr_collector) {
    (void)recording.stderr_collector->join();
    recording.stderr_collector.reset();
  }
  if (error) return unexpected(std::move(*error));
  return RecordingStop{std::move(recording.output_path), duration_ms, true};
}

}  // namespace kiv::core
