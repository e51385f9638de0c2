#include "browser/setup_ui.hpp"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/consent_allow_click.hpp"
#include "atspi/native/deadline.hpp"
#include "atspi/native/element_ops.hpp"
#include "atspi/native/membership.hpp"
#include "clipboard/wayland_clipboard.hpp"
#include "focus/focus_guard.hpp"
#include "pointer/pointer_delivery.hpp"
#include "session/action_scope.hpp"
#include "kiv/core/sessions/clipboard.hpp"
#include "walk/element_bounds.hpp"
#include "walk/tree_walker.hpp"
#include "x11/windows.hpp"

namespace kiv::platform::browser {

namespace {

using Clock = std::chrono::steady_clock;
using core::BrowserRefusal;
using core::BrowserRefusalCode;

const SetupRecipe kChrome{"Google Chrome",
                          "chrome://inspect/#remote-debugging",
                          {"Inspect with Chrome Developer Tools"},
                          "Remote debugging",
                          "Allow remote debugging for this browser instance",
                          {"Close"},
                          0};
const SetupRecipe kChromium{"Chromium",
                            "chrome://inspect/#remote-debugging",
                            {"Inspect with Chromium Developer Tools", "Inspect with Chrome Developer Tools"},
                            "Remote debugging",
                            "Allow remote debugging for this browser instance",
                            {"Close"},
                            1};
const SetupRecipe kEdge{"Microsoft Edge",
                        "edge://inspect/#remote-debugging",
                        {"Inspect with Edge Developer Tools", "Inspect with Microsoft Edge DevTools",
                         "Inspect with Edge DevTools"},
                        "Remote debugging",
                        "Allow remote debugging for this browser instance",
                        {"Close tab"},
                        2};
const SetupRecipe kBrave{"Brave",
                         "brave://inspect/#remote-debugging",
                         {"Inspect with Chrome Developer Tools", "Inspect with Brave Developer Tools"},
                         "Remote debugging",
                         "Allow remote debugging for this browser instance",
                         {"Close", "Close tab"},
                         3};

std::string trim(std::string_view s) {
  // ASCII white space and the UTF-8 no-break space are what the browser pads with.
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool iequal(const std::string& a, const std::string& b) { return ascii_lower(a) == ascii_lower(b); }


bool is_document_role(const std::string& role) { return ui_role_in(role, {"document web", "document frame"}); }

SetupUiError other(std::string message) { return SetupUiError{4, std::move(message), std::nullopt}; }

bool blank(const std::string& s) { return trim(s).empty(); }

bool has_text(const UiNode& n) { return !blank(n.name) || !blank(n.description) || (n.text && !blank(*n.text)); }

bool under_document(const UiWalk& w, std::size_t i) {
  std::size_t steps = 0;
  for (std::optional<std::size_t> p = i; p && steps <= w.nodes.size(); p = w.nodes[*p].parent, ++steps)
    if (ui_role_in(w.nodes[*p].role, {"document web", "document frame", "document"})) return true;
  return false;
}

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

const SetupRecipe* setup_recipe_for(core::BrowserProduct product) {
  switch (product) {
    case core::BrowserProduct::google_chrome: return &kChrome;
    case core::BrowserProduct::chromium: return &kChromium;
    case core::BrowserProduct::microsoft_edge: return &kEdge;
    case core::BrowserProduct::brave: return &kBrave;
    default: return nullptr;
  }
}

// ------------------------------------------------------------------ walk

std::variant<UiWalk, SetupUiError> trusted_window_walk(std::uint32_t pid, std::uint64_t window) {
  using Outcome = std::variant<UiWalk, SetupUiError>;
  // The walk ends with the action it serves: a foreground step holds the
  // interaction lock and the person's focus while it walks.
  const auto limit =
      std::max(Clock::duration::zero(), session::action_deadline_after(std::chrono::seconds(25)) - Clock::now());
  // A walk cut short by the action's end says so, not that the bus is gone
  // or the window unproven.
  const auto action = session::current_action_context();
  auto out_of_time = [&action] { return action && (action->expired() || action->cancelled()); };
  return atspi::atspi_block_on([&]() -> Outcome {
    auto walked = atspi::with_operation_deadline(limit, [&]() -> walk::WalkOutcome {
      auto c = atspi::atspi_connection();
      if (!c) return c.error();
      walk::WalkLimits limits;
      limits.max_elements = 4000;
      return walk::collect_visited(**c, pid, window, limits);
    });
    const SetupUiError no_tree{0,
                               "no trusted AT-SPI tree for the approved browser window; the accessibility bus must be "
                               "reachable to prove which window a control belongs to",
                               std::nullopt};
    // What a walk cut short saw proves nothing (the window's top-level may be
    // what it missed); nothing more can be sent for this action anyway.
    if (out_of_time()) return other(session::foreground_timeout_error().message());
    if (!walked || !std::holds_alternative<walk::WalkResult>(*walked)) return no_tree;
    auto& result = std::get<walk::WalkResult>(*walked);
    if (!result.frame_index)
      return SetupUiError{2,
                          "could not prove which of pid " + std::to_string(pid) +
                              "'s accessibility top-levels renders window " + std::to_string(window) +
                              ", so a matched control cannot be attributed to the approved window; relaunch the "
                              "browser with --remote-debugging-port to skip setup entirely",
                          std::nullopt};
    // Only the approved window's top-level; parents from the walk's depths.
    UiWalk out;
    std::vector<std::size_t> stack;
    std::vector<const walk::SnapshotNode*> bounded;
    std::vector<std::size_t> bounded_index;
    for (const auto& n : result.nodes) {
      if (n.toplevel_index != *result.frame_index) continue;
      if (stack.size() > n.depth) stack.resize(n.depth);
      UiNode u;
      if (!stack.empty()) u.parent = stack.back();
      u.role = n.role;
      u.name = n.name;
      u.description = n.description;
      u.text = n.value;
      u.document_address = n.document_uri;
      u.actions = n.actions;
      u.depth = n.depth;
      u.in_web_content = n.in_web_content;
      u.excluded = !n.shown;
      u.checked = n.checked;
      u.enabled = n.enabled;
      u.focused = n.focused;
      u.ref = atspi::AtspiObjectRef{n.bus_name, n.path};
      u.identity = n.resolved_ref;
      const std::size_t index = out.nodes.size();
      stack.resize(n.depth);
      stack.push_back(index);
      out.nodes.push_back(std::move(u));
      if (n.shown && walk::is_actionable(n)) {
        bounded.push_back(&n);
        bounded_index.push_back(index);
      }
    }
    // Screen frames of the actionable nodes (the buttons among them).
    walk::BoundsFrameContext frame;
    frame.origin_proven = true;
    auto rects = walk::query_element_bounds(bounded, std::nullopt, frame, atspi::Clock::now() + std::chrono::seconds(3));
    for (const auto& r : rects) {
      if (r.index >= bounded_index.size()) continue;
      out.nodes[bounded_index[r.index]].bounds =
          ConsentBounds{bounded_index[r.index], r.x, r.y, r.width, r.height};
    }
    return out;
  });
}

// ----------------------------------------------------------- recognition

bool ui_role_in(const std::string& role, std::initializer_list<const char*> list) {
  const auto l = ascii_lower(trim(role));
  return std::any_of(list.begin(), list.end(), [&](const char* r) { return l == r; });
}

bool element_text_matches(const UiNode& n, const std::string& text) {
  if (!blank(n.name) && iequal(trim(n.name), text)) return true;
  if (n.text && !blank(*n.text) && iequal(trim(*n.text), text)) return true;
  if (!blank(n.description) && iequal(trim(n.description), text)) return true;
  return false;
}

AddressVerdict document_address_verdict(const UiWalk& walk, const std::string& setup_url) {
  std::vector<std::string> found;
  for (const auto& n : walk.nodes) {
    if (!is_document_role(n.role) || !n.document_address) continue;
    auto a = trim(*n.document_address);
    if (!a.empty()) found.push_back(a);
  }
  if (found.empty()) return AddressVerdict::none;
  if (found.size() == 1) return iequal(found.front(), setup_url) ? AddressVerdict::equal : AddressVerdict::different;
  return AddressVerdict::different;
}

std::vector<std::size_t> candidate_address_fields(const UiWalk& walk) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < walk.nodes.size(); ++i) {
    const auto& n = walk.nodes[i];
    if (n.excluded || n.in_web_content || under_document(walk, i) || !ui_role_in(n.role, {"entry", "text"}) ||
        n.actions.empty() || n.enabled == walk::Tri::no)
      continue;
    out.push_back(i);
  }
  return out;
}

bool setup_page_shown(const UiWalk& walk, const SetupRecipe& recipe, bool title_evidence_allowed) {
  const std::string url = recipe.setup_url;
  bool other_text = false, field_shows = false, heading = false, title = false;
  for (auto i : candidate_address_fields(walk)) {
    const auto& n = walk.nodes[i];
    if (n.text && !trim(*n.text).empty() && !iequal(trim(*n.text), url)) other_text = true;
    const std::string shown = n.text ? trim(*n.text) : trim(n.name);
    if (iequal(shown, url)) field_shows = true;
  }
  for (const auto& n : walk.nodes) {
    if (n.excluded) continue;
    if (ui_role_in(n.role, {"heading", "section", "static"}) && element_text_matches(n, recipe.heading)) heading = true;
    if (is_document_role(n.role))
      for (const char* t : recipe.page_titles)
        if (element_text_matches(n, t)) title = true;
  }
  switch (document_address_verdict(walk, url)) {
    case AddressVerdict::different: return false;
    case AddressVerdict::equal: return heading && !other_text;
    case AddressVerdict::none: return heading && (field_shows || (title_evidence_allowed && title && !other_text));
  }
  return false;
}

std::variant<std::optional<std::size_t>, SetupUiError> find_remote_debugging_checkbox(const UiWalk& walk,
                                                                                     const SetupRecipe& recipe,
                                                                                     bool title_evidence_allowed) {
  if (!setup_page_shown(walk, recipe, title_evidence_allowed)) return std::optional<std::size_t>();
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < walk.nodes.size(); ++i) {
    const auto& n = walk.nodes[i];
    if (n.excluded || !ui_role_in(n.role, {"check box", "checkbox"}) || !element_text_matches(n, recipe.checkbox_label) ||
        n.actions.empty() || n.enabled == walk::Tri::no)
      continue;
    found.push_back(i);
  }
  if (found.empty()) return std::optional<std::size_t>();
  if (found.size() > 1) return other("multiple exact remote-debugging checkboxes were exposed");
  return std::optional<std::size_t>(found.front());
}

std::vector<ConsentNode> consent_nodes(const UiWalk& walk) {
  std::vector<ConsentNode> out;
  out.reserve(walk.nodes.size());
  for (std::size_t i = 0; i < walk.nodes.size(); ++i) {
    const auto& n = walk.nodes[i];
    ConsentNode c;
    c.id = i;
    if (n.parent) c.parent_id = *n.parent;
    c.role = n.role;
    c.actions = n.actions;
    if (!n.name.empty()) c.name = n.name;
    if (!n.description.empty()) c.description = n.description;
    c.text = n.text;
    c.object_path = n.ref.bus_name + n.ref.path;
    c.excluded = n.excluded;
    c.usable = n.enabled != walk::Tri::no;
    c.focus = n.focused ? Focus::yes : Focus::no;
    c.weight = n.actions.size();
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ConsentBounds> consent_bounds(const UiWalk& walk) {
  std::vector<ConsentBounds> out;
  for (const auto& n : walk.nodes)
    if (n.bounds) out.push_back(*n.bounds);
  return out;
}

Json redacted_native_nodes(const UiWalk& walk) {
  Json out = Json::array();
  for (std::size_t k = walk.nodes.size(); k-- > 0 && out.size() < 64;) {
    const auto& n = walk.nodes[k];
    if (n.excluded || under_document(walk, k)) continue;
    if (!has_text(n) && n.actions.empty() && !n.focused) continue;
    Json r = Json::object();
    r["role"] = n.role;
    r["depth"] = n.depth;
    r["element_index"] = k;
    r["parent_element_index"] = n.parent ? Json(*n.parent) : Json(nullptr);
    r["parent_role"] = n.parent ? Json(walk.nodes[*n.parent].role) : Json(nullptr);
    r["actions"] = n.actions;
    r["focused"] = n.focused;
    r["enabled"] = n.enabled == walk::Tri::unknown ? Json(nullptr) : Json(n.enabled == walk::Tri::yes);
    r["has_text"] = has_text(n);
    if (n.bounds)
      r["bounds"] = Json{{"x", n.bounds->x}, {"y", n.bounds->y}, {"width", n.bounds->width}, {"height", n.bounds->height}};
    else
      r["bounds"] = nullptr;
    out.push_back(std::move(r));
  }
  return out;
}

// --------------------------------------------------------------- desktop

SetupDesktop default_setup_desktop() {
  SetupDesktop d;
  // Each key body is its own guarded run to the exact window; the road is
  // the session's, read once for the whole setup.
  d.key_road = session_setup_key_road();
  const bool backends = d.key_road.use_backends;
  d.chord = [backends](std::uint32_t pid, std::uint64_t window, const std::string& key) {
    const auto senders = session_key_senders(window);
    return run_setup_keys_in_foreground(pid, window, [&] { return send_ctrl_chord(key, backends, senders); });
  };
  d.click = [](std::uint32_t pid, std::uint64_t window, std::int32_t x, std::int32_t y) -> std::optional<std::string> {
    focus::GuardOptions options;
    auto run = focus::run_x11_focus_guard(focus::ForegroundTarget{static_cast<std::int32_t>(pid), window}, options,
                                          [&]() -> Result<Done> { return pointer::xtest_click_at(x, y, 1, 1, {}); });
    if (!run) return run.error().message();
    return std::nullopt;
  };
  d.enter = [backends](std::uint32_t pid, std::uint64_t window) {
    const auto senders = session_key_senders(window);
    return run_setup_keys_in_foreground(pid, window, [&] { return send_enter_key(backends, senders); });
  };
  d.address_steps = [backends](std::uint32_t pid, std::uint64_t window, const KeySteps& steps) {
    const auto senders = session_key_senders(window);
    return run_setup_keys_in_foreground(pid, window, [&] { return run_address_key_steps(steps, backends, senders); });
  };
  d.read_clipboard = []() -> std::optional<std::string> {
    auto text = clipboard::desktop_clipboard_service()->read_text();
    if (!text || !*text || (*text)->empty()) return std::nullopt;
    return **text;
  };
  d.write_clipboard = [](const std::string& text) { return clipboard::desktop_clipboard_service()->write_text(text); };
  d.activate = [](const UiNode& node, std::uint32_t pid, std::uint64_t window) -> std::optional<std::string> {
    if (!node.identity) return std::string("the walked element has no proven AT-SPI identity");
    auto member = atspi::verify_window_membership(atspi::ElementIdentity(*node.identity), pid, window);
    if (!member) return member.error().message();
    auto done = atspi::atspi_block_on([&] { return atspi::perform_action(node.ref); });
    if (!done && done.error().kind() != ErrorKind::input_may_have_landed) return done.error().message();
    return std::nullopt;
  };
  d.field_text = [](const UiNode& node) -> std::optional<std::string> {
    auto value = atspi::read_value(node.ref);
    return value ? *value : std::nullopt;
  };
  d.foreground_allow = [](std::uint32_t pid, std::uint64_t window,
                          Clock::time_point deadline) -> std::optional<std::string> {
    // The caller's action is carried: its cancel stops the click, and the
    // task only narrows its deadline to the attempt's.
    actions::ConsentClickTask task;
    task.context = session::current_action_context();
    task.pid = pid;
    task.window = window;
    task.deadline = deadline;
    return actions::run_consent_click_task(std::move(task));
  };
  d.window_owned = [](std::uint32_t pid, std::uint64_t window) {
    auto windows = x11::x11_list_windows(pid);
    return std::any_of(windows.begin(), windows.end(),
                       [&](const session::SessionWindow& w) { return w.window_id == window; });
  };
  return d;
}

// ----------------------------------------------------------------- setup

Json setup_side_effects_json(const SetupState& s, bool closed_setup_page, bool enabled_at_start, bool restored) {
  Json e = Json::object();
  e["opened_setup_page"] = s.opened_setup_page;
  e["closed_setup_page"] = closed_setup_page;
  e["focused_setup_address_field"] = s.focused_setup_address_field;
  e["enabled_remote_debugging"] = enabled_at_start;
  e["foregrounded_window"] = s.foregrounded_window;
  e["injected_global_input"] = s.injected_global_input;
  e["restored_remote_debugging"] = restored;
  return e;
}

CloseOutcome close_setup_page(const SetupDesktop& desk, const SetupState& state) {
  if (!state.opened_setup_page) return CloseOutcome::not_applicable;
  auto walked = desk.walk(state.pid, state.window);
  auto* w = std::get_if<UiWalk>(&walked);
  // Only the tab that still shows the setup page is closed: the person may
  // have navigated it elsewhere.
  if (w == nullptr || !setup_page_shown(*w, *state.recipe, state.title_evidence_allowed)) return CloseOutcome::not_closed;
  if (desk.chord(state.pid, state.window, "w")) return CloseOutcome::not_closed;
  return CloseOutcome::closed;
}

SetupUiError browser_setup_side_effects(const SetupDesktop& desk, SetupState& state, SetupUiError error) {
  const bool enabled_at_start = state.enabled_remote_debugging;
  bool restored = true;
  if (state.enabled_remote_debugging) {
    restored = false;
    auto walked = desk.walk(state.pid, state.window);
    if (auto* w = std::get_if<UiWalk>(&walked)) {
      auto box = find_remote_debugging_checkbox(*w, *state.recipe, state.title_evidence_allowed);
      if (auto* idx = std::get_if<std::optional<std::size_t>>(&box); idx && *idx) {
        const auto& node = w->nodes[**idx];
        if (node.checked == walk::Tri::yes && !desk.activate(node, state.pid, state.window)) {
          restored = true;
          state.enabled_remote_debugging = false;
        }
      }
    }
  }
  const bool closed = close_setup_page(desk, state) == CloseOutcome::closed;
  Json details = Json::object();
  details["setup_side_effects"] = setup_side_effects_json(state, closed, enabled_at_start, restored);
  details["cause"] = error.details ? error.details->get() : Json(nullptr);
  error.details = AnyJson(details);
  return error;
}

namespace {

enum class FieldState { missing, several, unfocused, focused, shows_url };

FieldState address_field_state(const UiWalk& w, const SetupDesktop& desk, const std::string& url) {
  auto fields = candidate_address_fields(w);
  if (fields.empty()) return FieldState::missing;
  if (fields.size() > 1) return FieldState::several;
  const auto& n = w.nodes[fields.front()];
  if (!n.focused) return FieldState::unfocused;
  auto text = desk.field_text ? desk.field_text(n) : n.text;
  // An inline completion may follow the pasted address.
  if (text && ascii_lower(trim(*text)).rfind(ascii_lower(url), 0) == 0) return FieldState::shows_url;
  return FieldState::focused;
}

// ctrl+l until the window's one address field holds the focus, then the
// address steps (select all, then paste or type), until the focused field
// shows the address; then Enter. A new tab still opening can swallow ctrl+l
// or take the focus back after it, so both are repeated within the
// navigation wait; Enter goes only to a focused field that shows the address.
std::optional<SetupUiError> write_address_field(const SetupDesktop& desk, std::uint32_t pid, std::uint64_t window,
                                                const SetupRecipe& recipe, const KeySteps& steps) {
  const std::string& name = recipe.display_name;
  const auto deadline = Clock::now() + desk.navigation_wait;
  auto next_focus_key = Clock::now();
  bool pasted = false;
  for (;;) {
    auto walked = desk.walk(pid, window);
    if (auto* e = std::get_if<SetupUiError>(&walked)) return *e;
    const auto state = address_field_state(std::get<UiWalk>(walked), desk, recipe.setup_url);
    if (state == FieldState::several) return other(name + " exposed multiple exact address-and-search fields");
    if (state == FieldState::shows_url) break;
    if (state == FieldState::focused && !pasted) {
      if (auto e = desk.address_steps(pid, window, steps)) return other(*e);
      pasted = true;
    } else if (state != FieldState::focused && Clock::now() >= next_focus_key) {
      if (auto e = desk.chord(pid, window, "l")) return other(*e);
      next_focus_key = Clock::now() + std::chrono::milliseconds(1500);
      pasted = false;
    }
    if (Clock::now() >= deadline) {
      if (state == FieldState::missing)
        return other("the approved " + name + " window never exposed an exact address-and-search field");
      if (state == FieldState::unfocused)
        return other("the approved " + name + " window never kept the focus in its address-and-search field");
      return other(std::string("the address field never showed the fixed setup URL after it was ") +
                   (address_steps_paste(steps) ? "pasted" : "typed"));
    }
    pause(std::chrono::milliseconds(pasted ? 50 : 150));
  }
  if (auto e = desk.enter(pid, window)) return other(*e);
  return std::nullopt;
}

}  // namespace

std::optional<SetupUiError> navigate_to_setup_page(const SetupDesktop& desk, std::uint32_t pid, std::uint64_t window,
                                                   const SetupRecipe& recipe) {
  const std::string name = recipe.display_name;
  if (auto e = desk.chord(pid, window, "t")) return other(*e);
  pause(std::chrono::milliseconds(100));
  const auto steps = address_key_steps(desk.key_road, recipe.setup_url);
  const bool paste = address_steps_paste(steps);
  if (paste) {
    // The address goes in through the clipboard; the person's text is put
    // back once the field shows the address (the browser fetches the
    // clipboard at its own pace, and would read the person's text if it went
    // back sooner).
    auto saved = desk.read_clipboard();
    if (auto e = desk.write_clipboard(recipe.setup_url)) return other(setup_url_stage_error(*e));
    auto written = write_address_field(desk, pid, window, recipe, steps);
    if (saved) (void)desk.write_clipboard(*saved);
    if (written) return *written;
  } else if (auto written = write_address_field(desk, pid, window, recipe, steps)) {
    return *written;
  }
  auto deadline = Clock::now() + desk.navigation_wait;
  for (;;) {
    auto walked = desk.walk(pid, window);
    if (auto* e = std::get_if<SetupUiError>(&walked)) return *e;
    const auto& w = std::get<UiWalk>(walked);
    auto verdict = document_address_verdict(w, recipe.setup_url);
    if (verdict == AddressVerdict::equal) return std::nullopt;
    const UiNode* doc = nullptr;
    for (const auto& n : w.nodes)
      if (is_document_role(n.role)) {
        doc = &n;
        break;
      }
    if (verdict == AddressVerdict::none) {
      for (const auto& n : w.nodes)
        if (is_document_role(n.role))
          for (const char* t : recipe.page_titles)
            if (element_text_matches(n, t)) return std::nullopt;
    }
    if (Clock::now() >= deadline)
      // Typed, the address is not "written through the clipboard"; either
      // way the field was seen to show it before Enter.
      return other("the approved " + name + " window did not reach its fixed setup page; it is showing " +
                   (doc && !doc->name.empty() ? doc->name : no_document_label()) +
                   (paste ? ". The address field is written through the clipboard, so this means the browser "
                            "rejected or redirected the URL rather than that a keystroke was dropped"
                          : ". The address field showed the URL before Enter, so the browser rejected or "
                            "redirected it"));
    pause(std::chrono::milliseconds(150));
  }
}

namespace {

// Edge's checkbox ignores its accessibility action: one trusted click at its
// centre, on a fresh walk that still shows it in the other state. True when
// the click was sent.
std::variant<bool, std::string> click_edge_checkbox_centre(const SetupDesktop& desk, std::uint32_t pid,
                                                           std::uint64_t window, const SetupRecipe& recipe,
                                                           bool title_evidence_allowed, bool wanted) {
  pause(std::chrono::milliseconds(60));
  auto walked = desk.walk(pid, window);
  if (auto* e = std::get_if<SetupUiError>(&walked)) return e->message;
  const auto& w = std::get<UiWalk>(walked);
  auto box = find_remote_debugging_checkbox(w, recipe, title_evidence_allowed);
  if (auto* e = std::get_if<SetupUiError>(&box)) return e->message;
  const auto idx = std::get<std::optional<std::size_t>>(box);
  if (!idx) return std::string("the exact Microsoft Edge remote-debugging checkbox became stale before the trusted click");
  const auto& node = w.nodes[*idx];
  if (node.checked == walk::Tri::unknown)
    return std::string("the exact Microsoft Edge remote-debugging checkbox had an unknown state before the trusted click");
  if ((node.checked == walk::Tri::yes) == wanted) return false;
  if (!node.bounds) return std::string("the exact Microsoft Edge remote-debugging checkbox had no screen bounds");
  const auto& b = *node.bounds;
  if (b.width < 2 || b.height < 2)
    return std::string("the exact Microsoft Edge remote-debugging checkbox had empty screen bounds");
  std::int32_t x = 0, y = 0;
  if (__builtin_add_overflow(b.x, b.width / 2, &x)) return std::string("checkbox center x overflowed");
  if (__builtin_add_overflow(b.y, b.height / 2, &y)) return std::string("checkbox center y overflowed");
  if (!desk.click) return std::string("no trusted pointer route is available");
  if (auto e = desk.click(pid, window, x, y)) return *e;
  return true;
}

}  // namespace

std::variant<SetupState, SetupUiError> set_remote_debugging_checkbox(const SetupDesktop& desk, std::uint32_t pid,
                                                                     std::uint64_t window, const SetupRecipe& recipe,
                                                                     bool wanted) {
  SetupState state;
  state.window = window;
  state.recipe = &recipe;
  state.pid = pid;
  {
    auto walked = desk.walk(pid, window);
    if (auto* e = std::get_if<SetupUiError>(&walked)) return *e;
    auto box = find_remote_debugging_checkbox(std::get<UiWalk>(walked), recipe, false);
    if (auto* e = std::get_if<SetupUiError>(&box)) return *e;
    if (!std::get<std::optional<std::size_t>>(box)) {
      // The effects are recorded before they are caused, so a failed
      // navigation still reports them.
      state.title_evidence_allowed = true;
      state.opened_setup_page = true;
      state.focused_setup_address_field = true;
      state.foregrounded_window = true;
      state.injected_global_input = true;
      if (auto e = navigate_to_setup_page(desk, pid, window, recipe)) {
        SetupUiError err = other("could not navigate the exact " + std::string(recipe.display_name) +
                                 " window to its fixed setup page: " + e->message);
        return browser_setup_side_effects(desk, state, std::move(err));
      }
    }
  }
  const auto deadline = Clock::now() + desk.checkbox_wait;
  for (;;) {
    auto walked = desk.walk(pid, window);
    if (auto* e = std::get_if<SetupUiError>(&walked)) return browser_setup_side_effects(desk, state, *e);
    const auto& w = std::get<UiWalk>(walked);
    auto box = find_remote_debugging_checkbox(w, recipe, state.title_evidence_allowed);
    if (auto* e = std::get_if<SetupUiError>(&box)) return browser_setup_side_effects(desk, state, *e);
    if (auto idx = std::get<std::optional<std::size_t>>(box)) {
      const auto& node = w.nodes[*idx];
      if (node.checked == walk::Tri::unknown)
        return browser_setup_side_effects(desk, state, other("AT-SPI did not expose the exact checkbox checked state"));
      if ((node.checked == walk::Tri::yes) == wanted) {
        if (!wanted) state.enabled_remote_debugging = false;
        else if (state.semantic_toggle_attempted) state.enabled_remote_debugging = true;
        return state;
      }
      if (!state.semantic_toggle_attempted) {
        if (auto e = desk.activate(node, pid, window))
          return browser_setup_side_effects(desk, state, other("the exact checkbox action failed: " + *e));
        state.semantic_toggle_attempted = true;
      } else if (recipe.browser_kind == 2 && !state.trusted_click_attempted) {
        state.trusted_click_attempted = true;
        state.foregrounded_window = true;
        auto clicked =
            click_edge_checkbox_centre(desk, pid, window, recipe, state.title_evidence_allowed, wanted);
        if (auto* e = std::get_if<std::string>(&clicked))
          return browser_setup_side_effects(
              desk, state, other("could not toggle the exact Microsoft Edge remote-debugging checkbox: " + *e));
        if (std::get<bool>(clicked)) state.injected_global_input = true;
      }
    }
    if (Clock::now() >= deadline)
      return browser_setup_side_effects(
          desk, state,
          other("the exact " + std::string(recipe.display_name) +
                " remote-debugging setup page did not become ready; on Linux, existing-profile setup requires the "
                "browser's complete AT-SPI tree (turn the accessibility bus on and restart the browser, or launch it "
                "with --force-renderer-accessibility)"));
    pause(std::chrono::milliseconds(100));
  }
}

// --------------------------------------------------------------- consent

std::variant<bool, SetupUiError> cancel_browser_consent_prompt(const SetupDesktop& desk, std::uint32_t pid,
                                                               std::uint64_t window) {
  const SetupUiError moved{3, "the approved browser window changed ownership before consent", std::nullopt};
  if (!desk.window_owned(pid, window)) return moved;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (bool first = true;; first = false) {
    if (!desk.window_owned(pid, window)) return moved;
    auto walked = desk.walk(pid, window);
    if (auto* e = std::get_if<SetupUiError>(&walked)) return *e;
    const auto& w = std::get<UiWalk>(walked);
    auto nodes = consent_nodes(w);
    auto alert = find_native_consent_alert(nodes);
    if (core::refusal_of(alert) || !std::get<std::optional<std::uint64_t>>(alert)) return !first;
    auto buttons = find_native_consent_buttons(nodes, consent_bounds(w));
    if (auto* r = core::refusal_of(buttons)) return other(r->message);
    auto& b = std::get<std::optional<ConsentButtons>>(buttons);
    if (!b) return other("the exact remote-debugging consent prompt exposed no semantic cancel action");
    if (b->cancel >= w.nodes.size()) return other("the exact browser consent control left its walk");
    if (auto e = desk.activate(w.nodes[b->cancel], pid, window))
      return other("the exact browser consent cancel action failed: " + *e);
    if (Clock::now() >= deadline) return other("the remote-debugging consent prompt remained after its exact cancel action");
    pause(std::chrono::milliseconds(100));
  }
}

std::optional<BrowserRefusal> show_browser_consent_prompt(const SetupDesktop& desk,
                                                          std::shared_ptr<std::atomic<bool>> marker,
                                                          std::uint32_t pid, std::uint64_t window,
                                                          const std::function<std::optional<std::string>()>& may_approve,
                                                          bool* prompt_seen) {
  const BrowserRefusal moved(BrowserRefusalCode::browser_binding_stale,
                             "the approved browser window changed ownership before consent");
  const char* timeout_text = "Chromium remote-debugging consent did not settle within its bounded attempt";
  if (!desk.window_owned(pid, window)) return moved;
  const auto deadline = Clock::now() + std::chrono::seconds(4);
  bool alert_seen = false;
  std::optional<Clock::time_point> last_action;
  bool foreground_done = false;
  Json diagnostics = nullptr;
  auto timed_out = [&] {
    return core::with_refusal_detail(BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused, timeout_text),
                                     Json{{"redacted_native_nodes", diagnostics}});
  };
  for (;;) {
    if (Clock::now() >= deadline) return timed_out();
    if (!desk.window_owned(pid, window)) return moved;
    auto walked = desk.walk(pid, window);
    if (auto* e = std::get_if<SetupUiError>(&walked))
      return BrowserRefusal(BrowserRefusalCode::browser_route_unavailable,
                            "could not inspect the browser consent UI: " + e->message);
    const auto& w = std::get<UiWalk>(walked);
    diagnostics = redacted_native_nodes(w);
    if (Clock::now() >= deadline) return timed_out();
    auto nodes = consent_nodes(w);
    auto alert = find_native_consent_alert(nodes);
    if (auto* a = std::get_if<std::optional<std::uint64_t>>(&alert); a && *a) alert_seen = true;
    if (prompt_seen) *prompt_seen = alert_seen;
    auto buttons = find_native_consent_buttons(nodes, consent_bounds(w));
    if (auto* r = core::refusal_of(buttons)) return *r;
    const auto& b = std::get<std::optional<ConsentButtons>>(buttons);
    if (b) {
      if (!last_action) {
        if (b->approve >= w.nodes.size())
          return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                                "the exact browser consent control left its walk");
        // The prompt names no application: Allow approves whichever
        // connection is waiting, so it is pressed only for the driver's own.
        if (auto why = may_approve ? may_approve() : std::nullopt)
          return core::with_refusal_detail(
              BrowserRefusal(BrowserRefusalCode::browser_consent_required,
                             "the browser's remote-debugging prompt is left to the person: " + *why),
              Json{{"reason", "competing_devtools_connection"}});
        if (Clock::now() >= deadline)
          return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused, timeout_text);
        marker->store(true);
        if (auto e = desk.activate(w.nodes[b->approve], pid, window))
          return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused,
                                "the exact browser consent action failed: " + *e);
        if (Clock::now() >= deadline)
          return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused, timeout_text);
        last_action = Clock::now();
      } else if (!foreground_done && desk.foreground_allow &&
                 Clock::now() - *last_action >= std::chrono::milliseconds(150)) {
        // Still shown after its accessibility action: one foreground click.
        // The prompt names no application, so the waiting connections are
        // proved again first (one may have arrived since).
        if (Clock::now() >= deadline)
          return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused, timeout_text);
        if (auto why = may_approve ? may_approve() : std::nullopt)
          return core::with_refusal_detail(
              BrowserRefusal(BrowserRefusalCode::browser_consent_required,
                             "the browser's remote-debugging prompt is left to the person: " + *why),
              Json{{"reason", "competing_devtools_connection"}});
        marker->store(true);
        foreground_done = true;
        // An alert that closed on its own meanwhile is no failure: the next
        // pass sees it gone.
        if (auto e = desk.foreground_allow(pid, window, deadline);
            e && !actions::consent_click_found_no_alert(*e))
          return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused, *e);
        if (Clock::now() >= deadline)
          return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused, timeout_text);
      }
    } else if (alert_seen) {
      if (last_action) return std::nullopt;
      return BrowserRefusal(BrowserRefusalCode::browser_consent_revoked, "the person dismissed the browser consent prompt");
    }
    pause(std::chrono::milliseconds(50));
  }
}

}  // namespace kiv::platform::browser
