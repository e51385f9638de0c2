// The folders the perception worker may be granted: real files, folders and
// links under a temporary root, and the fixed system folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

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

TEST(MinimalDirectorySet, KeepsOnlyOutermostFolders) {
  using V = std::vector<fs::path>;
  EXPECT_EQ(minimal_directory_set(V{"/a/b", "/a", "/c", "/a", "/a/bc"}), (V{"/a", "/c"}));
  EXPECT_EQ(minimal_directory_set(V{"/a/bc", "/a/b", "/a//b/"}), (V{"/a/b", "/a/bc"}));
  EXPECT_EQ(minimal_directory_set(V{}), V{});
  EXPECT_EQ(minimal_directory_set(V{"/x/y"}), V{"/x/y"});
}

}  // namespace
}  // namespace kiv::core
