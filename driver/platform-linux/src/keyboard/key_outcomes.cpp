#include "keyboard/key_outcomes.hpp"

#include "keyboard/entry_guess.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "actions/focus_evidence.hpp"
#include "actions/pointer_evidence.hpp"
#include "actions/process_tree.hpp"
#include "focus/focus_outcome.hpp"
#include "keyboard/text_insert.hpp"
#include "pointer/pointer_common.hpp"
#include "kiv/contract/display.hpp"
#include "proc/text.hpp"

#include <cstdio>

namespace kiv::platform::keyboard {

namespace {

constexpr std::string_view kUnverified = "; not verified \xE2\x80\x94 confirm with a screenshot.";

// The focus facts a report words: none while it has no focus report.
std::optional<focus::FocusOutcome> reported_focus(const input::VirtualKeyReport& report) {
  if (report.focus_report == input::KeyFocusReport::none) return std::nullopt;
  return report.focus.value_or(focus::FocusOutcome{});
}

// The evidence, summary and effect of keys sent through a virtual keyboard:
// unverified, unless a closed focus holder or a window the keys opened shows
// they landed; suspected when the keyboard lost the target or the server did
// not read every key.
// `proof`: for a confirmed effect, the window change that proves it.
contract::ActionEffect virtual_key_result(Json& s, std::string& summary, std::optional<std::string>& proof,
                                          const std::string& action_text, std::string_view mode_word,
                                          const input::VirtualKeyReport& report);

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Where the focus went after foreground keys (the window watch's verdict),
// the window the keys opened or closed, and the menu whose popup kept the
// focus on the target, as foreground evidence.
std::string foreground_evidence(Json& s, const focus::GuardedOutcome& outcome) {
  actions::ForegroundReport r;
  r.activated = true;
  r.menu_grab_pid = pointer::menu_popup_left_open(outcome.focus);
  if (outcome.window_change) {
    const auto& w = *outcome.window_change;
    r.window_change = w.description;
    r.change_attributed = (w.flags & 1u) != 0;
    if (w.verdict <= 2) r.focus_after = static_cast<actions::FocusAfter>(w.verdict);
  }
  actions::add_focus_outcome_evidence(s, r);
  return std::string(actions::focus_after_word(r.focus_after));
}

namespace {

// An AT-SPI write whose landing was not read back.
core::ToolResult ax_execution(core::ToolResult result) {
  return with_execution(std::move(result), core::DeliveryPath::linux_at_spi_value, RequestedMode::background,
                        contract::ActionDeliveryMode::background, contract::ActionEffect::unverifiable);
}

}  // namespace

RequestedMode delivery_mode_arg(const Json& args) {
  if (!args.is_object()) return RequestedMode::unspecified;
  auto it = args.find("delivery_mode");
  if (it == args.end() || !it->is_string()) return RequestedMode::unspecified;
  const auto& v = it->get_ref<const std::string&>();
  if (equals_ascii_nocase(v, "background")) return RequestedMode::background;
  if (equals_ascii_nocase(v, "foreground")) return RequestedMode::foreground;
  return RequestedMode::unspecified;
}

core::ToolResult with_execution(core::ToolResult result, core::DeliveryPath path, RequestedMode requested,
                                contract::ActionDeliveryMode delivered, contract::ActionEffect effect,
                                std::optional<std::string> readback) {
  auto record = std::make_shared<core::ExecutionRecord>();
  record->path = path;
  record->requested_delivery = requested == RequestedMode::foreground ? core::RequestedDelivery::foreground
                                                                       : core::RequestedDelivery::background;
  record->delivery_mode = delivered;
  record->effect = effect;
  if (readback) record->evidence.push_back({core::EvidenceKind::value_readback, std::move(*readback)});
  result.execution = std::move(record);
  return result;
}

core::ToolResult key_action_result(const std::string& action_text, const KeyDelivery& delivery) {
  Json s = Json::object();
  std::string summary;
  contract::ActionEffect effect = contract::ActionEffect::unverifiable;
  std::optional<std::string> proof;
  switch (delivery.kind) {
    case KeyDelivery::Kind::foreground: {
      s["path"] = "key_events_fg";
      s["verified"] = false;
      s["delivery_mode"] = "foreground";
      s["effect"] = "unverifiable";
      const std::string focus_after =
          delivery.guarded ? foreground_evidence(s, *delivery.guarded) : std::string("unknown");
      s["focus_after"] = focus_after;
      summary = action_text + " as a real key event (delivery_mode=foreground, focus_after=" + focus_after + ")" +
                std::string(kUnverified);
      // A menu the key opened keeps the focus: said, so nobody sends the
      // keys again to bring the focus back.
      if (delivery.guarded) summary += pointer::menu_focus_clause(pointer::menu_popup_left_open(delivery.guarded->focus));
      if (delivery.guarded && delivery.guarded->focus) {
        const Json report = focus::focus_outcome_report(*delivery.guarded->focus);
        for (auto it = report.begin(); it != report.end(); ++it) s[it.key()] = it.value();
        summary += focus::describe_focus_changes(*delivery.guarded->focus);
      }
      if (delivery.guarded && delivery.guarded->restore_warning) {
        s["warning"] = *delivery.guarded->restore_warning;
        summary += " " + *delivery.guarded->restore_warning;
      }
      break;
    }
    case KeyDelivery::Kind::master_keyboard: {
      input::VirtualKeyReport keys;
      if (delivery.keys) {
        keys = *delivery.keys;
      } else {
        // No report: nothing is known of the keys, so nothing confirms them.
        keys.path = "key_events";
      }
      effect = virtual_key_result(s, summary, proof, action_text, "background", keys);
      // This road gives the person's focus back when the window manager
      // followed the master keyboard; without a focus report of its own the
      // evidence says whether it had to.
      if (!s.contains("focus_restored")) s["focus_restored"] = delivery.focus_restored;
      break;
    }
    case KeyDelivery::Kind::synthetic:
      // The server takes synthetic events whatever the client does with
      // them: nothing here shows that the keys landed.
      summary = action_text +
                " as synthetic key events sent to the window (path=x11_xsendevent, focus untouched) "
                "(delivery_mode=background); the application may ignore synthetic input" +
                std::string(kUnverified);
      s["path"] = "x11_xsendevent";
      s["verified"] = false;
      s["delivery_mode"] = "background";
      s["delivery_confirmed"] = false;
      s["effect"] = "unverifiable";
      break;
    case KeyDelivery::Kind::pty:
      summary = action_text + " as a line feed written to the process's terminal (path=pty)" + std::string(kUnverified);
      s["path"] = "pty";
      s["verified"] = false;
      s["delivery_mode"] = "background";
      s["effect"] = "unverifiable";
      break;
    case KeyDelivery::Kind::other: {
      const std::string word(delivery_word(delivery.other_mode));
      summary = action_text + " (delivery_mode=" + word + ").";
      s["verified"] = false;
      s["delivery_mode"] = word;
      // The keys went out, but the person's window did not get the focus
      // back: said so, and never a reason to send them again.
      if (delivery.guarded && delivery.guarded->restore_warning) {
        s["warning"] = *delivery.guarded->restore_warning;
        summary += " " + *delivery.guarded->restore_warning;
      }
      break;
    }
  }
  const bool fg = delivery.kind == KeyDelivery::Kind::foreground ||
                  (delivery.kind == KeyDelivery::Kind::other && delivery.other_mode == RequestedMode::foreground);
  auto result = with_execution(core::with_structured_content(core::text_result(std::move(summary)), s),
                               delivery.kind == KeyDelivery::Kind::pty ? core::DeliveryPath::linux_pty
                                                                       : core::DeliveryPath::linux_x_test,
                               fg ? RequestedMode::foreground : RequestedMode::background,
                               fg ? contract::ActionDeliveryMode::foreground : contract::ActionDeliveryMode::background,
                               effect);
  if (proof) {
    // A confirmed effect carries the window change that proves it.
    auto record = std::make_shared<core::ExecutionRecord>(*result.execution);
    record->evidence.push_back({core::EvidenceKind::window_change, std::move(*proof)});
    result.execution = std::move(record);
  }
  return result;
}

Json virtual_key_evidence(const input::VirtualKeyReport& report) {
  Json s = Json::object();
  s["path"] = report.path;
  s["virtual_focus_held"] = report.virtual_focus_held;
  s["core_focus_unchanged"] = report.core_focus_unchanged;
  s["delivery_confirmed"] = report.delivery_confirmed;
  s["key_events"] = report.key_events;
  std::string skipped;
  for (const auto& c : report.skipped_characters) skipped += c;
  s["skipped_characters"] = std::move(skipped);
  if (const auto facts = reported_focus(report)) {
    const Json entries = focus::focus_outcome_report(*facts);
    for (auto it = entries.begin(); it != entries.end(); ++it) s[it.key()] = it.value();
    if (auto item = actions::focus_change_evidence(*facts)) s["evidence"] = Json::array({std::move(*item)});
  }
  if (!report.released_stuck_input.empty()) s["released_stuck_input"] = report.released_stuck_input;
  if (report.grab_popup) s["grab_popup"] = actions::window_info_json(*report.grab_popup);
  return s;
}

std::string describe_virtual_key_delivery(const input::VirtualKeyReport& report) {
  if (!report.grab_popup) return "through a virtual master keyboard (path=" + report.path + ", focus untouched)";
  return "on the core keyboard, which the target's own " + x11::describe_popup_window(*report.grab_popup) +
         " holds grabbed (path=" + report.path + "; core focus and active window verified " +
         (report.core_focus_unchanged ? std::string("unchanged")
                                      : std::string("CHANGED \xE2\x80\x94 check with a screenshot")) +
         ")";
}

namespace {

contract::ActionEffect virtual_key_result(Json& s, std::string& summary, std::optional<std::string>& proof,
                                          const std::string& action_text, std::string_view mode_word,
                                          const input::VirtualKeyReport& report) {
  s = virtual_key_evidence(report);
  s["verified"] = false;
  s["delivery_mode"] = std::string(mode_word);
  s["effect"] = "unverifiable";
  summary = action_text + " as real key events " + describe_virtual_key_delivery(report) +
            " (delivery_mode=" + std::string(mode_word) + ")" + std::string(kUnverified);
  contract::ActionEffect effect = contract::ActionEffect::unverifiable;
  const auto suspected = [&] {
    s["effect"] = "suspected_noop";
    effect = contract::ActionEffect::suspected_noop;
    summary +=
        " Warning: the target lost the virtual keyboard's focus or the server did not confirm the last key; the "
        "keys may not have landed.";
  };
  const auto confirmed = [&] {
    s["effect"] = "confirmed";
    s["verified"] = true;
    effect = contract::ActionEffect::confirmed;
  };
  // A closed focus holder or an opened window proves the keys landed only
  // when the server read every key.
  using State = input::KeyFocusReport;
  if (report.focus_report == State::none) {
    if (!report.virtual_focus_held || !report.delivery_confirmed) suspected();
  } else if (report.focus_report == State::focus_window_closed && report.delivery_confirmed) {
    confirmed();
    proof = "the window that held the focus closed after the key";
    summary += " The window that held the focus closed after the key.";
  } else if (report.opened_window && report.delivery_confirmed) {
    confirmed();
    const auto& w = *report.opened_window;
    Json opened = Json::object();
    opened["window_id"] = w.window;
    opened["title"] = w.title;
    opened["focused"] = w.focused;
    s["window_opened"] = std::move(opened);
    const std::string id = std::to_string(w.window);
    proof = "the key opened window " + id + " \"" + w.title + "\"";
    summary += " The key opened window " + id + " \"" + w.title + "\"; call get_window_state(pid, window_id=" + id +
               ") to index it and act there.";
  } else if (!(report.virtual_focus_held && report.delivery_confirmed && report.focus_report == State::focus_kept)) {
    suspected();
  }
  summary += actions::note_released_stuck_input({reported_focus(report), report.released_stuck_input});
  return effect;
}

}  // namespace

Json unverified_typing_evidence(std::string_view path, std::size_t characters) {
  Json s = Json::object();
  s["path"] = std::string(path);
  s["characters"] = characters;
  s["verified"] = false;
  s["effect"] = "unverifiable";
  return s;
}

core::ToolResult accessibility_typing_result(std::uint32_t pid, std::size_t characters, const std::string& label) {
  return accessibility_typing_result(actions::is_chromium_family_app(pid), characters, label);
}

core::ToolResult accessibility_typing_result(bool chromium, std::size_t characters, const std::string& label) {
  if (chromium) {
    Json s = unverified_typing_evidence("ax", characters);
    s["escalation"] = {
        {"recommended", "px"},
        {"reason",
         "Electron/web surface \xE2\x80\x94 the AX write was echoed but the renderer may not have observed it. "
         "Confirm via the screenshot; if it didn't land, re-type with the element px action (pass x,y to "
         "pixel-focus the field, then type)."}};
    return ax_execution(core::with_structured_content(
        core::text_result("\xF0\x9F\x93\xA8 Sent (unverified) " + std::to_string(characters) + " character(s) (" +
                          label +
                          "). \xE2\x80\x94 Electron/web surface: the AX layer accepts and echoes the write but the "
                          "renderer may not have observed it, so the driver cannot confirm via AX. Verify via the "
                          "screenshot; if it didn't land, re-type with the px form (pass x,y to pixel-focus the "
                          "field)."),
        s));
  }
  return ax_execution(core::with_structured_content(
      core::text_result("Typed " + std::to_string(characters) + " character(s) (" + label + ")."),
      unverified_typing_evidence("ax", characters)));
}

core::ToolResult verified_typing_result(bool chromium, const std::string& text, std::uint64_t row,
                                        const std::string& label, const std::optional<std::string>& readback) {
  const std::size_t count = count_characters(text);
  // A Chromium-family renderer may not have seen an echoed write: no read-back counts.
  if (!readback || chromium) return accessibility_typing_result(chromium, count, label);
  const std::string shown = first_chars(*readback, 200);
  if (readback_confirms(text, *readback)) {
    Json s = Json::object();
    s["path"] = "ax";
    s["characters"] = count;
    s["verified"] = true;
    s["effect"] = "confirmed";
    s["readback"] = shown;
    s["evidence"] = Json::array(
        {{{"kind", "value_readback"}, {"detail", "element [" + std::to_string(row) + "] reads back the typed text"}}});
    return with_execution(
        core::with_structured_content(
            core::text_result("Typed " + std::to_string(count) + " character(s) into element [" +
                              std::to_string(row) + "] (" + label + "); it reads back '" + shown + "'."),
            s),
        core::DeliveryPath::linux_at_spi_value, RequestedMode::background,
        contract::ActionDeliveryMode::background, contract::ActionEffect::confirmed,
        "element [" + std::to_string(row) + "] reads back the typed text");
  }
  auto result = accessibility_typing_result(false, count, label);
  Json s = unverified_typing_evidence("ax", count);
  s["readback"] = shown;
  result = core::with_structured_content(std::move(result), s);
  result.content.push_back(core::ToolContent::text_item(
      "The element reads back '" + shown + "', which does not contain the typed text; confirm with get_window_state."));
  return result;
}

core::ToolResult entry_guess_typing_result(std::size_t characters, const EntryGuessTyping& typed) {
  if (!typed.confirmed) {
    auto result = background_key_events_result(characters);
    Json s = unverified_typing_evidence("key_events", characters);
    s["delivery_mode"] = "background";
    s["route"] = "entry_guess";
    if (typed.readback) s["readback"] = first_chars(*typed.readback, 200);
    result = core::with_structured_content(std::move(result), s);
    result.content.push_back(core::ToolContent::text_item(
        typed.readback ? "The guessed entry reads back '" + first_chars(*typed.readback, 200) +
                             "', which does not contain the typed text; confirm with get_window_state before typing "
                             "again."
                       : std::string("The guessed entry could not be read back; confirm with get_window_state before "
                                     "typing again.")));
    return result;
  }
  const std::string shown = first_chars(*typed.readback, 200);
  Json s = Json::object();
  s["path"] = "key_events";
  s["route"] = "entry_guess";
  s["characters"] = characters;
  s["verified"] = true;
  s["effect"] = "confirmed";
  s["delivery_mode"] = "background";
  s["readback"] = shown;
  s["evidence"] = Json::array({{{"kind", "value_readback"}, {"detail", "the clicked entry reads back the typed text"}}});
  return with_execution(
      core::with_structured_content(
          core::text_result("Typed " + std::to_string(characters) +
                            " character(s) into the window's entry, clicked and typed through a virtual master "
                            "pointer and keyboard (focus untouched) (delivery_mode=background); it reads back '" +
                            shown + "'."),
          s),
      core::DeliveryPath::linux_x_test, RequestedMode::background, contract::ActionDeliveryMode::background,
      contract::ActionEffect::confirmed, "the clicked entry reads back the typed text");
}

core::ToolResult background_key_events_result(std::size_t characters) {
  Json s = unverified_typing_evidence("key_events", characters);
  s["delivery_mode"] = "background";
  return with_execution(
      core::with_structured_content(
          core::text_result("Typed " + std::to_string(characters) +
                            " character(s) as real key events through a virtual master keyboard (focus untouched) "
                            "(delivery_mode=background)" +
                            std::string(kUnverified)),
          s),
      core::DeliveryPath::linux_x_test, RequestedMode::background, contract::ActionDeliveryMode::background,
      contract::ActionEffect::unverifiable);
}

core::ToolResult foreground_typing_result(std::size_t characters, const focus::GuardedOutcome& outcome) {
  Json s = Json::object();
  s["path"] = "key_events_fg";
  s["verified"] = false;
  s["delivery_mode"] = "foreground";
  s["effect"] = "unverifiable";
  const std::string focus_after = foreground_evidence(s, outcome);
  s["focus_after"] = focus_after;
  if (outcome.focus) {
    const Json report = focus::focus_outcome_report(*outcome.focus);
    for (auto it = report.begin(); it != report.end(); ++it) s[it.key()] = it.value();
  }
  s["characters"] = characters;
  std::string summary = "Typed " + std::to_string(characters) +
                        " character(s) as real key events (delivery_mode=foreground, focus_after=" + focus_after + ")" +
                        std::string(kUnverified) + pointer::menu_focus_clause(pointer::menu_popup_left_open(outcome.focus));
  if (outcome.restore_warning) {
    s["warning"] = *outcome.restore_warning;
    summary += " " + *outcome.restore_warning;
  }
  return with_execution(core::with_structured_content(core::text_result(std::move(summary)), s),
                        core::DeliveryPath::linux_x_test, RequestedMode::foreground,
                        contract::ActionDeliveryMode::foreground, contract::ActionEffect::unverifiable);
}

std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::optional<std::string> untypeable_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto b0 = static_cast<unsigned char>(text[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) return std::string("the text is not valid UTF-8");
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((b & 0xc0) != 0x80) return std::string("the text is not valid UTF-8");
      cp = (cp << 6) | (b & 0x3f);
    }
    const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
    if (control && cp != '\t' && cp != '\n' && cp != '\r') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
      return "the text holds the control character U+" + std::string(hex) + " at character " +
             std::to_string(count_characters(text.substr(0, i)) + 1) +
             "; only tab, line feed and carriage return can be typed. Nothing was typed";
    }
    i += static_cast<std::size_t>(len);
  }
  return std::nullopt;
}

namespace {

// Where `text` ends once its trailing Unicode white space is dropped.
std::size_t end_without_trailing_space(std::string_view text) {
  if (contract::is_blank(text)) return 0;
  const auto kept = contract::trim_white_space(text);
  return static_cast<std::size_t>(kept.data() - text.data()) + kept.size();
}

bool call_syntax_tag(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "text",          "invoke",         "tool_use",        "parameter",           "tool_call",
      "antml:invoke", "function_call", "function_calls", "antml:parameter", "antml:function_calls"};
  const std::string lower = proc::ascii_lower(name);
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

bool opening_tag_delimiter(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == '>';
}

// True when an opening tag of `name` (lower case) stands in `before`.
bool opening_tag_before(std::string_view before, const std::string& name) {
  const std::string lower = proc::ascii_lower(before);
  const std::string needle = "<" + name;
  for (std::size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    if (after == lower.size() || opening_tag_delimiter(lower[after])) return true;
  }
  return false;
}

}  // namespace

std::string sanitize_tool_text(const std::string& text, const Json& args) {
  if (args.is_object()) {
    auto it = args.find("literal");
    if (it != args.end() && it->is_boolean() && it->get<bool>()) return text;
  }
  // Closing tags of the agent's own call syntax left dangling at the end of
  // the text: typed into a document or a terminal they would corrupt it. A
  // closing tag that pairs with an opening one earlier in the text is the
  // person's content and stays.
  const std::string_view all(text);
  std::size_t end = end_without_trailing_space(all);
  if (end == 0) return text;
  bool cut = false;
  for (;;) {
    end = end_without_trailing_space(all.substr(0, end));
    if (end == 0 || all[end - 1] != '>') break;
    const std::size_t open = all.rfind("</", end - 1);
    if (open == std::string_view::npos) break;
    const std::string_view name = all.substr(open + 2, end - 1 - (open + 2));
    // Every recognised name is plain ASCII, so a name with white space in
    // it is never one.
    if (name.empty() || !call_syntax_tag(name)) break;
    if (opening_tag_before(all.substr(0, open), proc::ascii_lower(name))) break;
    end = open;
    cut = true;
    if (end == 0) break;
  }
  if (!cut) return text;
  return std::string(all.substr(0, end_without_trailing_space(all.substr(0, end))));
}

}  // namespace kiv::platform::keyboard
