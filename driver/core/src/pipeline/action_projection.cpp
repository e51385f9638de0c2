#include "kiv/core/pipeline/action_projection.hpp"

#include <nlohmann/json.hpp>

#include "kiv/contract/output_contracts.hpp"
#include "text.hpp"

namespace kiv::core {

namespace {

using contract::ActionEffect;

const std::string* str(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const std::string* str_at(const Json& o, const char* pointer) {
  if (!o.is_object()) return nullptr;
  auto p = Json::json_pointer(pointer);
  if (!o.contains(p)) return nullptr;
  const Json& v = o.at(p);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> xs) {
  for (auto x : xs)
    if (x == s) return true;
  return false;
}

// The delivery path a reported path word names.
std::optional<DeliveryPath> path_of_word(std::string_view word, std::string_view tool, bool foreground_call) {
  using P = DeliveryPath;
  if (word.size() > 22) return std::nullopt;
  if (one_of(word, {"ax", "ax_fg"}))
    return one_of(tool, {"type_text", "type_text_chars", "set_value"}) ? P::linux_at_spi_value : P::linux_at_spi_action;
  if (one_of(word, {"atspi", "x11_atspi", "wayland_atspi"})) return P::linux_at_spi_action;
  if (word == "uia") return tool == "scroll" ? P::windows_uia_scroll : P::windows_uia_invoke;
  if (word == "msaa") return P::windows_msaa_action;
  if (word == "uia_expand_collapse") return P::windows_uia_expand_collapse;
  if (word == "pty") return P::linux_pty;
  if (one_of(word, {"PostMessage", "post_message"})) return P::windows_post_message;
  if (word == "x11_xsendevent") return P::linux_x_send_event;
  if (word == "appkit_activated") return P::macos_cg_event_pid;
  if (word == "key_events") return foreground_call ? P::linux_x_test : P::linux_x_send_event;
  if (word == "cgevent") return foreground_call ? P::macos_cg_event_hid : P::macos_cg_event_pid;
  if (word == "hid") return P::macos_cg_event_hid;
  if (one_of(word, {"xtest", "pixel", "x11_pixel", "x11_pixel_fg", "x11_xtest_fg", "xtest_desktop", "xtest_core_grab",
                    "click_type_fg", "click_select_fg", "key_events_fg"}))
    return P::linux_x_test;
  if (word == "SendInput") return P::windows_send_input;
  if (one_of(word, {"cgevent_fg", "cgevent_hid"})) return P::macos_cg_event_hid;
  if (one_of(word, {"mpx_uinput", "mpx_pointer", "click_type_mpx", "click_select_mpx"})) return P::linux_x11_mpx_uinput;
  if (one_of(word, {"wayland_focused", "wayland_activate", "wayland_desktop"})) return P::linux_wayland_virtual_pointer;
  if (one_of(word, {"kiv_compositor_inject", "wayland_kiv_compositor"})) return P::linux_kiv_compositor_inject;
  if (word == "trusted") return P::browser_cdp_input_mouse;
  return std::nullopt;
}

std::optional<DeliveryPath> path_of_tool(std::string_view tool, bool desktop_scope) {
  using P = DeliveryPath;
  if (desktop_scope || one_of(tool, {"drag", "click", "scroll", "mouse_drag", "right_click", "double_click",
                                     "mouse_button_up", "mouse_button_down", "parallel_mouse_drag"}))
    return P::linux_x_test;
  if (one_of(tool, {"type_text", "press_key", "hotkey", "type_text_chars"})) return P::linux_x_send_event;
  if (tool == "set_value") return P::linux_at_spi_value;
  if (tool == "move_cursor") return P::agent_cursor_overlay;
  return std::nullopt;
}

bool foreground_word(std::string_view word) {
  return text::ends_with(word, "_fg") || one_of(word, {"hid", "SendInput", "cgevent_hid", "wayland_focused", "wayland_activate"});
}

contract::ActionEscalationTarget escalation_target(EscalationKind k) {
  using T = contract::ActionEscalationTarget;
  switch (k) {
    case EscalationKind::pixel: return T::pixel;
    case EscalationKind::page:
    case EscalationKind::page_route: return T::page;
    case EscalationKind::session_permission:
    case EscalationKind::session: return T::session;
    case EscalationKind::foreground: return T::foreground;
  }
  return T::pixel;
}

contract::ActionEscalationReason escalation_reason(EscalationKind k, ActionEffect effect) {
  using R = contract::ActionEscalationReason;
  if (k == EscalationKind::session_permission) return R::permission_required;
  if (effect == ActionEffect::suspected_noop) return R::suspected_noop;
  switch (k) {
    case EscalationKind::pixel:
    case EscalationKind::page: return R::effect_unconfirmed;
    case EscalationKind::page_route:
    case EscalationKind::session: return R::route_unavailable;
    case EscalationKind::foreground: return R::delivery_failed;
    default: return R::effect_unconfirmed;
  }
}

const char* effect_prefix(ActionEffect e) {
  switch (e) {
    case ActionEffect::partial: return "Partly done:";
    case ActionEffect::unverifiable: return "Sent, effect not verified:";
    case ActionEffect::suspected_noop: return "Sent, but probably had no effect:";
    case ActionEffect::refused: return "Refused:";
    default: return nullptr;
  }
}

}  // namespace

RequestedDelivery requested_delivery_mode(const Json& args) {
  if (const auto* dm = str(args, "delivery_mode")) {
    if (*dm == "foreground") return RequestedDelivery::foreground;
    if (*dm == "background") return RequestedDelivery::background;
  }
  if (const auto* scope = str(args, "scope"); scope && *scope == "desktop") return RequestedDelivery::not_applicable;
  return RequestedDelivery::background;
}

Expected<contract::ActionResult, ActionResultViolation> action_result_from_execution(const ExecutionRecord& r) {
  if (auto v = action_result_violation(r)) return unexpected(*v);
  contract::ActionResult out;
  out.effect = r.effect;
  out.route = delivery_path_route(r.path);
  out.committed = r.committed;
  if (r.delivery_mode) out.delivery = contract::ActionDelivery{*r.delivery_mode, r.delivered_count};
  std::vector<contract::ActionEvidence> evidence;
  for (const auto& e : r.evidence) {
    if (!is_strong_evidence(e.kind)) continue;
    contract::ActionEvidence item;
    item.kind = e.kind == EvidenceKind::window_change ? contract::ActionEvidenceKind::window_change
                                                      : contract::ActionEvidenceKind::value_readback;
    if (!e.detail.empty()) item.detail = e.detail;
    evidence.push_back(std::move(item));
  }
  if (!evidence.empty()) out.evidence = std::move(evidence);
  if (r.escalation)
    out.escalation = contract::ActionEscalation{escalation_target(r.escalation->kind),
                                                escalation_reason(r.escalation->kind, r.effect)};
  if (r.effect == ActionEffect::refused && r.error) out.error = contract::ActionError{r.error->code, r.error->hint};
  return out;
}

std::optional<ExecutionRecord> derive_execution_record(std::string_view tool, const Json& args, const Json& output) {
  if (!contract::is_action_tool(tool) || text::starts_with(tool, "browser_")) return std::nullopt;
  ExecutionRecord r;
  const std::string* status = str(output, "status");
  const std::string* effect = str(output, "effect");
  if (status && *status == "refused") r.effect = ActionEffect::refused;
  else if (effect && *effect == "confirmed") r.effect = ActionEffect::confirmed;
  else if (effect && *effect == "partial") r.effect = ActionEffect::partial;
  else if (effect && *effect == "suspected_noop") r.effect = ActionEffect::suspected_noop;
  else if (effect && *effect == "refused") r.effect = ActionEffect::refused;
  else r.effect = ActionEffect::unverifiable;
  if (tool == "move_cursor" && r.effect != ActionEffect::refused) return std::nullopt;

  const std::string* scope = str(args, "scope");
  bool desktop = scope && *scope == "desktop";
  const std::string* arg_mode = str(args, "delivery_mode");
  const std::string* path_word = str(output, "path");
  if (!path_word) path_word = str(output, "route");
  std::optional<DeliveryPath> path;
  if (path_word && !path_word->empty()) path = path_of_word(*path_word, tool, arg_mode && *arg_mode == "foreground");
  if (!path) path = path_of_tool(tool, desktop);
  if (!path) return std::nullopt;
  r.path = *path;
  r.requested_delivery = requested_delivery_mode(args);

  if (r.effect != ActionEffect::refused) {
    using M = contract::ActionDeliveryMode;
    const std::string* out_mode = str(output, "delivery_mode");
    if (desktop) {
      r.delivery_mode = M::not_applicable;
    } else if ((out_mode && *out_mode == "foreground") || (!out_mode && arg_mode && *arg_mode == "foreground")) {
      r.delivery_mode = M::foreground;
    } else if (out_mode && *out_mode == "background") {
      r.delivery_mode = M::background;
    } else if (!path_word) {
      r.delivery_mode = M::unknown;
    } else {
      r.delivery_mode = foreground_word(*path_word) ? M::foreground : M::background;
    }
  }

  if (output.is_object()) {
    if (auto dc = output.find("delivered_chars"); dc != output.end() && dc->is_number_integer()) {
      bool fits = dc->is_number_unsigned() ? dc->get<std::uint64_t>() < (1ULL << 32)
                                           : dc->get<std::int64_t>() >= 0 && dc->get<std::int64_t>() < (1LL << 32);
      if (fits) r.delivered_count = static_cast<std::uint32_t>(dc->get<std::uint64_t>());
    }
    if (const auto* c = str(output, "committed")) {
      if (*c == "committed") r.committed = contract::ActionCommit::committed;
      else if (*c == "not_committed") r.committed = contract::ActionCommit::not_committed;
      else if (*c == "unproven") r.committed = contract::ActionCommit::unproven;
    }
    bool ax_readback_listed = false;
    if (auto ev = output.find("evidence"); ev != output.end() && ev->is_array())
      for (const auto& item : *ev)
        if (const auto* k = str(item, "kind"); k && *k == "accessibility_readback") ax_readback_listed = true;
    bool verified_tool = one_of(tool, {"type_text", "type_text_chars", "set_value"}) || (tool == "click" && ax_readback_listed);
    auto verified = output.find("verified");
    if (verified_tool && verified != output.end() && verified->is_boolean() && verified->get<bool>() &&
        r.effect == ActionEffect::confirmed) {
      const std::string* verify = str(output, "verify");
      r.evidence.push_back({EvidenceKind::accessibility_readback, verify ? *verify : std::string()});
    }
    if (const auto* rec = str_at(output, "/escalation/recommended")) {
      std::optional<EscalationKind> kind;
      if (*rec == "px" || *rec == "pixel") kind = EscalationKind::pixel;
      else if (*rec == "page") kind = EscalationKind::page;
      else if (*rec == "session") kind = EscalationKind::session;
      else if (*rec == "foreground") kind = EscalationKind::foreground;
      if (kind) {
        const std::string* reason = str_at(output, "/escalation/reason");
        r.escalation = ExecutionEscalation{*kind, reason ? std::optional<std::string>(*reason) : std::nullopt};
      }
    }
    if (auto ev = output.find("evidence"); ev != output.end() && ev->is_array()) {
      for (const auto& item : *ev) {
        const std::string* k = str(item, "kind");
        if (!k) continue;
        auto kind = evidence_kind_from_word(*k);
        if (!kind) continue;
        bool seen = false;
        for (const auto& e : r.evidence) seen = seen || e.kind == *kind;
        if (seen) continue;
        const std::string* detail = str(item, "detail");
        r.evidence.push_back({*kind, detail ? *detail : std::string()});
      }
    }
  }

  bool strong = false;
  for (const auto& e : r.evidence) strong = strong || is_strong_evidence(e.kind);
  if (r.effect == ActionEffect::confirmed && !strong) r.effect = ActionEffect::unverifiable;
  if (r.effect == ActionEffect::partial && !r.delivered_count) return std::nullopt;
  if (r.effect == ActionEffect::refused) {
    const std::string* code = str_at(output, "/refusal/code");
    if (!code) code = str(output, "code");
    if (code) {
      const std::string* hint = nullptr;
      for (const char* p : {"/refusal/hint", "/refusal/message", "/hint", "/message"})
        if ((hint = str_at(output, p))) break;
      r.error = ExecutionError{*code, hint ? std::optional<std::string>(*hint) : std::nullopt};
    }
  }
  if (action_result_violation(r)) return std::nullopt;
  return r;
}

std::optional<std::string> publish_action_result(ToolResult& result) {
  if (!result.execution) return std::string("successful action omitted its internal execution record");
  auto projected = action_result_from_execution(*result.execution);
  if (!projected) return "invalid internal execution record: " + std::string(violation_name(projected.error()));
  contract::ActionResult ar = std::move(*projected);
  // The projection carries an error only for a refused effect; an error on
  // any other effect is an inconsistent record, which the rules below report.
  if (result.execution->error && !ar.error)
    ar.error = contract::ActionError{result.execution->error->code, result.execution->error->hint};

  if (const char* prefix = effect_prefix(ar.effect)) {
    static constexpr std::string_view kCheck = "\xE2\x9C\x85";
    for (auto& c : result.content) {
      if (!c.is_text() || !text::starts_with(c.text, kCheck)) continue;
      auto rest = text::trim(std::string_view(c.text).substr(kCheck.size()));
      // Only leading white space goes; the line's end is kept as it was.
      std::string_view after = std::string_view(c.text).substr(kCheck.size());
      std::size_t skip = rest.empty() ? after.size() : static_cast<std::size_t>(rest.data() - after.data());
      c.text = std::string(prefix) + " " + std::string(after.substr(skip));
    }
  }
  ar.summary.reset();
  for (const auto& c : result.content) {
    if (c.is_text() && !text::trim(c.text).empty()) {
      ar.summary = c.text;
      break;
    }
  }
  if (auto broken = contract::action_result_invariant_message(ar)) return "invalid public projection: " + *broken;
  auto object_text = [](const std::string& t) -> std::optional<std::string> {
    auto parsed = parse_json(t);
    if (!parsed) return std::string("next_call arguments must be a JSON object");
    if (!parsed->is_object()) return std::string("next_call arguments must be a JSON object");
    return std::nullopt;
  };
  if (ar.next_call)
    if (auto err = object_text(ar.next_call->arguments.text)) return "projection failed: " + *err;
  if (ar.fast_path.text)
    if (auto err = object_text(*ar.fast_path.text)) return "projection failed: " + *err;
  result.set_structured(contract::to_json(ar));
  return std::nullopt;
}

}  // namespace kiv::core
