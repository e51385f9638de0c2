#include "kiv/core/sessions/zoom.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "kiv/core/pipeline/refusal.hpp"
#include "kiv/core/sessions/blocking.hpp"

namespace kiv::core {
namespace {

std::string whole(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

class ZoomTool : public DriverTool {
 public:
  ZoomTool(std::shared_ptr<SnapshotStore> store, std::shared_ptr<ZoomCropper> cropper, ToolDescriptor descriptor)
      : store_(std::move(store)), cropper_(std::move(cropper)), descriptor_(std::move(descriptor)) {}

  const ToolDescriptor& definition() const override { return descriptor_; }

  Task<ToolResult> call(const Json& args, const CallContext&) override {
    if (!args.is_object()) co_return error_result_from_str("Missing required integer field: window_id");
    // 1. window_id.
    auto w = args.find("window_id");
    if (w == args.end() || !w->is_number_unsigned())
      co_return error_result_from_str("Missing required integer field: window_id");
    const std::uint64_t window_id = w->get<std::uint64_t>();
    // 2. pid.
    std::optional<std::int32_t> pid;
    if (auto p = args.find("pid"); p != args.end()) {
      if (!p->is_number_unsigned() || p->get<std::uint64_t>() < 1 || p->get<std::uint64_t>() > 2147483647)
        co_return error_result_from_str("pid must be a positive 32-bit integer");
      pid = static_cast<std::int32_t>(p->get<std::uint64_t>());
    }
    // 3. The calling session.
    OwnerLabel owner;
    if (auto s = args.find("_session_id"); s != args.end() && s->is_string()) owner = s->get<std::string>();
    // 4. The screenshot frame.
    SessionWindowFrame frame;
    if (pid) {
      auto resolved = store_->resolve_window_pixel_frame(*pid, window_id, owner);
      if (auto* refusal = std::get_if<ToolResult>(&resolved)) co_return std::move(*refusal);
      const auto& f = std::get<WindowPixelFrame>(resolved);
      frame = SessionWindowFrame{*pid, f.window_id, f.frame_id, f.pixel_scale, f.snapshot_key};
    } else {
      auto frames = store_->find_session_window_frames(window_id, owner, 2);
      if (frames.size() != 1)
        co_return window_pixels_unresolved_hint(std::nullopt, window_id, PixelsUnresolvedReason::window_never_read);
      frame = frames.front();
    }
    // 5, 6. The region.
    double c[4] = {0, 0, 0, 0};
    const char* names[4] = {"x1", "y1", "x2", "y2"};
    for (int i = 0; i < 4; ++i) {
      auto it = args.find(names[i]);
      if (it == args.end() || !it->is_number()) co_return error_result_from_str(std::string("Missing ") + names[i]);
      c[i] = it->get<double>();
    }
    if (c[0] >= c[2] || c[1] >= c[3]) co_return error_result_from_str("x2 must be > x1 and y2 must be > y1");
    // 7. The crop, in window pixels, on the blocking pool.
    for (double& v : c) v *= frame.pixel_scale;
    // The window's size when the snapshot's screenshot was taken, in window
    // pixels (0 when the record has no size).
    double expected_w = 0, expected_h = 0;
    if (auto snap = store_->find_current_snapshot(frame.pid, window_id, owner); snap && snap->frame) {
      expected_w = snap->frame->width * snap->frame->pixel_scale;
      expected_h = snap->frame->height * snap->frame->pixel_scale;
    }
    auto cropper = cropper_;
    auto cropped = std::make_shared<std::optional<Expected<ZoomCrop, std::string>>>();
    std::function<void()> work = [cropper, cropped, window_id, pid = frame.pid, x1 = c[0], y1 = c[1], x2 = c[2],
                                  y2 = c[3], expected_w, expected_h] {
      // The window is captured only for the process the snapshot proved.
      if (auto problem = cropper->owner_problem(window_id, pid)) {
        cropped->emplace(unexpected(std::move(*problem)));
        return;
      }
      cropped->emplace(cropper->crop_expecting(window_id, x1, y1, x2, y2, expected_w, expected_h));
    };
    auto failure = co_await run_on_blocking_pool(std::move(work));
    if (failure) co_return error_result_from_string("Task error: " + *failure);
    if (!cropped->has_value() || !**cropped)
      co_return error_result_from_string("Zoom failed: " + (cropped->has_value() ? (*cropped)->error() : ""));
    const ZoomCrop& crop = ***cropped;
    // 8, 9. The zoom context, only on the snapshot the crop was cut from.
    if (!store_->record_zoom_context(frame.pid, frame, owner, crop.origin_x, crop.origin_y, crop.zoom_factor))
      co_return zoom_context_missing_refusal(frame.pid, window_id);
    // 10. The image.
    ToolResult r;
    r.content.push_back(ToolContent::image_item(base64_encode(crop.jpeg), "image/jpeg"));
    r.content.push_back(ToolContent::text_item("Zoom (" + whole(c[0]) + "," + whole(c[1]) + ")–(" + whole(c[2]) + "," +
                                               whole(c[3]) + ") → " + std::to_string(crop.width) + "×" +
                                               std::to_string(crop.height) + " px JPEG."));
    Json s = Json::object();
    s["width"] = crop.width;
    s["height"] = crop.height;
    s["format"] = "jpeg";
    s["mime_type"] = "image/jpeg";
    r.set_structured(std::move(s));
    co_return r;
  }

 private:
  std::shared_ptr<SnapshotStore> store_;
  std::shared_ptr<ZoomCropper> cropper_;
  ToolDescriptor descriptor_;
};

}  // namespace

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

ToolDescriptor zoom_tool_descriptor() {
  ToolDescriptor d;
  d.name = "zoom";
  d.description =
      "Capture a cropped JPEG of a window region (x1,y1)–(x2,y2) in screenshot pixels, with 20% padding. Output is "
      "at most 500 px wide.";
  Json schema = Json::object();
  schema["type"] = "object";
  Json props = Json::object();
  props["window_id"] = {{"type", "integer"}, {"minimum", 0},
                        {"description", "Window id of the window captured by get_window_state."}};
  props["pid"] = {{"type", "integer"},
                  {"description",
                   "Optional target pid. When omitted, the driver resolves the unique current snapshot for this "
                   "session and window."}};
  props["x1"] = {{"type", "number"}, {"description", "Left edge of the region in window-local screenshot pixels."}};
  props["y1"] = {{"type", "number"}, {"description", "Top edge of the region in window-local screenshot pixels."}};
  props["x2"] = {{"type", "number"}, {"description", "Right edge of the region in window-local screenshot pixels."}};
  props["y2"] = {{"type", "number"}, {"description", "Bottom edge of the region in window-local screenshot pixels."}};
  schema["properties"] = std::move(props);
  schema["required"] = {"window_id", "x1", "y1", "x2", "y2"};
  d.input_schema = schema;
  d.read_only = true;
  return d;
}

std::shared_ptr<DriverTool> make_zoom_tool(std::shared_ptr<SnapshotStore> store, std::shared_ptr<ZoomCropper> cropper,
                                           ToolDescriptor descriptor) {
  return std::make_shared<ZoomTool>(std::move(store), std::move(cropper), std::move(descriptor));
}

}  // namespace kiv::core
