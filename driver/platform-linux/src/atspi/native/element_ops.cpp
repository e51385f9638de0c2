#include "atspi/native/element_ops.hpp"

#include <charconv>
#include <cmath>
#include <thread>

#include "atspi/native/deadline.hpp"
#include "atspi/native/debug.hpp"
#include "proc/text.hpp"
#include "session/action_scope.hpp"

namespace kiv::platform::atspi {

// ---------------------------------------------------------------------------
// Revalidation

Result<RevalidatedElement> revalidate_cached_element(const AtspiConnection& c, const AtspiObjectRef& element) {
  auto proxy = bounded_accessible_proxy(c, element);
  if (proxy.timed_out()) return fail("cached element did not answer in time");
  if (proxy.failed()) return fail(cached_element_gone("cached element unreachable: " + proxy.error().text()));
  auto role = bounded_get_role_name(proxy.value());
  if (role.timed_out()) return fail("cached element did not answer in time");
  if (role.failed()) return fail(cached_element_gone("cached element is gone: " + role.error().text()));
  return RevalidatedElement{proxy.value(), role.value()};
}

Error no_dbus_address_error() { return cached_element_gone("observed element has no D-Bus address"); }

Error action_unavailable_error(const DbusError& e) { return Error("Action unavailable: " + e.text()); }
Error interface_proxies_unavailable_error(const DbusError& e) {
  return Error("interface proxies unavailable: " + e.text());
}

// ---------------------------------------------------------------------------
// Action dispatch

namespace {

// An application reporting an absurd action count cannot make the list grow past this.
constexpr std::int32_t kMaxActions = 256;

bool is_check_box_role(const std::string& role) {
  std::string r = proc::ascii_lower(proc::trim(role));
  return r == "checkbox" || r == "check box";
}

}  // namespace

std::string normalize_action_name(const std::string& name) {
  auto dot = name.rfind('.');
  std::string part = dot == std::string::npos ? name : name.substr(dot + 1);
  part = proc::trim(part);
  std::string out;
  for (char c : part) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::size_t> find_activate_action(const std::string& role, const std::vector<std::string>& actions) {
  static const char* const kVerbs[] = {"click", "press", "activate", "invoke",       "toggle",
                                       "open",  "jump",  "dodefault", "clickancestor"};
  bool check_box = is_check_box_role(role);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    std::string n = normalize_action_name(actions[i]);
    for (const char* verb : kVerbs) {
      if (n == verb) return i;
    }
    if (check_box && (n == "check" || n == "uncheck")) return i;
  }
  return std::nullopt;
}

std::vector<std::string> atspi_action_names(const InterfaceProxy& action) {
  std::vector<std::string> names;
  auto count = bounded_action_count(action);
  std::int32_t n = count.ok() ? count.value() : 0;
  if (n < 1) return names;
  n = std::min(n, kMaxActions);
  for (std::int32_t i = 0; i < n; ++i) {
    auto name = bounded_action_name(action, i);
    names.push_back(name.ok() ? name.value() : std::string());
  }
  return names;
}

Result<DoActionOutcome> atspi_do_action(const InterfaceProxy& action, std::int32_t index) {
  auto answer = atspi_call_with_timeout(action, index);
  if (answer.timed_out()) return DoActionOutcome::not_acknowledged;
  if (answer.failed()) return fail(input_may_have_landed("doAction failed: " + answer.error().text()));
  return answer.value() ? DoActionOutcome::accepted : DoActionOutcome::declined;
}

Result<CachedActionOutcome> perform_cached_action(const AtspiObjectRef& element, Clock::duration limit) {
  auto outcome = with_operation_deadline(limit, [&]() -> Result<CachedActionOutcome> {
    auto c = atspi_connection();
    if (!c) return fail(c.error());
    auto element_now = revalidate_cached_element(**c, element);
    if (!element_now) return fail(element_now.error());
    const std::string& role = element_now->role;
    auto interfaces = get_interfaces_unbounded(element_now->accessible);
    if (interfaces.timed_out()) return fail("perform_action (cached element) timed out");
    if (interfaces.failed()) return fail(interface_proxies_unavailable_error(interfaces.error()));
    auto action = bounded_action_proxy(InterfaceProxies{element_now->accessible, interfaces.value()});
    if (action.failed()) return fail(action_unavailable_error(action.error()));
    if (action.timed_out()) return fail(action_unavailable_error({"", "timed out"}));
    auto names = atspi_action_names(action.value());
    bool decorative = is_decorative_role(role);
    auto index = find_activate_action(role, names);
    if (!index) return fail("element does not advertise a safe activation action");
    // Inside an action the activation is input: none once the action is over.
    if (auto ctx = session::current_action_context(); ctx && (ctx->cancelled() || ctx->expired()))
      return fail(session::foreground_timeout_error());
    auto done = atspi_do_action(action.value(), static_cast<std::int32_t>(*index));
    if (!done) return fail(done.error());
    CachedActionOutcome result;
    result.action = names[*index];
    bool declined = false;
    if (*done == DoActionOutcome::not_acknowledged) {
      atspi_debug([] { return std::string("doAction dispatched but not acknowledged in time"); });
      result.not_acknowledged = true;
    } else if (*done == DoActionOutcome::declined) {
      declined = true;
    }
    operation_pause(std::chrono::milliseconds(50));
    result.suspected_noop = decorative || declined;
    return result;
  });
  if (!outcome) return fail("perform_action (cached element) timed out");
  return std::move(*outcome);
}

Result<CachedActionOutcome> perform_action(const AtspiObjectRef& element) {
  return atspi_block_on([&] { return perform_cached_action(element, std::chrono::seconds(3)); });
}

// ---------------------------------------------------------------------------
// Walk support

bool is_decorative_role(const std::string& role_lower) {
  static const char* const kRoles[] = {"icon", "label", "image", "static", "filler", "separator", "static text"};
  for (const char* r : kRoles) {
    if (role_lower == r) return true;
  }
  return false;
}

std::vector<AtspiObjectRef> owned_child_refs(const std::vector<AtspiObjectRef>& children) {
  std::vector<AtspiObjectRef> out;
  for (const auto& c : children) {
    if (auto owned = object_ref_to_owned(c.bus_name, c.path)) out.push_back(std::move(*owned));
  }
  return out;
}

std::optional<std::string> application_toolkit_name(const AtspiConnection& c, const AtspiObjectRef& app) {
  if (!dbus::valid_bus_name(app.bus_name)) return std::nullopt;
  InterfaceProxy application{c.bus, {app.bus_name, "/org/a11y/atspi/accessible/root"}, "org.a11y.atspi.Application"};
  auto name = bounded_get_toolkit_name(application);
  if (!name.ok()) return std::nullopt;
  return name.value();
}

// ---------------------------------------------------------------------------
// Value read

std::string format_value_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  double mag = std::fabs(v);
  bool plain = mag == 0.0 || (mag >= 1e-4 && mag < 1e16);
  char buf[64];
  if (plain) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Shortest scientific form, then rewritten as mantissa "e" exponent without "+" or leading zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  std::size_t start = (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) ? 1 : 0;
  while (start + 1 < exponent.size() && exponent[start] == '0') ++start;
  return mantissa + "e" + (negative ? "-" : "") + exponent.substr(start);
}

std::pair<std::int32_t, std::int32_t> text_window(const std::string& role, std::int32_t character_count) {
  std::int32_t c = std::max(character_count, 0);
  if (proc::ascii_lower(role) == "terminal") return {c < 4096 ? 0 : c - 4096, c};
  return {0, std::min(c, 4096)};
}

namespace {

std::optional<std::string> read_selected_name(const AtspiConnection& c, const InterfaceProxies& proxies) {
  auto selection = bounded_selection_proxy(proxies);
  if (!selection.ok()) return std::nullopt;
  auto count = bounded_selected_child_count(selection.value());
  if (!count.ok() || count.value() <= 0) return std::nullopt;
  auto child = bounded_selected_child(selection.value(), 0);
  if (!child.ok()) return std::nullopt;
  auto owned = object_ref_to_owned(child.value().bus_name, child.value().path);
  if (!owned) return std::nullopt;
  auto proxy = bounded_accessible_proxy(c, *owned);
  if (!proxy.ok()) return std::nullopt;
  auto name = bounded_get_name(proxy.value());
  if (!name.ok()) return std::nullopt;
  return name.value();
}

}  // namespace

Result<std::optional<std::string>> read_value(const AtspiObjectRef& element) {
  return atspi_block_on([&]() -> Result<std::optional<std::string>> {
    auto outcome = with_operation_deadline(std::chrono::seconds(3), [&]() -> Result<std::optional<std::string>> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto el = revalidate_cached_element(**c, element);
      if (!el) return fail(el.error());
      auto interfaces = bounded_get_interfaces(el->accessible);
      if (!interfaces.ok()) return std::optional<std::string>{};
      auto proxies = bounded_get_proxies(el->accessible);
      if (!proxies.ok()) return std::optional<std::string>{};
      const InterfaceSet& set = interfaces.value();
      if (set.has(Iface::value)) {
        auto value = bounded_value_proxy(proxies.value());
        if (value.ok()) {
          auto current = bounded_current_value(value.value());
          if (current.ok()) return std::optional<std::string>{format_value_number(current.value())};
        }
      }
      if (set.has(Iface::text)) {
        auto text = bounded_text_proxy(proxies.value());
        if (text.ok()) {
          auto count = bounded_character_count(text.value());
          auto [start, end] = text_window(el->role, count.ok() ? count.value() : 0);
          auto content = bounded_get_text(text.value(), start, end);
          if (content.ok()) return std::optional<std::string>{content.value()};
        }
      }
      if (set.has(Iface::selection)) return read_selected_name(**c, proxies.value());
      return std::optional<std::string>{};
    });
    if (!outcome) return fail("read_value (cached element) timed out");
    return std::move(*outcome);
  });
}

}  // namespace kiv::platform::atspi
