#include "clipboard/wayland_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <wayland-client.h>

#include "clipboard/x11_clipboard.hpp"
#include "wayland/wayland_client.hpp"
#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace kiv::platform::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kOperationLimit = 2s;
// The largest transfer read from another client.
constexpr std::size_t kMaxTransfer = 64u * 1024 * 1024;

const char* const kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

std::optional<std::string> utf8_error(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok && n == 2) ok = c >= 0xc2;
    if (ok && n == 3) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);
    }
    if (ok && n == 4) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      ok = c <= 0xf4 && !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
    }
    if (!ok) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    i += n;
  }
  return std::nullopt;
}

// The two data-control protocols have the same messages under different
// names: each is a set of thin wrappers, and the clipboard below is written
// once over either.
#define KIV_DATA_CONTROL_PROTOCOL(Name, p, global, bind_version)                                      \
  struct Name {                                                                                        \
    using Manager = p##_manager_v1;                                                                    \
    using DeviceProxy = p##_device_v1;                                                                 \
    using Offer = p##_offer_v1;                                                                        \
    using Source = p##_source_v1;                                                                      \
    using DeviceListener = p##_device_v1_listener;                                                     \
    using OfferListener = p##_offer_v1_listener;                                                       \
    using SourceListener = p##_source_v1_listener;                                                     \
    static constexpr const char* kGlobal = global;                                                     \
    static constexpr std::uint32_t kVersion = bind_version;                                            \
    static const wl_interface* manager_interface() { return &p##_manager_v1_interface; }               \
    static void destroy(Manager* m) { p##_manager_v1_destroy(m); }                                     \
    static void destroy(DeviceProxy* d) { p##_device_v1_destroy(d); }                                  \
    static void destroy(Offer* o) { p##_offer_v1_destroy(o); }                                        \
    static void destroy(Source* s) { p##_source_v1_destroy(s); }                                       \
    static DeviceProxy* get_device(Manager* m, wl_seat* seat) {                                        \
      return p##_manager_v1_get_data_device(m, seat);                                                  \
    }                                                                                                  \
    static Source* create_source(Manager* m) { return p##_manager_v1_create_data_source(m); }          \
    static void listen(DeviceProxy* d, const DeviceListener* l, void* data) {                          \
      p##_device_v1_add_listener(d, l, data);                                                          \
    }                                                                                                  \
    static void listen(Offer* o, const OfferListener* l, void* data) { p##_offer_v1_add_listener(o, l, data); } \
    static void listen(Source* s, const SourceListener* l, void* data) {                               \
      p##_source_v1_add_listener(s, l, data);                                                          \
    }                                                                                                  \
    static void set_selection(DeviceProxy* d, Source* s) { p##_device_v1_set_selection(d, s); }        \
    static void offer_type(Source* s, const char* mime) { p##_source_v1_offer(s, mime); }              \
    static void receive(Offer* o, const char* mime, int fd) { p##_offer_v1_receive(o, mime, fd); }     \
  }

KIV_DATA_CONTROL_PROTOCOL(ExtDataControl, ext_data_control, "ext_data_control_manager_v1", 1);
KIV_DATA_CONTROL_PROTOCOL(WlrDataControl, zwlr_data_control, "zwlr_data_control_manager_v1", 2);
#undef KIV_DATA_CONTROL_PROTOCOL

// One connection with the data-control device of the person's seat.
template <class P>
struct Device {
  std::unique_ptr<wayland::WaylandClient> client;
  typename P::Manager* manager = nullptr;
  typename P::DeviceProxy* device = nullptr;
  // The offers the compositor announced and the types of each.
  std::map<typename P::Offer*, std::vector<std::string>> offers;
  typename P::Offer* selection = nullptr;
  bool finished = false;

  ~Device() {
    for (auto& [offer, types] : offers) P::destroy(offer);
    if (device) P::destroy(device);
    if (manager) P::destroy(manager);
    if (client) (void)client->flush();
  }

  static void offer_type(void* data, typename P::Offer* offer, const char* mime) {
    static_cast<Device*>(data)->offers[offer].push_back(mime);
  }
  static constexpr typename P::OfferListener kOfferListener = {offer_type};

  static void on_offer(void* data, typename P::DeviceProxy*, typename P::Offer* offer) {
    auto* d = static_cast<Device*>(data);
    d->offers[offer];
    P::listen(offer, &kOfferListener, d);
  }
  static void on_selection(void* data, typename P::DeviceProxy*, typename P::Offer* offer) {
    auto* d = static_cast<Device*>(data);
    // The earlier selection's offer is no longer valid.
    if (d->selection && d->selection != offer) {
      P::destroy(d->selection);
      d->offers.erase(d->selection);
    }
    d->selection = offer;
  }
  static void on_finished(void* data, typename P::DeviceProxy*) { static_cast<Device*>(data)->finished = true; }
  static void on_primary(void* data, typename P::DeviceProxy*, typename P::Offer* offer) {
    // The primary selection is not this clipboard; its offer is dropped.
    auto* d = static_cast<Device*>(data);
    if (offer && offer != d->selection) {
      P::destroy(offer);
      d->offers.erase(offer);
    }
  }
  static constexpr typename P::DeviceListener kDeviceListener = {on_offer, on_selection, on_finished, on_primary};
};

// Which data-control protocol `client`'s compositor offers: the standard
// one when it is there, else the wlroots one; none when neither is.
enum class Protocol { ext, wlr };
std::optional<Protocol> offered_protocol(const wayland::WaylandClient& client) {
  bool wlr = false;
  for (const auto& g : client.globals()) {
    if (g.interface == ExtDataControl::kGlobal) return Protocol::ext;
    if (g.interface == WlrDataControl::kGlobal) wlr = true;
  }
  return wlr ? std::optional<Protocol>(Protocol::wlr) : std::nullopt;
}

template <class P>
Expected<std::unique_ptr<Device<P>>, std::string> open_device(Clock::time_point deadline) {
  auto client = wayland::WaylandClient::connect(deadline, false);
  if (!client) return unexpected(client.error().message());
  auto out = std::make_unique<Device<P>>();
  out->client = std::move(*client);
  wl_seat* seat = out->client->user_seat();
  if (seat == nullptr) return unexpected(std::string("the Wayland compositor offers no seat"));
  out->manager = static_cast<typename P::Manager*>(out->client->bind(P::manager_interface(), P::kVersion));
  if (out->manager == nullptr)
    return unexpected(std::string("the Wayland compositor does not offer the data-control protocol"));
  out->device = P::get_device(out->manager, seat);
  P::listen(out->device, &Device<P>::kDeviceListener, out.get());
  // The device announces the current selection right away.
  if (auto r = out->client->roundtrip(deadline); !r) return unexpected(r.error().message());
  if (auto r = out->client->roundtrip(deadline); !r) return unexpected(r.error().message());
  return out;
}

template <class P>
std::vector<std::string> selection_types(const Device<P>& d) {
  if (!d.selection) return {};
  auto it = d.offers.find(d.selection);
  return it == d.offers.end() ? std::vector<std::string>{} : it->second;
}

// The bytes the selection's owner writes for `mime`.
template <class P>
Expected<std::string, std::string> receive(Device<P>& d, const std::string& mime, Clock::time_point deadline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
  P::receive(d.selection, mime.c_str(), fds[1]);
  ::close(fds[1]);
  if (auto r = d.client->flush(); !r) {
    ::close(fds[0]);
    return unexpected(r.error().message());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::close(fds[0]);
      return unexpected("the clipboard owner did not finish sending " + mime);
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxTransfer) {
      ::close(fds[0]);
      return unexpected(std::string("the clipboard content is too large to read"));
    }
  }
  ::close(fds[0]);
  return out;
}

// What this process offers, served from one thread on a connection of its
// own; the thread keeps the owner alive for as long as the connection lasts.
template <class P>
class Owner : public std::enable_shared_from_this<Owner<P>> {
 public:
  // Nothing once the selection is set, else why not.
  std::optional<std::string> offer(std::map<std::string, std::string> data, Clock::time_point deadline) {
    if (auto e = ensure_started(deadline)) return e;
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(mu_);
      pending_ = Pending{std::move(data), done};
    }
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) return std::string("the clipboard owner thread cannot be woken");
    if (result.wait_until(deadline) != std::future_status::ready)
      return std::string("the Wayland clipboard owner did not take the selection in time");
    return result.get();
  }

 private:
  struct Pending {
    std::map<std::string, std::string> data;
    std::shared_ptr<std::promise<std::optional<std::string>>> done;
  };
  struct Source {
    Owner* owner = nullptr;
    typename P::Source* source = nullptr;
    std::map<std::string, std::string> data;
  };

  std::optional<std::string> ensure_started(Clock::time_point deadline) {
    std::lock_guard lock(start_mu_);
    if (started_) return std::nullopt;
    auto device = open_device<P>(deadline);
    if (!device) return device.error();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::string(std::strerror(errno));
    std::thread([self = this->shared_from_this(), d = std::shared_ptr<Device<P>>(std::move(*device))] { self->serve(d); })
        .detach();
    started_ = true;
    return std::nullopt;
  }

  static void on_send(void* data, typename P::Source*, const char* mime, int fd) {
    auto* s = static_cast<Source*>(data);
    auto it = s->data.find(mime);
    if (it != s->data.end()) {
      // A reader that stops reading cannot hold the thread for long.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      const auto deadline = Clock::now() + kOperationLimit;
      std::size_t off = 0;
      while (off < it->second.size()) {
        const ssize_t n = ::write(fd, it->second.data() + off, it->second.size() - off);
        if (n > 0) {
          off += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, remaining_ms(deadline)) > 0) continue;
        }
        break;
      }
    }
    ::close(fd);
  }
  static void on_cancelled(void* data, typename P::Source*) {
    auto* s = static_cast<Source*>(data);
    s->owner->drop(s);
  }
  static constexpr typename P::SourceListener kSourceListener = {on_send, on_cancelled};

  // Called from the source's own cancel event: the proxy and the record go.
  void drop(Source* s) {
    P::destroy(s->source);
    if (current_.get() == s) {
      current_.reset();
      return;
    }
    for (auto& r : retired_)
      if (r.get() == s) r.reset();
  }

  void take(Device<P>& d) {
    std::optional<Pending> p;
    {
      std::lock_guard lock(mu_);
      p.swap(pending_);
    }
    if (!p) return;
    auto s = std::make_unique<Source>();
    s->owner = this;
    s->data = std::move(p->data);
    s->source = P::create_source(d.manager);
    P::listen(s->source, &kSourceListener, s.get());
    for (const auto& [mime, bytes] : s->data) P::offer_type(s->source, mime.c_str());
    P::set_selection(d.device, s->source);
    // The replaced source gets its cancel event and is destroyed then.
    retired_.push_back(std::move(current_));
    current_ = std::move(s);
    auto flushed = d.client->flush();
    p->done->set_value(flushed ? std::nullopt : std::optional<std::string>(flushed.error().message()));
  }

  void serve(std::shared_ptr<Device<P>> d) {
    wl_display* display = d->client->display();
    wl_event_queue* queue = d->client->queue();
    for (;;) {
      while (wl_display_prepare_read_queue(display, queue) != 0) wl_display_dispatch_queue_pending(display, queue);
      wl_display_flush(display);
      pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        if (wl_display_read_events(display) != 0) break;
      } else {
        wl_display_cancel_read(display);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
      if (wl_display_dispatch_queue_pending(display, queue) < 0) break;
      std::erase_if(retired_, [](const std::unique_ptr<Source>& s) { return !s; });
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        while (::read(wake_, &n, sizeof n) > 0) {
        }
        take(*d);
      }
    }
    // The compositor went away: nothing more can be offered.
    std::lock_guard lock(start_mu_);
    started_ = false;
  }

  std::mutex start_mu_;
  bool started_ = false;
  int wake_ = -1;
  std::mutex mu_;
  std::optional<Pending> pending_;
  // Touched only by the serving thread.
  std::unique_ptr<Source> current_;
  std::vector<std::unique_ptr<Source>> retired_;
};

template <class P>
class DataControlClipboard final : public core::ClipboardService {
 public:
  Expected<std::vector<std::string>, std::string> list_types() override {
    std::lock_guard lock(mu_);
    auto d = open_device<P>(Clock::now() + kOperationLimit);
    if (!d) return unexpected(d.error());
    return selection_types(**d);
  }

  Expected<std::optional<std::string>, std::string> read_text() override {
    std::lock_guard lock(mu_);
    const auto deadline = Clock::now() + kOperationLimit;
    auto d = open_device<P>(deadline);
    if (!d) return unexpected(d.error());
    if (!(*d)->selection) return unexpected(std::string("the clipboard is empty"));
    const auto types = selection_types(**d);
    for (const char* t : kTextTypes) {
      if (std::find(types.begin(), types.end(), t) == types.end()) continue;
      auto text = receive(**d, t, deadline);
      if (!text) return unexpected(text.error());
      if (auto bad = utf8_error(*text)) return unexpected(*bad);
      return std::optional<std::string>(std::move(*text));
    }
    return unexpected(std::string("the clipboard holds no text"));
  }

  std::optional<std::string> write_text(const std::string& text) override {
    std::map<std::string, std::string> offer;
    for (const char* t : kTextTypes) offer[t] = text;
    std::lock_guard lock(mu_);
    return take(std::move(offer));
  }

  std::optional<std::string> write_image(const std::string& image_path) override {
    auto png = clipboard_png_file(image_path);
    if (!png) return png.error();
    std::lock_guard lock(mu_);
    return take({{"image/png", std::move(*png)}});
  }

  std::optional<std::string> write_file_url(const std::string& file_path) override {
    auto path = canonical_clipboard_path(file_path);
    if (!path) return path.error();
    std::lock_guard lock(mu_);
    return take({{"text/uri-list", file_uri(*path) + "\r\n"}});
  }

 private:
  // Offers `data` and reads the selection back: the write counts only once
  // the compositor lists exactly the offered types.
  std::optional<std::string> take(std::map<std::string, std::string> data) {
    const auto deadline = Clock::now() + kOperationLimit;
    std::vector<std::string> offered;
    for (const auto& [mime, bytes] : data) offered.push_back(mime);
    if (auto e = owner_->offer(std::move(data), deadline)) return e;
    for (;;) {
      auto d = open_device<P>(deadline);
      // A read-back cut short by the deadline is the same answer as one
      // that never shows the offer.
      if (!d && Clock::now() >= deadline) return std::string("the compositor did not make this process the clipboard owner");
      if (!d) return d.error();
      auto types = selection_types(**d);
      std::sort(types.begin(), types.end());
      if (types == offered) return std::nullopt;
      if (Clock::now() >= deadline) return std::string("the compositor did not make this process the clipboard owner");
      std::this_thread::sleep_for(20ms);
    }
  }

  std::mutex mu_;
  std::shared_ptr<Owner<P>> owner_ = std::make_shared<Owner<P>>();
};

// The protocol the compositor offers now (ext when it is there), or why
// the Wayland clipboard cannot be used.
Expected<Protocol, std::string> usable_protocol() {
  const auto deadline = Clock::now() + kOperationLimit;
  Protocol protocol = Protocol::wlr;
  {
    auto client = wayland::WaylandClient::connect(deadline, false);
    if (!client) return unexpected(client.error().message());
    protocol = offered_protocol(**client).value_or(Protocol::wlr);
  }
  // The device itself is opened once, so a compositor that lists the
  // global but refuses the seat is found here.
  if (protocol == Protocol::ext) {
    if (auto d = open_device<ExtDataControl>(deadline); !d) return unexpected(d.error());
  } else if (auto d = open_device<WlrDataControl>(deadline); !d) {
    return unexpected(d.error());
  }
  return protocol;
}

std::shared_ptr<core::ClipboardService> make_for(Protocol protocol) {
  if (protocol == Protocol::ext) return std::make_shared<DataControlClipboard<ExtDataControl>>();
  return std::make_shared<DataControlClipboard<WlrDataControl>>();
}

}  // namespace

std::optional<std::string> wayland_clipboard_unavailable() {
  auto p = usable_protocol();
  if (!p) return p.error();
  return std::nullopt;
}

std::shared_ptr<core::ClipboardService> make_wayland_clipboard_service() {
  auto p = usable_protocol();
  return make_for(p ? *p : Protocol::wlr);
}

std::shared_ptr<core::ClipboardService> desktop_clipboard_service() {
  static const std::shared_ptr<core::ClipboardService> service = []() -> std::shared_ptr<core::ClipboardService> {
    if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
      auto protocol = usable_protocol();
      if (protocol) return make_for(*protocol);
      std::fprintf(stderr, "Wayland clipboard init failed, falling back to X11: %s\n", protocol.error().c_str());
    }
    return x11_clipboard_service();
  }();
  return service;
}

}  // namespace kiv::platform::clipboard
