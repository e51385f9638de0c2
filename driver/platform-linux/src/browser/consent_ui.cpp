#include "browser/consent_ui.hpp"

#include <algorithm>
#include <climits>
#include <set>

namespace kiv::platform::browser {

namespace {

using core::BrowserRefusal;
using core::BrowserRefusalCode;

std::string lower(const std::string& s) {
  std::string out = s;
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const ConsentNode* by_id(const std::vector<ConsentNode>& nodes, std::uint64_t id) {
  for (const auto& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

bool is_document(const ConsentNode& n) { return role_in(n.role, {"document web", "document frame", "document"}); }

bool outside_documents(const std::vector<ConsentNode>& nodes, const ConsentNode& n) {
  if (is_document(n)) return false;
  auto parent = n.parent_id;
  for (std::size_t steps = 0; parent && steps < nodes.size(); ++steps) {
    const auto* p = by_id(nodes, *parent);
    if (p == nullptr) return true;
    if (is_document(*p)) return false;
    parent = p->parent_id;
  }
  return true;
}

bool non_blank(const std::optional<std::string>& s) {
  return s && s->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

bool carries_text(const ConsentNode& n) { return non_blank(n.name) || non_blank(n.description) || non_blank(n.text); }

bool descendant_of(const std::vector<ConsentNode>& nodes, const ConsentNode& n, std::uint64_t ancestor) {
  auto parent = n.parent_id;
  for (std::size_t steps = 0; parent && steps < nodes.size(); ++steps) {
    if (*parent == ancestor) return true;
    const auto* p = by_id(nodes, *parent);
    if (p == nullptr) return false;
    parent = p->parent_id;
  }
  return false;
}

BrowserRefusal wrong(const char* message) { return BrowserRefusal(BrowserRefusalCode::browser_wrong_target_refused, message); }

}  // namespace

bool role_in(const std::string& role, std::initializer_list<const char*> list) {
  const auto l = lower(role);
  return std::any_of(list.begin(), list.end(), [&](const char* r) { return l == r; });
}

core::BrowserResult<std::optional<std::uint64_t>> find_native_consent_alert(const std::vector<ConsentNode>& nodes) {
  std::vector<const ConsentNode*> found;
  std::set<std::string> paths;
  for (const auto& a : nodes) {
    if (a.excluded || !outside_documents(nodes, a) || !role_in(a.role, {"alert"}) || !a.id || !carries_text(a) ||
        !a.parent_id)
      continue;
    const auto* parent = by_id(nodes, *a.parent_id);
    if (parent == nullptr || !role_in(parent->role, {"frame", "window"})) continue;
    int headings = 0;
    bool message = false;
    for (const auto& d : nodes) {
      if (d.excluded || !outside_documents(nodes, d) || !descendant_of(nodes, d, *a.id) || !carries_text(d)) continue;
      if (role_in(d.role, {"heading"})) ++headings;
      if (!role_in(d.role, {"heading", "push button", "button"})) message = true;
    }
    if (headings != 1 || !message) continue;
    // The walk may reach one accessible twice; it is still one alert.
    if (!a.object_path.empty() && !paths.insert(a.object_path).second) continue;
    found.push_back(&a);
  }
  if (found.empty()) return std::optional<std::uint64_t>();
  if (found.size() > 1) return wrong("the approved Chromium window exposed multiple native consent alerts");
  return std::optional<std::uint64_t>(*found.front()->id);
}

core::BrowserResult<std::optional<ConsentButtons>> find_native_consent_buttons(const std::vector<ConsentNode>& nodes,
                                                                              const std::vector<ConsentBounds>& bounds) {
  auto alert = find_native_consent_alert(nodes);
  if (auto* r = core::refusal_of(alert)) return *r;
  const auto& alert_id = std::get<std::optional<std::uint64_t>>(alert);
  if (!alert_id) return std::optional<ConsentButtons>();
  struct Candidate {
    std::uint64_t id, parent;
    std::int64_t x, y, right, bottom;
    std::uint64_t weight;
    bool focused;
  };
  std::vector<Candidate> cs;
  for (const auto& n : nodes) {
    if (n.excluded || !outside_documents(nodes, n) || !descendant_of(nodes, n, *alert_id) ||
        !role_in(n.role, {"push button", "button"}) || n.actions.empty() || !n.usable || !n.id || !n.parent_id)
      continue;
    auto b = std::find_if(bounds.begin(), bounds.end(), [&](const ConsentBounds& r) { return r.id == *n.id; });
    if (b == bounds.end() || b->width < 2 || b->height < 2) continue;
    const std::int64_t right = static_cast<std::int64_t>(b->x) + b->width;
    const std::int64_t bottom = static_cast<std::int64_t>(b->y) + b->height;
    if (right > INT32_MAX || bottom > INT32_MAX) continue;
    Candidate c{*n.id, *n.parent_id, b->x, b->y, right, bottom, n.weight, n.focus == Focus::yes};
    auto same = std::find_if(cs.begin(), cs.end(), [&](const Candidate& o) {
      return o.x == c.x && o.y == c.y && o.right == c.right && o.bottom == c.bottom;
    });
    if (same == cs.end()) {
      cs.push_back(c);
    } else if (c.weight > same->weight) {
      same->id = c.id;
      same->parent = c.parent;
      same->weight = c.weight;
      same->focused = c.focused;
    }
  }
  if (cs.size() != 3) return wrong("the native Chromium consent prompt did not expose exactly three distinct dialog buttons");
  std::stable_sort(cs.begin(), cs.end(), [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
  if (cs[0].parent != cs[1].parent || cs[1].parent != cs[2].parent)
    return wrong("the native Chromium consent buttons did not share one exact action container");
  auto overlap = [](const Candidate& a, const Candidate& b) { return a.right > b.x && b.right > a.x; };
  const bool row = cs[0].y == cs[1].y && cs[1].y == cs[2].y && cs[0].bottom == cs[1].bottom &&
                   cs[1].bottom == cs[2].bottom && !overlap(cs[0], cs[1]) && !overlap(cs[1], cs[2]) &&
                   !overlap(cs[0], cs[2]);
  const std::int64_t m0 = cs[0].x + cs[0].right, m1 = cs[1].x + cs[1].right, m2 = cs[2].x + cs[2].right;
  if (!row || !((m0 < m1 && m1 < m2) || (m2 < m1 && m1 < m0)))
    return wrong("the native Chromium consent buttons did not form one row with cancel between its neighbours");
  int focused = 0;
  bool cancel_focused = false;
  for (std::size_t i = 0; i < 3; ++i)
    if (cs[i].focused) {
      ++focused;
      cancel_focused = i == 1;
    }
  if (focused > 1 || (focused == 1 && !cancel_focused))
    return wrong("the native Chromium consent prompt focus contradicted its structural cancel button");
  return std::optional<ConsentButtons>(ConsentButtons{cs[2].id, cs[1].id});
}

}  // namespace kiv::platform::browser
