#include "element/element_value.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "atspi/native/bounded.hpp"
#include "atspi/native/element_ops.hpp"
#include "element/member_call.hpp"
#include "proc/text.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::element {

using namespace atspi;

namespace {

constexpr unsigned kEditableState = 7;  // AT-SPI STATE_EDITABLE
constexpr auto kCallEarly = std::chrono::milliseconds(500);

// The element's whole text, or none.
std::optional<std::string> read_text(const InterfaceProxies& proxies) {
  auto text = bounded_text_proxy(proxies);
  if (!text.ok()) return std::nullopt;
  auto count = bounded_character_count(text.value());
  if (!count.ok()) return std::nullopt;
  if (count.value() <= 0) return std::string();
  auto t = bounded_get_text(text.value(), 0, count.value());
  if (!t.ok()) return std::nullopt;
  return t.value();
}

void activate_after_write(const InterfaceProxies& proxies) {
  auto action = bounded_action_proxy(proxies);
  if (!action.ok()) return;
  auto names = atspi_action_names(action.value());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (normalize_action_name(names[i]) == "activate") {
      (void)atspi_call_with_timeout(action.value(), static_cast<std::int32_t>(i));
      return;
    }
  }
}

// The element's state after a write: its number for a Value element, else its text.
Result<WriteOutcome> verify(const InterfaceProxies& p, const std::string& value, const std::string& description,
                            bool has_value) {
  if (has_value) {
    auto number = parse_number(value);
    auto value_proxy = bounded_value_proxy(p);
    if (number && value_proxy.ok()) {
      auto back = bounded_current_value(value_proxy.value());
      if (back.ok() && same_number(*number, back.value())) return WriteOutcome{format_value_number(back.value())};
      if (back.ok()) {
        return fail(Error("value_not_applied: " + description + " holds " + format_value_number(back.value()) +
                          " after the write of " + value + "; nothing counts as written"));
      }
    }
  }
  auto back = read_text(p);
  if (back && *back == value) return WriteOutcome{*back};
  return fail(Error("value_not_applied: " + description + " answered the write but reads back " +
                    (back ? "\"" + *back + "\"" : std::string("nothing")) + "; nothing counts as written"));
}

Result<WriteOutcome> write_element_value(const AccessibleProxy& element, const std::string& value,
                                         const std::string& description, bool has_value) {
  auto proxies = bounded_get_proxies(element);
  if (!proxies.ok()) {
    return fail(Error("interface proxies unavailable: " +
                 (proxies.failed() ? proxies.error().text() : std::string("timed out"))));
  }
  const auto& p = proxies.value();
  if (p.interfaces.has(Iface::editable_text)) {
    // A read-only field answers true to writes and keeps its text: check first.
    auto states = bounded_get_state(element);
    if (states.ok() && !states.value().has(kEditableState)) {
      return fail(Error("not_editable: " + description + " is read-only; nothing was written"));
    }
    // A numeric field that is also editable (a spin button) resets itself
    // on text it cannot read: refuse such text before touching it.
    if (has_value && !parse_number(value)) {
      return fail(Error("value '" + value + "' is not numeric for a Value element"));
    }
    auto editable = p.accessible.as("org.a11y.atspi.EditableText");
    auto set = bounded_member_call<bool>(editable, "SetTextContents", value);
    bool accepted = set.ok() && set.value();
    if (!accepted) {
      // Inserting at the caret of a field that holds text would mix the two
      // texts; only an empty field takes the insertion.
      auto before = read_text(p);
      if (before && before->empty()) {
        auto length = static_cast<std::int32_t>(value.size());
        auto inserted = bounded_member_call<bool>(editable, "InsertText", std::int32_t{0}, value, length);
        accepted = inserted.ok() && inserted.value();
      }
    }
    if (accepted) {
      // The toolkit applies some texts only on activation (a spin button
      // clamps then), so the read-back follows it.
      activate_after_write(p);
      return verify(p, value, description, has_value);
    }
  }
  if (!has_value) return fail(Error("no_value_route: " + description + " exposes neither EditableText nor Value"));
  auto number = parse_number(value);
  if (!number) return fail(Error("value '" + value + "' is not numeric for a Value element"));
  auto value_proxy = bounded_value_proxy(p);
  if (!value_proxy.ok()) {
    return fail(Error("Value unavailable: " +
                 (value_proxy.failed() ? value_proxy.error().text() : std::string("timed out"))));
  }
  auto set = bounded_set_current_value(value_proxy.value(), *number);
  if (!set.ok()) {
    return fail(Error("setCurrentValue failed: " + (set.failed() ? set.error().text() : std::string("timed out"))));
  }
  auto back = bounded_current_value(value_proxy.value());
  if (!back.ok()) return fail(Error("value_not_applied: " + description + " did not read back after the write"));
  if (!same_number(*number, back.value())) {
    return fail(Error("value_not_applied: " + description + " holds " + format_value_number(back.value()) +
                 " after the write of " + value + " (outside its range?); nothing counts as written"));
  }
  return WriteOutcome{format_value_number(back.value())};
}

template <class F>
Result<WriteOutcome> within(Clock::duration limit, const std::string& timeout_text, F&& body) {
  auto r = atspi_block_on([&] { return with_operation_deadline(limit, std::forward<F>(body)); });
  if (!r) return fail(Error(timeout_text));
  return std::move(*r);
}

}  // namespace

std::optional<double> parse_number(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) ||
      std::isspace(static_cast<unsigned char>(text.back()))) {
    return std::nullopt;
  }
  std::string lower = proc::ascii_lower(text);
  std::string body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body = body.substr(1);
  if (body == "inf" || body == "infinity" || body == "nan") return std::strtod(lower.c_str(), nullptr);
  if (body.find("0x") != std::string::npos) return std::nullopt;
  for (char c : body) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

bool same_number(double written, double read) {
  if (std::isnan(written)) return std::isnan(read);
  if (written == read) return true;
  double scale = std::max({1.0, std::fabs(written), std::fabs(read)});
  return std::fabs(written - read) <= 1e-9 * scale;
}

Result<WriteOutcome> set_value_cached_element(const AtspiObjectRef& element, const std::string& value,
                                              Clock::duration limit) {
  return within(limit, "set_value (cached element) timed out", [&]() -> Result<WriteOutcome> {
    auto c = atspi_connection();
    if (!c) return fail(c.error());
    auto revalidated = revalidate_cached_element(**c, element);
    if (!revalidated) return fail(revalidated.error());
    auto interfaces = bounded_get_interfaces(revalidated->accessible);
    if (!interfaces.ok()) return fail(Error("cached element interfaces unavailable"));
    return write_element_value(revalidated->accessible, value, "cached element",
                               interfaces.value().has(Iface::value));
  });
}

Result<WriteOutcome> set_value_by_index(std::int32_t pid, std::uint64_t index, const std::string& value,
                                        const std::optional<RecordedElement>& recorded, Clock::duration limit) {
  return within(limit, "set_value timed out for pid " + std::to_string(pid) + " (app unresponsive to AT-SPI)",
                [&]() -> Result<WriteOutcome> {
                  auto c = atspi_connection();
                  if (!c) return fail(c.error());
                  walk::NodesOutcome walked = [&] {
                    auto d = operation_deadline();
                    if (!d) return walk::walk_accessible_tree_task(**c, pid);
                    OperationScope earlier(*d - kCallEarly - Clock::now());
                    return walk::walk_accessible_tree_task(**c, pid);
                  }();
                  if (std::holds_alternative<walk::NoApplication>(walked)) {
                    return fail(Error("no AT-SPI application for pid " + std::to_string(pid)));
                  }
                  if (auto* e = std::get_if<Error>(&walked)) return fail(*e);
                  std::vector<const walk::SnapshotNode*> candidates;
                  for (const auto& n : std::get<std::vector<walk::SnapshotNode>>(walked)) {
                    if (n.shown && walk::is_actionable(n)) candidates.push_back(&n);
                  }
                  if (index >= candidates.size()) {
                    return fail(Error("element " + std::to_string(index) + " not found (total: " +
                                 std::to_string(candidates.size()) + ")"));
                  }
                  const auto& node = *candidates[index];
                  // The element at that index after a re-walk may be another one.
                  if (recorded && !matches_recorded(node.role, node.name, *recorded)) {
                    return fail(Error("the element at index " + std::to_string(index) + " is now " + node.role + " \"" +
                                     node.name + "\", not the recorded " + recorded->role + " \"" + recorded->name +
                                     "\"",
                                 ErrorKind::cached_element_gone));
                  }
                  return write_element_value(node.accessible, value, "element " + std::to_string(index),
                                             node.has_value);
                });
}

namespace {

// One state question of a cached element; none when its states cannot be read.
Result<std::optional<bool>> cached_state_check(const AtspiObjectRef& element, const char* what,
                                               bool (*holds)(const atspi::StateSet&)) {
  auto r = atspi_block_on([&] {
    return with_operation_deadline(std::chrono::seconds(3), [&]() -> Result<std::optional<bool>> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto revalidated = revalidate_cached_element(**c, element);
      if (!revalidated) return fail(revalidated.error());
      auto st = bounded_get_state(revalidated->accessible);
      if (st.timed_out()) return fail(Error("cached element did not answer in time"));
      if (st.failed()) return std::optional<bool>{};
      return std::optional<bool>(holds(st.value()));
    });
  });
  if (!r) return fail(Error(std::string(what) + " (cached element) timed out"));
  return std::move(*r);
}

}  // namespace

Result<std::optional<bool>> element_enabled(const AtspiObjectRef& element) {
  return cached_state_check(element, "element_enabled", [](const atspi::StateSet& s) {
    return s.has(state::enabled) || s.has(state::sensitive);
  });
}

Result<std::optional<bool>> element_editable(const AtspiObjectRef& element) {
  return cached_state_check(element, "element_editable",
                            [](const atspi::StateSet& s) { return s.has(kEditableState); });
}

Result<std::optional<bool>> element_focused_and_editable(const AtspiObjectRef& element) {
  return cached_state_check(element, "element_focused_and_editable", [](const atspi::StateSet& s) {
    return s.has(state::focused) && s.has(kEditableState);
  });
}

Result<bool> element_showing(const AtspiObjectRef& element) {
  auto r = atspi_block_on([&] {
    return with_operation_deadline(std::chrono::seconds(3), [&]() -> Result<bool> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto revalidated = revalidate_cached_element(**c, element);
      if (!revalidated) return fail(revalidated.error());
      auto st = bounded_get_state(revalidated->accessible);
      if (st.timed_out()) return fail(Error("cached element did not answer in time"));
      if (st.failed()) return true;
      return st.value().has(state::showing);
    });
  });
  if (!r) return fail(Error("element_showing (cached element) timed out"));
  return std::move(*r);
}

bool matches_recorded(const std::string& role, const std::string& name, const RecordedElement& recorded) {
  if (role != recorded.role) return false;
  return proc::is_blank(name) || name == recorded.name;
}

}  // namespace kiv::platform::element
