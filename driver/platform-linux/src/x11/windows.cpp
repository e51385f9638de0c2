#include "x11/windows.hpp"

#include <unistd.h>
#include <xcb/res.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "proc/text.hpp"

namespace kiv::platform::x11 {

namespace {

constexpr std::size_t kWalkDepth = 8;
constexpr std::size_t kWalkWindows = 1024;

std::optional<XConnection> open_default() {
  auto c = XConnection::open();
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::string strip_trailing_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// The pid of one client-id entry: first match, exactly one value, above 0, no
// later duplicate.
std::optional<std::uint32_t> single_pid(xcb_res_query_client_ids_reply_t* reply, std::uint32_t client) {
  std::optional<std::uint32_t> found;
  bool seen = false;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    const auto* v = it.data;
    if (v->spec.client != client || v->spec.mask != XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) continue;
    if (seen) return std::nullopt;
    seen = true;
    if (xcb_res_client_id_value_value_length(v) != 1) return std::nullopt;
    auto value = static_cast<std::int32_t>(*xcb_res_client_id_value_value(v));
    if (value <= 0) return std::nullopt;
    found = static_cast<std::uint32_t>(value);
  }
  return found;
}

// The pid X-Resource reports for the window's client, none when it cannot
// prove one (no entry, another PID namespace, a forwarded connection).
std::optional<std::uint32_t> xres_window_pid(const XConnection& conn, xcb_window_t window) {
  const xcb_setup_t* setup = conn.setup();
  std::uint32_t own = setup->resource_id_base;
  std::uint32_t client = window & ~setup->resource_id_mask;
  if (client == 0) return std::nullopt;
  xcb_res_client_id_spec_t specs[2] = {{own, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID},
                                       {window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID}};
  auto reply = conn.reply(xcb_res_query_client_ids(conn.get(), 2, specs), xcb_res_query_client_ids_reply,
                          "QueryClientIds");
  if (!reply) return std::nullopt;
  auto own_pid = single_pid(reply->get(), own);
  if (!own_pid || *own_pid != static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  return single_pid(reply->get(), client);
}

bool window_exists(const XConnection& conn, xcb_window_t window) {
  return conn.reply(xcb_get_window_attributes(conn.get(), window), xcb_get_window_attributes_reply,
                    "GetWindowAttributes")
      .has_value();
}

}  // namespace

// ---- window facts ----------------------------------------------------------

Result<std::optional<std::uint32_t>> connection_window_pid(const XConnection& conn, xcb_window_t window) {
  auto atom = conn.atom("_NET_WM_PID");
  if (!atom) return fail(atom.error());
  auto p = conn.property(window, *atom, XCB_ATOM_CARDINAL, 0, 1);
  if (!p) return fail(p.error());
  if (p->format != 32 || p->bytes.size() < 4) return std::optional<std::uint32_t>{};
  std::uint32_t v;
  std::memcpy(&v, p->bytes.data(), 4);
  return std::optional<std::uint32_t>(v);
}

Result<std::string> x11_window_title(const XConnection& conn, xcb_window_t window) {
  auto name = conn.atom("_NET_WM_NAME");
  auto utf8 = conn.atom("UTF8_STRING");
  if (name && utf8) {
    auto p = conn.property(window, *name, *utf8, 0, 1024);
    if (!p && conn.error_code() != 0) return fail(p.error());
    if (p && !p->bytes.empty()) return proc::utf8_lossy(p->bytes);
  }
  auto plain = conn.property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 1024);
  if (!plain) return fail(plain.error());
  return proc::utf8_lossy(plain->bytes);
}

std::optional<WindowClass> x11_window_class(const XConnection& conn, xcb_window_t window) {
  auto p = conn.property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 512);
  if (!p || p->format != 8 || p->bytes.empty()) return std::nullopt;
  const std::string& b = p->bytes;
  auto nul = b.find('\0');
  WindowClass wc;
  wc.instance = proc::utf8_lossy(b.substr(0, nul));
  if (nul != std::string::npos) {
    std::string rest = b.substr(nul + 1);
    wc.class_name = proc::utf8_lossy(rest.substr(0, rest.find('\0')));
  }
  if (wc.instance.empty() && wc.class_name.empty()) return std::nullopt;
  return wc;
}

std::optional<xcb_window_t> root_active_window(const XConnection& conn) {
  auto atom = conn.atom("_NET_ACTIVE_WINDOW");
  if (!atom) return std::nullopt;
  auto p = conn.property(conn.root(), *atom, XCB_ATOM_WINDOW, 0, 1);
  if (!p) return std::nullopt;
  auto items = p->items32();
  if (items.empty() || items[0] == 0) return std::nullopt;
  return items[0];
}

std::optional<xcb_window_t> input_focus_window(const XConnection& conn) {
  auto r = conn.reply(xcb_get_input_focus(conn.get()), xcb_get_input_focus_reply, "GetInputFocus");
  if (!r || (*r)->focus <= 1) return std::nullopt;
  return (*r)->focus;
}

bool focus_within_window(const XConnection& conn, xcb_window_t focus, xcb_window_t target) {
  xcb_window_t current = focus;
  for (int requests = 0;; ++requests) {
    if (current == target) return true;
    if (current == 0 || current == conn.root() || requests >= 64) return false;
    auto tree = conn.reply(xcb_query_tree(conn.get(), current), xcb_query_tree_reply, "QueryTree");
    if (!tree || (*tree)->parent == 0 || (*tree)->parent == current) return false;
    current = (*tree)->parent;
  }
}

std::vector<xcb_window_t> window_ancestors(const XConnection& conn, xcb_window_t window, std::size_t limit) {
  std::vector<xcb_window_t> out;
  xcb_window_t current = window;
  while (out.size() < limit) {
    out.push_back(current);
    auto tree = conn.reply(xcb_query_tree(conn.get(), current), xcb_query_tree_reply, "QueryTree");
    if (!tree) break;
    xcb_window_t parent = (*tree)->parent;
    if (parent == 0 || parent == current || parent == conn.root()) break;
    current = parent;
  }
  return out;
}

std::optional<std::uint32_t> window_net_wm_pid(const XConnection& conn, xcb_window_t window) {
  auto pid = connection_window_pid(conn, window);
  if (!pid || !*pid || **pid == 0) return std::nullopt;
  return **pid;
}

// ---- attribution -----------------------------------------------------------

bool WindowOwnerContext::xres_available() {
  if (xres_) return *xres_;
  bool available = false;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_.get(), &xcb_res_id);
  if (ext != nullptr && ext->present) {
    auto v = conn_.reply(xcb_res_query_version(conn_.get(), 1, 2), xcb_res_query_version_reply, "QueryVersion");
    if (v) {
      available = ((*v)->server_major == 1 && (*v)->server_minor >= 2) || (*v)->server_major >= 2;
    }
  }
  xres_ = available;
  return available;
}

std::optional<std::string> WindowOwnerContext::local_hostname() {
  if (hostname_) return *hostname_;
  std::ifstream in(hostname_file);
  std::optional<std::string> name;
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in.bad()) name = proc::trim(proc::utf8_lossy(ss.str()));
  }
  hostname_ = name;
  return name;
}

bool same_host(std::string_view client, std::string_view host) {
  std::string a = proc::ascii_lower(client);
  std::string b = proc::ascii_lower(host);
  if (a == b) return true;
  return a.substr(0, a.find('.')) == b.substr(0, b.find('.'));
}

std::optional<std::uint32_t> x11_window_client_pid(WindowOwnerContext& context, xcb_window_t window) {
  const XConnection& conn = context.connection();
  auto declared = connection_window_pid(conn, window);
  if (!declared) return std::nullopt;
  std::optional<std::uint32_t> net_pid = *declared;
  if (net_pid && *net_pid == 0) net_pid.reset();

  if (!context.xres_available()) {
    // Only the client's own word is left; a missing window gives none.
    if (!net_pid || !window_exists(conn, window)) return std::nullopt;
    return net_pid;
  }

  auto machine = conn.property(window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
  if (!machine) return std::nullopt;
  std::string client_machine = proc::trim(strip_trailing_nuls(proc::utf8_lossy(machine->bytes)));
  if (!client_machine.empty()) {
    auto host = context.local_hostname();
    if (!host || host->empty()) return std::nullopt;
    if (!same_host(client_machine, *host)) return std::nullopt;
  }

  auto server_pid = xres_window_pid(conn, window);
  if (!server_pid) return std::nullopt;
  // A client can write any pid into _NET_WM_PID; when it disagrees with the
  // server, nothing is proven.
  if (net_pid && *net_pid != *server_pid) return std::nullopt;
  if (!window_exists(conn, window)) return std::nullopt;
  return server_pid;
}

std::optional<std::uint32_t> x11_window_pid(std::uint64_t window) {
  if (!fits_x11(window)) return std::nullopt;
  auto conn = open_default();
  if (!conn) return std::nullopt;
  WindowOwnerContext context(*conn);
  return x11_window_client_pid(context, static_cast<xcb_window_t>(window));
}

Result<Done> close_x11_window(std::uint64_t window, std::int32_t pid) {
  if (window > 0xffffffffu) return fail(std::string("window_id is out of X11 range"));
  auto conn = XConnection::open();
  if (!conn) return fail(conn.error());
  WindowOwnerContext context(*conn);
  auto w = static_cast<xcb_window_t>(window);
  auto owner = x11_window_client_pid(context, w);
  if (!owner) {
    return fail("window_id " + std::to_string(window) +
                " has no verifiable owner pid (the X server's X-Resource extension could not attribute it to a "
                "local process, or the client's _NET_WM_PID disagrees with it: XRes 1.2 is unavailable, the client "
                "is remote or forwarded, or the server is outside this PID namespace)");
  }
  if (static_cast<std::int64_t>(*owner) != pid) {
    return fail("window_id " + std::to_string(window) + " belongs to pid " + std::to_string(*owner) + ", not pid " +
                std::to_string(pid));
  }
  auto atom = conn->atom("_NET_CLOSE_WINDOW");
  if (!atom) return fail(atom.error());
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = *atom;
  ev.data.data32[0] = 0;
  ev.data.data32[1] = 1;
  auto sent = conn->check(xcb_send_event_checked(conn->get(), 0, conn->root(),
                                                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                                 reinterpret_cast<const char*>(&ev)),
                          "SendEvent _NET_CLOSE_WINDOW");
  if (!sent) return sent;
  return conn->flush();
}

std::optional<std::uint32_t> x11_active_window() {
  auto conn = open_default();
  if (!conn) return std::nullopt;
  auto atom = conn->atom("_NET_ACTIVE_WINDOW", true);
  if (!atom || *atom == XCB_ATOM_NONE) return std::nullopt;
  auto p = conn->property(conn->root(), *atom, XCB_ATOM_WINDOW, 0, 1);
  if (!p || p->type != XCB_ATOM_WINDOW) return std::nullopt;
  auto items = p->items32();
  if (items.empty() || items[0] == 0) return std::nullopt;
  return items[0];
}

// ---- the client window list ------------------------------------------------

namespace {

struct WalkAtoms {
  xcb_atom_t wm_state, net_wm_pid, net_wm_name;
};

struct Probe {
  xcb_get_window_attributes_cookie_t attrs;
  xcb_get_property_cookie_t state;
  xcb_query_tree_cookie_t tree;
};

std::vector<xcb_window_t> children_of(xcb_query_tree_reply_t* tree) {
  const xcb_window_t* c = xcb_query_tree_children(tree);
  return std::vector<xcb_window_t>(c, c + xcb_query_tree_children_length(tree));
}

// Client windows (viewable, in Normal or Iconic state, with _NET_WM_PID and a
// title) below `windows`, bottom of the stack first. None when the walk goes
// deeper than 8 levels or over 1024 windows.
Result<std::optional<std::vector<xcb_window_t>>> find_client_windows(const XConnection& conn,
                                                                     const std::vector<xcb_window_t>& windows,
                                                                     std::size_t depth, std::size_t& examined,
                                                                     const WalkAtoms& atoms) {
  using Found = std::optional<std::vector<xcb_window_t>>;
  if (windows.empty()) return Found(std::vector<xcb_window_t>{});
  if (depth > kWalkDepth || examined + windows.size() > kWalkWindows) return Found{};
  examined += windows.size();
  xcb_connection_t* c = conn.get();
  std::vector<Probe> probes;
  probes.reserve(windows.size());
  for (xcb_window_t w : windows) {
    probes.push_back({xcb_get_window_attributes(c, w), xcb_get_property(c, 0, w, atoms.wm_state, atoms.wm_state, 0, 2),
                      xcb_query_tree(c, w)});
  }
  if (auto ok = conn.ok(); !ok) return fail(ok.error());
  std::vector<xcb_window_t> result;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    xcb_window_t w = windows[i];
    auto attrs = conn.reply(probes[i].attrs, xcb_get_window_attributes_reply, "GetWindowAttributes");
    auto state = conn.reply(probes[i].state, xcb_get_property_reply, "GetProperty");
    auto tree = conn.reply(probes[i].tree, xcb_query_tree_reply, "QueryTree");
    bool candidate = false;
    if (attrs && (*attrs)->map_state == XCB_MAP_STATE_VIEWABLE && state && (*state)->format == 32 &&
        xcb_get_property_value_length(state->get()) >= 8) {
      auto v = static_cast<const std::uint32_t*>(xcb_get_property_value(state->get()));
      candidate = v[0] == 1 || v[0] == 3;
    }
    bool client = false;
    if (candidate) {
      auto pid = conn.property(w, atoms.net_wm_pid, XCB_ATOM_CARDINAL, 0, 1);
      auto net_name = conn.property(w, atoms.net_wm_name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
      auto name = conn.property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
      std::string title;
      if (net_name && !net_name->bytes.empty()) {
        title = net_name->bytes;
      } else if (name) {
        title = name->bytes;
      }
      title = proc::trim(strip_trailing_nuls(proc::utf8_lossy(title)));
      client = pid && pid->format == 32 && pid->bytes.size() >= 4 && !title.empty();
    }
    if (client) {
      result.push_back(w);
      continue;
    }
    std::vector<xcb_window_t> kids;
    if (tree) kids = children_of(tree->get());
    auto nested = find_client_windows(conn, kids, depth + 1, examined, atoms);
    if (!nested) return fail(nested.error());
    if (!*nested) return Found{};
    result.insert(result.end(), (*nested)->begin(), (*nested)->end());
  }
  return Found(std::move(result));
}

std::vector<xcb_window_t> keep_viewable_windows(const XConnection& conn, const std::vector<xcb_window_t>& windows) {
  std::vector<xcb_window_t> out;
  for (xcb_window_t w : windows) {
    auto attrs = conn.reply(xcb_get_window_attributes(conn.get(), w), xcb_get_window_attributes_reply,
                            "GetWindowAttributes");
    if (attrs && (*attrs)->map_state == XCB_MAP_STATE_VIEWABLE) out.push_back(w);
  }
  return out;
}

enum class ClientListSource { stacking_list, client_list, client_walk, root_children };

}  // namespace

std::vector<session::SessionWindow> x11_list_windows(std::optional<std::uint32_t> pid) {
  std::vector<session::SessionWindow> out;
  auto conn = open_default();
  if (!conn) return out;
  WindowOwnerContext owners(*conn);

  std::vector<xcb_window_t> ids;
  ClientListSource source = ClientListSource::stacking_list;
  bool has_client_list = false;
  for (auto [name, src] : {std::pair{"_NET_CLIENT_LIST_STACKING", ClientListSource::stacking_list},
                           std::pair{"_NET_CLIENT_LIST", ClientListSource::client_list}}) {
    auto atom = conn->atom(name);
    if (!atom) return out;
    auto p = conn->property(conn->root(), *atom, XCB_ATOM_WINDOW, 0, 0xffffffffu);
    if (!p) {
      if (conn->error_code() != 0) return out;
      continue;
    }
    if (!p->bytes.empty()) has_client_list = true;
    auto items = p->items32();
    if (!items.empty()) {
      ids.assign(items.begin(), items.end());
      source = src;
      break;
    }
  }
  if (ids.empty()) {
    auto tree = conn->reply(xcb_query_tree(conn->get(), conn->root()), xcb_query_tree_reply, "QueryTree");
    if (!tree) return out;
    auto roots = children_of(tree->get());
    auto wm_state = conn->atom("WM_STATE");
    auto net_pid = conn->atom("_NET_WM_PID");
    auto net_name = conn->atom("_NET_WM_NAME");
    if (!wm_state || !net_pid || !net_name) return out;
    std::size_t examined = 0;
    auto walk = find_client_windows(*conn, roots, 1, examined, {*wm_state, *net_pid, *net_name});
    if (!walk) return out;
    if (*walk && (!(*walk)->empty() || has_client_list)) {
      ids = std::move(**walk);
      source = ClientListSource::client_walk;
    } else {
      ids = keep_viewable_windows(*conn, roots);
      source = ClientListSource::root_children;
    }
  }

  for (xcb_window_t w : ids) {
    auto owner = x11_window_client_pid(owners, w);
    if (pid && owner != pid) continue;
    auto title = x11_window_title(*conn, w);
    std::string shown_title = title ? *title : std::string();
    if (source == ClientListSource::root_children && proc::is_blank(shown_title)) continue;
    session::SessionWindow rec;
    rec.window_id = w;
    rec.pid = owner;
    rec.title = std::move(shown_title);
    if (auto cls = x11_window_class(*conn, w)) rec.app_name = cls->shown();
    auto attrs = conn->reply(xcb_get_window_attributes(conn->get(), w), xcb_get_window_attributes_reply,
                             "GetWindowAttributes");
    rec.is_on_screen = attrs && (*attrs)->map_state == XCB_MAP_STATE_VIEWABLE;
    auto geo = conn->reply(xcb_get_geometry(conn->get(), w), xcb_get_geometry_reply, "GetGeometry");
    if (conn->error_code() != 0) return {};
    if (geo) {
      rec.width = (*geo)->width;
      rec.height = (*geo)->height;
      auto tr = conn->reply(xcb_translate_coordinates(conn->get(), w, conn->root(), 0, 0),
                            xcb_translate_coordinates_reply, "TranslateCoordinates");
      if (conn->error_code() != 0) return {};
      if (tr) {
        rec.x = (*tr)->dst_x;
        rec.y = (*tr)->dst_y;
      }
    }
    if (source != ClientListSource::client_list) rec.z_index = out.size();
    out.push_back(std::move(rec));
  }
  return out;
}

std::optional<WindowInfo> x11_window_info(std::uint64_t window) {
  if (!fits_x11(window)) return std::nullopt;
  auto conn = open_default();
  if (!conn) return std::nullopt;
  auto w = static_cast<xcb_window_t>(window);
  auto attrs = conn->reply(xcb_get_window_attributes(conn->get(), w), xcb_get_window_attributes_reply,
                           "GetWindowAttributes");
  if (!attrs) return std::nullopt;
  auto geo = conn->reply(xcb_get_geometry(conn->get(), w), xcb_get_geometry_reply, "GetGeometry");
  auto tr = conn->reply(xcb_translate_coordinates(conn->get(), w, conn->root(), 0, 0), xcb_translate_coordinates_reply,
                        "TranslateCoordinates");
  if (!geo || !tr) return std::nullopt;
  WindowInfo info;
  info.window = window;
  info.x = (*tr)->dst_x;
  info.y = (*tr)->dst_y;
  info.width = (*geo)->width;
  info.height = (*geo)->height;
  if (auto t = x11_window_title(*conn, w)) info.title = *t;
  if (auto cls = x11_window_class(*conn, w)) info.window_class = cls->shown();
  WindowOwnerContext owners(*conn);
  info.pid = x11_window_client_pid(owners, w);
  info.viewable = (*attrs)->map_state == XCB_MAP_STATE_VIEWABLE;
  return info;
}

std::optional<Rect> x11_window_position(std::uint64_t window) {
  if (!fits_x11(window)) return std::nullopt;
  auto conn = open_default();
  if (!conn) return std::nullopt;
  auto w = static_cast<xcb_window_t>(window);
  auto geo = conn->reply(xcb_get_geometry(conn->get(), w), xcb_get_geometry_reply, "GetGeometry");
  if (!geo) return std::nullopt;
  auto tr = conn->reply(xcb_translate_coordinates(conn->get(), w, conn->root(), 0, 0), xcb_translate_coordinates_reply,
                        "TranslateCoordinates");
  if (!tr) return std::nullopt;
  return Rect{(*tr)->dst_x, (*tr)->dst_y, (*geo)->width, (*geo)->height};
}

std::optional<Rect> x11_outer_frame_geometry(std::uint64_t window) {
  if (!fits_x11(window)) return std::nullopt;
  auto conn = open_default();
  if (!conn) return std::nullopt;
  auto w = static_cast<xcb_window_t>(window);
  auto chain = window_ancestors(*conn, w, 64);
  if (chain.empty()) return std::nullopt;
  auto geo = conn->reply(xcb_get_geometry(conn->get(), chain.back()), xcb_get_geometry_reply, "GetGeometry");
  if (!geo) return std::nullopt;
  return Rect{(*geo)->x, (*geo)->y, (*geo)->width, (*geo)->height};
}

// ---- popups -------------------------------------------------------------------

std::optional<PopupWindow> window_summary(WindowOwnerContext& context, xcb_window_t window) {
  const XConnection& conn = context.connection();
  auto attrs = conn.reply(xcb_get_window_attributes(conn.get(), window), xcb_get_window_attributes_reply,
                          "GetWindowAttributes");
  if (!attrs || !(*attrs)->override_redirect || (*attrs)->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
  auto geo = conn.reply(xcb_get_geometry(conn.get(), window), xcb_get_geometry_reply, "GetGeometry");
  if (!geo || (*geo)->width <= 1 || (*geo)->height <= 1) return std::nullopt;
  PopupWindow p;
  p.window = window;
  p.x = (*geo)->x;
  p.y = (*geo)->y;
  p.width = (*geo)->width;
  p.height = (*geo)->height;
  std::vector<xcb_window_t> kids;
  if (auto tree = conn.reply(xcb_query_tree(conn.get(), window), xcb_query_tree_reply, "QueryTree")) {
    kids = children_of(tree->get());
  }
  p.pid = x11_window_client_pid(context, window);
  for (std::size_t i = 0; !p.pid && i < kids.size(); ++i) p.pid = x11_window_client_pid(context, kids[i]);
  auto own = x11_window_title(conn, window);
  if (own && !proc::is_blank(*own)) {
    p.title = *own;
  } else {
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      auto t = x11_window_title(conn, *it);
      if (t && !proc::is_blank(*t)) {
        p.title = *t;
        break;
      }
    }
  }
  return p;
}

std::vector<PopupWindow> list_popup_windows() {
  std::vector<PopupWindow> out;
  auto conn = open_default();
  if (!conn) return out;
  auto tree = conn->reply(xcb_query_tree(conn->get(), conn->root()), xcb_query_tree_reply, "QueryTree");
  if (!tree) return out;
  WindowOwnerContext owners(*conn);
  for (xcb_window_t w : children_of(tree->get())) {
    if (auto p = window_summary(owners, w)) out.push_back(std::move(*p));
  }
  return out;
}

std::string describe_popup_window(const PopupWindow& popup) {
  std::string title = popup.title.empty() ? std::string() : " \"" + popup.title + "\"";
  return "popup window " + std::to_string(popup.window) + title + " (" + std::to_string(popup.width) + "x" +
         std::to_string(popup.height) + " at " + std::to_string(popup.x) + "," + std::to_string(popup.y) + ")";
}

std::optional<std::pair<std::int32_t, std::int32_t>> gtk_frame_extents(std::uint64_t window) {
  if (!fits_x11(window)) return std::nullopt;
  auto conn = open_default();
  if (!conn) return std::nullopt;
  auto atom = conn->atom("_GTK_FRAME_EXTENTS", true);
  if (!atom || *atom == XCB_ATOM_NONE) return std::nullopt;
  auto p = conn->property(static_cast<xcb_window_t>(window), *atom, XCB_ATOM_CARDINAL, 0, 4);
  if (!p) return std::nullopt;
  auto v = p->items32();
  if (v.size() < 4) return std::nullopt;
  return std::make_pair(static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[2]));
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> x11_screen_size() {
  auto conn = open_default();
  if (!conn) return std::nullopt;
  return std::make_pair(conn->screen()->width_in_pixels, conn->screen()->height_in_pixels);
}

}  // namespace kiv::platform::x11
