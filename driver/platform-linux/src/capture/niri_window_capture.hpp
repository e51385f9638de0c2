// niri's window route when the window cannot be captured on its own: niri's
// layout report says where the window lies, the output showing it is copied
// and turned into its logical orientation, and the window is cut out. The
// pixels count only when niri reports the same placement before and after
// the copy and the copy is of that output, in that orientation and size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "capture/x11_image.hpp"
#include "compositor/niri_layout.hpp"
#include "kiv/contract/expected.hpp"

namespace kiv::platform::capture {

struct PixelRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// Where niri shows the window at one moment, in physical pixels of its
// output in logical orientation.
struct NiriWindowSample {
  std::string output_name;
  PixelRect crop;
  PixelRect output_rect;
  double scale = 1;
  std::uint32_t expected_width = 0, expected_height = 0;
  std::uint32_t window_width = 0, window_height = 0;
  std::uint32_t transform = 0;
  bool operator==(const NiriWindowSample&) const = default;
};

// One copied output, oriented.
struct NiriOutputCapture {
  RgbaImage image;
  std::string output_name;
  std::uint32_t transform = 0;
};

// A logical rectangle scaled and rounded (halves away from zero) to
// physical pixels; none outside the 32-bit ranges, for an empty size or
// above 64 Mi pixels.
std::optional<PixelRect> logical_to_physical_rect(double x, double y, double width, double height);

// The rectangle cut out of the image, its origin clamped to 0 and its size
// to the image: "{label} origin ({x},{y}) is outside captured output {W}x{H}"
// or "{label} has empty capture geometry".
Expected<RgbaImage, std::string> crop_to_rect(const RgbaImage& image, const PixelRect& rect, const std::string& label);

// A copy of an output with niri transform code `code` turned into logical
// orientation: 0-3 quarter turns clockwise, 4 mirrored left to right, 6 top
// to bottom; 5 and 7 refused.
Expected<RgbaImage, std::string> orient_niri_copy(RgbaImage image, std::uint32_t code);

// The window's record in the snapshot, checked against the owner pid when
// one is given; otherwise the refusal sentence.
Expected<compositor::NiriWindowState, std::string> prove_niri_window(const compositor::NiriLayoutSnapshot& snapshot,
                                                                    std::uint64_t window,
                                                                    std::optional<std::uint32_t> owner_pid);
// Where the snapshot shows the window, as one sample; each refusal has its
// own sentence.
Expected<NiriWindowSample, std::string> sample_from_snapshot(const compositor::NiriLayoutSnapshot& snapshot,
                                                             std::uint64_t window,
                                                             std::optional<std::uint32_t> owner_pid);
// The same from a fresh snapshot read before the deadline.
Expected<NiriWindowSample, std::string> sample_niri_window(std::uint64_t window, std::optional<std::uint32_t> owner_pid,
                                                           std::chrono::steady_clock::time_point deadline);

// The transform code of every enabled output, from one fresh snapshot.
Expected<std::map<std::string, std::uint32_t>, std::string> niri_output_transforms();
// One output (niri's first when none is named) copied through screencopy and
// turned by niri's transform, which must be the same before and after the
// copy.
Expected<NiriOutputCapture, std::string> capture_niri_output(const std::optional<std::string>& output);

// niri's whole desktop: with one enabled output its copy; with several,
// each copied by name and placed at its logical position on one canvas
// (a copy at a uniform multiple of its logical size is scaled to it).
Expected<RgbaImage, std::string> capture_niri_desktop();

// What the route reads from niri and the compositor; each call is bounded
// by the deadline it is given.
struct NiriWindowSources {
  std::function<Expected<NiriWindowSample, std::string>(std::chrono::steady_clock::time_point)> sample;
  std::function<Expected<NiriOutputCapture, std::string>(const std::string& output)> capture_output;
  std::function<void(std::chrono::milliseconds)> sleep;  // the pause between samples
};

// Steps after the direct capture failed: wait until two samples in a row
// agree (30 ms apart, at most five, within a second), copy that output,
// sample again and check name, orientation and size, then crop and fit.
// Failures carry the sentences the route reports after "niri: ".
Expected<RgbaImage, std::string> niri_window_from_output(std::uint64_t window, const NiriWindowSources& sources,
                                                         std::chrono::steady_clock::time_point deadline);

}  // namespace kiv::platform::capture
