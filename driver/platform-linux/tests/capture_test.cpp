// Screen capture: the X11 pixel layouts and conversion, exact window capture
// on Xvfb (covered, off-screen and unmapped windows), the root capture, the
// zoom cut, the route lists and the helper-program runner.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "capture/child_run.hpp"
#include "capture/screen_size.hpp"
#include "capture/window_capture.hpp"
#include "capture/x11_image.hpp"
#include "capture/x11_window.hpp"
#include "capture/zoom_capture.hpp"
#include "kiv/core/image/image.hpp"
#include "kiv/testing/desktop.hpp"

namespace kiv::platform::capture {
namespace {

using core::image::RgbaImage;

X11SetupFacts facts_with(std::uint8_t depth, std::uint8_t bpp, std::uint8_t pad, std::uint8_t order = 0) {
  X11SetupFacts f;
  f.image_byte_order = order;
  f.pixmap_formats.push_back({depth, bpp, pad});
  return f;
}

std::array<std::uint8_t, 4> pixel(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// ---- Layout and conversion --------------------------------------------------

TEST(X11Layout, StrideLimitsAndRefusals) {
  struct Case {
    X11SetupFacts facts;
    std::uint32_t w, h;
    std::uint8_t depth;
    std::uint32_t stride;  // 0: refused
    std::string error;
  } cases[] = {
      {facts_with(24, 32, 32), 3, 2, 24, 12, ""},
      {facts_with(24, 24, 32), 3, 2, 24, 12, ""},  // 72 bits padded to 96
      {facts_with(16, 16, 32), 3, 1, 16, 8, ""},
      {facts_with(24, 32, 32), 16384, 16384, 24, 65536, ""},  // exactly 1 GiB
      {facts_with(24, 32, 32), 16385, 1, 24, 0, "window geometry 16385x1 exceeds max 16384px edge"},
      {facts_with(24, 32, 32), 0, 5, 24, 0, "window geometry is 0x0"},
      {facts_with(8, 8, 32), 4, 4, 8, 0, "unsupported X11 bits-per-pixel 8 for depth 8"},
      {facts_with(24, 32, 32), 4, 4, 16, 0, "no X11 pixmap format for depth 16"},
      {facts_with(24, 32, 64), 4, 4, 24, 0, "unsupported X11 scanline pad 64 for depth 24"},
  };
  for (const auto& c : cases) {
    auto layout = x11_pixel_layout(c.facts, c.w, c.h, c.depth);
    if (c.stride) {
      ASSERT_TRUE(layout) << layout.error();
      EXPECT_EQ(layout->stride, c.stride);
      EXPECT_EQ(layout->image_length, static_cast<std::uint64_t>(c.stride) * c.h);
    } else {
      ASSERT_FALSE(layout);
      EXPECT_EQ(layout.error(), c.error);
    }
  }
}

TEST(X11Convert, TrueColorLayoutsMatchTheMaskFormula) {
  const X11Masks m24{0xFF0000, 0xFF00, 0xFF};
  // LSBFirst BGRX and MSBFirst XRGB both give R, G, B, 255.
  for (std::uint8_t order : {0, 1}) {
    auto layout = *x11_pixel_layout(facts_with(24, 32, 32, order), 2, 1, 24);
    std::vector<std::uint8_t> bytes = order == 0 ? std::vector<std::uint8_t>{10, 20, 30, 99, 1, 2, 3, 77}
                                                 : std::vector<std::uint8_t>{99, 30, 20, 10, 77, 3, 2, 1};
    auto rgba = x11_image_to_rgba(bytes.data(), bytes.size(), 2, 1, layout, m24, nullptr, false);
    ASSERT_TRUE(rgba) << rgba.error();
    EXPECT_EQ(pixel(*rgba, 0, 0), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));
    EXPECT_EQ(pixel(*rgba, 1, 0), (std::array<std::uint8_t, 4>{3, 2, 1, 255}));
  }
  // The fast path and the general formula agree (masks that leave the fast
  // path: 0xFF0000 etc. in a 24-bit-per-pixel image).
  {
    auto layout = *x11_pixel_layout(facts_with(24, 24, 32), 3, 1, 24);
    std::vector<std::uint8_t> bytes = {10, 20, 30, 1, 2, 3, 200, 100, 50, 0xEE, 0xEE, 0xEE};  // padding ignored
    auto rgba = x11_image_to_rgba(bytes.data(), bytes.size(), 3, 1, layout, m24, nullptr, false);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(pixel(*rgba, 0, 0), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));
    EXPECT_EQ(pixel(*rgba, 2, 0), (std::array<std::uint8_t, 4>{50, 100, 200, 255}));
  }
  // Depth 16 (565): white stays white, red field 16 becomes 132.
  {
    auto layout = *x11_pixel_layout(facts_with(16, 16, 32), 2, 1, 16);
    const std::uint16_t red16 = 16 << 11;
    std::vector<std::uint8_t> bytes = {0xFF, 0xFF, static_cast<std::uint8_t>(red16 & 0xFF),
                                       static_cast<std::uint8_t>(red16 >> 8)};
    auto rgba = x11_image_to_rgba(bytes.data(), bytes.size(), 2, 1, layout, {0xF800, 0x7E0, 0x1F}, nullptr, false);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(pixel(*rgba, 0, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(*rgba, 1, 0), (std::array<std::uint8_t, 4>{132, 0, 0, 255}));
  }
  // Alpha is read only when asked for and when bits lie outside the masks.
  {
    auto layout = *x11_pixel_layout(facts_with(32, 32, 32), 1, 1, 32);
    std::vector<std::uint8_t> bytes = {1, 2, 3, 128};
    EXPECT_EQ(pixel(*x11_image_to_rgba(bytes.data(), 4, 1, 1, layout, m24, nullptr, true), 0, 0)[3], 128);
    EXPECT_EQ(pixel(*x11_image_to_rgba(bytes.data(), 4, 1, 1, layout, m24, nullptr, false), 0, 0)[3], 255);
  }
  // DirectColor: each channel indexes the map.
  {
    auto layout = *x11_pixel_layout(facts_with(24, 32, 32), 1, 1, 24);
    DirectColorMap map(256, {0, 0, 0});
    map[1] = {11, 12, 13};
    map[2] = {21, 22, 23};
    map[3] = {31, 32, 33};
    std::vector<std::uint8_t> bytes = {3, 2, 1, 0};  // r=1 g=2 b=3
    auto rgba = x11_image_to_rgba(bytes.data(), 4, 1, 1, layout, m24, &map, false);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(pixel(*rgba, 0, 0), (std::array<std::uint8_t, 4>{11, 22, 33, 255}));
  }
  // A short buffer is refused with both lengths.
  auto layout = *x11_pixel_layout(facts_with(24, 32, 32), 2, 2, 24);
  std::vector<std::uint8_t> short_bytes(15);
  auto refused = x11_image_to_rgba(short_bytes.data(), short_bytes.size(), 2, 2, layout, m24, nullptr, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "pixel buffer length 15 != expected 16 (2x2)");
}

TEST(X11Convert, VisualChecksRefuseWhatCannotBeConverted) {
  X11SetupFacts f = facts_with(24, 32, 32);
  f.visuals = {{0x21, 4, 8, 256, 0xFF0000, 0xFF00, 0xFF},  {0x22, 3, 8, 256, 0, 0, 0},
               {0x23, 4, 8, 256, 0, 0xFF00, 0xFF},         {0x24, 4, 8, 256, 0xF0F000, 0xFF, 0xF00},
               {0x25, 4, 8, 256, 0xFF0000, 0xFF0000, 0xFF}};
  struct Case {
    std::uint32_t visual;
    std::string error;
  } cases[] = {{0x21, ""},
               {0x99, "unknown X11 visual 0x99 for depth 24"},
               {0x22, "unsupported X11 visual class PseudoColor for visual 0x22"},
               {0x23, "X11 red mask is zero"},
               {0x24, "X11 red mask 0xf0f000 is not contiguous"},
               {0x25, "overlapping RGB masks for X11 visual 0x25"}};
  for (const auto& c : cases) {
    auto r = check_visual(nullptr, f, 0, c.visual, 24);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// ---- Zoom cut and routes ------------------------------------------------

std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &cs);
  tjDestroy(h);
  return {w, ht};
}

TEST(ZoomCut, PadsClampsAndScales) {
  struct Case {
    std::uint32_t W, H;
    double x1, y1, x2, y2;
    double ox, oy, scale;
    std::uint32_t w, h;
  } cases[] = {
      {1000, 800, 10, 20, 110, 70, 0, 10, 1.0, 130, 70},
      {3000, 2000, 1000, 500, 2000, 1000, 800, 400, 2.8, 500, 250},
      {100, 100, 5, 5, 5.5, 5.5, 4, 4, 1.0, 1, 1},
      {1000, 100, 100, 0, 100 + 500.0 / 1.4, 10, 28, 0, 1.0, 500, 12},  // exactly 500 wide: not scaled
      {800, 600, 700, 500, 900, 700, 660, 460, 1.0, 140, 140},   // clamped to the picture
  };
  for (const auto& c : cases) {
    auto z = zoom_from_picture(core::image::filled(c.W, c.H, 40, 80, 120), c.x1, c.y1, c.x2, c.y2);
    ASSERT_TRUE(z) << z.error();
    EXPECT_EQ(z->origin_x, c.ox);
    EXPECT_EQ(z->origin_y, c.oy);
    EXPECT_NEAR(z->scale, c.scale, 1e-9);
    EXPECT_EQ(z->width, c.w);
    EXPECT_EQ(z->height, c.h);
    EXPECT_EQ(jpeg_size(z->jpeg), (std::pair<int, int>(c.w, c.h)));
  }
}

TEST(CaptureRoutes, ListsFollowTheSession) {
  using session::Compositor;
  using session::WaylandMode;
  using W = WindowCaptureRoute;
  EXPECT_EQ(window_capture_routes({WaylandMode::not_wayland, Compositor::other}), std::vector<W>{W::X11Chain});
  EXPECT_EQ(window_capture_routes({WaylandMode::wayland, Compositor::hyprland}), std::vector<W>{W::X11Chain});
  EXPECT_EQ(window_capture_routes({WaylandMode::native_wayland, Compositor::hyprland}),
            (std::vector<W>{W::KWinExact, W::HyprlandExport}));
  EXPECT_EQ(window_capture_routes({WaylandMode::native_wayland, Compositor::other}),
            (std::vector<W>{W::KWinExact, W::NiriWindow, W::GnomeHelper, W::ExtToplevel, W::SwayCrop}));
  EXPECT_EQ(display_capture_routes({WaylandMode::native_wayland, Compositor::kiv_compositor}).size(), 6u);
  EXPECT_EQ(display_capture_routes({WaylandMode::native_wayland, Compositor::hyprland}).size(), 8u);
  EXPECT_EQ(display_capture_routes({WaylandMode::not_wayland, Compositor::other}),
            std::vector<DisplayCaptureRoute>{DisplayCaptureRoute::X11Root});
  EXPECT_EQ(no_route_message("window capture"), "no Linux window capture route applies to this desktop");
  SurfaceIdentityUnproven refusal{42, "why"};
  EXPECT_EQ(refusal.message(), "surface_identity_unproven: Wayland capture cannot prove pixels belong to window 42: why");
}

// ---- Helper programs ------------------------------------------------------

TEST(ChildRun, NullInputCleanEnvironmentDeadlineAndReaping) {
  ::setenv("KIV_CAPTURE_SECRET_TEST", "leak", 1);
  auto env = run_child({"env"}, {"HOME"}, std::chrono::seconds(5));
  ::unsetenv("KIV_CAPTURE_SECRET_TEST");
  ASSERT_EQ(env.end, ChildOutcome::End::exited);
  EXPECT_EQ(env.out.find("KIV_CAPTURE_SECRET_TEST"), std::string::npos);
  EXPECT_NE(env.out.find("PATH="), std::string::npos);
  // cat ends at once on /dev/null instead of reading the driver's input.
  auto cat = run_child({"cat"}, {}, std::chrono::seconds(5));
  EXPECT_EQ(cat.end, ChildOutcome::End::exited);
  EXPECT_EQ(cat.code, 0);
  EXPECT_TRUE(cat.out.empty());
  // A child that outlives its deadline is killed with its group and reaped.
  const auto start = std::chrono::steady_clock::now();
  auto late = run_child({"sh", "-c", "sleep 30 & sleep 30"}, {}, std::chrono::milliseconds(200));
  EXPECT_EQ(late.end, ChildOutcome::End::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // What an exited child left in its group goes with it.
  auto left = run_child({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, {}, std::chrono::seconds(5));
  ASSERT_EQ(left.end, ChildOutcome::End::exited);
  const std::string stat_path = "/proc/" + std::to_string(std::stoi(left.out)) + "/stat";
  std::string state = "?";
  for (int i = 0; i < 100 && !(state.empty() || state == "Z"); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream stat(stat_path);
    std::string pid_field, comm;
    state.clear();
    stat >> pid_field >> comm >> state;
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
  auto missing = run_child({"kiv-no-such-program"}, {}, std::chrono::seconds(1));
  EXPECT_EQ(missing.end, ChildOutcome::End::spawn_failed);
  auto failing = run_child({"sh", "-c", "printf '  bad\\377 thing  ' >&2; exit 3"}, {}, std::chrono::seconds(5));
  EXPECT_EQ(describe_exit(failing), "exit status: 3");
  EXPECT_EQ(stderr_excerpt(failing.err), "bad\xEF\xBF\xBD thing");
  EXPECT_EQ(stderr_excerpt(std::string(2000, 'x')).size(), 512u);
}

// ---- Xvfb ---------------------------------------------------------------

// A solid-colour window of the test's own, override-redirect so that its
// place and stacking are exactly what the test asks for.
class SolidWindow {
 public:
  SolidWindow(xcb_connection_t* c, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
              std::uint32_t pixel, bool map = true)
      : c_(c) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    id_ = xcb_generate_id(c);
    const std::uint32_t values[] = {pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id_, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (map) xcb_map_window(c, id_);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: mapped and painted
  }
  ~SolidWindow() {
    xcb_destroy_window(c_, id_);
    xcb_flush(c_);
  }
  xcb_window_t id() const { return id_; }

 private:
  xcb_connection_t* c_;
  xcb_window_t id_ = 0;
};

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& desk = kiv::testing::shared_desktop();
    ASSERT_TRUE(desk.require(kiv::testing::Component::x11));
    desk.export_environment(kiv::testing::Session::x11);
    session::detect_wayland_session();
    c_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
  }
  void TearDown() override {
    if (c_) xcb_disconnect(c_);
  }
  static void expect_solid(const RgbaImage& img, std::array<std::uint8_t, 3> rgb) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
      if (img.pixels[i] != rgb[0] || img.pixels[i + 1] != rgb[1] || img.pixels[i + 2] != rgb[2]) ++wrong;
    EXPECT_EQ(wrong, 0u) << "pixels that are not the window's colour";
  }
  xcb_connection_t* c_ = nullptr;
};

TEST_F(X11Capture, WindowPixelsComeBackAtTheWindowsSize) {
  SolidWindow tomato(c_, 40, 30, 160, 90, 0xFF6347);
  auto png = capture_window(tomato.id(), std::nullopt);
  ASSERT_TRUE(png) << png.error();
  auto img = core::image::decode_png(*png, 1 << 26);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 160u);
  EXPECT_EQ(img->height, 90u);
  EXPECT_EQ(pixel(*img, 80, 45), (std::array<std::uint8_t, 4>{0xFF, 0x63, 0x47, 255}));
  expect_solid(*img, {0xFF, 0x63, 0x47});
  // The three direct back ends agree on the same window.
  auto shm = mit_shm_backend(tomato.id());
  auto get = getimage_backend(tomato.id());
  ASSERT_TRUE(shm) << shm.error();
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ(core::image::decode_png(*shm, 1 << 26)->pixels, img->pixels);
  EXPECT_EQ(core::image::decode_png(*get, 1 << 26)->pixels, img->pixels);
  auto im = imagemagick_backend(tomato.id());
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(core::image::decode_png(*im, 1 << 26)->pixels, img->pixels);
}

TEST_F(X11Capture, CoveredAndOffScreenWindowsGiveTheirOwnPixelsOrARefusal) {
  SolidWindow green(c_, 300, 200, 200, 150, 0x2E8B57);
  SolidWindow cover(c_, 350, 250, 100, 100, 0xFF6347);  // stacked above, overlapping
  auto place = x11_window_placement(green.id());
  ASSERT_TRUE(place) << place.error();
  EXPECT_TRUE(place->overlapped);
  EXPECT_TRUE(place->on_screen);
  auto covered = capture_window_rgba(green.id(), std::nullopt);
  if (covered) {
    EXPECT_EQ(covered->width, 200u);
    EXPECT_EQ(covered->height, 150u);
    expect_solid(*covered, {0x2E, 0x8B, 0x57});
  } else {
    EXPECT_NE(covered.error().find("covered"), std::string::npos) << covered.error();
  }
  // Partly off the screen: never a cropped image with a shifted origin.
  SolidWindow off(c_, -100, 500, 300, 120, 0x663399);
  place = x11_window_placement(off.id());
  ASSERT_TRUE(place);
  EXPECT_FALSE(place->on_screen);
  auto shifted = capture_window_rgba(off.id(), std::nullopt);
  if (shifted) {
    EXPECT_EQ(shifted->width, 300u);
    EXPECT_EQ(shifted->height, 120u);
    expect_solid(*shifted, {0x66, 0x33, 0x99});
  } else {
    EXPECT_NE(shifted.error().find("off the screen"), std::string::npos) << shifted.error();
  }
  // Unmapped: refused.
  SolidWindow hidden(c_, 10, 10, 50, 50, 0x000080, false);
  auto none = capture_window_rgba(hidden.id(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("not viewable"), std::string::npos) << none.error();
}

TEST_F(X11Capture, UnknownWindowsFailInEveryBackEnd) {
  auto r = capture_window_rgba(0x1FFFFFFFFull, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("all Linux window capture backends failed\n- XShm: "), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("X11 window id 8589934591 does not fit u32"), std::string::npos);
  EXPECT_NE(r.error().find("- ImageMagick: window 8589934591 no longer exists"), std::string::npos);
  EXPECT_FALSE(x11_window_exists(0x1FFFFFFFFull));
  {
    const std::string saved = std::getenv("DISPLAY");
    ::setenv("DISPLAY", ":999", 1);  // no such server
    EXPECT_EQ(x11_root_readability_task(), RootReadability::Undetermined);
    ::setenv("DISPLAY", saved.c_str(), 1);
  }
  SolidWindow gone(c_, 0, 0, 10, 10, 0);
  const auto id = gone.id();
  xcb_destroy_window(c_, id);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  EXPECT_FALSE(x11_window_exists(id));
  EXPECT_FALSE(capture_window_rgba(id, std::nullopt));
}

TEST_F(X11Capture, RootAndCompositeDesktopShowTheWindows) {
  SolidWindow a(c_, 600, 100, 120, 80, 0x4682B4);
  SolidWindow b(c_, 650, 140, 120, 80, 0xFFD700);
  x11_fallback() = false;
  auto desktop = capture_display_rgba();
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_FALSE(x11_fallback());
  EXPECT_EQ(pixel(*desktop, 610, 110), (std::array<std::uint8_t, 4>{0x46, 0x82, 0xB4, 255}));
  EXPECT_EQ(pixel(*desktop, 700, 200), (std::array<std::uint8_t, 4>{0xFF, 0xD7, 0x00, 255}));
  auto probe = probe_screen_size();
  auto* main = std::get_if<MainDisplaySize>(&probe);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->width, desktop->width);
  EXPECT_EQ(main->height, desktop->height);
  EXPECT_EQ(main->scale, 1.0);
  EXPECT_EQ(x11_root_readability_task(), RootReadability::Readable);
  // The root is read through the shared segment like any window.
  const xcb_window_t root_id = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  auto shm_root = mit_shm_capture(root_id);
  ASSERT_TRUE(shm_root) << shm_root.error();
  // The composed desktop paints the same windows in stacking order.
  const xcb_setup_t* setup = xcb_get_setup(c_);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  auto composed = composite_x11_desktop(c_, read_setup_facts(setup), screen->root, screen->width_in_pixels,
                                        screen->height_in_pixels);
  ASSERT_TRUE(composed) << composed.error();
  EXPECT_EQ(pixel(*composed, 610, 110), pixel(*desktop, 610, 110));
  EXPECT_EQ(pixel(*composed, 700, 200), pixel(*desktop, 700, 200));
}

// A private Xvfb with its own screen depth or default visual class.
class PrivateXvfb {
 public:
  explicit PrivateXvfb(std::vector<std::string> screen_args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(fds[1], 3);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
      args.insert(args.end(), screen_args.begin(), screen_args.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXvfb() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(X11PixelLayouts, SixteenBitDirectColorAndPseudoColorScreens) {
  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved ? saved : "";
  struct Case {
    std::vector<std::string> screen;
    std::uint32_t pixel;
    bool refused;
  } cases[] = {
      {{"-screen", "0", "320x240x16"}, 0xF800, false},
      {{"-screen", "0", "320x240x24", "-cc", "5"}, 0x402010, false},
      {{"-screen", "0", "320x240x8"}, 3, true},
  };
  for (const auto& c : cases) {
    PrivateXvfb server(c.screen);
    ASSERT_FALSE(server.display().empty());
    ::setenv("DISPLAY", server.display().c_str(), 1);
    xcb_connection_t* conn = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(conn), 0);
    {
      SolidWindow w(conn, 10, 10, 64, 48, c.pixel);
      if (c.refused) {
        // The protocol paths refuse 8 bits per pixel; the chain then reads
        // the window through import, which must still give its true colour.
        auto shm = mit_shm_capture(w.id());
        ASSERT_FALSE(shm);
        EXPECT_NE(shm.error().find("unsupported X11 bits-per-pixel 8 for depth 8"), std::string::npos) << shm.error();
      }
      auto image = capture_window_rgba(w.id(), std::nullopt);
      {
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, 64u);
        // What the server itself says the pixel value looks like.
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        auto* colours = xcb_query_colors_reply(
            conn, xcb_query_colors(conn, screen->default_colormap, 1, &c.pixel), nullptr);
        ASSERT_NE(colours, nullptr);
        const xcb_rgb_t rgb = xcb_query_colors_colors(colours)[0];
        std::free(colours);
        auto centre = pixel(*image, 32, 24);
        EXPECT_NEAR(centre[0], (rgb.red + 128) / 257, 1);
        EXPECT_NEAR(centre[1], (rgb.green + 128) / 257, 1);
        EXPECT_NEAR(centre[2], (rgb.blue + 128) / 257, 1);
      }
    }
    xcb_disconnect(conn);
  }
  if (restore.empty()) ::unsetenv("DISPLAY");
  else ::setenv("DISPLAY", restore.c_str(), 1);
}

}  // namespace
}  // namespace kiv::platform::capture
