#include "kiv/core/service/skill_resources.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include "text.hpp"

namespace kiv::core {

namespace {

constexpr std::string_view kBrowser =
#include "skill/BROWSER.md.inc"
    ;
constexpr std::string_view kEmbedding =
#include "skill/EMBEDDING.md.inc"
    ;
constexpr std::string_view kLinux =
#include "skill/LINUX.md.inc"
    ;
constexpr std::string_view kMacos =
#include "skill/MACOS.md.inc"
    ;
constexpr std::string_view kReadme =
#include "skill/README.md.inc"
    ;
constexpr std::string_view kRecording =
#include "skill/RECORDING.md.inc"
    ;
constexpr std::string_view kRuntime =
#include "skill/RUNTIME.md.inc"
    ;
constexpr std::string_view kSkill =
#include "skill/SKILL.md.inc"
    ;
constexpr std::string_view kVisual =
#include "skill/VISUAL.md.inc"
    ;
constexpr std::string_view kWorkflow =
#include "skill/WORKFLOW.md.inc"
    ;
constexpr std::string_view kWindows =
#include "skill/WINDOWS.md.inc"
    ;

bool is_fence_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line == "---";
}

// YAML node to JSON. Plain scalars that read as booleans, integers, floats
// or null become those JSON values; quoted scalars stay text.
Expected<Json, std::string> yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      if (node.Tag() == "?") {
        if (s == "true" || s == "True" || s == "TRUE") return Json(true);
        if (s == "false" || s == "False" || s == "FALSE") return Json(false);
        if (s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
        if (auto i = text::parse_i64(s)) return Json(*i);
        if (auto u = text::parse_u64(s)) return Json(*u);
        if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '+' || s[0] == '.')) {
          if (auto f = text::parse_f64(s); f && std::isfinite(*f)) return Json(*f);
        }
      }
      return Json(s);
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) {
        auto v = yaml_to_json(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return unexpected(std::string("front matter keys must be strings"));
        auto v = yaml_to_json(kv.second);
        if (!v) return v;
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return Json(nullptr);
}

Expected<Json, std::string> read_front_matter(std::string_view skill) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= skill.size()) {
    std::size_t nl = skill.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(skill.substr(pos));
      break;
    }
    lines.push_back(skill.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.empty() || !is_fence_line(lines[0])) return unexpected(std::string("skill must start with YAML frontmatter"));
  std::string yaml;
  bool closed = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (is_fence_line(lines[i])) {
      closed = true;
      break;
    }
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    yaml.append(line);
    yaml.push_back('\n');
  }
  if (!closed) return unexpected(std::string("skill frontmatter is not terminated"));
  YAML::Node node;
  try {
    node = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return unexpected(std::string(e.what()));
  }
  auto value = yaml_to_json(node);
  if (!value) return value;
  const Json& fm = *value;
  auto name = fm.is_object() ? fm.find("name") : fm.end();
  auto description = fm.is_object() ? fm.find("description") : fm.end();
  if (!fm.is_object() || name == fm.end() || !name->is_string() || *name != "kiv-driver" || description == fm.end() ||
      !description->is_string())
    return unexpected(std::string("skill frontmatter must describe kiv-driver"));
  return value;
}

}  // namespace

const std::vector<EmbeddedDocument>& embedded_documents() {
  static const std::vector<EmbeddedDocument> docs = {
      {"BROWSER.md", kBrowser}, {"EMBEDDING.md", kEmbedding}, {"LINUX.md", kLinux},     {"MACOS.md", kMacos},
      {"README.md", kReadme},   {"RECORDING.md", kRecording}, {"RUNTIME.md", kRuntime}, {"SKILL.md", kSkill},
      {"VISUAL.md", kVisual},   {"WORKFLOW.md", kWorkflow},   {"WINDOWS.md", kWindows},
  };
  return docs;
}

std::optional<EmbeddedDocument> embedded_document(std::string_view name) {
  for (const auto& d : embedded_documents())
    if (d.name == name) return d;
  return std::nullopt;
}

std::string skill_resource_uri(std::string_view name) { return std::string(kSkillUriPrefix) + std::string(name); }

std::optional<EmbeddedDocument> document_for_uri(std::string_view uri) {
  if (uri.substr(0, kSkillUriPrefix.size()) != kSkillUriPrefix) return std::nullopt;
  return embedded_document(uri.substr(kSkillUriPrefix.size()));
}

std::string sha256_digest_text(std::string_view text_bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text_bytes.data(), text_bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return "sha256:" + text::hex_lower(digest, len);
}

Expected<SkillCatalogue, std::string> build_skill_catalogue(const std::vector<EmbeddedDocument>& documents,
                                                           std::string_view skill_text) {
  auto front = read_front_matter(skill_text);
  if (!front) return unexpected(std::move(front).error());
  SkillCatalogue catalogue{Json::array(), Json::object()};
  Json entries = Json::array();
  for (const auto& doc : documents) {
    std::string uri = skill_resource_uri(doc.name);
    Json entry = Json::object();
    entry["uri"] = uri;
    entry["digest"] = sha256_digest_text(doc.text);
    entry["size"] = static_cast<std::uint64_t>(doc.text.size());
    entries.push_back(std::move(entry));
    Json descriptor = Json::object();
    descriptor["uri"] = uri;
    descriptor["name"] = std::string(doc.name);
    descriptor["mimeType"] = "text/markdown";
    descriptor["size"] = static_cast<std::uint64_t>(doc.text.size());
    if (doc.name == "SKILL.md") {
      descriptor["name"] = front->value("name", Json(nullptr));
      descriptor["description"] = front->value("description", Json(nullptr));
    }
    catalogue.resources.push_back(std::move(descriptor));
  }
  catalogue.manifest["uri"] = skill_resource_uri("SKILL.md");
  catalogue.manifest["frontmatter"] = std::move(*front);
  catalogue.manifest["resources"] = std::move(entries);
  return catalogue;
}

const SkillCatalogue& skill_catalogue() {
  static const SkillCatalogue catalogue = [] {
    auto built = build_skill_catalogue(embedded_documents(), kSkill);
    if (!built) {
      std::fprintf(stderr, "embedded canonical skill must have valid JSON-compatible frontmatter: %s\n",
                   built.error().c_str());
      std::abort();
    }
    return std::move(*built);
  }();
  return catalogue;
}

}  // namespace kiv::core
