#include "tools/set_value_report.hpp"

#include <nlohmann/json.hpp>

#include "keyboard/text_insert.hpp"
#include "proc/text.hpp"

namespace kiv::platform::tools {

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";

}  // namespace

bool file_chooser_match(const std::string& value, const std::string& read_back) {
  auto slash = value.rfind('/');
  if (slash == std::string::npos || read_back.empty()) return false;
  std::string last = value.substr(slash + 1);
  return !last.empty() && last == read_back;
}

Json mismatch_escalation(bool native_wayland) {
  if (native_wayland) {
    return Json{{"recommended", "foreground"},
                {"reason",
                 "non-AX surface on Wayland: a specific unfocused window can't be pixel-targeted in the background "
                 "(libei injects to the compositor's focus). bring_to_front, then click by pixel off the screenshot "
                 "with delivery_mode:\"foreground\"."}};
  }
  return Json{{"recommended", "px"},
              {"reason", std::string("non-AX surface ") + kEmDash +
                             " act by pixel (x,y) off the screenshot in this response (an element px action)."}};
}

core::ToolResult set_value_result(const WriteReport& r) {
  std::string summary =
      "Set value of element [" + std::to_string(r.row) + "] to '" + r.value + "' (path=" + r.path + ")";
  Json evidence = Json::object();
  evidence["path"] = r.path;
  bool verified = false;
  if (!r.read_back) {
    evidence["verified"] = false;
    evidence["effect"] = "unverifiable";
    evidence["readback"] = nullptr;
    summary += std::string("; not verified ") + kEmDash + " confirm with get_window_state.";
  } else {
    std::string v = proc::trim(r.value);
    std::string back = proc::trim(*r.read_back);
    if (r.in_file_chooser && file_chooser_match(v, back)) {
      verified = true;
      evidence["verified"] = true;
      evidence["effect"] = "confirmed";
      evidence["readback"] = *r.read_back;
      summary += "; the field reads back '" + *r.read_back +
                 "': a file chooser navigated to the path's directory and kept the file name (the write committed).";
    } else if (keyboard::values_match(r.value, *r.read_back)) {
      verified = true;
      evidence["verified"] = true;
      evidence["effect"] = "confirmed";
      summary += "; read back '" + *r.read_back + "'.";
    } else {
      evidence["verified"] = false;
      evidence["effect"] = "suspected_noop";
      evidence["readback"] = *r.read_back;
      evidence["escalation"] = mismatch_escalation(r.native_wayland);
      summary += "; but the element reads back '" + *r.read_back + "' " + kEmDash +
                 " the write may not have committed. Confirm with get_window_state or a screenshot.";
    }
  }
  (void)verified;
  return core::with_structured_content(core::text_result(std::move(summary)), evidence);
}

core::ToolResult option_pick_sent_result(const WriteReport& report, const std::string& pick_error) {
  auto result = set_value_result(report);
  std::string note = "the option pick was sent, but " + pick_error + "; it may have taken effect";
  Json* evidence = result.structured_json();
  Json e = evidence ? *evidence : Json::object();
  if (!(e.contains("verified") && e["verified"].is_boolean() && e["verified"].get<bool>())) {
    e["effect"] = "unverifiable";
    e.erase("escalation");
  }
  e["note"] = note;
  result.set_structured(std::move(e));
  if (auto* t = result.first_text()) t->text += " Note: " + note + ". Read it back before picking again.";
  return result;
}

core::ToolResult option_not_found_result(std::uint64_t row, const std::string& error) {
  std::string detail = error;
  if (detail.rfind("no_such_option", 0) == 0) {
    detail = detail.substr(std::string_view("no_such_option").size());
    std::size_t i = 0;
    while (i < detail.size() && detail[i] == ':') ++i;
    detail = proc::trim(detail.substr(i));
  }
  Json s = Json::object();
  s["code"] = "option_not_found";
  s["detail"] = detail;
  s["effect"] = "none";
  auto result = core::with_structured_content(
      core::error_result_from_string("set_value: element [" + std::to_string(row) + "] has " + detail +
                                     "; nothing was changed."),
      s);
  return result;
}

core::ToolResult set_value_unavailable_result(std::uint64_t row, const std::string& error, bool native_wayland) {
  std::string detail =
      error + "; the keyboard fallback needs " +
      (native_wayland ? std::string("an X11 session")
                      : std::string("the focus-free real-input route (a writable /dev/uinput), or "
                                    "delivery_mode:\"foreground\""));
  Json s = Json::object();
  s["code"] = "set_value_unavailable";
  s["detail"] = detail;
  s["effect"] = "none";
  if (!native_wayland) {
    s["escalation"] = Json{{"recommended", "foreground"},
                           {"reason", "click the field and type the value with delivery_mode:\"foreground\""}};
  }
  return core::with_structured_content(
      core::error_result_from_string("set_value: element [" + std::to_string(row) +
                                     "] has no accessibility write route and no keyboard fallback is available: " +
                                     detail + "."),
      s);
}

core::ToolResult attach_warning(core::ToolResult result, const std::optional<std::string>& warning) {
  if (!warning) return result;
  if (!result.content.empty() && result.content.front().is_text()) {
    result.content.front().text += " Warning: " + *warning + ".";
  }
  if (Json* s = result.structured_json(); s && s->is_object()) {
    Json copy = *s;
    copy["warning"] = *warning;
    result.set_structured(std::move(copy));
  }
  return result;
}

core::ToolResult stale_element_token_result(std::string_view tool, std::uint64_t row, const std::string& error) {
  Json s = Json::object();
  s["code"] = "stale_element_token";
  s["effect"] = "none";
  return core::with_structured_content(
      core::error_result_from_string(std::string(tool) + ": stale_element_token: observed AT-SPI object [" +
                                     std::to_string(row) + "] is no longer present (" + error +
                                     "); re-snapshot with get_window_state"),
      s);
}

}  // namespace kiv::platform::tools
