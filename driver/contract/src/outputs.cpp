#include "kiv/contract/outputs.hpp"

#include <algorithm>

#include "kiv/contract/cursor.hpp"
#include "kiv/contract/field_schemas.hpp"
#include "kiv/contract/record_builder.hpp"
#include "kiv/contract/schema.hpp"
#include "kiv/contract/verification.hpp"

namespace kiv::contract {
namespace {

// Reads an open record: the named fields by the record's rules, then every
// other member into `extra_fields`.
template <class T>
Expected<T, std::string> read_open(const Json& value) {
  T record{};
  const RecordDesc& desc = T::describe();
  if (auto err = desc.read(value, &record)) return unexpected(std::move(*err));
  const auto keys = desc.keys();
  for (const auto& [key, member] : value.items())
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) record.extra_fields.emplace(key, AnyJson(member));
  return record;
}

// Writes an open record: the named fields, then the kept members by key. A
// kept member never overwrites a named field.
template <class T>
Json write_open(const T& record) {
  const RecordDesc& desc = T::describe();
  Json out = write_record(desc, &record);
  const auto keys = desc.keys();
  for (const auto& [key, member] : record.extra_fields)
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) out[key] = member.get();
  return out;
}

// ---- Overlay capture report ----

constexpr const char* kStatusDoc = "How a Driver-owned desktop capture treated Driver-owned overlay pixels.";
constexpr const char* kStatusWordDocs[] = {
    "Overlay windows were on screen and were kept out of the pixels.",
    "No Driver overlay pixels were on screen, so there was nothing to keep out.",
    "Overlay pixels may be in the capture; `reason` says why.",
};

Json overlay_status_schema(SchemaGen&) {
  Json variants = Json::array();
  const auto& words = enum_desc<AgentOverlayCaptureStatus>().words;
  for (std::size_t i = 0; i < words.size(); ++i)
    variants.push_back(Json{{"type", "string"}, {"const", std::string(words[i])}, {"description", kStatusWordDocs[i]}});
  return Json{{"oneOf", std::move(variants)}};
}

constexpr const char* kOverlayDoc = "Report attached to desktop captures about Driver-owned overlay pixels.";
constexpr const char* kMethodDoc = "Native mechanism that kept the overlay out, when `status` is `excluded`.";
constexpr const char* kReasonDoc = "Why the overlay could not be kept out, when `status` is `not_excluded`.";

// The report is described twice: its schema does not list `method` and
// `reason` as required and its writer leaves them out when absent, while
// its reader wants all three values in the array form.
const RecordDesc& overlay_schema_desc() {
  using O = AgentOverlayCapture;
  static const RecordDesc d = RecordBuilder<O>("AgentOverlayCapture")
                                  .doc(kOverlayDoc)
                                  .deny_unknown()
                                  .req<&O::status>("status")
                                  .dflt<&O::method>("method", {.doc = kMethodDoc, .omit_default = true})
                                  .dflt<&O::reason>("reason", {.doc = kReasonDoc, .omit_default = true})
                                  .build();
  return d;
}

const RecordDesc& overlay_reader_desc() {
  using O = AgentOverlayCapture;
  static const RecordDesc d = RecordBuilder<O>("AgentOverlayCapture")
                                  .deny_unknown()
                                  .req<&O::status>("status")
                                  .opt<&O::method>("method")
                                  .opt<&O::reason>("reason")
                                  .build();
  return d;
}

bool overlay_report_fits_status(const AgentOverlayCapture& o) {
  switch (o.status) {
    case AgentOverlayCaptureStatus::excluded: return o.method && !o.reason;
    case AgentOverlayCaptureStatus::not_excluded: return o.reason && !o.method;
    case AgentOverlayCaptureStatus::not_present: return !o.method && !o.reason;
  }
  return false;
}

constexpr const char* kOverlayFieldDoc =
    "Whether the Driver's own overlay pixels (agent cursor, session pill)\nwere kept out of this capture. Absent from "
    "producers that predate the\nreport.";

// ---- Sessions ----

constexpr const char* kSessionOutputDoc = "Content-free lifecycle state safe for an ordinary agent transport.";
constexpr const char* kSessionLabelDoc = "Sanitized public label, or null for an unnamed implicit session.";
constexpr const char* kEndSessionDoc = "Successful structured result returned by `end_session`.";

}  // namespace

const EnumDesc& kiv_enum_desc(AgentOverlayCaptureStatus*) {
  static const EnumDesc d{
      "AgentOverlayCaptureStatus", {"excluded", "not_present", "not_excluded"}, kStatusDoc, overlay_status_schema};
  return d;
}

ReadError AgentOverlayCapture::read_json(const Json& value, AgentOverlayCapture& out) {
  return overlay_reader_desc().read(value, &out);
}
void AgentOverlayCapture::write_json(const AgentOverlayCapture& value, Json& out) {
  overlay_schema_desc().write(&value, out);
}
Json AgentOverlayCapture::json_schema(SchemaGen& gen) { return overlay_schema_desc().field_schema(gen); }

const RecordDesc& DesktopStateOutput::describe() {
  using D = DesktopStateOutput;
  static const RecordDesc d =
      RecordBuilder<D>("DesktopStateOutput")
          .object_only()
          .req<&D::platform>("platform", {.schema = platform_schema})
          .req<&D::display>("display")
          .req<&D::screenshot_width>("screenshot_width", {.schema = integer_schema})
          .req<&D::screenshot_height>("screenshot_height", {.schema = integer_schema})
          .req<&D::screen_width>("screen_width", {.schema = integer_schema})
          .req<&D::screen_height>("screen_height", {.schema = integer_schema})
          .req<&D::scale_factor>("scale_factor", {.schema = number_schema})
          .req<&D::screenshot_mime_type>("screenshot_mime_type", {.schema = png_mime_schema})
          .dflt<&D::screenshot_file_path>("screenshot_file_path", {.schema = string_schema, .omit_default = true})
          .dflt<&D::agent_overlay_capture>("agent_overlay_capture", {.doc = kOverlayFieldDoc, .omit_default = true})
          .check([](const D& r) -> ReadError {
            if (r.screenshot_mime_type != "image/png") return std::string("screenshot_mime_type must be image/png");
            if (r.agent_overlay_capture && !overlay_report_fits_status(*r.agent_overlay_capture))
              return std::string(
                  "agent_overlay_capture: excluded requires only method, not_excluded requires only reason, "
                  "not_present carries neither");
            return std::nullopt;
          })
          .build();
  return d;
}

const RecordDesc& ScreenSizeOutput::describe() {
  using S = ScreenSizeOutput;
  static const RecordDesc d = RecordBuilder<S>("ScreenSizeOutput")
                                  .object_only()
                                  .req<&S::width>("width", {.schema = number_schema})
                                  .req<&S::height>("height", {.schema = number_schema})
                                  .req<&S::scale_factor>("scale_factor", {.schema = number_schema})
                                  .build();
  return d;
}

const RecordDesc& CursorPositionOutput::describe() {
  using C = CursorPositionOutput;
  static const RecordDesc d =
      RecordBuilder<C>("CursorPositionOutput")
          .object_only()
          .dflt<&C::x>("x", {.schema = number_schema, .omit_default = true})
          .dflt<&C::y>("y", {.schema = number_schema, .omit_default = true})
          .dflt<&C::available>("available", {.schema = boolean_schema, .omit_default = true})
          .dflt<&C::source>("source", {.schema = string_schema, .omit_default = true})
          .build();
  return d;
}

template <>
Expected<DesktopStateOutput, std::string> read<DesktopStateOutput>(const Json& value) {
  return read_open<DesktopStateOutput>(value);
}
template <>
Expected<ScreenSizeOutput, std::string> read<ScreenSizeOutput>(const Json& value) {
  return read_open<ScreenSizeOutput>(value);
}
template <>
Expected<CursorPositionOutput, std::string> read<CursorPositionOutput>(const Json& value) {
  return read_open<CursorPositionOutput>(value);
}
Json to_json(const DesktopStateOutput& record) { return write_open(record); }
Json to_json(const ScreenSizeOutput& record) { return write_open(record); }
Json to_json(const CursorPositionOutput& record) { return write_open(record); }

ReadError check_desktop_state_output(const Json& value) { return check_output<DesktopStateOutput>(value); }
ReadError check_screen_size_output(const Json& value) { return check_output<ScreenSizeOutput>(value); }
ReadError check_cursor_position_output(const Json& value) { return check_output<CursorPositionOutput>(value); }

Json desktop_state_output_schema() {
  Json schema = schema_of<DesktopStateOutput>(contract_schema_settings());
  // Members the record does not name are kept, so the generated schema
  // admits them.
  schema["additionalProperties"] = true;
  return compact_output_schema(std::move(schema), /*open_root=*/true);
}

const RecordDesc& ClipboardReadOutput::describe() {
  using C = ClipboardReadOutput;
  static const RecordDesc d = RecordBuilder<C>("ClipboardReadOutput")
                                  .req<&C::supported>("supported")
                                  .req<&C::types>("types")
                                  .opt<&C::text>("text", {.schema = outputs_anyof_schema})
                                  .req<&C::privacy_sensitive>("privacy_sensitive")
                                  .req<&C::content_redacted_from_telemetry>("content_redacted_from_telemetry")
                                  .check([](const C& r) -> ReadError {
                                    if (!r.supported) return std::string("successful clipboard reads must be supported");
                                    if (!r.privacy_sensitive || !r.content_redacted_from_telemetry)
                                      return std::string("clipboard privacy metadata must remain enabled");
                                    return std::nullopt;
                                  })
                                  .build();
  return d;
}

const RecordDesc& ClipboardWriteOutput::describe() {
  using C = ClipboardWriteOutput;
  static const RecordDesc d =
      RecordBuilder<C>("ClipboardWriteOutput")
          .req<&C::supported>("supported")
          .req<&C::written_type>("written_type")
          .req<&C::types>("types")
          .req<&C::privacy_sensitive>("privacy_sensitive")
          .req<&C::content_redacted_from_telemetry>("content_redacted_from_telemetry")
          .check([](const C& r) -> ReadError {
            if (!r.supported) return std::string("successful clipboard writes must be supported");
            if (r.written_type != "text" && r.written_type != "image" && r.written_type != "file_url")
              return std::string("written_type must be text, image, or file_url");
            if (!r.privacy_sensitive || !r.content_redacted_from_telemetry)
              return std::string("clipboard privacy metadata must remain enabled");
            return std::nullopt;
          })
          .build();
  return d;
}

ReadError check_clipboard_read_output(const Json& value) { return check_output<ClipboardReadOutput>(value); }
ReadError check_clipboard_write_output(const Json& value) { return check_output<ClipboardWriteOutput>(value); }

const RecordDesc& SessionOutput::describe() {
  using S = SessionOutput;
  static const RecordDesc d = RecordBuilder<S>("SessionOutput")
                                  .doc(kSessionOutputDoc)
                                  .opt<&S::session>("session", {.doc = kSessionLabelDoc, .schema = outputs_anyof_schema})
                                  .req<&S::implicit>("implicit")
                                  .req<&S::state>("state")
                                  .req<&S::client_kind>("client_kind")
                                  .req<&S::transport>("transport")
                                  .req<&S::cursor_visible>("cursor_visible")
                                  .req<&S::recording_active>("recording_active")
                                  .req<&S::idle_seconds>("idle_seconds")
                                  .req<&S::expires_in_seconds>("expires_in_seconds")
                                  .build();
  return d;
}

const RecordDesc& ListSessionsOutput::describe() {
  using L = ListSessionsOutput;
  static const RecordDesc d = RecordBuilder<L>("ListSessionsOutput")
                                  .req<&L::sessions>("sessions")
                                  .opt<&L::next_cursor>("next_cursor", {.schema = outputs_anyof_schema})
                                  .build();
  return d;
}

const RecordDesc& EndSessionOutput::describe() {
  using E = EndSessionOutput;
  static const RecordDesc d = RecordBuilder<E>("EndSessionOutput")
                                  .doc(kEndSessionDoc)
                                  .req<&E::session>("session")
                                  .req<&E::active>("active", {.schema = inactive_schema})
                                  .check([](const E& r) -> ReadError {
                                    if (r.active) return std::string("active must be false");
                                    return std::nullopt;
                                  })
                                  .build();
  return d;
}

ReadError check_session_output(const Json& value) { return check_output<SessionOutput>(value); }
ReadError check_list_sessions_output(const Json& value) { return check_output<ListSessionsOutput>(value); }
ReadError check_end_session_output(const Json& value) { return check_output<EndSessionOutput>(value); }
ReadError check_verify_state_output(const Json& value) { return check_output<VerifyStateOutput>(value); }

Json compact_output_schema(Json schema, bool open_root) {
  strip_schema_annotations(schema);
  schema["additionalProperties"] = open_root;
  if (!schema.contains("properties")) schema["properties"] = Json::object();
  return schema;
}

}  // namespace kiv::contract
