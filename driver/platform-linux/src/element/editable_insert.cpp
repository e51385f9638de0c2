#include "element/editable_insert.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "atspi/native/calls_together.hpp"
#include "atspi/native/debug.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/element_ops.hpp"
#include "element/member_call.hpp"
#include "input/mpx_actions.hpp"
#include "session/wayland_session.hpp"
#include "x11/connection.hpp"
#include "walk/tree_walker.hpp"

namespace kiv::platform::element {

using namespace atspi;

namespace {

constexpr unsigned kEditableState = 7;  // AT-SPI STATE_EDITABLE
constexpr auto kAddressLimit = std::chrono::seconds(3);
constexpr auto kIndexLimit = std::chrono::seconds(6);
constexpr auto kWalkReserve = std::chrono::milliseconds(500);

bool is_ascii(const std::string& s) {
  for (unsigned char ch : s)
    if (ch >= 0x80) return false;
  return true;
}

std::int32_t caret_at(const InterfaceProxies& p) {
  auto text = bounded_text_proxy(p);
  if (!text.ok()) return 0;
  InterfaceProxy props{text.value().bus, text.value().ref, "org.freedesktop.DBus.Properties"};
  auto v = bounded_member_call<sdbus::Variant>(props, "Get", std::string("org.a11y.atspi.Text"),
                                               std::string("CaretOffset"));
  if (!v.ok()) return 0;
  try {
    return std::max(0, v.value().get<std::int32_t>());
  } catch (const sdbus::Error&) {
    return 0;
  }
}

// The element's whole text (the first 64 Ki characters), none when unreadable.
std::optional<std::string> text_of(const InterfaceProxies& p) {
  auto text = bounded_text_proxy(p);
  if (!text.ok()) return std::nullopt;
  auto count = bounded_character_count(text.value());
  if (!count.ok()) return std::nullopt;
  auto got = bounded_get_text(text.value(), 0, std::min(count.value(), 65536));
  if (!got.ok()) return std::nullopt;
  return got.value();
}

Error write_call_error(const char* label, const Outcome<bool>& answer) {
  if (answer.timed_out()) return input_may_have_landed(std::string(label) + " did not answer in time");
  return input_may_have_landed(std::string(label) + " failed: " + answer.error().text());
}

constexpr std::int32_t kReadBackLimit = 65536;
constexpr const char* kTextInterface = "org.a11y.atspi.Text";

std::int32_t code_points(const std::string& s) {
  std::int32_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

// The characters [start, end) of UTF-8 text.
std::string utf8_slice(const std::string& s, std::int32_t start, std::int32_t end) {
  std::size_t from = s.size(), to = s.size();
  std::int32_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == start) from = i;
    if (seen == end) {
      to = i;
      break;
    }
    ++seen;
  }
  if (start >= seen && from == s.size()) return std::string();
  return s.substr(from, to - from);
}

// The text read back after a write, as text_of reads it.
std::optional<WrittenText> written_text_of(const InterfaceProxies& p) {
  auto text = bounded_text_proxy(p);
  if (!text.ok()) return std::nullopt;
  auto count = bounded_character_count(text.value());
  if (!count.ok()) return std::nullopt;
  auto got = bounded_get_text(text.value(), 0, std::min(count.value(), kReadBackLimit));
  if (!got.ok()) return std::nullopt;
  return WrittenText{count.value(), got.value()};
}

// The first write with the element's length and caret already known: the
// insert and the read-back go out together (the read queued behind the
// insert sees it), so the write costs one round trip when the text grew by
// what was inserted; otherwise the text is read again at its real length.
// A write counts as written only when the text reads back holding it and
// the element's text grew.
Result<InsertResult> write_known_editable_text(const InterfaceProxies& proxies, const TextElementFacts& facts,
                                               const std::string& text, std::int32_t length,
                                               std::optional<WrittenText>* read_back, WriteCheck check) {
  if (!proxies.interfaces.has(Iface::editable_text))
    return fail("EditableText unavailable: the object does not implement EditableText");
  const auto& ref = proxies.accessible.ref;
  const std::optional<std::int32_t> before = facts.characters;
  CallsTogether calls(proxies.accessible.bus);
  const auto insert = calls.send(ref, "org.a11y.atspi.EditableText", "InsertText", facts.caret, text, length);
  std::optional<std::size_t> count_call, text_call;
  std::int32_t bound = 0;
  if (before && check == WriteCheck::read_back) {
    bound = std::min(*before + code_points(text), kReadBackLimit);
    count_call = calls.send_property(ref, kTextInterface, "CharacterCount");
    text_call = calls.send(ref, kTextInterface, "GetText", std::int32_t{0}, bound);
  }
  auto inserted = calls.value<bool>(insert);
  if (!inserted.ok()) return fail(write_call_error("EditableText.InsertText", inserted));
  std::optional<WrittenText> after;
  if (inserted.value()) {
    if (check == WriteCheck::answer_only) return InsertResult::written;
    if (count_call) {
      auto count = calls.property<std::int32_t>(*count_call);
      if (count.ok() && std::min(count.value(), kReadBackLimit) == bound) {
        if (auto got = calls.value<std::string>(*text_call); got.ok()) after = WrittenText{count.value(), got.value()};
      }
    }
    if (!after) after = written_text_of(proxies);
  } else {
    // Replacing the contents is a write of its own only for an empty
    // element: anything else would wipe what the person had typed there.
    if (!before || *before != 0) {
      atspi_debug([] { return std::string("InsertText refused on a non-empty element; no SetTextContents"); });
      return InsertResult::not_written;
    }
    auto editable = proxies.accessible.as("org.a11y.atspi.EditableText");
    auto replaced = bounded_member_call<bool>(editable, "SetTextContents", text);
    if (!replaced.ok()) return fail(write_call_error("EditableText.SetTextContents", replaced));
    if (!replaced.value()) return InsertResult::not_written;
    if (check == WriteCheck::answer_only) return InsertResult::written;
    after = written_text_of(proxies);
  }
  // Toolkits answer true to writes they drop: the text must be there now.
  if (!after || after->text.find(text) == std::string::npos ||
      (before && after->characters == *before && !text.empty())) {
    atspi_debug([] { return std::string("the write was answered but the text does not read back"); });
    return InsertResult::unconfirmed;
  }
  if (read_back) *read_back = std::move(after);
  return InsertResult::written;
}

// What the first write may take from the facts asked before it.
struct KnownFirstWrite {
  const TextElementFacts* facts = nullptr;
  std::optional<WrittenText>* read_back = nullptr;
};

}  // namespace

std::int32_t utf16_length(const std::string& text) {
  std::int32_t n = 0;
  for (unsigned char ch : text) {
    if ((ch & 0xC0) == 0x80) continue;
    n += ch >= 0xF0 ? 2 : 1;  // four-byte sequences take a surrogate pair
  }
  return n;
}

std::optional<std::int32_t> insert_text_length(const AtspiConnection& c, const std::string& bus_name,
                                               const std::string& text) {
  const auto bytes = static_cast<std::int32_t>(text.size());
  if (is_ascii(text)) return bytes;
  auto toolkit = application_toolkit_name(c, AtspiObjectRef{bus_name, "/org/a11y/atspi/accessible/root"});
  if (!toolkit) return std::nullopt;
  std::string lowered;
  for (char ch : *toolkit) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  if (lowered.rfind("qt", 0) == 0) return utf16_length(text);
  return bytes;
}

Result<InsertResult> write_editable_text(const InterfaceProxies& proxies, const std::string& text,
                                         std::int32_t length, WriteCheck check) {
  if (!proxies.interfaces.has(Iface::editable_text))
    return fail("EditableText unavailable: the object does not implement EditableText");
  auto editable = proxies.accessible.as("org.a11y.atspi.EditableText");
  const auto before = text_of(proxies);
  const std::int32_t at = caret_at(proxies);
  auto inserted = bounded_member_call<bool>(editable, "InsertText", at, text, length);
  if (!inserted.ok()) return fail(write_call_error("EditableText.InsertText", inserted));
  bool answered = inserted.value();
  if (!answered) {
    // Replacing the contents is a write of its own only for an empty
    // element: anything else would wipe what the person had typed there.
    if (!before || !before->empty()) {
      atspi_debug([] { return std::string("InsertText refused on a non-empty element; no SetTextContents"); });
      return InsertResult::not_written;
    }
    auto replaced = bounded_member_call<bool>(editable, "SetTextContents", text);
    if (!replaced.ok()) return fail(write_call_error("EditableText.SetTextContents", replaced));
    if (!replaced.value()) return InsertResult::not_written;
  }
  if (check == WriteCheck::answer_only) return InsertResult::written;
  // Toolkits answer true to writes they drop: the text must be there now.
  auto after = text_of(proxies);
  if (!after || after->find(text) == std::string::npos || (before && *after == *before && !text.empty())) {
    atspi_debug([] { return std::string("the write was answered but the text does not read back"); });
    return InsertResult::unconfirmed;
  }
  return InsertResult::written;
}

namespace {

// The person's focus is read only once a focus step is about to take it;
// false: no focus step may be taken.
using BeforeFocusStep = std::function<bool()>;

Result<InsertResult> insert_known_or_asked(const AtspiConnection& c, const AccessibleProxy& element,
                                           const std::string& text, bool has_component, bool* focus_taken,
                                           const BeforeFocusStep& before_focus_step, KnownFirstWrite known,
                                           WriteCheck check = WriteCheck::read_back) {
  const TextElementFacts* facts = known.facts;
  Outcome<InterfaceProxies> proxies = facts && facts->interfaces
                                          ? Outcome<InterfaceProxies>(InterfaceProxies{element, *facts->interfaces})
                                          : bounded_get_proxies(element);
  if (!proxies.ok()) {
    if (proxies.timed_out()) return fail(interface_proxies_unavailable_error({"", "timed out"}));
    return fail(interface_proxies_unavailable_error(proxies.error()));
  }
  std::optional<std::int32_t> length;
  if (facts && !is_ascii(text)) {
    if (facts->toolkit) {
      std::string lowered;
      for (char ch : *facts->toolkit)
        lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      length = lowered.rfind("qt", 0) == 0 ? utf16_length(text) : static_cast<std::int32_t>(text.size());
    }
  } else {
    length = insert_text_length(c, element.ref.bus_name, text);
  }
  if (!length) {
    atspi_debug([] { return std::string("toolkit unknown, no safe InsertText length for non-ASCII text"); });
    return InsertResult::not_written;
  }
  if (!proxies.value().interfaces.has(Iface::editable_text))
    return fail("EditableText unavailable: the object does not implement EditableText");
  // A read-only field answers true and keeps its text: nothing is sent to it.
  auto states = facts ? (facts->states ? Outcome<StateSet>(*facts->states)
                                       : Outcome<StateSet>(DbusError{"", "the states could not be read"}))
                      : bounded_get_state(element);
  if (states.ok() && !states.value().has(kEditableState)) {
    atspi_debug([] { return std::string("target is not EDITABLE; nothing written"); });
    return InsertResult::not_written;
  }
  auto first = facts ? write_known_editable_text(proxies.value(), *facts, text, *length, known.read_back, check)
                     : write_editable_text(proxies.value(), text, *length, check);
  if (!first || *first != InsertResult::not_written) return first;
  if (!has_component) {
    atspi_debug([] { return std::string("Target has no Component interface, skipping GrabFocus"); });
  } else if (auto component = bounded_component_proxy(proxies.value()); !component.ok()) {
    atspi_debug([] { return std::string("Component interface unavailable despite has_component=true"); });
  } else {
    if (before_focus_step && !before_focus_step()) return InsertResult::not_written;
    if (focus_taken) *focus_taken = true;
    auto grabbed = bounded_member_call<bool>(component.value(), "GrabFocus");
    atspi_debug([&] {
      if (grabbed.timed_out()) return std::string("GrabFocus timed out");
      if (grabbed.failed()) return "GrabFocus failed: " + grabbed.error().text();
      return std::string(grabbed.value() ? "GrabFocus succeeded" : "GrabFocus returned false");
    });
  }
  return write_editable_text(proxies.value(), text, *length, check);
}

Result<InsertResult> insert_walked(const AtspiConnection& c, const walk::SnapshotNode& node, const std::string& text,
                                   bool* focus_taken, const BeforeFocusStep& before_focus_step,
                                   WriteCheck check = WriteCheck::read_back) {
  atspi_debug([&] {
    return "insert target: role=" + node.role + " in_web_doc=" + (node.in_web_content ? "true" : "false") +
           " focused=" + (node.focused ? "true" : "false") + " has_component=" + (node.has_component ? "true" : "false");
  });
  return insert_known_or_asked(c, node.accessible, text, node.has_component, focus_taken, before_focus_step, {},
                               check);
}

}  // namespace

Result<InsertResult> insert_into_editable(const AtspiConnection& c, const AccessibleProxy& element,
                                          const std::string& text, bool has_component, bool* focus_taken) {
  return insert_known_or_asked(c, element, text, has_component, focus_taken, {}, {});
}

Result<InsertResult> insert_into_walked_node(const AtspiConnection& c, const walk::SnapshotNode& node,
                                             const std::string& text, bool* focus_taken) {
  return insert_walked(c, node, text, focus_taken, {});
}

namespace {

Error unconfirmed_error() {
  return input_may_have_landed("the element answered the write, but its text does not read back as written");
}

// How one typing call writes: the focus step's bookkeeping, and what its
// first write into the stored address may take from facts asked before it.
struct WriteSteps {
  bool* focus_taken = nullptr;
  BeforeFocusStep before_focus_step;
  KnownFirstWrite known;
  WriteCheck check = WriteCheck::read_back;
};

Result<Done> cached_body(const AtspiObjectRef& address, const std::string& text, const WriteSteps& steps) {
  auto c = atspi_connection();
  if (!c) return fail(c.error());
  const TextElementFacts* facts = steps.known.facts;
  if (facts && !(facts->ref == address)) facts = nullptr;
  // The facts were asked just before: the element answered its role then.
  auto live = facts ? Result<RevalidatedElement>(RevalidatedElement{facts->accessible, facts->role})
                    : revalidate_cached_element(**c, address);
  if (!live) return fail(live.error());
  auto set = facts && facts->interfaces ? Outcome<InterfaceSet>(*facts->interfaces)
                                        : bounded_get_interfaces(live->accessible);
  if (!set.ok()) return fail("cached element interfaces unavailable");
  if (!set.value().has(Iface::editable_text)) return fail("cached element is not editable");
  auto written = insert_known_or_asked(**c, live->accessible, text, set.value().has(Iface::component),
                                       steps.focus_taken, steps.before_focus_step,
                                       facts ? steps.known : KnownFirstWrite{}, steps.check);
  if (!written) return fail(written.error());
  if (*written == InsertResult::not_written) return fail("EditableText write was rejected");
  if (*written == InsertResult::unconfirmed) return fail(unconfirmed_error());
  return Done{};
}

// The index-th shown actionable node of a fresh walk; its recorded identity
// must still match, else the element the snapshot named is gone.
Result<std::optional<walk::SnapshotNode>> walk_for_index(const AtspiConnection& c, std::int32_t pid,
                                                         std::uint64_t index,
                                                         const std::optional<RecordedElement>& recorded,
                                                         std::size_t* walked_count) {
  walk::NodesOutcome walked;
  {
    const auto deadline = operation_deadline().value_or(Clock::now() + kIndexLimit);
    OperationScope walk_scope(std::max<Clock::duration>(Clock::duration::zero(), deadline - kWalkReserve - Clock::now()));
    walked = walk::walk_accessible_tree_task(c, pid);
  }
  if (std::holds_alternative<walk::NoApplication>(walked))
    return fail("no AT-SPI application for pid " + std::to_string(pid));
  if (auto* e = std::get_if<Error>(&walked)) return fail(*e);
  auto& nodes = std::get<std::vector<walk::SnapshotNode>>(walked);
  if (walked_count) *walked_count = nodes.size();
  std::uint64_t seen = 0;
  for (auto& n : nodes) {
    if (!n.shown || !walk::is_actionable(n)) continue;
    if (seen++ < index) continue;
    if (recorded && !matches_recorded(n.role, n.name, *recorded)) {
      return fail(cached_element_gone("the element at index " + std::to_string(index) + " is now " + n.role + " \"" +
                                      n.name + "\", not the recorded " + recorded->role + " \"" + recorded->name +
                                      "\""));
    }
    return std::optional<walk::SnapshotNode>(std::move(n));
  }
  return std::optional<walk::SnapshotNode>();
}

Result<Done> index_body(std::int32_t pid, std::uint64_t index, const std::optional<RecordedElement>& recorded,
                        const std::string& text, const WriteSteps& steps) {
  auto c = atspi_connection();
  if (!c) return fail(c.error());
  std::size_t total = 0;
  auto node = walk_for_index(**c, pid, index, recorded, &total);
  if (!node) return fail(node.error());
  if (!*node)
    return fail("element " + std::to_string(index) + " not found (total: " + std::to_string(total) + ")");
  auto first = insert_walked(**c, **node, text, steps.focus_taken, steps.before_focus_step, steps.check);
  if (!first) return fail(first.error());
  if (*first == InsertResult::written) return Done{};
  if (*first == InsertResult::unconfirmed) return fail(unconfirmed_error());
  // The first insert may have moved the focus: the element is read afresh.
  auto again = walk_for_index(**c, pid, index, recorded, nullptr);
  if (!again) return fail(again.error());
  if (!*again) return fail("element " + std::to_string(index) + " disappeared after AT-SPI focus refresh");
  auto second = insert_walked(**c, **again, text, steps.focus_taken, steps.before_focus_step, steps.check);
  if (!second) return fail(second.error());
  if (*second == InsertResult::written) return Done{};
  if (*second == InsertResult::unconfirmed) return fail(unconfirmed_error());
  return fail("element " + std::to_string(index) + " is not writable through AT-SPI EditableText");
}

}  // namespace

namespace {

Result<Done> type_routes(std::int32_t pid, const FocusTarget& target, const std::string& text,
                         const WriteSteps& steps) {
  Error address_error = no_dbus_address_error();
  if (target.address) {
    auto r = atspi_block_on([&] {
      return with_operation_deadline(kAddressLimit, [&] { return cached_body(*target.address, text, steps); });
    });
    if (!r) {
      // A write still pending may land: never followed by a second one.
      address_error = input_may_have_landed("type_into_editable (cached element) timed out");
    } else if (*r) {
      return Done{};
    } else {
      address_error = r->error();
    }
  }
  // A re-walk's N-th element is the named one only when its recorded
  // identity can be compared, and never after a write that may have landed.
  if (!target.index || !target.recorded || address_error.kind() == ErrorKind::input_may_have_landed)
    return fail(address_error);
  auto r = atspi_block_on([&] {
    return with_operation_deadline(kIndexLimit,
                                   [&] { return index_body(pid, *target.index, target.recorded, text, steps); });
  });
  if (!r)
    return fail("AT-SPI editable write timed out for element " + std::to_string(*target.index) + " in pid " +
                std::to_string(pid));
  return std::move(*r);
}

Result<Done> type_with_steps(std::int32_t pid, const FocusTarget& target, const std::string& text,
                             KnownFirstWrite known, WriteCheck check, FocusStep focus_step) {
  // The person's focus on X11, read right before a focus step takes it (a
  // write that needs no focus step opens no X connection), and given back
  // after the write.
  input::PersonFocusKeeper person;
  bool focus_taken = false;
  WriteSteps steps{&focus_taken,
                   [&person, focus_step] {
                     if (focus_step == FocusStep::none) return false;
                     if (!session::cached_wayland_session().native()) person.save();
                     return true;
                   },
                   known, check};
  auto out = type_routes(pid, target, text, steps);
  if (focus_taken) person.give_back();
  return out;
}

}  // namespace

Result<Done> type_into_editable(std::int32_t pid, const FocusTarget& target, const std::string& text,
                                WriteCheck check, FocusStep focus_step) {
  return type_with_steps(pid, target, text, {}, check, focus_step);
}

Result<Done> type_into_editable(std::int32_t pid, const FocusTarget& target, const std::string& text,
                                const TextElementFacts& facts, std::optional<WrittenText>* read_back,
                                WriteCheck check, FocusStep focus_step) {
  return type_with_steps(pid, target, text, KnownFirstWrite{&facts, read_back}, check, focus_step);
}

bool TextElementFacts::disabled() const {
  return states && !(states->has(state::enabled) || states->has(state::sensitive));
}

bool TextElementFacts::read_only() const { return states && !states->has(kEditableState); }

Result<TextElementFacts> read_text_element_facts(const AtspiObjectRef& element, const std::string& text,
                                                 const std::function<void()>& meanwhile) {
  bool ran = false;
  auto run_meanwhile = [&] {
    if (ran || !meanwhile) return;
    ran = true;
    meanwhile();
  };
  auto r = atspi_block_on([&] {
    return with_operation_deadline(kAddressLimit, [&]() -> Result<TextElementFacts> {
      auto c = atspi_connection();
      if (!c) return fail(c.error());
      auto proxy = bounded_accessible_proxy(**c, element);
      if (proxy.timed_out()) return fail("cached element did not answer in time");
      if (proxy.failed()) return fail(cached_element_gone("cached element unreachable: " + proxy.error().text()));
      constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
      CallsTogether calls((*c)->bus);
      const auto role = calls.send(element, kAccessible, "GetRoleName");
      const auto states = calls.send(element, kAccessible, "GetState");
      const auto interfaces = calls.send(element, kAccessible, "GetInterfaces");
      const auto characters = calls.send_property(element, kTextInterface, "CharacterCount");
      const auto caret = calls.send_property(element, kTextInterface, "CaretOffset");
      std::optional<std::size_t> toolkit;
      if (!is_ascii(text) && dbus::valid_bus_name(element.bus_name))
        toolkit = calls.send_property({element.bus_name, "/org/a11y/atspi/accessible/root"},
                                      "org.a11y.atspi.Application", "ToolkitName");
      run_meanwhile();
      TextElementFacts facts;
      facts.ref = element;
      facts.accessible = proxy.value();
      auto role_name = calls.value<std::string>(role);
      if (role_name.timed_out()) return fail("cached element did not answer in time");
      if (role_name.failed()) return fail(cached_element_gone("cached element is gone: " + role_name.error().text()));
      facts.role = role_name.value();
      if (auto bits = calls.value<std::vector<std::uint32_t>>(states); bits.ok()) {
        StateSet set;
        for (std::size_t i = 0; i < bits.value().size() && i < 2; ++i)
          set.bits |= static_cast<std::uint64_t>(bits.value()[i]) << (32 * i);
        facts.states = set;
      }
      if (auto names = calls.value<std::vector<std::string>>(interfaces); names.ok())
        facts.interfaces = InterfaceSet::from_names(names.value());
      // The length and the caret count only for an element with Text, as
      // the write reads them.
      if (facts.interfaces && facts.interfaces->has(Iface::text)) {
        if (auto n = calls.property<std::int32_t>(characters); n.ok()) facts.characters = n.value();
        if (auto at = calls.property<std::int32_t>(caret); at.ok()) facts.caret = std::max(0, at.value());
      }
      if (toolkit) {
        if (auto name = calls.property<std::string>(*toolkit); name.ok()) facts.toolkit = name.value();
      }
      return facts;
    });
  });
  // The caller's work is done whatever the application answered.
  run_meanwhile();
  if (!r) return fail("the element's facts (cached element) timed out");
  return std::move(*r);
}

std::optional<std::string> text_read_from_write(const TextElementFacts& facts, const WrittenText& written) {
  if (!facts.interfaces || facts.interfaces->has(Iface::value) || !facts.interfaces->has(Iface::text))
    return std::nullopt;
  auto [start, end] = text_window(facts.role, written.characters);
  if (end > std::min(written.characters, kReadBackLimit)) return std::nullopt;
  return utf8_slice(written.text, start, end);
}

}  // namespace kiv::platform::element
