#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiv/core/authz/manifest_records.hpp"

namespace kiv::core {
namespace {

// The reader's message without its position.
std::string error_of(const std::string& yaml) {
  auto r = read_raw_manifest(yaml);
  if (r) return "<ok>";
  std::string e = r.error();
  auto at = e.rfind(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

TEST(ManifestReader, ReadingErrorsNameThePathAndTheRule) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"mode: bounded\n", "missing field `version`"},
      {"---\n", "missing field `version`"},
      {"version: '3'\n", "version: invalid type: string \"3\", expected u32"},
      {"version: 4294967296\n", "version: invalid value: integer `4294967296`, expected u32"},
      {"version: 3\nextra: 1\n",
       "unknown field `extra`, expected one of `version`, `mode`, `expires_after`, `idle_timeout`, `resources`, "
       "`allow`, `deny`, `ask`"},
      {"version: 3\nversion: 3\n", "duplicate field `version`"},
      {"version: 3\nresources: ~\n", "resources: invalid type: unit value, expected struct RawResources"},
      {"version: 3\nresources: null\n", "resources: invalid type: unit value, expected struct RawResources"},
      {"version: 3\nresources: []\n", "resources: invalid type: sequence, expected struct RawResources"},
      {"version: 3\nresources:\n  files: {}\n  files: {}\n", "resources: duplicate field `files`"},
      {"version: 3\nresources:\n  file: {}\n",
       "resources: unknown field `file`, expected one of `apps`, `browser`, `desktop`, `files`, `processes`, "
       "`driver_configuration`, `computer_history`, `clipboard`"},
      {"version: 3\nresources:\n  clipboard:\n    system_clipboard: {}\n",
       "resources.clipboard.system_clipboard: missing field `content_kind`"},
      {"version: 3\nresources:\n  clipboard:\n    other: 1\n",
       "resources.clipboard: unknown field `other`, expected `system_clipboard`"},
      {"version: 3\nresources:\n  driver_configuration:\n    changes:\n      - {key: a, value: 1, x: 2}\n",
       "resources.driver_configuration.changes[0]: unknown field `x`, expected `key` or `value`"},
      {"version: 3\nresources:\n  apps:\n    - ~\n",
       "resources.apps[0]: invalid type: unit value, expected struct RawApplicationResource"},
      {"version: 3\nresources:\n  desktop:\n    windows:\n      - pid: 3\n",
       "resources.desktop.windows[0]: missing field `window_id`"},
      {"version: 3\nresources:\n  desktop:\n    windows:\n      - {}\n",
       "resources.desktop.windows[0]: missing field `pid`"},
      {"version: 3\nresources:\n  desktop:\n    windows:\n      - {pid: 1, pid: 2, window_id: 3}\n",
       "resources.desktop.windows[0]: duplicate field `pid`"},
      {"version: 3\nresources:\n  desktop:\n    windows:\n      - [1, 2]\n",
       "resources.desktop.windows[0]: invalid type: sequence, expected struct RawDesktopWindow"},
      {"version: 3\nresources:\n  desktop:\n    applications: ['5']\n",
       "resources.desktop.applications[0]: invalid type: string \"5\", expected i64"},
      {"version: 3\nresources:\n  desktop:\n    applications: [042]\n",
       "resources.desktop.applications[0]: invalid type: string \"042\", expected i64"},
      {"version: 3\nresources:\n  desktop:\n    windows:\n      - {pid: 1, window_id: -1}\n",
       "resources.desktop.windows[0].window_id: invalid type: integer `-1`, expected u64"},
      {"version: 3\nresources:\n  desktop:\n    display: ~\n",
       "resources.desktop.display: invalid type: unit value, expected a boolean"},
      {"version: 3\nresources:\n  desktop:\n    display: yes\n",
       "resources.desktop.display: invalid type: string \"yes\", expected a boolean"},
      {"version: 3\nresources:\n  desktop:\n    apps: []\n",
       "resources.desktop: unknown field `apps`, expected one of `applications`, `windows`, `display`"},
      {"version: 3\nresources:\n  apps:\n    - launch: 'true'\n",
       "resources.apps[0].launch: invalid type: string \"true\", expected a boolean"},
      {"version: 3\nresources:\n  browser:\n    profiles:\n      - name: x\n",
       "resources.browser.profiles[0]: unknown field `name`, expected `kind`"},
      {"version: 3\nresources:\n  files:\n    Read: []\n",
       "resources.files: unknown field `Read`, expected one of `read`, `write`, `deny`"},
      {"version: 3\nresources:\n  files: []\n", "resources.files: invalid type: sequence, expected struct RawFileResources"},
      {"version: 3\nresources:\n  files:\n    deny:\n      - dir: /tmp\n",
       "resources.files.deny[0]: invalid type: map, expected a string"},
      {"version: 3\nresources:\n  files:\n    read: [/a, 5]\n",
       "resources.files.read[1]: data did not match any variant of untagged enum RawPathResource"},
      {"version: 3\nresources:\n  files:\n    read: [true]\n",
       "resources.files.read[0]: data did not match any variant of untagged enum RawPathResource"},
      {"version: 3\nresources:\n  files:\n    read:\n      - recursive: true\n",
       "resources.files.read[0]: data did not match any variant of untagged enum RawPathResource"},
      {"version: 3\nresources:\n  files:\n    read:\n      - {dir: /a, dir: /b}\n",
       "resources.files.read[0]: data did not match any variant of untagged enum RawPathResource"},
      {"version: 3\nresources:\n  files:\n    read:\n      - {dir: 5}\n",
       "resources.files.read[0]: data did not match any variant of untagged enum RawPathResource"},
      {"version: 3\nresources:\n  files:\n    read:\n      - {dir: /a, recursive: yes}\n",
       "resources.files.read[0]: data did not match any variant of untagged enum RawPathResource"},
      {"version: 3\nresources:\n  files:\n    read:\n      - ~\n",
       "resources.files.read[0]: data did not match any variant of untagged enum RawPathResource"},
      {"version: 3\nresources:\n  files:\n    read:\n      - !tagged /a\n",
       "resources.files.read[0]: untagged and internally tagged enums do not support enum input"},
      {"version: 3\nresources:\n  processes:\n    terminate: 5\n",
       "resources.processes.terminate: invalid type: integer `5`, expected a sequence"},
      {"version: 3\nresources:\n  processes:\n    terminate: ~\n",
       "resources.processes.terminate: invalid type: unit value, expected a sequence"},
      {"version: 3\nresources:\n  driver_configuration:\n    changes:\n      - {key: a, value: 18446744073709551616}\n",
       "resources.driver_configuration.changes[0].value: JSON number out of range"},
      {"version: 3\nresources:\n  driver_configuration:\n    changes:\n      - {key: a, value: !x 1}\n",
       "resources.driver_configuration.changes[0].value: invalid type: integer `1`, expected any valid JSON value"},
      {"version: 3\nallow: ~\n", "allow: invalid type: unit value, expected struct RawToolSet"},
      {"version: 3\nallow:\n  tools: [a]\n  other: 1\n", "allow: unknown field `other`, expected `tools`"},
      {"version: 3\n---\nversion: 3\n", "deserializing from YAML containing more than one document is not supported"},
      {" ", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"3\n", "invalid type: integer `3`, expected struct RawManifest"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.yaml), c.error) << c.yaml;
}

TEST(ManifestReader, PositionsAreOneBased) {
  auto r = read_raw_manifest("version: 3\nresources:\n  desktop:\n    display: maybe\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "resources.desktop.display: invalid type: string \"maybe\", expected a boolean at line 4 column 14");
}

TEST(ManifestReader, EmptyValuesNullWordsAndQuotedTexts) {
  auto r = read_raw_manifest(
      "version: 3\n"
      "mode: ''\n"
      "expires_after:\n"
      "idle_timeout: ~\n"
      "ask: null\n"
      "allow:\n"
      "deny:\n"
      "  tools:\n"
      "resources:\n"
      "  apps:\n"
      "    -\n"
      "    - bundle_id: ~\n"
      "      executable: 'null'\n"
      "      launch: TRUE\n"
      "  browser:\n"
      "    origins: [123, ~, '']\n"
      "    existing_profiles:\n"
      "      - {pid: 0x2A, window_id: 0b11}\n"
      "      - {pid: -5, window_id: 0o17}\n"
      "  files:\n"
      "    read:\n"
      "      - /plain\n"
      "      - dir: /root\n"
      "        note: ignored\n"
      "      - {dir: /r, recursive: True}\n"
      "      - '5'\n"
      "  clipboard:\n"
      "    system_clipboard:\n"
      "  driver_configuration:\n"
      "    changes:\n"
      "      - key: k\n"
      "        value:\n"
      "      - key: m\n"
      "        value: {b: 1, a: [1.5, -1, x, 'true', true, .inf]}\n");
  ASSERT_TRUE(r) << r.error();
  const RawManifest& m = *r;
  EXPECT_EQ(m.version, 3u);
  EXPECT_EQ(m.mode, std::optional<std::string>(""));
  EXPECT_FALSE(m.expires_after);
  EXPECT_FALSE(m.idle_timeout);
  EXPECT_FALSE(m.ask);
  EXPECT_TRUE(m.allow.tools.empty());
  EXPECT_TRUE(m.deny.tools.empty());
  ASSERT_EQ(m.resources.apps.size(), 2u);
  EXPECT_EQ(m.resources.apps[0], RawApplicationResource{});
  EXPECT_FALSE(m.resources.apps[1].bundle_id);
  EXPECT_EQ(m.resources.apps[1].executable, std::optional<std::string>("null"));
  EXPECT_TRUE(m.resources.apps[1].launch);
  EXPECT_EQ(m.resources.browser.origins, (std::vector<std::string>{"123", "~", ""}));
  EXPECT_EQ(m.resources.browser.existing_profiles,
            (std::vector<RawWindowRef>{{42, 3}, {-5, 15}}));
  ASSERT_EQ(m.resources.files.read.size(), 4u);
  EXPECT_EQ(std::get<std::string>(m.resources.files.read[0]), "/plain");
  EXPECT_EQ(std::get<RawPathDirectory>(m.resources.files.read[1]), (RawPathDirectory{"/root", false}));
  EXPECT_EQ(std::get<RawPathDirectory>(m.resources.files.read[2]), (RawPathDirectory{"/r", true}));
  EXPECT_EQ(std::get<std::string>(m.resources.files.read[3]), "5");
  EXPECT_FALSE(m.resources.clipboard.system_clipboard);
  ASSERT_EQ(m.resources.driver_configuration.changes.size(), 2u);
  EXPECT_TRUE(m.resources.driver_configuration.changes[0].value.get().is_null());
  EXPECT_EQ(to_text(m.resources.driver_configuration.changes[1].value.get()),
            R"({"b":1,"a":[1.5,-1,"x","true",true,null]})");
}

TEST(ManifestReader, AbsentAndEmptyResourcesReadAlike) {
  auto a = read_raw_manifest("version: 3\n");
  auto b = read_raw_manifest("version: 3\nresources:\n  apps: []\n  files: {}\n");
  auto c = read_raw_manifest("version: 3\nresources: {}\n");
  auto d = read_raw_manifest("version: 3\nresources:\n");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->resources, b->resources);
  EXPECT_EQ(a->resources, c->resources);
  EXPECT_EQ(a->resources, d->resources);
}

}  // namespace
}  // namespace kiv::core
