#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kiv/core/browser/profile_marker.hpp"

namespace kiv::core {
namespace {

namespace fs = std::filesystem;

class ProfileMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-marker-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string marked(const std::string& name, const std::string& text) {
    std::string dir = root_ + "/" + name;
    fs::create_directories(dir);
    std::ofstream(dir + "/" + kProfileMarkerFile) << text;
    return dir;
  }
  std::string root_;
};

TEST_F(ProfileMarkerTest, OnlyAnExactMarkerProvesOwnership) {
  ProfileMarker fresh;
  ProfileMarker named{kProfileMarkerSchema, ProfileMode::isolated_named, "work"};
  struct Case {
    const char* text;
    bool fresh_matches;
    bool named_matches;
  };
  const Case cases[] = {
      {R"({"schema":"kiv-driver-browser-profile-v1","mode":"isolated_new"})", true, false},
      {R"({"schema":"kiv-driver-browser-profile-v1","mode":"isolated_new","name":null,"extra":[1]})", true, false},
      {R"( {"mode":{"isolated_new":null},"schema":"kiv-driver-browser-profile-v1"} )", true, false},
      {R"(["kiv-driver-browser-profile-v1","isolated_named","work"])", false, true},
      {R"(["kiv-driver-browser-profile-v1","isolated_named"])", false, false},
      {R"({"schema":"kiv-driver-browser-profile-v2","mode":"isolated_new"})", false, false},
      {R"({"schema":"kiv-driver-browser-profile-v1","mode":"existing_profile"})", false, false},
      {R"({"schema":"kiv-driver-browser-profile-v1","mode":"isolated_new"} {})", false, false},
      {R"({"schema":"kiv-driver-browser-profile-v1","mode":"isolated_new","mode":"isolated_new"})", false, false},
      {R"({"schema":"kiv-driver-browser-profile-v1","mode":"isolated_named","name":7})", false, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string dir = marked("p" + std::to_string(i++), c.text);
    EXPECT_EQ(read_profile_marker(dir, fresh), c.fresh_matches) << c.text;
    EXPECT_EQ(read_profile_marker(dir, named), c.named_matches) << c.text;
  }
  ProfileMarker other_schema{"kiv-driver-browser-profile-v2", ProfileMode::isolated_new, std::nullopt};
  EXPECT_FALSE(read_profile_marker(marked("v2", R"({"schema":"kiv-driver-browser-profile-v2","mode":"isolated_new"})"),
                                   other_schema));
}

TEST_F(ProfileMarkerTest, RemovalGuardDeletesOnlyProvenDirectories) {
  std::string owned = marked("owned", R"({"schema":"kiv-driver-browser-profile-v1","mode":"isolated_new"})");
  fs::create_directories(owned + "/Default");
  std::string link = root_ + "/link";
  fs::create_directory_symlink(owned, link);
  std::string bare = root_ + "/bare";
  fs::create_directories(bare);
  std::string file = root_ + "/file";
  std::ofstream(file) << "x";
  { OwnedProfileDirRemoval guard(link, ProfileMarker{}); }
  { OwnedProfileDirRemoval guard(bare, ProfileMarker{}); }
  { OwnedProfileDirRemoval guard(file, ProfileMarker{}); }
  EXPECT_TRUE(fs::exists(owned + "/Default"));
  EXPECT_TRUE(fs::exists(bare));
  EXPECT_TRUE(fs::exists(file));
  { OwnedProfileDirRemoval guard(owned, ProfileMarker{}); }
  EXPECT_FALSE(fs::exists(owned));
}

}  // namespace
}  // namespace kiv::core
