#include "clipboard/x11_clipboard.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "x11/connection.hpp"

namespace kiv::platform::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTransferLimit = std::chrono::seconds(2);
// The largest image accepted, in pixels (decoding stays within this).
constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

template <class T>
using Reply = x11::XReply<T>;
template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p);
}

xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  auto r = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                     nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  auto r = own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

// One connection with a window of its own.
struct Client {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_window_t root = 0;
  std::string error;

  Client() {
    int screen = 0;
    c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
      const char* d = std::getenv("DISPLAY");
      error = std::string("X11 clipboard unavailable: cannot open display ") + (d ? d : "(DISPLAY unset)");
      return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    root = it.data->root;
    window = xcb_generate_id(c);
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
  }
  ~Client() { xcb_disconnect(c); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return error.empty(); }

  // The next event within the deadline, or null.
  xcb_generic_event_t* wait_event(Clock::time_point deadline) {
    for (;;) {
      if (auto* ev = xcb_poll_for_event(c)) return ev;
      if (xcb_connection_has_error(c)) return nullptr;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
};

class X11Clipboard final : public core::ClipboardService {
 public:
  Expected<std::vector<std::string>, std::string> list_types() override {
    std::lock_guard lock(mu_);
    if (auto e = ensure_owner()) return unexpected(*e);
    Client reader;
    if (!reader.ok()) return unexpected(reader.error);
    auto data = convert(reader, "TARGETS");
    if (!data) return unexpected(data.error());
    std::vector<std::string> names;
    for (std::size_t i = 0; i + 4 <= data->size(); i += 4) {
      xcb_atom_t a;
      std::memcpy(&a, data->data() + i, 4);
      auto name = atom_name(reader.c, a);
      if (!name.empty() && name != "TARGETS" && name != "TIMESTAMP" && name != "MULTIPLE") names.push_back(name);
    }
    return names;
  }

  Expected<std::optional<std::string>, std::string> read_text() override {
    std::lock_guard lock(mu_);
    if (auto e = ensure_owner()) return unexpected(*e);
    Client reader;
    if (!reader.ok()) return unexpected(reader.error);
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
      auto data = convert(reader, target);
      if (data) return std::optional<std::string>(std::move(*data));
    }
    return unexpected(std::string("the clipboard holds no text"));
  }

  std::optional<std::string> write_text(const std::string& text) override {
    std::map<std::string, std::string> offer;
    for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"}) offer[t] = text;
    std::lock_guard lock(mu_);
    return take_ownership(std::move(offer));
  }

  std::optional<std::string> write_image(const std::string& image_path) override {
    auto png = clipboard_png_file(image_path);
    if (!png) return png.error();
    std::lock_guard lock(mu_);
    return take_ownership({{"image/png", std::move(*png)}});
  }

  std::optional<std::string> write_file_url(const std::string& file_path) override {
    auto path = canonical_clipboard_path(file_path);
    if (!path) return path.error();
    const std::string uri = file_uri(*path);
    std::map<std::string, std::string> offer;
    offer["text/uri-list"] = uri + "\r\n";
    offer["x-special/gnome-copied-files"] = "copy\n" + uri;
    offer["x-special/nautilus-clipboard"] = "copy\n" + uri;
    for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"}) offer[t] = *path;
    std::lock_guard lock(mu_);
    return take_ownership(std::move(offer));
  }

 private:
  // The serving connection, made once; a failure is kept and repeated.
  std::optional<std::string> ensure_owner() {
    if (owner_ || owner_error_) return owner_error_;
    auto client = std::make_shared<Client>();
    if (!client->ok()) {
      owner_error_ = client->error;
      return owner_error_;
    }
    owner_ = client;
    clipboard_ = intern(client->c, "CLIPBOARD");
    targets_ = intern(client->c, "TARGETS");
    std::thread([this, client] { serve(client); }).detach();
    return std::nullopt;
  }

  std::optional<std::string> take_ownership(std::map<std::string, std::string> offer) {
    if (auto e = ensure_owner()) return e;
    {
      std::lock_guard lock(offer_mu_);
      offer_.clear();
      for (auto& [name, bytes] : offer) offer_[intern(owner_->c, name)] = std::move(bytes);
    }
    xcb_set_selection_owner(owner_->c, owner_->window, clipboard_, XCB_CURRENT_TIME);
    auto r = own(xcb_get_selection_owner_reply(owner_->c, xcb_get_selection_owner(owner_->c, clipboard_), nullptr));
    if (!r || r->owner != owner_->window) return std::string("could not take ownership of the X11 clipboard");
    return std::nullopt;
  }

  // Answers other clients' conversions for as long as the process lives.
  void serve(std::shared_ptr<Client> client) {
    xcb_connection_t* c = client->c;
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
      if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        xcb_atom_t property = req->property == XCB_ATOM_NONE ? req->target : req->property;
        bool answered = false;
        {
          std::lock_guard lock(offer_mu_);
          if (req->target == targets_) {
            std::vector<xcb_atom_t> atoms{targets_};
            for (const auto& [atom, bytes] : offer_) atoms.push_back(atom);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(atoms.size()), atoms.data());
            answered = true;
          } else if (auto it = offer_.find(req->target); it != offer_.end()) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, req->target, 8,
                                static_cast<std::uint32_t>(it->second.size()), it->second.data());
            answered = true;
          }
        }
        xcb_selection_notify_event_t notify;
        std::memset(&notify, 0, sizeof notify);
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = req->time;
        notify.requestor = req->requestor;
        notify.selection = req->selection;
        notify.target = req->target;
        notify.property = answered ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(c);
      } else if ((ev->response_type & 0x7f) == XCB_SELECTION_CLEAR) {
        std::lock_guard lock(offer_mu_);
        offer_.clear();
      }
      std::free(ev);
    }
  }

  // The current owner's data for `target`.
  Expected<std::string, std::string> convert(Client& reader, const std::string& target) {
    xcb_atom_t target_atom = intern(reader.c, target);
    xcb_atom_t property = intern(reader.c, "KIV_CLIPBOARD");
    auto owner = own(xcb_get_selection_owner_reply(reader.c, xcb_get_selection_owner(reader.c, clipboard_), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE) return unexpected(std::string("the clipboard is empty"));
    xcb_convert_selection(reader.c, reader.window, clipboard_, target_atom, property, XCB_CURRENT_TIME);
    xcb_flush(reader.c);
    const auto deadline = Clock::now() + kTransferLimit;
    for (;;) {
      xcb_generic_event_t* ev = reader.wait_event(deadline);
      if (ev == nullptr) return unexpected("the clipboard owner did not answer for " + target);
      const bool notify = (ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      xcb_atom_t got = notify ? reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property : 0;
      std::free(ev);
      if (!notify) continue;
      if (got == XCB_ATOM_NONE) return unexpected("the clipboard owner offers no " + target);
      auto r = own(xcb_get_property_reply(reader.c, xcb_get_property(reader.c, 1, reader.window, property,
                                                                     XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                                          nullptr));
      if (!r) return unexpected(std::string("the clipboard transfer failed"));
      if (r->type == intern(reader.c, "INCR"))
        return unexpected(std::string("the clipboard content is too large to read"));
      return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(r.get())) * (r->format / 8));
    }
  }

  std::mutex mu_;
  std::shared_ptr<Client> owner_;
  std::optional<std::string> owner_error_;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  xcb_atom_t targets_ = XCB_ATOM_NONE;
  std::mutex offer_mu_;
  std::map<xcb_atom_t, std::string> offer_;
};

}  // namespace

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

Expected<std::string, std::string> canonical_clipboard_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return unexpected(std::string("clipboard file paths must be absolute"));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode))
    return unexpected(std::string("clipboard path must identify an existing file"));
  return std::string(resolved);
}

Expected<std::string, std::string> clipboard_png_file(const std::string& image_path) {
  auto path = canonical_clipboard_path(image_path);
  if (!path) return unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string png = buf.str();
  // PNG is offered as it is, after its header was checked against the size
  // limit; other formats would need a decoder this build lacks.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
    return unexpected(std::string("the image is not a PNG file; only PNG images can be placed on the clipboard"));
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  const std::uint64_t w = be32(16), h = be32(20);
  if (w == 0 || h == 0 || w * h > kMaxImagePixels)
    return unexpected(std::string("the image exceeds the clipboard's size limit"));
  return png;
}

std::shared_ptr<core::ClipboardService> x11_clipboard_service() {
  static const std::shared_ptr<core::ClipboardService> service = std::make_shared<X11Clipboard>();
  return service;
}

}  // namespace kiv::platform::clipboard
