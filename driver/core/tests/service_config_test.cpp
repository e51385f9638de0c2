#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kiv/core/service/driver_config.hpp"

namespace kiv::core {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ConfigWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-config-XXXXXX";
    home_ = mkdtemp(tmpl);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.c_str(), 1);
    path_ = home_ + "/.kiv-driver/config.json";
  }
  void TearDown() override {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::filesystem::remove_all(home_);
  }
  std::string home_, path_;
  std::optional<std::string> old_home_;
};

TEST_F(ConfigWriter, KeepsOtherKeysInOrder) {
  EXPECT_EQ(driver_config_path(), path_);
  write_file(path_, R"({"b": 1, "capture_mode": "ax", "a": [true]})");
  EXPECT_EQ(write_config_value("capture_mode", "vision"), std::nullopt);
  EXPECT_EQ(read_file(path_), "{\n  \"b\": 1,\n  \"capture_mode\": \"vision\",\n  \"a\": [\n    true\n  ]\n}");
  EXPECT_EQ(write_config_value("max_image_dimension", 1024), std::nullopt);
  EXPECT_EQ(read_file(path_),
            "{\n  \"b\": 1,\n  \"capture_mode\": \"vision\",\n  \"a\": [\n    true\n  ],\n  \"max_image_dimension\": 1024\n}");
}

TEST_F(ConfigWriter, MissingOrNullFileStartsEmpty) {
  EXPECT_EQ(write_config_value("capture_mode", "ax"), std::nullopt);
  EXPECT_EQ(read_file(path_), "{\n  \"capture_mode\": \"ax\"\n}");
  write_file(path_, "null");
  EXPECT_EQ(write_config_value("k", 1), std::nullopt);
  EXPECT_EQ(read_file(path_), "{\n  \"k\": 1\n}");
}

TEST_F(ConfigWriter, ForeignContentIsLeftAlone) {
  for (const char* content : {"[1,2]", "{not json", "\"text\""}) {
    write_file(path_, content);
    auto err = write_config_value("k", 1);
    ASSERT_TRUE(err) << content;
    EXPECT_NE(err->find("left unchanged"), std::string::npos);
    EXPECT_EQ(read_file(path_), content);
  }
}

TEST_F(ConfigWriter, NeedsAHome) {
  unsetenv("HOME");
  const char* profile = std::getenv("USERPROFILE");
  if (profile == nullptr) {
    EXPECT_EQ(driver_config_path(), std::nullopt);
    EXPECT_EQ(write_config_value("k", 1), std::optional<std::string>("$HOME is not set"));
  }
}

TEST_F(ConfigWriter, UnwritableDirectoryGivesTheSystemText) {
  write_file(home_ + "/.kiv-driver", "a file where the directory should be");
  std::filesystem::remove(home_ + "/.kiv-driver");
  write_file(home_ + "/blocker", "x");
  auto err = write_config_value_at(home_ + "/blocker/sub/config.json", "k", 1);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->empty());
}

TEST_F(ConfigWriter, ScriptSwitchesReadEnvironmentThenFile) {
  unsetenv("KIV_DRIVER_DISABLE_RUN_SCRIPT");
  unsetenv("KIV_DRIVER_EXPERIMENTAL_SCRIPT");
  EXPECT_EQ(run_script_switches(), std::nullopt);
  write_file(path_, R"({"disable_run_script": true})");
  EXPECT_EQ(run_script_switches(), "\"disable_run_script\": true in config.json");
  write_file(path_, R"({"experimental_script": false})");
  EXPECT_EQ(run_script_switches(), "\"experimental_script\": false in config.json");
  setenv("KIV_DRIVER_EXPERIMENTAL_SCRIPT", " OFF", 1);
  EXPECT_EQ(run_script_switches(), "KIV_DRIVER_EXPERIMENTAL_SCRIPT=0");
  setenv("KIV_DRIVER_DISABLE_RUN_SCRIPT", "1", 1);
  EXPECT_EQ(run_script_switches(), "KIV_DRIVER_DISABLE_RUN_SCRIPT=1");
  unsetenv("KIV_DRIVER_DISABLE_RUN_SCRIPT");
  unsetenv("KIV_DRIVER_EXPERIMENTAL_SCRIPT");
}

}  // namespace
}  // namespace kiv::core
