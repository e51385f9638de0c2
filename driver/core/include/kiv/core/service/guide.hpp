// get_guide: the driver's own guidance, read on demand by topic. Called
// without a topic it lists the topics; with one it returns the sections of
// the embedded skill documents that cover the topic on this platform, with
// pointers to the full documents.
//
// The tool keeps no state; its descriptor is built once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"
#include "kiv/core/service/skill_resources.hpp"

namespace kiv::core {

enum class GuidePlatform { macos, windows, linux, all };

struct GuideSection {
  std::string_view file;
  std::string_view heading;
  GuidePlatform platform = GuidePlatform::all;
};

struct GuideTopic {
  std::string_view name;
  std::string_view summary;
  std::vector<GuideSection> sections;
};

// The six topics in table order.
const std::vector<GuideTopic>& guide_topics();
// "overview, drag, browser, permissions, batching, menus"
const std::string& guide_topic_list();

// The section of `document` that starts at the first heading whose text is
// exactly `heading` and ends before the next heading of the same or a
// smaller level (headings inside code fences do not count). Trailing white
// space is removed. None when the heading is not there.
std::optional<std::string_view> extract_guide_section(std::string_view document, std::string_view heading);

// The handler, over any document set (the embedded one in the tool).
ToolResult run_get_guide(const Json& args, const std::vector<EmbeddedDocument>& documents);

class GetGuideTool final : public DriverTool {
 public:
  const ToolDescriptor& definition() const override;
  Task<ToolResult> call(const Json& args, const CallContext& context) override;
};

// The descriptor of get_guide (built once).
const ToolDescriptor& get_guide_descriptor();

std::shared_ptr<DriverTool> make_get_guide_tool();

// A text between double quotes with quotes, backslashes and control
// characters escaped, as the driver's messages quote caller input.
std::string quote_for_message(std::string_view text);

}  // namespace kiv::core
