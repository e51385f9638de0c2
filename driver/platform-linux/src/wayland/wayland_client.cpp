#include "wayland/wayland_client.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "compositor/peer.hpp"
#include "session/action_scope.hpp"
#include "wayland/roundtrip.hpp"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace kiv::platform::wayland {

struct WaylandClient::Listeners {
  static void global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* self = static_cast<WaylandClient*>(data);
    self->globals_.push_back({name, interface, version});
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}

  static void seat_capabilities(void*, wl_seat*, std::uint32_t) {}
  static void seat_name(void* data, wl_seat* seat, const char* name) {
    auto* self = static_cast<WaylandClient*>(data);
    for (auto& s : self->seats_)
      if (s.seat == seat) s.seat_name = name ? name : "";
  }

  static OutputRecord* output_of(WaylandClient* self, wl_output* output) {
    for (auto& o : self->outputs_)
      if (o.output == output) return &o;
    return nullptr;
  }
  static void output_geometry(void* data, wl_output* output, std::int32_t x, std::int32_t y, std::int32_t,
                              std::int32_t, std::int32_t, const char*, const char*, std::int32_t) {
    if (auto* o = output_of(static_cast<WaylandClient*>(data), output); o && !o->logical_known) {
      o->x = x;
      o->y = y;
    }
  }
  static void output_mode(void* data, wl_output* output, std::uint32_t flags, std::int32_t w, std::int32_t h,
                          std::int32_t) {
    if (auto* o = output_of(static_cast<WaylandClient*>(data), output); o && (flags & WL_OUTPUT_MODE_CURRENT)) {
      o->mode_width = w;
      o->mode_height = h;
    }
  }
  static void output_done(void*, wl_output*) {}
  static void output_scale(void* data, wl_output* output, std::int32_t factor) {
    if (auto* o = output_of(static_cast<WaylandClient*>(data), output)) o->scale = std::max(1, factor);
  }

  struct XdgOutputData {
    WaylandClient* self;
    wl_output* output;
  };
  static void xdg_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* d = static_cast<XdgOutputData*>(data);
    if (auto* o = output_of(d->self, d->output)) {
      o->x = x;
      o->y = y;
      o->logical_known = true;
    }
  }
  static void xdg_size(void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
    auto* d = static_cast<XdgOutputData*>(data);
    if (auto* o = output_of(d->self, d->output)) {
      o->width = w;
      o->height = h;
      o->logical_known = true;
    }
  }
  static void xdg_done(void*, zxdg_output_v1*) {}
  static void xdg_name(void* data, zxdg_output_v1*, const char* name) {
    auto* d = static_cast<XdgOutputData*>(data);
    if (auto* o = output_of(d->self, d->output)) o->output_name = name ? name : "";
  }
  static void xdg_description(void*, zxdg_output_v1*, const char*) {}
};

namespace {

const wl_registry_listener kRegistryListener = {WaylandClient::Listeners::global,
                                                WaylandClient::Listeners::global_remove};
const wl_seat_listener kSeatListener = {WaylandClient::Listeners::seat_capabilities,
                                        WaylandClient::Listeners::seat_name};
wl_output_listener make_output_listener() {
  wl_output_listener l{};
  l.geometry = WaylandClient::Listeners::output_geometry;
  l.mode = WaylandClient::Listeners::output_mode;
  l.done = WaylandClient::Listeners::output_done;
  l.scale = WaylandClient::Listeners::output_scale;
  return l;
}
const wl_output_listener kOutputListener = make_output_listener();
const zxdg_output_v1_listener kXdgOutputListener = {
    WaylandClient::Listeners::xdg_position, WaylandClient::Listeners::xdg_size, WaylandClient::Listeners::xdg_done,
    WaylandClient::Listeners::xdg_name, WaylandClient::Listeners::xdg_description};

bool driver_seat(const std::string& name) {
  return name == "Kiv-Agent" || name == "Kiv-Agent-2" || name == "Kiv-Test-Agent" ||
         name.rfind("Kiv-Test-Agent-", 0) == 0;
}

}  // namespace

std::optional<std::size_t> last_user_seat_index(const std::vector<std::string>& seat_names) {
  for (std::size_t i = seat_names.size(); i-- > 0;)
    if (!driver_seat(seat_names[i])) return i;
  return std::nullopt;
}

Result<std::unique_ptr<WaylandClient>> WaylandClient::connect(std::chrono::steady_clock::time_point deadline,
                                                              bool outputs) {
  auto path = compositor::wayland_display_path();
  if (!path) return fail("WAYLAND_DISPLAY is not set, so there is no Wayland compositor to send input to");
  std::unique_ptr<WaylandClient> c(new WaylandClient());
  c->display_ = wl_display_connect(path->c_str());
  if (c->display_ == nullptr)
    return fail("could not connect to the Wayland display " + *path + ": " + std::strerror(errno));
  // A cancel of the action shuts this connection down, so nothing more is sent.
  (void)session::register_action_socket(wl_display_get_fd(c->display_));
  c->queue_ = wl_display_create_queue(c->display_);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(c->display_));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), c->queue_);
  c->registry_ = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  wl_registry_add_listener(c->registry_, &kRegistryListener, c.get());
  if (auto r = c->roundtrip(deadline); !r) return fail(r.error());
  // Seats and outputs announce their facts after being bound.
  for (const auto& g : c->globals_) {
    if (g.interface == "wl_seat") {
      auto* seat = static_cast<wl_seat*>(
          wl_registry_bind(c->registry_, g.name, &wl_seat_interface, std::min<std::uint32_t>(g.version, 2)));
      c->seats_.push_back({seat, g.name, ""});
      wl_seat_add_listener(seat, &kSeatListener, c.get());
    } else if (outputs && g.interface == "wl_output") {
      auto* out = static_cast<wl_output*>(
          wl_registry_bind(c->registry_, g.name, &wl_output_interface, std::min<std::uint32_t>(g.version, 2)));
      OutputRecord rec;
      rec.output = out;
      rec.name = g.name;
      c->outputs_.push_back(rec);
      wl_output_add_listener(out, &kOutputListener, c.get());
    }
  }
  if (outputs) {
    c->xdg_output_manager_ = c->bind(&zxdg_output_manager_v1_interface, 3);
    if (c->xdg_output_manager_ != nullptr) {
      for (auto& o : c->outputs_) {
        auto* data = new Listeners::XdgOutputData{c.get(), o.output};
        auto* x = zxdg_output_manager_v1_get_xdg_output(
            static_cast<zxdg_output_manager_v1*>(c->xdg_output_manager_), o.output);
        zxdg_output_v1_add_listener(x, &kXdgOutputListener, data);
        c->xdg_outputs_.push_back(x);
      }
    }
  }
  if (auto r = c->roundtrip(deadline); !r) return fail(r.error());
  if (outputs) {
    if (auto r = c->roundtrip(deadline); !r) return fail(r.error());
    for (auto& o : c->outputs_) {
      if (o.logical_known) continue;
      o.width = o.mode_width / std::max(1, o.scale);
      o.height = o.mode_height / std::max(1, o.scale);
    }
  }
  return c;
}

WaylandClient::~WaylandClient() {
  for (void* x : xdg_outputs_) {
    auto* proxy = static_cast<zxdg_output_v1*>(x);
    delete static_cast<Listeners::XdgOutputData*>(wl_proxy_get_user_data(reinterpret_cast<wl_proxy*>(proxy)));
    zxdg_output_v1_destroy(proxy);
  }
  if (xdg_output_manager_ != nullptr) zxdg_output_manager_v1_destroy(static_cast<zxdg_output_manager_v1*>(xdg_output_manager_));
  for (auto& o : outputs_) wl_output_destroy(o.output);
  for (auto& s : seats_) wl_seat_destroy(s.seat);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  if (display_ != nullptr) wl_display_flush(display_);
  if (queue_ != nullptr) wl_event_queue_destroy(queue_);
  if (display_ != nullptr) wl_display_disconnect(display_);
}

void* WaylandClient::bind(const wl_interface* interface, std::uint32_t max_version) {
  for (const auto& g : globals_)
    if (g.interface == interface->name)
      return wl_registry_bind(registry_, g.name, interface, std::min(g.version, max_version));
  return nullptr;
}

wl_seat* WaylandClient::user_seat() const {
  std::vector<std::string> names;
  for (const auto& s : seats_) names.push_back(s.seat_name);
  auto i = last_user_seat_index(names);
  return i ? seats_[*i].seat : nullptr;
}

Result<Done> WaylandClient::roundtrip(std::chrono::steady_clock::time_point deadline) {
  auto r = wayland_roundtrip(display_, queue_, deadline, "the compositor");
  if (!r) return fail(r.error().message);
  return Done{};
}

Result<Done> WaylandClient::flush() {
  if (wl_display_flush(display_) < 0 && errno != EAGAIN)
    return fail(std::string("the Wayland connection failed: ") + std::strerror(errno));
  return Done{};
}

}  // namespace kiv::platform::wayland
