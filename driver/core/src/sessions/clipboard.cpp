#include "kiv/core/sessions/clipboard.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kiv/contract/catalogue.hpp"
#include "kiv/contract/inputs.hpp"
#include "kiv/contract/outputs.hpp"
#include "kiv/core/pipeline/arguments.hpp"
#include "kiv/core/sessions/blocking.hpp"
#include "kiv/core/sessions/session_tools.hpp"
#include "kiv/core/pipeline/tool_descriptors.hpp"

namespace kiv::core {
namespace {

const ToolDescriptor& clipboard_descriptor(const char* name) {
  static const ToolDescriptor read = tool_descriptor_from_contract(
      contract::required_contract(contract::ContractReader::clipboard_tools, "clipboard_read"));
  static const ToolDescriptor write = tool_descriptor_from_contract(
      contract::required_contract(contract::ContractReader::clipboard_tools, "clipboard_write"));
  return std::string_view(name) == "clipboard_read" ? read : write;
}

// Sorted by bytes, adjacent duplicates removed.
std::vector<std::string> tidy_types(std::vector<std::string> types) {
  std::stable_sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return types;
}

ToolResult clipboard_unavailable(const char* op, const std::string& reason) {
  ToolResult r = error_result_from_string(std::string("Clipboard ") + op + " is unavailable: " + reason);
  Json s = Json::object();
  s["supported"] = false;
  s["capability"] = std::string("clipboard.") + op;
  s["status"] = "unavailable";
  s["error_code"] = "clipboard_unavailable";
  s["privacy_sensitive"] = true;
  s["content_redacted_from_telemetry"] = true;
  r.set_structured(std::move(s));
  return r;
}

Json without_internal_keys(const Json& args) {
  Json copy = args;
  strip_internal_arguments(copy);
  return copy;
}

class ClipboardWriteTool : public DriverTool {
 public:
  explicit ClipboardWriteTool(std::shared_ptr<ClipboardService> service) : service_(std::move(service)) {}
  const ToolDescriptor& definition() const override { return clipboard_descriptor("clipboard_write"); }

  Task<ToolResult> call(const Json& args, const CallContext&) override {
    auto input = contract::read<contract::ClipboardWriteInput>(without_internal_keys(args));
    if (!input) co_return invalid_arguments_result("clipboard_write", input.error());
    const int given = int(input->text.has_value()) + int(input->image_path.has_value()) +
                      int(input->file_path.has_value());
    if (given != 1)
      co_return error_result_from_str("clipboard_write requires exactly one of text, image_path, or file_path");

    struct Outcome {
      std::optional<std::string> error;
      std::string written_type;
      std::vector<std::string> types;
    };
    auto outcome = std::make_shared<Outcome>();
    auto service = service_;
    auto value = std::make_shared<contract::ClipboardWriteInput>(std::move(*input));
    std::function<void()> work = [outcome, service, value] {
      if (value->text) {
        outcome->written_type = "text";
        outcome->error = service->write_text(*value->text);
      } else if (value->image_path) {
        outcome->written_type = "image";
        outcome->error = service->write_image(*value->image_path);
      } else {
        outcome->written_type = "file_url";
        outcome->error = service->write_file_url(*value->file_path);
      }
      if (outcome->error) return;
      auto types = service->list_types();
      if (!types) outcome->error = types.error();
      else outcome->types = tidy_types(std::move(*types));
    };
    auto failure = co_await run_on_blocking_pool(std::move(work));
    if (failure) co_return clipboard_unavailable("write", "worker failed: " + *failure);
    if (outcome->error) co_return clipboard_unavailable("write", *outcome->error);

    contract::ClipboardWriteOutput out;
    out.written_type = outcome->written_type;
    out.types = std::move(outcome->types);
    ToolResult r = text_result("Clipboard write succeeded as " + out.written_type +
                               "; inspect structuredContent.types before paste.");
    r.set_structured(contract::to_json(out));
    co_return r;
  }

 private:
  std::shared_ptr<ClipboardService> service_;
};

class ClipboardReadTool : public DriverTool {
 public:
  explicit ClipboardReadTool(std::shared_ptr<ClipboardService> service) : service_(std::move(service)) {}
  const ToolDescriptor& definition() const override { return clipboard_descriptor("clipboard_read"); }

  Task<ToolResult> call(const Json& args, const CallContext&) override {
    auto input = contract::read<contract::ClipboardReadInput>(without_internal_keys(args));
    if (!input) co_return invalid_arguments_result("clipboard_read", input.error());
    struct Outcome {
      std::optional<std::string> error;
      std::vector<std::string> types;
      std::optional<std::string> text;
    };
    auto outcome = std::make_shared<Outcome>();
    auto service = service_;
    const bool include_text = input->include_text;
    std::function<void()> work = [outcome, service, include_text] {
      auto types = service->list_types();
      if (!types) {
        outcome->error = types.error();
        return;
      }
      outcome->types = tidy_types(std::move(*types));
      if (!include_text) return;
      auto text = service->read_text();
      if (!text) outcome->error = text.error();
      else outcome->text = std::move(*text);
    };
    auto failure = co_await run_on_blocking_pool(std::move(work));
    if (failure) co_return clipboard_unavailable("read", "worker failed: " + *failure);
    if (outcome->error) co_return clipboard_unavailable("read", *outcome->error);

    contract::ClipboardReadOutput out;
    out.types = std::move(outcome->types);
    out.text = std::move(outcome->text);
    ToolResult r = text_result("Clipboard read succeeded (" + std::to_string(out.types.size()) +
                               " available type(s); text " + (include_text ? "requested" : "omitted") + ").");
    r.set_structured(contract::to_json(out));
    co_return r;
  }

 private:
  std::shared_ptr<ClipboardService> service_;
};

}  // namespace

std::shared_ptr<DriverTool> make_clipboard_read_tool(std::shared_ptr<ClipboardService> service) {
  return std::make_shared<ClipboardReadTool>(std::move(service));
}

std::shared_ptr<DriverTool> make_clipboard_write_tool(std::shared_ptr<ClipboardService> service) {
  return std::make_shared<ClipboardWriteTool>(std::move(service));
}

}  // namespace kiv::core
