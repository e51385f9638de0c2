#include "kiv/core/pipeline/mcp_result.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "kiv/contract/output_contracts.hpp"

namespace kiv::core {

namespace {

constexpr std::string_view kMayHaveExecuted = "; the tool may have executed. Verify state before retrying.";

Json content_item(const ToolContent& c) {
  Json item = Json::object();
  if (c.is_text()) {
    item["type"] = "text";
    item["text"] = c.text;
  } else {
    item["type"] = "image";
    item["data"] = c.text;
    item["mimeType"] = c.mime_type;
  }
  if (c.annotations) item["annotations"] = c.annotations->get();
  return item;
}

// Compiled output schemas, one per tool, compiled at most once per process.
class OutputValidatorCache {
 public:
  struct Compiled {
    valijson::Schema schema;
  };
  using Entry = std::variant<std::shared_ptr<const Compiled>, std::string>;

  Entry get(std::string_view tool) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(tool));
    if (it != entries_.end()) return it->second;
    Entry e = compile(tool);
    entries_.emplace(std::string(tool), e);
    return e;
  }

 private:
  static Entry compile(std::string_view tool) {
    auto schema = contract::output_schema_for_tool(tool);
    if (!schema) return std::string("advertised output schema unavailable");
    try {
      nlohmann::json plain = *schema;
      auto compiled = std::make_shared<Compiled>();
      valijson::SchemaParser parser;
      valijson::adapters::NlohmannJsonAdapter adapter(plain);
      parser.populateSchema(adapter, compiled->schema);
      return std::shared_ptr<const Compiled>(std::move(compiled));
    } catch (const std::exception& e) {
      return "invalid advertised output schema: " + std::string(e.what());
    }
  }

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

OutputValidatorCache& output_validator_cache() {
  static OutputValidatorCache cache;
  return cache;
}

bool has_schema_entry(std::string_view tool) {
  const auto* entry = contract::lookup_output_contract(tool);
  return entry != nullptr && entry->has_output_schema;
}

bool advertises_output_schema(std::string_view tool) {
  return contract::is_action_tool(tool) || tool == "list_windows" || has_schema_entry(tool);
}

// Nothing, or the error text of a structured value that fails the check.
std::optional<std::string> check_structured(std::string_view tool, const Json& value) {
  auto entry = output_validator_cache().get(tool);
  if (auto* text = std::get_if<std::string>(&entry)) return *text;
  const auto& compiled = std::get<std::shared_ptr<const OutputValidatorCache::Compiled>>(entry);
  bool ok = false;
  try {
    nlohmann::json plain = value;
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter target(plain);
    ok = validator.validate(compiled->schema, target, nullptr);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::string("structured content does not match the advertised output schema");
  auto parsed = contract::parse_typed_output(tool, value);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

}  // namespace

Json write_envelope(const ToolResult& result) {
  Json envelope = Json::object();
  Json content = Json::array();
  for (const auto& c : result.content) content.push_back(content_item(c));
  envelope["content"] = std::move(content);
  if (result.is_error) envelope["isError"] = *result.is_error;
  if (result.structured) envelope["structuredContent"] = result.structured->get();
  return envelope;
}

Json invalid_output_envelope(std::string_view message) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::string(message) + std::string(kMayHaveExecuted);
  Json envelope = Json::object();
  envelope["content"] = Json::array({std::move(item)});
  envelope["isError"] = true;
  Json s = Json::object();
  s["code"] = "tool_output_invalid";
  s["execution_state"] = "unknown";
  envelope["structuredContent"] = std::move(s);
  return envelope;
}

Json replace_with_invalid_output(Json envelope, std::string_view message) {
  Json out = invalid_output_envelope(message);
  if (envelope.is_object()) {
    auto content = envelope.find("content");
    if (content != envelope.end() && content->is_array())
      for (auto& item : *content) out["content"].push_back(std::move(item));
    auto structured = envelope.find("structuredContent");
    if (structured != envelope.end()) out["structuredContent"]["invalid_output"] = std::move(*structured);
  }
  return out;
}

Json write_mcp_result(std::string_view tool, Json envelope) {
  if (!envelope.is_object()) {
    return invalid_output_envelope("internal result mismatch for " + std::string(tool) +
                                   ": tool result is not an object");
  }
  auto is_error = envelope.find("isError");
  if (is_error != envelope.end() && is_error->is_boolean() && is_error->get<bool>()) {
    Json structured = Json::object();
    if (auto it = envelope.find("structuredContent"); it != envelope.end()) {
      structured = std::move(*it);
      swap_remove(envelope, "structuredContent");
    }
    if (structured.is_null()) {
      structured = Json::object();
    } else if (!structured.is_object()) {
      Json wrapped = Json::object();
      wrapped["detail"] = std::move(structured);
      structured = std::move(wrapped);
    }
    if (!structured.contains("refusal") && !structured.contains("status") && !structured.contains("code"))
      structured["code"] = "tool_invocation_failed";
    envelope["structuredContent"] = std::move(structured);
  } else if (advertises_output_schema(tool)) {
    auto it = envelope.find("structuredContent");
    if (it == envelope.end() || it->is_null()) {
      envelope = replace_with_invalid_output(
          std::move(envelope), "internal output mismatch for " + std::string(tool) +
                                   ": tool advertises an output schema but returned no structured content");
    } else if (!(it->is_object() && (it->contains("refusal") || it->contains("status") || it->contains("code")))) {
      if (auto err = check_structured(tool, *it)) {
        envelope = replace_with_invalid_output(std::move(envelope),
                                               "internal output mismatch for " + std::string(tool) + ": " + *err);
      }
    }
  }
  if (auto it = envelope.find("structuredContent"); it != envelope.end()) contract::stringify_large_window_ids(*it);
  return envelope;
}

}  // namespace kiv::core
