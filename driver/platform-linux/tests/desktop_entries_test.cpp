// The installed-application catalogue and the Exec command line: parsing by
// the Desktop Entry rules, the catalogue's folders, filters and order, and
// the matching of a launch target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tool_test_support.hpp"
#include "tools/desktop_entries.hpp"
#include "tools/launch.hpp"

namespace kiv::platform::tools {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(ExecCommand, ParsesByDesktopEntryRules) {
  struct Case {
    const char* exec;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"/usr/bin/app %U --flag %%x", {"/usr/bin/app", "--flag", "%x"}},
      {"\"/opt/My App/run\" --new", {"/opt/My App/run", "--new"}},
      {R"(sh -c "echo \"hi\" \$HOME \\ \`x\`")", {"sh", "-c", R"(echo "hi" $HOME \ `x`)"}},
      {"app --file=%f %i %c", {"app", "--file="}},
      {"  spaced   words ", {"spaced", "words"}},
      {"\"\"", {""}},
      {"%U", {}},
  };
  for (const auto& c : cases) {
    auto argv = parse_exec_command(c.exec);
    ASSERT_TRUE(argv) << c.exec;
    EXPECT_EQ(*argv, c.argv) << c.exec;
  }
  EXPECT_FALSE(parse_exec_command("\"unterminated"));
}

TEST(ExecCommand, WrittenTextReadsBackUnchanged) {
  const std::vector<std::vector<std::string>> argvs = {
      {"/opt/My App/run", "100%", "--x=$HOME", "a\"b", "back\\slash", ""},
      {"plain", "args"},
  };
  for (const auto& argv : argvs) {
    auto back = parse_exec_command(exec_command_text(argv));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, argv) << exec_command_text(argv);
  }
  EXPECT_EQ(exec_command_text({"plain", "args"}), "plain args");
}

TEST(ExecCommand, Basename) {
  EXPECT_EQ(exec_basename("env LANG=C /usr/bin/NotePad --new-window"), "notepad");
  EXPECT_EQ(exec_basename("sh -c 'notepad'"), "sh");
  EXPECT_EQ(exec_basename("/usr/bin/env FOO=1 app"), "env");
  EXPECT_EQ(exec_basename("env FOO=1"), "");
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(InstalledApps, FoldersFiltersAndOrder) {
  TempDir dir;
  const std::string user = dir.path() + "/user/applications/";
  const std::string sys1 = dir.path() + "/sys1/applications/";
  const std::string sys2 = dir.path() + "/sys2/applications/";
  write_file(user + "notepad.desktop", "[Desktop Entry]\nType=Application\nName=Note Pad\nExec=/usr/bin/notepad %F\n");
  write_file(sys1 + "notepad.desktop", "[Desktop Entry]\nName=System Notepad\nExec=sysnotepad\n");
  write_file(user + "hidden.desktop", "[Desktop Entry]\nName=Hidden\nExec=h\nHidden=true\n");
  write_file(sys2 + "hidden.desktop", "[Desktop Entry]\nName=Shown\nExec=shown\nStartupWMClass=\n");
  write_file(sys1 + "nodisplay.desktop", "[Desktop Entry]\nName=NoDisp\nExec=x\nNoDisplay=TRUE\n");
  write_file(sys1 + "nodisplay1.desktop", "[Desktop Entry]\nName=zed\nExec=zed\nNoDisplay=1\nStartupWMClass=Zed\n");
  write_file(sys1 + "link.desktop", "[Desktop Entry]\nName=Link\nType=Link\nExec=x\n");
  write_file(sys1 + "empty-type.desktop", "[Desktop Entry]\nName=alpha\nType=\nExec=\"/opt/A B/run\" %u\n");
  write_file(sys1 + "Notes.DESKTOP", "[Desktop Entry]\nName=Upper\nExec=x\n");
  write_file(sys1 + "office/writer.desktop", "[Desktop Entry]\nName=Writer\nExec=w\n");
  write_file(sys1 + "action.desktop", "[Desktop Action new]\nName=Act\nExec=x\n");
  write_file(sys1 + "fieldonly.desktop", "[Desktop Entry]\nName=Field\nExec=%U\n");
  write_file(sys1 + "spaced.desktop", "[Desktop Entry]\nName = Spaced\nExec=s\n");
  write_file(sys1 + "org.notes.Pad.desktop", "# c\n[Desktop Entry]\nName=Pad\nName[de]=Block\nExec=pad\n");

  ScopedEnv home("HOME", nullptr);
  ScopedEnv data_home("XDG_DATA_HOME", (dir.path() + "/user").c_str());
  ScopedEnv data_dirs("XDG_DATA_DIRS", (dir.path() + "/sys1::" + dir.path() + "/sys2").c_str());
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  auto apps = read_installed_apps();
  std::vector<std::string> names;
  for (const auto& a : apps) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Block", "Note Pad", "Shown", "zed"}));
  const auto& alpha = apps[0];
  EXPECT_EQ(alpha.bundle_id, "empty-type");
  EXPECT_EQ(alpha.launch_path, "\"/opt/A B/run\"");
  ASSERT_TRUE(alpha.last_used);
  EXPECT_EQ(alpha.last_used->size(), 20u);
  EXPECT_EQ(apps[1].bundle_id, "org.notes.Pad");
  EXPECT_EQ(apps[2].launch_path, "/usr/bin/notepad");
  EXPECT_FALSE(apps[3].startup_wm_class);
  EXPECT_EQ(apps[4].startup_wm_class, "Zed");

  EXPECT_EQ(match_installed_app("NOTEPAD", apps)->name, "Note Pad");
  EXPECT_EQ(match_installed_app("org.notes.pad", apps)->name, "Block");
  EXPECT_EQ(match_installed_app("bloc", apps)->name, "Block");
  EXPECT_FALSE(match_installed_app("o", apps));  // several names contain it
  EXPECT_FALSE(match_installed_app("nothing", apps));
}

TEST(InstalledApps, LocaleLookup) {
  const std::string lines = "Name=Plain\nName[fr]=Langue\nName[fr_CA]=Region\n";
  {
    ScopedEnv lang("LANG", "fr_CA.UTF-8");
    EXPECT_EQ(desktop_entry_value(lines, "Name"), "Region");
  }
  {
    ScopedEnv lang("LANG", "fr_FR@euro");
    EXPECT_EQ(desktop_entry_value(lines, "Name"), "Langue");
  }
  {
    ScopedEnv lang("LANG", nullptr);
    EXPECT_EQ(desktop_entry_value(lines, "Name"), "Plain");
    EXPECT_EQ(desktop_entry_value("Name= Notes\n", "Name"), " Notes");
    EXPECT_FALSE(desktop_entry_value("Name = Notes\n", "Name"));
  }
}

TEST(LaunchMatch, KeysAndNames) {
  EXPECT_EQ(launch_match_key("Firefox Web Browser"), "firefox");
  EXPECT_EQ(launch_match_key("flatpak run --branch=stable org.gnome.Calculator"), "org.gnome.calculator");
  EXPECT_EQ(launch_match_key("env FOO=1"), "");
  EXPECT_TRUE(launch_key_matches("Firefox Web Browser", "firefox"));
  EXPECT_TRUE(launch_key_matches("flatpak run org.gnome.Calculator", "gnome-calculator"));
  EXPECT_FALSE(launch_key_matches("/usr/bin/gimp-2.10", "gimp"));
  EXPECT_TRUE(launch_key_matches(std::string("Name") + '\0' + "x" + '\0' + "/usr/bin/gimp", "Gimp"));
  EXPECT_FALSE(launch_key_matches("anything", ""));
}

TEST(LaunchEnvironment, CleanedWithAccessibility) {
  ScopedEnv secret("KIV_DRIVER_SECRET_TOKEN", "x");
  ScopedEnv preload("LD_PRELOAD", "/tmp/evil.so");
  ScopedEnv bridge("NO_AT_BRIDGE", "1");
  ScopedEnv display("DISPLAY", ":77");
  auto env = cleaned_child_environment(true);
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("DISPLAY=:77"));
  EXPECT_TRUE(has("ACCESSIBILITY_ENABLED=1"));
  EXPECT_TRUE(has("NO_AT_BRIDGE=0"));
  EXPECT_FALSE(has("NO_AT_BRIDGE=1"));
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("LD_", 0), 0u) << e;
    EXPECT_NE(e.rfind("KIV_", 0), 0u) << e;
  }
}

}  // namespace
}  // namespace kiv::platform::tools
