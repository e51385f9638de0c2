#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "kiv/core/service/skill_resources.hpp"

namespace kiv::core {
namespace {

std::string independent_sha256(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

TEST(SkillCatalogue, ListsElevenDocumentsInOrder) {
  const auto& resources = skill_catalogue().resources;
  const std::vector<std::string> names = {"BROWSER.md", "EMBEDDING.md", "LINUX.md",  "MACOS.md",
                                          "README.md",  "RECORDING.md", "RUNTIME.md", "SKILL.md",
                                          "VISUAL.md",  "WORKFLOW.md",  "WINDOWS.md"};
  ASSERT_EQ(resources.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Json& r = resources[i];
    auto doc = embedded_document(names[i]);
    ASSERT_TRUE(doc);
    EXPECT_EQ(r["uri"], "skill://kiv-driver/" + names[i]);
    EXPECT_EQ(r["mimeType"], "text/markdown");
    EXPECT_EQ(r["size"].get<std::uint64_t>(), doc->text.size());
    if (names[i] == "SKILL.md") {
      EXPECT_EQ(r["name"], "kiv-driver");
      EXPECT_TRUE(r["description"].is_string());
      std::vector<std::string> keys;
      for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"uri", "name", "mimeType", "size", "description"}));
    } else {
      EXPECT_EQ(r["name"], names[i]);
      EXPECT_FALSE(r.contains("description"));
      EXPECT_EQ(r.size(), 4u);
    }
  }
}

TEST(SkillCatalogue, ManifestDigestsAreByteDigests) {
  const Json& m = skill_catalogue().manifest;
  EXPECT_EQ(m["uri"], "skill://kiv-driver/SKILL.md");
  EXPECT_EQ(m["frontmatter"]["name"], "kiv-driver");
  EXPECT_EQ(m["frontmatter"]["metadata"]["version"], "0.73.1");
  ASSERT_EQ(m["resources"].size(), 11u);
  bool saw_multibyte = false;
  for (const auto& entry : m["resources"]) {
    auto doc = document_for_uri(entry["uri"].get<std::string>());
    ASSERT_TRUE(doc);
    EXPECT_EQ(entry["digest"], independent_sha256(doc->text));
    EXPECT_EQ(entry["size"].get<std::uint64_t>(), doc->text.size());
    for (unsigned char c : doc->text) saw_multibyte = saw_multibyte || c >= 0x80;
  }
  // Sizes are bytes: the bundle holds arrows and dashes.
  EXPECT_TRUE(saw_multibyte);
}

TEST(SkillCatalogue, UrisNameExactlyTheElevenFiles) {
  EXPECT_TRUE(document_for_uri("skill://kiv-driver/README.md"));
  for (const char* uri : {"skill://kiv-driver/readme.md", "skill://kiv-driver/", "skill://kiv-driver/README.md ",
                          "skill://other/README.md", "README.md"})
    EXPECT_FALSE(document_for_uri(uri)) << uri;
  auto skill = embedded_document("SKILL.md");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->text.substr(0, 4), "---\n");
  EXPECT_NE(skill->text.find("\n# kiv-driver\n"), std::string_view::npos);
}

TEST(SkillCatalogue, FrontMatterRules) {
  std::vector<EmbeddedDocument> docs = {{"SKILL.md", ""}};
  struct Case {
    const char* skill;
    const char* error;  // null: accepted
  } cases[] = {
      {"---\r\nname: kiv-driver\r\ndescription: d\r\n---\r\n# kiv-driver\r\n", nullptr},
      {"---\nname: kiv-driver\ndescription: d\n---\n", nullptr},
      {"# kiv-driver\n", "skill must start with YAML frontmatter"},
      {"---\nname: kiv-driver\ndescription: d\n", "skill frontmatter is not terminated"},
      {"---\nname: other\ndescription: d\n---\n", "skill frontmatter must describe kiv-driver"},
      {"---\nname: kiv-driver\n---\n", "skill frontmatter must describe kiv-driver"},
      {"---\n- a\n- b\n---\n", "skill frontmatter must describe kiv-driver"},
  };
  for (const auto& c : cases) {
    docs[0].text = c.skill;
    auto built = build_skill_catalogue(docs, c.skill);
    if (c.error == nullptr) {
      ASSERT_TRUE(built) << c.skill << built.error();
      EXPECT_EQ(built->resources[0]["name"], "kiv-driver");
      EXPECT_EQ(built->resources[0]["description"], "d");
    } else {
      ASSERT_FALSE(built) << c.skill;
      EXPECT_EQ(built.error(), c.error);
    }
  }
  auto bad_yaml = build_skill_catalogue(docs, "---\nname: [unclosed\n---\n");
  EXPECT_FALSE(bad_yaml);
}

}  // namespace
}  // namespace kiv::core
