#include "kiv/core/service/guide.hpp"

#include "kiv/contract/record.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "kiv/contract/record_builder.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "text.hpp"

namespace kiv::core {

namespace {

constexpr std::string_view kToolName = "get_guide";
constexpr std::string_view kPlatformName = "Linux";

struct GetGuideInput {
  std::optional<std::string> topic;
  KIV_RECORD(GetGuideInput);
};

bool used_on_linux(GuidePlatform p) { return p == GuidePlatform::linux || p == GuidePlatform::all; }

std::size_t heading_level(std::string_view line, std::string_view* heading_text) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  if (n == 0 || n > 6 || n >= line.size() || line[n] != ' ') return 0;
  *heading_text = text::trim(line.substr(n + 1));
  return n;
}

ToolResult error_with(std::string message, Json structured) {
  ToolResult r = error_result_from_string(std::move(message));
  r.set_structured(std::move(structured));
  return r;
}

Json topic_names_json() {
  Json names = Json::array();
  for (const auto& t : guide_topics()) names.push_back(std::string(t.name));
  return names;
}

const EmbeddedDocument* find_document(const std::vector<EmbeddedDocument>& documents, std::string_view name) {
  for (const auto& d : documents)
    if (d.name == name) return &d;
  return nullptr;
}

}  // namespace

const contract::RecordDesc& GetGuideInput::describe() {
  static const contract::RecordDesc d =
      contract::RecordBuilder<GetGuideInput>("GetGuideInput").opt<&GetGuideInput::topic>("topic").build();
  return d;
}

const std::vector<GuideTopic>& guide_topics() {
  using P = GuidePlatform;
  static const std::vector<GuideTopic> topics = {
      {"overview", "the whole SKILL.md: loop, rules, failure map", {{"SKILL.md", "kiv-driver", P::all}}},
      {"drag",
       "drag and drop: background limits, fallbacks, browser drags",
       {{"MACOS.md", "`delivery_mode` on the pointer family (macOS)", P::macos},
        {"WINDOWS.md", "How the contract is enforced per call: the `delivery_mode` field", P::windows},
        {"WINDOWS.md", "Intent \xE2\x86\x92 tool mapping", P::windows},
        {"LINUX.md", "Delivery", P::linux},
        {"BROWSER.md", "Extended pointer actions", P::all}}},
      {"browser",
       "page-aware browser tools: bind, snapshot, act, recover",
       {{"BROWSER.md", "Choose the page-aware route first", P::all},
        {"BROWSER.md", "4. Mutate with typed tools", P::all},
        {"BROWSER.md", "Browser chrome and native fallbacks", P::all},
        {"BROWSER.md", "Recovery rules", P::all}}},
      {"permissions",
       "OS permissions and how to get them granted",
       {{"MACOS.md", "Prerequisites: macOS", P::macos},
        {"MACOS.md", "Install and approve permissions", P::macos},
        {"WINDOWS.md", "Prerequisites: check before starting", P::windows},
        {"LINUX.md", "Capture recovery", P::linux}}},
      {"batching",
       "run_steps and run_script: several actions in one call",
       {{"WORKFLOW.md", "Batch known actions", P::all}, {"WORKFLOW.md", "Script a flow", P::all}}},
      {"menus",
       "native menu bars with invoke_menu",
       {{"MACOS.md", "Navigating native menu bars (AXMenuBar)", P::macos},
        {"MACOS.md", "Menus opened in the background keep the user's keyboard", P::macos},
        {"WINDOWS.md", "Snapshot-bound element mode (preferred)", P::windows},
        {"LINUX.md", "Native application menus", P::linux}}},
  };
  return topics;
}

const std::string& guide_topic_list() {
  static const std::string list = [] {
    std::string out;
    for (const auto& t : guide_topics()) {
      if (!out.empty()) out += ", ";
      out += t.name;
    }
    return out;
  }();
  return list;
}

std::optional<std::string_view> extract_guide_section(std::string_view document, std::string_view heading) {
  char fence = 0;
  std::optional<std::size_t> start;
  std::size_t level = 0;
  std::size_t pos = 0;
  std::optional<std::size_t> end;
  while (pos < document.size()) {
    std::size_t nl = document.find('\n', pos);
    std::size_t next = nl == std::string_view::npos ? document.size() : nl + 1;
    std::string_view line = document.substr(pos, (nl == std::string_view::npos ? document.size() : nl) - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string_view lead = line;
    while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
    char fence_char = 0;
    if (lead.substr(0, 3) == "```") fence_char = '`';
    if (lead.substr(0, 3) == "~~~") fence_char = '~';
    if (fence_char != 0) {
      if (fence == 0) {
        fence = fence_char;
      } else if (fence == fence_char) {
        fence = 0;
      }
    } else if (fence == 0) {
      std::string_view text_of;
      std::size_t lv = heading_level(line, &text_of);
      if (lv != 0) {
        if (!start) {
          if (text_of == heading) {
            start = pos;
            level = lv;
          }
        } else if (lv <= level) {
          end = pos;
          break;
        }
      }
    }
    pos = next;
  }
  if (!start) return std::nullopt;
  std::string_view section = document.substr(*start, end.value_or(document.size()) - *start);
  while (!section.empty()) {
    char c = section.back();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      section.remove_suffix(1);
    } else {
      break;
    }
  }
  return section;
}

std::string quote_for_message(std::string_view s) { return contract::quote_text(s); }

ToolResult run_get_guide(const Json& args_in, const std::vector<EmbeddedDocument>& documents) {
  Json args = args_in;
  strip_internal_arguments(args);
  auto input = contract::read<GetGuideInput>(args);
  if (!input) {
    Json s = Json::object();
    s["code"] = "invalid_arguments";
    s["tool"] = std::string(kToolName);
    s["detail"] = input.error();
    return error_with(std::string(kToolName) + ": invalid arguments: " + input.error(), std::move(s));
  }
  std::string_view raw = input->topic ? text::trim(*input->topic) : std::string_view();
  if (raw.empty()) {
    std::string out = "Kiv Driver guide topics. Call get_guide({topic}) with one:\n";
    Json list = Json::array();
    for (const auto& t : guide_topics()) {
      out += "- " + std::string(t.name) + ": " + std::string(t.summary) + "\n";
      Json item = Json::object();
      item["name"] = std::string(t.name);
      item["summary"] = std::string(t.summary);
      list.push_back(std::move(item));
    }
    ToolResult r = text_result(std::move(out));
    Json s = Json::object();
    s["topics"] = std::move(list);
    r.set_structured(std::move(s));
    return r;
  }
  std::string lowered = text::ascii_lower(raw);
  const GuideTopic* topic = nullptr;
  for (const auto& t : guide_topics())
    if (t.name == lowered) topic = &t;
  if (topic == nullptr) {
    Json s = Json::object();
    s["code"] = "unknown_guide_topic";
    s["topic"] = std::string(raw);
    s["topics"] = topic_names_json();
    return error_with("get_guide: unknown topic " + quote_for_message(raw) + ". Topics: " + guide_topic_list() + ".",
                      std::move(s));
  }
  std::string out = "Kiv Driver guide: " + std::string(topic->name) + " (" + std::string(kPlatformName) + ")\n";
  Json sources = Json::array();
  std::vector<std::string_view> full_files;
  for (const auto& section : topic->sections) {
    if (!used_on_linux(section.platform)) continue;
    const EmbeddedDocument* doc = find_document(documents, section.file);
    std::optional<std::string_view> cut = doc ? extract_guide_section(doc->text, section.heading) : std::nullopt;
    if (!cut) {
      Json s = Json::object();
      s["code"] = "guide_section_missing";
      s["file"] = std::string(section.file);
      s["heading"] = std::string(section.heading);
      return error_with("get_guide: this build's " + std::string(section.file) + " has no section " +
                            quote_for_message(section.heading) + ". Read " + skill_resource_uri(section.file) +
                            " instead.",
                        std::move(s));
    }
    out += "\n=== " + std::string(section.file) + " ===\n\n" + std::string(*cut) + "\n";
    Json src = Json::object();
    src["file"] = std::string(section.file);
    src["heading"] = std::string(section.heading);
    sources.push_back(std::move(src));
    bool seen = false;
    for (auto f : full_files) seen = seen || f == section.file;
    if (!seen) full_files.push_back(section.file);
  }
  std::string files;
  for (auto f : full_files) {
    if (!files.empty()) files += ", ";
    files += skill_resource_uri(f);
  }
  std::string others;
  for (const auto& t : guide_topics()) {
    if (t.name == topic->name) continue;
    if (!others.empty()) others += ", ";
    others += t.name;
  }
  out += "\nFull files: " + files + ". Other topics: " + others + ".\n";
  Json s = Json::object();
  s["topic"] = std::string(topic->name);
  s["platform"] = std::string(kPlatformName);
  s["sources"] = std::move(sources);
  s["topics"] = topic_names_json();
  ToolResult r = text_result(std::move(out));
  r.set_structured(std::move(s));
  return r;
}

const ToolDescriptor& get_guide_descriptor() {
  static const ToolDescriptor d = [] {
    ToolDescriptor t;
    t.name = std::string(kToolName);
    t.description =
        "Read Kiv Driver guidance on demand, taken from the guide bundled with this driver (no skill install "
        "needed). Topics: " +
        guide_topic_list() + ". Call with no topic to list them. Read-only.";
    Json topic = Json::object();
    topic["type"] = "string";
    topic["description"] = "One of: " + guide_topic_list() + ". Omit to list the topics.";
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    schema["properties"]["topic"] = std::move(topic);
    schema["additionalProperties"] = false;
    t.input_schema = AnyJson(schema);
    t.read_only = true;
    t.destructive = false;
    t.idempotent = true;
    t.open_world = false;
    return t;
  }();
  return d;
}

const ToolDescriptor& GetGuideTool::definition() const { return get_guide_descriptor(); }

Task<ToolResult> GetGuideTool::call(const Json& args, const CallContext&) {
  co_return run_get_guide(args, embedded_documents());
}

std::shared_ptr<DriverTool> make_get_guide_tool() { return std::make_shared<GetGuideTool>(); }

}  // namespace kiv::core
