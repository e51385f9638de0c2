// Input through the driver's own compositor: one text line per input step
// over the inject socket ("h" hotkey, "k" key, "m" motion, "b" button, "t"
// text, "f" focus), each answered "ok" or "err <reason>". Every line names the
// target process ("root:<pid>"); desktop keyboard input needs a foreground
// target that an earlier focus step verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/platform/error.hpp"

namespace kiv::platform::compositor {

// Sends the lines and checks each answer in order: "ok" goes on; "err ..."
// is "kiv-compositor rejected the command[: reason]"; anything else is
// "unexpected kiv-compositor response: "...""
Result<Done> send_compositor_command(const std::vector<std::string>& lines);
// The check of one answer line (exposed for tests).
Result<Done> check_compositor_answer(const std::string& answer);

// A coordinate as the socket's lines carry it (a round-trip decimal with at
// least one fractional digit).
std::string kiv_compositor_coordinate(double v);

// The lines (exposed for tests); each refuses before anything is sent.
Result<std::string> kiv_compositor_hotkey_line(std::uint32_t pid, const std::vector<std::string>& keys);
Result<std::string> kiv_compositor_key_line(std::uint32_t pid, const std::string& key);
Result<std::vector<std::string>> kiv_compositor_click_lines(std::uint32_t pid, std::uint32_t count,
                                                            std::uint32_t button, double x, double y);
Result<std::string> kiv_compositor_type_line(std::uint32_t pid, const std::string& text);

Result<Done> kiv_compositor_hotkey(std::uint32_t pid, const std::vector<std::string>& keys);
Result<Done> kiv_compositor_key(std::uint32_t pid, const std::string& key);
Result<Done> kiv_compositor_click(std::uint32_t pid, std::uint32_t count, std::uint32_t button, double x, double y);
Result<Done> kiv_compositor_type(const std::string& text, std::uint32_t pid);

// A held drag between two window points of the process's window: the move
// to the start and the press, then `steps` motions along the straight line
// (the last at the end point), each followed by duration / steps (the whole
// duration for one step), then the release. Presses and motions pass the
// action's send gate; the release goes out on every path, also after a
// refused line or once the action's time is up. The first failure is the
// answer, else the release's.
Result<Done> kiv_compositor_drag(std::uint32_t pid, std::uint32_t button, std::pair<double, double> from,
                                 std::pair<double, double> to, std::uint32_t steps, std::chrono::milliseconds duration);

// The verified foreground target: set by a confirmed focus step, read by
// desktop keyboard input.
void record_kiv_compositor_foreground_target(std::uint32_t pid, std::uint64_t window);
void clear_kiv_compositor_foreground_target();
Result<std::pair<std::uint32_t, std::uint64_t>> kiv_compositor_foreground_target();

// Focuses the process's window ("f root:<pid>") and records it as verified.
Result<Done> kiv_compositor_focus(std::uint32_t pid, std::uint64_t window);

}  // namespace kiv::platform::compositor
