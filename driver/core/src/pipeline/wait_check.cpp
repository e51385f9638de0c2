#include "kiv/core/pipeline/wait_check.hpp"

#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "kiv/contract/display.hpp"
#include "kiv/core/pipeline/refusal.hpp"

namespace kiv::core {
namespace {

constexpr const char* kCheckKeys[] = {"role",  "name",           "label",   "text",     "nth",
                                      "app",   "window",         "pid",     "window_id", "gone",
                                      "value", "value_contains", "enabled", "selected", "timeout_ms"};

struct Failure {
  std::string text;
};

std::string quoted_key(std::string_view key) { return "`" + std::string(key) + "`"; }

std::optional<std::string> text_field(const Json& c, std::string_view key) {
  auto it = c.find(key);
  if (it == c.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    auto trimmed = contract::trim_white_space(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  throw Failure{quoted_key(key) + " must be a non-empty string"};
}

std::optional<bool> bool_field(const Json& c, std::string_view key) {
  auto it = c.find(key);
  if (it == c.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  throw Failure{quoted_key(key) + " must be true or false"};
}

struct TextInputSlots {
  std::mutex mutex;
  std::set<std::uint64_t> pids;
};

TextInputSlots& text_input_slots() {
  static TextInputSlots slots;
  return slots;
}

}  // namespace

std::variant<WaitForCheck, std::string> parse_wait_for_args(const Json& c, std::uint64_t default_timeout_ms) {
  if (!c.is_object()) return std::string(R"(must be an object such as {"role":"button","name":"Save"})");
  for (const auto& [key, _] : c.items()) {
    bool known = false;
    for (const char* k : kCheckKeys) known = known || key == k;
    if (!known) {
      std::string names;
      for (const char* k : kCheckKeys) names += std::string(names.empty() ? "" : ", ") + k;
      return "unknown field " + quoted_key(key) + "; a check takes " + names;
    }
  }
  try {
    WaitForCheck w;
    auto name = text_field(c, "name");
    auto label = text_field(c, "label");
    if (name && label) return std::string("give `name` or `label`, not both");
    w.locator.name = name ? name : label;
    if (auto it = c.find("nth"); it != c.end() && !it->is_null()) {
      if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
        return std::string("`nth` must be a non-negative integer (0 is the first match)");
      w.locator.nth = it->get<std::uint64_t>();
    }
    w.locator.role = text_field(c, "role");
    w.locator.text = text_field(c, "text");
    if (!w.locator.role && !w.locator.name && !w.locator.text)
      return std::string("needs `role`, `name` or `text` to say which element");
    if (auto it = c.find("pid"); it != c.end() && !it->is_null()) {
      if (it->is_number_integer()) {
        w.scope.pid = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        w.scope.pid = static_cast<std::int64_t>(it->get<std::uint64_t>());
      } else {
        return std::string("`pid` must be an integer");
      }
    }
    if (auto it = c.find("window_id"); it != c.end() && !it->is_null()) {
      if (it->is_number_unsigned()) {
        w.scope.window_id = it->get<std::uint64_t>();
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        w.scope.window_id = static_cast<std::uint64_t>(it->get<std::int64_t>());
      } else {
        return std::string("`window_id` must be a non-negative integer");
      }
    }
    w.scope.app = text_field(c, "app");
    w.scope.window = text_field(c, "window");
    w.gone = bool_field(c, "gone").value_or(false);
    w.value = text_field(c, "value");
    w.value_contains = text_field(c, "value_contains");
    w.enabled = bool_field(c, "enabled");
    w.selected = bool_field(c, "selected");
    bool conditions = w.value || w.value_contains || w.enabled || w.selected;
    if (w.gone && conditions) return std::string("`gone:true` cannot be combined with value/enabled/selected");
    if (!w.locator.role && !w.locator.name && conditions)
      return std::string("value/enabled/selected need `role` or `name`; `text` alone only checks that the text is shown");
    std::uint64_t timeout = default_timeout_ms;
    if (auto it = c.find("timeout_ms"); it != c.end() && !it->is_null()) {
      bool ok = false;
      if (it->is_number_unsigned()) {
        timeout = it->get<std::uint64_t>();
        ok = timeout <= kWaitCheckMaxTimeoutMs;
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        timeout = static_cast<std::uint64_t>(it->get<std::int64_t>());
        ok = timeout <= kWaitCheckMaxTimeoutMs;
      }
      if (!ok) return "`timeout_ms` must be an integer 0 to " + std::to_string(kWaitCheckMaxTimeoutMs);
    }
    w.timeout = std::chrono::milliseconds(timeout);
    return w;
  } catch (const Failure& f) {
    return f.text;
  }
}

std::string describe_element_query(const ElementLocator& l) {
  std::string out = l.role.value_or("element");
  if (l.name) out += " \"" + *l.name + "\"";
  if (l.text) out += " with text \"" + *l.text + "\"";
  if (l.nth) out += " (nth " + std::to_string(*l.nth) + ")";
  return out;
}

std::string describe_wait_check(const WaitForCheck& w) {
  std::string out = describe_element_query(w.locator) + (w.gone ? " is gone" : " is shown");
  if (w.value) out += ", value \"" + *w.value + "\"";
  if (w.value_contains) out += ", value contains \"" + *w.value_contains + "\"";
  if (w.enabled) out += *w.enabled ? ", enabled" : ", disabled";
  if (w.selected) out += *w.selected ? ", selected" : ", not selected";
  return out;
}

TextInputSlot::~TextInputSlot() {
  if (!pid_) return;
  auto& slots = text_input_slots();
  std::lock_guard lock(slots.mutex);
  slots.pids.erase(*pid_);
}

std::variant<TextInputSlot, ToolResult> claim_text_input_slot(std::uint64_t pid) {
  auto& slots = text_input_slots();
  {
    std::lock_guard lock(slots.mutex);
    if (slots.pids.insert(pid).second) return std::variant<TextInputSlot, ToolResult>(std::in_place_index<0>, pid);
  }
  return input_busy_refusal(InputLane{InputLane::Kind::pid, static_cast<std::int64_t>(pid)});
}

}  // namespace kiv::core
