// Result records of the observation, clipboard and session tools, each with
// its output check (the check the tool-call pipeline runs on a tool's
// structured result before it leaves the driver).
//
// The desktop, screen-size and pointer-position results keep every member
// they do not name in `extra_fields`: read<T> collects them and to_json
// writes them back after the named fields. Their checks need nothing of
// them, so check_output<T> stays the plain record check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiv/contract/record.hpp"

namespace kiv::contract {

// Members of an open result that the record does not name, by key.
using ExtraFields = std::map<std::string, AnyJson>;

// ---- Desktop, screen and pointer position ----------------------------------

enum class ContractPlatform { macos, windows, linux };
KIV_ENUM(ContractPlatform, "macos", "windows", "linux")

// Its schema documents each word, so it is described by hand in the .cpp file.
enum class AgentOverlayCaptureStatus { excluded, not_present, not_excluded };
const EnumDesc& kiv_enum_desc(AgentOverlayCaptureStatus*);

// The report a desktop capture carries about the driver's own overlay
// pixels. Read from an object (unknown keys refused; `method` and `reason`
// may be absent or null) or from an array of all three values.
struct AgentOverlayCapture {
  AgentOverlayCaptureStatus status = AgentOverlayCaptureStatus::not_present;
  std::optional<std::string> method;
  std::optional<std::string> reason;
  friend bool operator==(const AgentOverlayCapture&, const AgentOverlayCapture&) = default;

  static ReadError read_json(const Json& value, AgentOverlayCapture& out);
  static void write_json(const AgentOverlayCapture& value, Json& out);
  static Json json_schema(SchemaGen& gen);
};

// Result of get_desktop_state. Valid only with the PNG media type and an
// overlay report whose fields fit its status.
struct DesktopStateOutput {
  ContractPlatform platform = ContractPlatform::linux;
  std::string display;
  std::uint64_t screenshot_width = 0;
  std::uint64_t screenshot_height = 0;
  std::uint64_t screen_width = 0;
  std::uint64_t screen_height = 0;
  double scale_factor = 1.0;
  std::string screenshot_mime_type = "image/png";
  std::optional<std::string> screenshot_file_path;
  std::optional<AgentOverlayCapture> agent_overlay_capture;
  ExtraFields extra_fields;
  KIV_RECORD(DesktopStateOutput);
};

// Result of get_screen_size: the primary display in desktop coordinates.
struct ScreenSizeOutput {
  double width = 0;
  double height = 0;
  double scale_factor = 1.0;
  ExtraFields extra_fields;
  KIV_RECORD(ScreenSizeOutput);
};

// Result of get_cursor_position; every field may be missing.
struct CursorPositionOutput {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<bool> available;
  std::optional<std::string> source;
  ExtraFields extra_fields;
  KIV_RECORD(CursorPositionOutput);
};

template <>
Expected<DesktopStateOutput, std::string> read<DesktopStateOutput>(const Json& value);
template <>
Expected<ScreenSizeOutput, std::string> read<ScreenSizeOutput>(const Json& value);
template <>
Expected<CursorPositionOutput, std::string> read<CursorPositionOutput>(const Json& value);
Json to_json(const DesktopStateOutput& record);
Json to_json(const ScreenSizeOutput& record);
Json to_json(const CursorPositionOutput& record);

ReadError check_desktop_state_output(const Json& value);
ReadError check_screen_size_output(const Json& value);
ReadError check_cursor_position_output(const Json& value);

// The output schema get_desktop_state advertises, already compacted.
Json desktop_state_output_schema();

// ---- Clipboard --------------------------------------------------------------

// Result of clipboard_read. Valid only when supported and with both privacy
// flags set. `text` is written as null when no text was asked for.
struct ClipboardReadOutput {
  bool supported = true;
  std::vector<std::string> types;
  std::optional<std::string> text;
  bool privacy_sensitive = true;
  bool content_redacted_from_telemetry = true;
  KIV_RECORD(ClipboardReadOutput);
};

// Result of clipboard_write; `written_type` is "text", "image" or "file_url".
struct ClipboardWriteOutput {
  bool supported = true;
  std::string written_type;
  std::vector<std::string> types;
  bool privacy_sensitive = true;
  bool content_redacted_from_telemetry = true;
  KIV_RECORD(ClipboardWriteOutput);
};

ReadError check_clipboard_read_output(const Json& value);
ReadError check_clipboard_write_output(const Json& value);

// ---- Sessions ----------------------------------------------------------------

enum class SessionLifecycleState { active, ending };
KIV_ENUM(SessionLifecycleState, "active", "ending")

enum class SessionClientKindOutput { cli, direct, mcp, python_sdk, typescript_sdk };
KIV_ENUM(SessionClientKindOutput, "cli", "direct", "mcp", "python_sdk", "typescript_sdk")

enum class SessionTransportOutput { cli, daemon, mcp_stdio, mcp_http };
KIV_ENUM(SessionTransportOutput, "cli", "daemon", "mcp_stdio", "mcp_http")

// The content-free summary of one session. Every key is always written;
// `session` is null for an unnamed implicit session.
struct SessionOutput {
  std::optional<std::string> session;
  bool implicit = false;
  SessionLifecycleState state = SessionLifecycleState::active;
  SessionClientKindOutput client_kind = SessionClientKindOutput::direct;
  SessionTransportOutput transport = SessionTransportOutput::daemon;
  bool cursor_visible = false;
  bool recording_active = false;
  std::uint64_t idle_seconds = 0;
  std::uint64_t expires_in_seconds = 0;
  KIV_RECORD(SessionOutput);
};

// One page of session summaries; `next_cursor` is written as null when no
// summaries remain.
struct ListSessionsOutput {
  std::vector<SessionOutput> sessions;
  std::optional<std::string> next_cursor;
  KIV_RECORD(ListSessionsOutput);
};

// Result of end_session. A record that reads with `active` true is refused.
struct EndSessionOutput {
  std::string session;
  bool active = false;
  KIV_RECORD(EndSessionOutput);
};

ReadError check_session_output(const Json& value);
ReadError check_list_sessions_output(const Json& value);
ReadError check_end_session_output(const Json& value);

// ---- Verification ------------------------------------------------------------

// Output check of verify_state: reads the result as a VerifyStateOutput.
ReadError check_verify_state_output(const Json& value);

// ---- Publication --------------------------------------------------------------

// The published form of an output record's root schema: every "title" and
// "description" removed at any depth, the root's "additionalProperties" set
// to `open_root`, and a "properties" member ensured at the root.
Json compact_output_schema(Json schema, bool open_root);

}  // namespace kiv::contract
