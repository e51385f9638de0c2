#include "input/popup_grab.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "actions/pointer_evidence.hpp"
#include "input/mpx_lifetime.hpp"
#include "input/mpx_pool.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {
namespace {

std::vector<xcb_window_t> children_of_root(const x11::XConnection& conn) {
  std::vector<xcb_window_t> out;
  auto tree = conn.reply(xcb_query_tree(conn.get(), conn.root()), xcb_query_tree_reply, "QueryTree");
  if (!tree) return out;
  const xcb_window_t* kids = xcb_query_tree_children(tree->get());
  out.assign(kids, kids + xcb_query_tree_children_length(tree->get()));
  return out;
}

// Tooltips, notifications and drag icons do not take the keyboard; a window
// that declares no type (or whose type cannot be read) may.
bool takes_keyboard(const x11::XConnection& conn, xcb_window_t window) {
  auto type = conn.atom("_NET_WM_WINDOW_TYPE");
  if (!type) return true;
  auto p = conn.property(window, *type, XCB_ATOM_ATOM, 0, 8);
  if (!p || p->format != 32) return true;
  auto items = p->items32();
  if (items.empty()) return true;
  for (const char* name :
       {"_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_DND"}) {
    auto atom = conn.atom(name);
    if (atom && std::find(items.begin(), items.end(), *atom) != items.end()) return false;
  }
  return true;
}

}  // namespace

std::optional<x11::PopupWindow> find_grab_popup(std::uint32_t pid) {
  auto conn = x11::XConnection::open();
  if (!conn) return std::nullopt;
  x11::WindowOwnerContext owners(*conn);
  auto stack = children_of_root(*conn);
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    auto popup = x11::window_summary(owners, *it);
    if (!popup || !popup->pid || *popup->pid != pid) continue;
    if (takes_keyboard(*conn, *it)) return popup;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> core_focus_owner_pid() {
  auto conn = x11::XConnection::open();
  if (!conn) return std::nullopt;
  auto focus = conn->reply(xcb_get_input_focus(conn->get()), xcb_get_input_focus_reply, "GetInputFocus");
  if (!focus) return std::nullopt;
  xcb_window_t w = (*focus)->focus;
  if (w < 2 || w == conn->root()) return std::nullopt;
  x11::WindowOwnerContext owners(*conn);
  for (int i = 0; i < 8; ++i) {
    if (auto pid = x11::x11_window_client_pid(owners, w)) return pid;
    auto tree = conn->reply(xcb_query_tree(conn->get(), w), xcb_query_tree_reply, "QueryTree");
    if (!tree) return std::nullopt;
    const xcb_window_t parent = (*tree)->parent;
    if (parent == w || parent < 2 || parent == conn->root()) return std::nullopt;
    w = parent;
  }
  return std::nullopt;
}

Error popup_keyboard_grab_error(std::uint32_t pid, const x11::PopupWindow& popup,
                                std::optional<std::uint32_t> focus_owner) {
  // The refusal names the popup and who holds the core focus.
  Json facts = Json::object();
  facts["popup"] = actions::window_info_json(popup);
  facts["focus_owner_pid"] = focus_owner ? Json(*focus_owner) : Json(nullptr);
  return Error("pid " + std::to_string(pid) + " has " + x11::describe_popup_window(popup) +
                   " open, which holds a keyboard grab that drops keys from the virtual keyboard, and the core focus "
                   "belongs to " +
                   (focus_owner ? "pid " + std::to_string(*focus_owner) : std::string("no window")) +
                   "; no key was sent",
               ErrorKind::popup_keyboard_grab)
      .with_facts(facts.dump());
}

std::vector<std::uint64_t> popup_ids_of(std::uint32_t pid) {
  std::vector<std::uint64_t> out;
  for (const auto& p : x11::list_popup_windows())
    if (p.pid && *p.pid == pid) out.push_back(p.window);
  return out;
}

void record_session_popups(const std::string& session_key, std::uint32_t pid,
                           const std::vector<std::uint64_t>& before) {
  std::vector<std::uint64_t> opened;
  for (auto w : popup_ids_of(pid))
    if (std::find(before.begin(), before.end(), w) == before.end()) opened.push_back(w);
  add_session_popups(session_key, opened);
}

Result<std::string> resolve_key_session(std::uint64_t popup_window) {
  auto holder = popup_holder(popup_window);
  if (!holder || !session_master(*holder))
    return fail(Error("no live session's click opened the popup", ErrorKind::popup_owner_gone));
  return *holder;
}

void forget_session_popups(const std::string& session_key) { forget_popup_hold(session_key); }

Result<PopupAwareRoute> choose_popup_aware_route(std::uint32_t pid, std::uint64_t window,
                                                 const std::string& session_key) {
  auto popup = find_grab_popup(pid);
  if (!popup) return PopupAwareRoute{session_key, window, std::nullopt};
  auto opener = resolve_key_session(popup->window);
  if (opener) return PopupAwareRoute{*opener, popup->window, popup};
  if (opener.error().kind() != ErrorKind::popup_owner_gone) return fail(opener.error());
  const auto owner = core_focus_owner_pid();
  if (owner && *owner == pid) {
    // The core keyboard would reach the popup, but it is the person's: only
    // the guarded foreground road may send on it.
    const Error grab = popup_keyboard_grab_error(pid, *popup, owner);
    return fail(Error(grab.message() +
                          "; only the core keyboard reaches it, which background delivery never uses: retry with "
                          "delivery_mode \"foreground\" or close the popup first",
                      ErrorKind::popup_keyboard_grab)
                    .with_facts(grab.facts()));
  }
  return fail(popup_keyboard_grab_error(pid, *popup, owner));
}

}  // namespace kiv::platform::input
