// The folders the perception worker may be granted: real files, folders and
// links under a temporary root, and the fixed system folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "kiv/core/browser/perception_launch.hpp"
#include "kiv/core/browser/prepare_worker_paths.hpp"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;

class WorkerPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-worker-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "kit/models");
    std::ofstream(root_ / "kit/models/m.onnx") << "model";
    std::ofstream(root_ / "kit/worker") << "#!/bin/sh\n";
    fs::create_directories(root_ / "mnt/c/USERS/bob");
    fs::create_directories(root_ / "me/sub");
    fs::create_directory_symlink("/usr/bin", root_ / "bin-link");
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string outcome(const WorkerPath& r) {
    if (auto* p = std::get_if<fs::path>(&r)) return p->string();
    const auto& e = std::get<contract::VisualParseError>(r);
    EXPECT_EQ(e.code, contract::VisualParseErrorCode::worker_launch_failed);
    EXPECT_FALSE(e.retryable);
    return e.message + (e.detail ? " [" + *e.detail + "]" : "");
  }
  fs::path root_;
  std::optional<std::string> saved_home_;
};

TEST_F(WorkerPaths, ReadGrantsAreNarrowFolders) {
  ::setenv("HOME", (root_ / "me").c_str(), 1);
  const std::string broad = "a perception worker path resolves to a directory too broad to grant the worker";
  struct Case {
    fs::path path;
    std::string expected;
  };
  const Case cases[] = {
      {root_ / "kit/models/m.onnx", (root_ / "kit/models").string()},
      {root_ / "kit", (root_ / "kit").string()},
      {root_ / "kit/models/../models/", (root_ / "kit/models").string()},
      {root_ / "bin-link", broad},
      {"/etc/ssl", broad},
      {"/usr/local", broad},
      {"/", broad},
      {"/tmp", broad},
      {"/usr", broad},
      {root_ / "mnt/c/USERS/bob", broad},
      {root_ / "me", broad},
      {root_ / "me/sub", (root_ / "me/sub").string()},
      {root_ / "missing", "failed to resolve a perception worker path for the read sandbox [os error 2]"},
      {std::string("/tmp/a\0b", 8), "failed to resolve a perception worker path for the read sandbox [os error unavailable]"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(resolve_worker_read_dir(c.path)), c.expected) << c.path;
  // A folder below a protected one is not refused by that list.
  if (fs::is_directory("/usr/lib/x86_64-linux-gnu"))
    EXPECT_EQ(outcome(resolve_worker_read_dir("/usr/lib/x86_64-linux-gnu")), "/usr/lib/x86_64-linux-gnu");
  // A home folder: a direct child of /home or /root is refused.
  for (const auto& entry : fs::is_directory("/home") ? fs::directory_iterator("/home") : fs::directory_iterator()) {
    if (!entry.is_directory()) continue;
    EXPECT_EQ(outcome(resolve_worker_read_dir(entry.path())), broad) << entry.path();
    break;
  }
}

TEST_F(WorkerPaths, ExecutableAndSandboxMustBeTheirKind) {
  struct Case {
    std::function<WorkerPath(const fs::path&)> resolve;
    fs::path path;
    std::string expected;
  };
  const Case cases[] = {
      {resolve_worker_executable, root_ / "kit/worker", (root_ / "kit/worker").string()},
      {resolve_worker_executable, root_ / "kit", "a perception worker executable is not a file"},
      {resolve_worker_executable, root_ / "none", "failed to resolve a perception worker executable [os error 2]"},
      {resolve_worker_sandbox_dir, root_ / "kit/./models", (root_ / "kit/models").string()},
      {resolve_worker_sandbox_dir, root_ / "kit/worker", "a perception worker sandbox path is not a directory"},
      {resolve_worker_sandbox_dir, root_ / "none",
       "failed to resolve a perception worker sandbox directory [os error 2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.resolve(c.path)), c.expected) << c.path;
  EXPECT_EQ(outcome(worker_launch_error(13)), "failed to launch the contained perception worker [os error 13]");
  EXPECT_EQ(outcome(worker_launch_error(0)), "failed to launch the contained perception worker [os error unavailable]");
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The launcher settles every path through the checks above before it
// starts anything: the worker runs from its canonical path in a private
// folder of its own, with its file arguments canonical and their folders
// (not wider) granted for reading; dropping it ends the worker and removes
// the folder.
TEST_F(WorkerPaths, LauncherGrantsCheckedPathsAndCleansUp) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  const fs::path worker = root_ / "kit/worker";
  std::ofstream(worker) << "#!/bin/sh\nexport -p\npwd\nfor a in \"$@\"; do echo \"arg:$a\"; done\n"
                           "read line\necho \"got:$line\"\nread wait_for_ever\n";
  ::chmod(worker.c_str(), 0700);
  fs::create_symlink(root_ / "kit/models/m.onnx", root_ / "model-link");

  PerceptionWorkerLaunchSpec spec;
  spec.executable = root_ / "kit/./worker";
  spec.arguments = {(root_ / "model-link").string(), "relative", "/no/such/file"};
  spec.temp_base = tmp;
  auto launched = launch_perception_worker(spec);
  ASSERT_TRUE(std::holds_alternative<LaunchedPerceptionWorker>(launched))
      << std::get<contract::VisualParseError>(launched).message;
  auto& w = std::get<LaunchedPerceptionWorker>(launched);
  const fs::path dir = w.grants.private_dir;
  EXPECT_EQ(dir.parent_path(), tmp);
  EXPECT_EQ(dir.filename().string().rfind("kiv-perception-", 0), 0u) << dir;
  EXPECT_EQ(w.grants.executable, worker);
  EXPECT_EQ(w.grants.arguments,
            (std::vector<std::string>{(root_ / "kit/models/m.onnx").string(), "relative", "/no/such/file"}));
  EXPECT_EQ(w.grants.read_dirs, (std::vector<fs::path>{root_ / "kit", dir}));
  EXPECT_EQ(w.grants.read_write_dirs, std::vector<fs::path>{dir});

  ASSERT_EQ(::write(w.worker->child.stdin_fd, "ping\n", 5), 5);
  std::string out;
  char buf[4096];
  while (out.find("got:") == std::string::npos) {
    ssize_t n = ::read(w.worker->child.stdout_fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(out.find("TMPDIR='" + dir.string() + "'"), std::string::npos) << out;
  EXPECT_NE(out.find("TEMP='" + dir.string() + "'"), std::string::npos) << out;
  EXPECT_EQ(out.find("PATH="), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
  EXPECT_NE(out.find("\n" + dir.string() + "\narg:" + (root_ / "kit/models/m.onnx").string() +
                     "\narg:relative\narg:/no/such/file\ngot:ping\n"),
            std::string::npos)
      << out;
  // The worker now waits on its input for ever: dropping the record must
  // end it (its output closes) and remove the private folder.
  int reply = ::dup(w.worker->child.stdout_fd);
  launched = contract::VisualParseError{};
  EXPECT_EQ(read_to_end(reply), "");
  ::close(reply);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(WorkerPaths, LauncherRefusesUngrantablePathsAndLeavesNothing) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  std::ofstream(root_ / "kit/not-executable") << "#!/bin/sh\n";
  ::chmod((root_ / "kit/not-executable").c_str(), 0600);
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  struct Case {
    fs::path executable;
    std::vector<std::string> arguments;
    std::string expected;
  };
  const Case cases[] = {
      {root_ / "none", {}, "failed to resolve a perception worker executable [os error 2]"},
      {root_ / "kit", {}, "a perception worker executable is not a file"},
      {"/bin/sh", {}, "a perception worker path resolves to a directory too broad to grant the worker"},
      {root_ / "kit/worker", {(root_ / "dangling").string()},
       "failed to resolve a perception worker path for the read sandbox [os error 2]"},
      {root_ / "kit/worker", {"/etc/ssl/certs/../"}, "a perception worker path resolves to a directory too broad to grant the worker"},
      {root_ / "kit/not-executable", {}, "failed to launch the contained perception worker [os error 13]"},
  };
  ::chmod((root_ / "kit/worker").c_str(), 0700);
  for (const auto& c : cases) {
    PerceptionWorkerLaunchSpec spec;
    spec.executable = c.executable;
    spec.arguments = c.arguments;
    spec.temp_base = tmp;
    auto launched = launch_perception_worker(spec);
    ASSERT_TRUE(std::holds_alternative<contract::VisualParseError>(launched)) << c.executable;
    const auto& e = std::get<contract::VisualParseError>(launched);
    EXPECT_EQ(e.code, contract::VisualParseErrorCode::worker_launch_failed);
    EXPECT_EQ(e.message + (e.detail ? " [" + *e.detail + "]" : ""), c.expected) << c.executable;
    EXPECT_TRUE(fs::is_empty(tmp)) << "a refused launch leaves no private folder: " << c.executable;
  }
  PerceptionWorkerLaunchSpec missing_base;
  missing_base.executable = root_ / "kit/worker";
  missing_base.temp_base = root_ / "no-such-base";
  auto launched = launch_perception_worker(missing_base);
  ASSERT_TRUE(std::holds_alternative<contract::VisualParseError>(launched));
  EXPECT_EQ(std::get<contract::VisualParseError>(launched).message, "failed to create a private perception worker directory");
  EXPECT_TRUE(std::get<contract::VisualParseError>(launched).retryable);
}

TEST(MinimalDirectorySet, KeepsOnlyOutermostFolders) {
  using V = std::vector<fs::path>;
  EXPECT_EQ(minimal_directory_set(V{"/a/b", "/a", "/c", "/a", "/a/bc"}), (V{"/a", "/c"}));
  EXPECT_EQ(minimal_directory_set(V{"/a/bc", "/a/b", "/a//b/"}), (V{"/a/b", "/a/bc"}));
  EXPECT_EQ(minimal_directory_set(V{}), V{});
  EXPECT_EQ(minimal_directory_set(V{"/x/y"}), V{"/x/y"});
}

}  // namespace
}  // namespace kiv::core
