#include "x11/net_wm_ping.hpp"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "x11/windows.hpp"

namespace kiv::platform::x11 {

namespace {
std::atomic<std::uint32_t> ping_counter{0};
constexpr std::uint32_t kProtocolsItems = 64;
}  // namespace

const char* ping_answer_word(PingAnswer answer) {
  switch (answer) {
    case PingAnswer::answered:
      return "answered";
    case PingAnswer::not_applicable:
      return "not_applicable";
    case PingAnswer::no_answer:
      break;
  }
  return "no_answer";
}

std::uint32_t next_ping_stamp() {
  const std::uint32_t t = ping_counter.fetch_add(1);
  return t == 0 ? 1 : t;
}

std::vector<std::uint32_t> window_property_u32s(const XConnection& conn, xcb_window_t window, xcb_atom_t property,
                                                xcb_atom_t type) {
  auto r = conn.reply(xcb_get_property(conn.get(), 0, window, property, type, 0, 32), xcb_get_property_reply,
                      "GetProperty");
  if (!r || (*r)->format != 32) return {};
  const auto n = static_cast<std::size_t>(xcb_get_property_value_length(r->get())) / 4;
  std::vector<std::uint32_t> out(n);
  if (n > 0) std::memcpy(out.data(), xcb_get_property_value(r->get()), n * 4);
  return out;
}

PingAnswer probe_net_wm_ping(const XConnection& conn, xcb_window_t window, std::chrono::milliseconds limit) {
  auto protocols = conn.atom("WM_PROTOCOLS");
  auto ping = conn.atom("_NET_WM_PING");
  if (!protocols || !ping || window < 2) return PingAnswer::not_applicable;
  // The window of the same client that takes part in the protocol.
  const std::uint32_t mask = conn.setup()->resource_id_mask;
  xcb_window_t w = window;
  for (int depth = 0;; ++depth) {
    auto r = conn.reply(xcb_get_property(conn.get(), 0, w, *protocols, XCB_ATOM_ATOM, 0, kProtocolsItems),
                        xcb_get_property_reply, "GetProperty");
    if (!r) return PingAnswer::not_applicable;
    if ((*r)->format == 32) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r->get()));
      const auto n = static_cast<std::size_t>(xcb_get_property_value_length(r->get())) / 4;
      if (std::find(atoms, atoms + n, *ping) != atoms + n) break;
    }
    auto tree = conn.reply(xcb_query_tree(conn.get(), w), xcb_query_tree_reply, "QueryTree");
    if (!tree || (*tree)->parent == XCB_WINDOW_NONE || depth > 64) return PingAnswer::not_applicable;
    const xcb_window_t parent = (*tree)->parent;
    if ((parent & ~mask) != (window & ~mask)) return PingAnswer::not_applicable;
    w = parent;
  }
  // The answer goes to the root window.
  const std::uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  if (!conn.check(xcb_change_window_attributes_checked(conn.get(), conn.root(), XCB_CW_EVENT_MASK, &events),
                  "ChangeWindowAttributes"))
    return PingAnswer::no_answer;
  const std::uint32_t stamp = next_ping_stamp();
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = w;
  message.type = *protocols;
  message.data.data32[0] = *ping;
  message.data.data32[1] = stamp;
  message.data.data32[2] = w;
  if (!conn.check(xcb_send_event_checked(conn.get(), 0, w, XCB_EVENT_MASK_NO_EVENT,
                                         reinterpret_cast<const char*>(&message)),
                  "SendEvent"))
    return PingAnswer::no_answer;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn.get())) {
      bool answered = false;
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
        answered = m->type == *protocols && m->format == 32 && m->data.data32[0] == *ping &&
                   m->data.data32[1] == stamp && m->data.data32[2] == w;
      }
      std::free(e);
      if (answered) return PingAnswer::answered;
    }
    if (conn.error_code() != 0) return PingAnswer::no_answer;
    const auto now = Clock::now();
    if (now >= until) return PingAnswer::no_answer;
    pollfd p{conn.fd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    (void)::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
  }
}

bool is_dialog_of_process(const XConnection& conn, std::uint32_t pid, std::uint64_t window) {
  if (!fits_x11(window)) return false;
  const auto w = static_cast<xcb_window_t>(window);
  WindowOwnerContext owners(conn);
  auto owner = x11_window_client_pid(owners, w);
  if (!owner || *owner != pid) return false;
  for (auto item : window_property_u32s(conn, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW))
    if (item != 0) return true;
  auto type = conn.atom("_NET_WM_WINDOW_TYPE");
  auto dialog = conn.atom("_NET_WM_WINDOW_TYPE_DIALOG");
  if (!type || !dialog) return false;
  auto types = window_property_u32s(conn, w, *type, XCB_ATOM_ATOM);
  return std::find(types.begin(), types.end(), *dialog) != types.end();
}

}  // namespace kiv::platform::x11
