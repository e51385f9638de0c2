#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kiv/core/service/ffmpeg_recording.hpp"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

std::string temp_dir() {
  char tmpl[] = "/tmp/kiv-ffmpeg-XXXXXX";
  return mkdtemp(tmpl);
}

FfmpegRecording start(const std::vector<std::string>& argv, const std::string& output) {
  auto child = spawn_contained_child(argv, true, false, true);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  FfmpegRecording rec;
  rec.output_path = output;
  rec.child = std::move(*child);
  rec.started = std::chrono::steady_clock::now();
  rec.stderr_collector = std::make_unique<StderrCollector>(rec.child.stderr_fd);
  rec.child.stderr_fd = -1;
  return rec;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

TEST(FfmpegRecording, RealFfmpegFinishesTheFileOnQ) {
  const std::string dir = temp_dir();
  const std::string out = dir + "/video.mkv";
  FfmpegRecording rec = start({"ffmpeg", "-hide_banner", "-nostats", "-f", "lavfi", "-i",
                               "testsrc=size=64x48:rate=10", "-c:v", "ffv1", "-y", out},
                              out);
  std::this_thread::sleep_for(600ms);
  auto stop = stop_ffmpeg_recording(std::move(rec));
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(stop->output_path, out);
  EXPECT_TRUE(stop->stopped);
  EXPECT_GE(stop->duration_ms, 500u);
  EXPECT_LT(stop->duration_ms, 10000u);
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  std::filesystem::remove_all(dir);
}

TEST(FfmpegRecording, ExitCodesAndSignalsAreErrors) {
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"read line; exit 1", "ffmpeg exited with code 1"},
      {"read line; kill -9 $$", "ffmpeg exited with signal: 9 (SIGKILL)"},
      {"read line; exit 0", nullptr},
  };
  for (const auto& c : cases) {
    auto stop = stop_ffmpeg_recording(start({"sh", "-c", c.script}, "/tmp/none.mp4"));
    if (c.error == nullptr) {
      EXPECT_TRUE(stop) << c.script;
    } else {
      ASSERT_FALSE(stop) << c.script;
      EXPECT_EQ(stop.error(), c.error);
    }
  }
}

TEST(FfmpegRecording, IgnoringQIsKilledAfterTheLimit) {
  FfmpegRecording rec = start({"sh", "-c", "trap '' INT TERM; exec sleep 30"}, "/tmp/none.mp4");
  pid_t pid = rec.child.pid;
  auto stop = stop_ffmpeg_recording(std::move(rec), FfmpegStopTiming{300ms, 20ms});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "ffmpeg shutdown timed out after 300 ms");
  EXPECT_TRUE(process_gone(pid));
}

TEST(FfmpegRecording, ClosedInputIsNotWrittenAndTheStopStillWaits) {
  FfmpegRecording rec = start({"sh", "-c", "exec 0<&-; sleep 0.2; exit 0"}, "/tmp/none.mp4");
  ::close(rec.child.stdin_fd);
  rec.child.stdin_fd = -1;
  auto stop = stop_ffmpeg_recording(std::move(rec));
  EXPECT_TRUE(stop);
}

TEST(FfmpegRecording, CollectorKeepsTheLastBytes) {
  auto child = spawn_contained_child({"sh", "-c", "head -c 10000 /dev/zero | tr '\\0' a >&2; printf END >&2"}, false,
                                     false, true);
  ASSERT_TRUE(child);
  StderrCollector collector(child->stderr_fd);
  child->stderr_fd = -1;
  std::string tail = collector.join();
  EXPECT_EQ(tail.size(), 4096u);
  EXPECT_EQ(tail.substr(tail.size() - 3), "END");
  EXPECT_TRUE(wait_contained_child(*child));
}

TEST(FfmpegRecording, ReleasingARunningRecordKillsAndReapsIt) {
  pid_t pid;
  {
    FfmpegRecording rec = start({"sleep", "30"}, "/tmp/none.mp4");
    pid = rec.child.pid;
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST(FfmpegRecording, StartFailureTexts) {
  EXPECT_EQ(recording_dir_error("/r/x", "Permission denied (os error 13)"),
            "failed to create recording output directory /r/x: Permission denied (os error 13)");
  EXPECT_EQ(ffmpeg_spawn_error("/usr/bin/ffmpeg", "No such file or directory"),
            "Failed to spawn ffmpeg (/usr/bin/ffmpeg): No such file or directory");
  auto missing = spawn_contained_child({"/nonexistent/ffmpeg"}, true, false, false);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace kiv::core
