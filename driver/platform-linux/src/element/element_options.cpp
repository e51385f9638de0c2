#include "element/element_options.hpp"

#include <cstdio>
#include <functional>

#include "atspi/native/children.hpp"
#include "atspi/native/element_ops.hpp"
#include "element/member_call.hpp"
#include "input/key_names.hpp"
#include "proc/text.hpp"

namespace kiv::platform::element {

using namespace atspi;

namespace {

bool is_container_role(const std::string& role) {
  std::string r = proc::ascii_lower(proc::trim(role));
  return r == "menu" || r == "list" || r == "window" || r == "list box" || r == "popup menu";
}

// Adds `ref` as an option when its role is one; containers are reported back.
enum class Visit { added, container, skipped, unreadable };
Visit visit_child(const AtspiConnection& c, const AtspiObjectRef& ref, std::int32_t position, OptionListing& out) {
  auto proxy = bounded_accessible_proxy(c, ref);
  if (!proxy.ok()) return Visit::unreadable;
  auto role = bounded_get_role_name(proxy.value());
  if (!role.ok()) return Visit::unreadable;
  if (is_option_role(role.value())) {
    auto name = bounded_get_name(proxy.value());
    out.options.push_back({ref, name.ok() ? name.value() : std::string(), position});
    return Visit::added;
  }
  return is_container_role(role.value()) ? Visit::container : Visit::skipped;
}

std::vector<std::string> names_of(const OptionListing& listing) {
  std::vector<std::string> names;
  for (const auto& o : listing.options) names.push_back(o.name);
  return names;
}

bool plain_error_name(const std::string& name) {
  return name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod" ||
         name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         name == "org.freedesktop.DBus.Error.UnknownInterface";
}

// Runs a body under its operation deadline; the time-out text when it is abandoned.
template <class F>
SelectOutcome within(Clock::duration limit, const char* timeout_text, F&& body) {
  auto r = atspi_block_on([&] { return with_operation_deadline(limit, std::forward<F>(body)); });
  if (!r) return Error(timeout_text);
  return std::move(*r);
}

SelectOutcome send_pick(const std::string& label, const OptionEntry& option,
                        const std::function<Outcome<bool>()>& send) {
  if (operation_deadline_passed()) {
    return Error(label + " for option " + quoted(option.name) + " was not sent in time");
  }
  return classify_pick(label, option.name, send());
}

}  // namespace

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

bool is_option_role(const std::string& role) {
  std::string r = proc::ascii_lower(proc::trim(role));
  return r == "option" || r == "menu item" || r == "check menu item" || r == "radio menu item" || r == "list item";
}

std::optional<std::size_t> match_option(const std::string& wanted, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == wanted) return i;
  }
  std::string want = input::unicode_lower(proc::trim(wanted));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (input::unicode_lower(proc::trim(names[i])) == want) return i;
  }
  return std::nullopt;
}

Error no_such_option_error(const std::string& wanted, const std::vector<std::string>& names) {
  if (names.empty()) return Error("no_such_option: no option " + quoted(wanted) + "; it lists no options");
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + quoted(n);
  return Error("no_such_option: no option " + quoted(wanted) + "; options: " + list);
}

OptionListing collect_options(const AtspiConnection& c, const AtspiObjectRef& root) {
  OptionListing out;
  auto children = read_children(c, root);
  if (!children.ok()) {
    out.complete = false;
    return out;
  }
  const auto& kids = children.value();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (out.options.size() >= kMaxOptions) return out;
    Visit v = visit_child(c, kids[i], static_cast<std::int32_t>(i), out);
    if (v == Visit::unreadable) {
      out.complete = false;
      continue;
    }
    if (v != Visit::container) continue;
    auto inner = read_children(c, kids[i]);
    if (!inner.ok()) {
      out.complete = false;
      continue;
    }
    const auto& grand = inner.value();
    for (std::size_t j = 0; j < grand.size(); ++j) {
      if (out.options.size() >= kMaxOptions) return out;
      // Containers inside containers are not opened.
      if (visit_child(c, grand[j], static_cast<std::int32_t>(j), out) == Visit::unreadable) out.complete = false;
    }
  }
  return out;
}

SelectOutcome classify_pick(const std::string& label, const std::string& name, const Outcome<bool>& answer) {
  if (answer.ok()) {
    if (answer.value()) return OptionSelected{name};
    return Error(label + " was refused for option " + quoted(name));
  }
  if (answer.timed_out()) {
    return Error(label + " for option " + quoted(name) + " did not answer in time", ErrorKind::option_pick_sent);
  }
  const auto& e = answer.error();
  std::string text = label + " for option " + quoted(name) + " failed: " + e.text();
  return Error(text, plain_error_name(e.name) ? ErrorKind::plain : ErrorKind::option_pick_sent);
}

SelectOutcome select_option(const AtspiObjectRef& element, const std::string& wanted, Clock::duration limit) {
  return within(limit, "select option (cached element) timed out", [&]() -> SelectOutcome {
    auto c = atspi_connection();
    if (!c) return c.error();
    auto el = revalidate_cached_element(**c, element);
    if (!el) return el.error();
    auto interfaces = bounded_get_interfaces(el->accessible);
    if (!interfaces.ok() || !interfaces.value().has(Iface::selection)) return NotApplicable{};
    auto listing = collect_options(**c, element);
    if (listing.options.empty()) return NotApplicable{};
    auto names = names_of(listing);
    auto match = match_option(wanted, names);
    if (!match) return NoSuchOption{std::move(names)};
    const auto& option = listing.options[*match];
    auto proxies = bounded_get_proxies(el->accessible);
    if (!proxies.ok()) {
      return Error("interface proxies unavailable: " +
                   (proxies.failed() ? proxies.error().text() : std::string("timed out")));
    }
    auto selection = bounded_selection_proxy(proxies.value());
    if (!selection.ok()) {
      return Error("Selection unavailable: " +
                   (selection.failed() ? selection.error().text() : std::string("timed out")));
    }
    std::string label = "Selection.SelectChild(" + std::to_string(option.index) + ")";
    return send_pick(label, option, [&] {
      return bounded_member_call<bool>(selection.value(), "SelectChild", std::int32_t{option.index});
    });
  });
}

SelectOutcome activate_option(const AtspiObjectRef& root, const std::string& wanted, Clock::duration limit) {
  return within(limit, "activate option (cached element) timed out", [&]() -> SelectOutcome {
    auto c = atspi_connection();
    if (!c) return c.error();
    auto el = revalidate_cached_element(**c, root);
    if (!el) return el.error();
    auto listing = collect_options(**c, root);
    if (listing.options.empty()) {
      if (listing.complete) return NoOptions{};
      return NotApplicable{};
    }
    auto names = names_of(listing);
    auto match = match_option(wanted, names);
    if (!match) return NoSuchOption{std::move(names)};
    const auto& option = listing.options[*match];
    auto proxy = bounded_accessible_proxy(**c, option.address);
    if (!proxy.ok()) return Error("option " + quoted(option.name) + " is gone");
    auto role = bounded_get_role_name(proxy.value());
    auto proxies = bounded_get_proxies(proxy.value());
    if (!proxies.ok()) {
      return Error("interface proxies unavailable: " +
                   (proxies.failed() ? proxies.error().text() : std::string("timed out")));
    }
    auto action = bounded_action_proxy(proxies.value());
    if (!action.ok()) {
      return Error("option " + quoted(option.name) + " has no Action: " +
                   (action.failed() ? action.error().text() : std::string("timed out")));
    }
    auto actions = atspi_action_names(action.value());
    auto chosen = find_activate_action(role.ok() ? role.value() : std::string(), actions);
    if (!chosen) return Error("option " + quoted(option.name) + " advertises no activation action");
    return send_pick("the option's action", option,
                     [&] { return atspi_call_with_timeout(action.value(), static_cast<std::int32_t>(*chosen)); });
  });
}

Result<bool> popup_options_showing(const AtspiObjectRef& root, Clock::duration limit) {
  auto r = atspi_block_on([&] {
    return with_operation_deadline(limit, [&]() -> Result<bool> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto listing = collect_options(**c, root);
      for (const auto& option : listing.options) {
        auto proxy = bounded_accessible_proxy(**c, option.address);
        if (!proxy.ok()) continue;
        auto st = bounded_get_state(proxy.value());
        if (st.ok() && st.value().has(state::showing)) return true;
      }
      return false;
    });
  });
  if (!r) return false;
  return std::move(*r);
}

}  // namespace kiv::platform::element
