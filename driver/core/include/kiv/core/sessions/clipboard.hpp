// The clipboard tools: clipboard_write places exactly one value (text, an
// image file, or a file as a file URL) on the system clipboard and reports
// the types it then offers; clipboard_read reports the offered types and,
// on request, the plain text. Every result that reports on the clipboard
// says that its content is privacy-sensitive.
//
// The desktop clipboard is reached through a ClipboardService, one object
// shared by both tools; its operations block and always run on the blocking
// pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/expected.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::core {

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  // Each operation blocks; a failure is its error text.
  virtual Expected<std::vector<std::string>, std::string> list_types() = 0;
  virtual Expected<std::optional<std::string>, std::string> read_text() = 0;
  // Nothing on success, else the error text.
  virtual std::optional<std::string> write_text(const std::string& text) = 0;
  virtual std::optional<std::string> write_image(const std::string& image_path) = 0;
  virtual std::optional<std::string> write_file_url(const std::string& file_path) = 0;
};

std::shared_ptr<DriverTool> make_clipboard_read_tool(std::shared_ptr<ClipboardService> service);
std::shared_ptr<DriverTool> make_clipboard_write_tool(std::shared_ptr<ClipboardService> service);

}  // namespace kiv::core
