// Readers shared by the tool families that wait for an element or type into
// a process: the wait-for check (an element locator, an optional scope and
// the condition), its one-line descriptions for batch summaries, and the
// per-process text-input slot (one typing call per process at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kiv/contract/json.hpp"
#include "kiv/core/pipeline/driver_tool.hpp"

namespace kiv::core {

struct ElementLocator {
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> text;
  std::optional<std::uint64_t> nth;
};

struct CheckScope {
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window_id;
  std::optional<std::string> app;
  std::optional<std::string> window;
};

struct WaitForCheck {
  ElementLocator locator;
  CheckScope scope;
  bool gone = false;
  std::optional<std::string> value;
  std::optional<std::string> value_contains;
  std::optional<bool> enabled;
  std::optional<bool> selected;
  std::chrono::milliseconds timeout{0};
};

inline constexpr std::uint64_t kWaitCheckMaxTimeoutMs = 10000;

// The check, or the error text of the first argument that is wrong.
std::variant<WaitForCheck, std::string> parse_wait_for_args(const Json& check, std::uint64_t default_timeout_ms);
std::string describe_element_query(const ElementLocator& locator);
std::string describe_wait_check(const WaitForCheck& check);

// The claim of one process's text input; dropping it gives the process back.
class TextInputSlot {
 public:
  explicit TextInputSlot(std::uint64_t pid) : pid_(pid) {}
  TextInputSlot(TextInputSlot&& other) noexcept : pid_(other.pid_) { other.pid_.reset(); }
  TextInputSlot& operator=(TextInputSlot&&) = delete;
  TextInputSlot(const TextInputSlot&) = delete;
  ~TextInputSlot();
  std::uint64_t pid() const { return *pid_; }

 private:
  std::optional<std::uint64_t> pid_;
};

// The slot, or the input-busy refusal when the process already has one.
std::variant<TextInputSlot, ToolResult> claim_text_input_slot(std::uint64_t pid);

}  // namespace kiv::core
