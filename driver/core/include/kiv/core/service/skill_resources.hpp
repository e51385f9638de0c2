// The skill bundle: the driver's operating manual for agents, eleven
// Markdown documents compiled into the program, and the catalogue that
// offers them as MCP resources under "skill://kiv-driver/" with a skill
// manifest for the skills extension.
//
// The documents are constants. The catalogue is built once, on first use,
// and then only read; a defective built-in SKILL.md stops the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/contract/json.hpp"

namespace kiv::core {

inline constexpr std::string_view kSkillUriPrefix = "skill://kiv-driver/";

struct EmbeddedDocument {
  std::string_view name;
  std::string_view text;
};

// The eleven documents in catalogue order (WORKFLOW.md before WINDOWS.md).
const std::vector<EmbeddedDocument>& embedded_documents();
// The document named exactly `name`, or none.
std::optional<EmbeddedDocument> embedded_document(std::string_view name);
// "skill://kiv-driver/" + name.
std::string skill_resource_uri(std::string_view name);
// The document behind a resource URI: the prefix and exactly one of the
// eleven file names (bytes, case-sensitive).
std::optional<EmbeddedDocument> document_for_uri(std::string_view uri);

struct SkillCatalogue {
  // One descriptor per document: uri, name, mimeType, size (and for
  // SKILL.md the front matter's name and description).
  Json resources;
  // {uri, frontmatter, resources: [{uri, digest, size}]}
  Json manifest;
};

// Built on the first call; shared for the rest of the process.
const SkillCatalogue& skill_catalogue();

// The catalogue of a bundle whose skill document is `skill` (the built-in
// one in skill_catalogue). Fails with the first broken rule of the skill's
// front matter.
Expected<SkillCatalogue, std::string> build_skill_catalogue(const std::vector<EmbeddedDocument>& documents,
                                                           std::string_view skill_text);

// "sha256:" + 64 lower-case hex digits of the text's bytes.
std::string sha256_digest_text(std::string_view text);

}  // namespace kiv::core
