// The session's own XInput 2 master pointer and keyboard, pooled across the
// processes of the system on one X server.
//
// Masters named "KIV ..." stay on the server until somebody removes them. A
// session that is done parks its master (warped to the bottom-right corner)
// and marks it free in the master pointer's `_KIV_MPX_HOLDER` property; any
// later session of any process takes a free master, or one whose holder has
// died (another start time for its pid, or no such pid), before it adds a new
// one. The search and the take-over run under a server grab, which is
// released on every path. With KIV_DRIVER_RS_REMOVE_MPX_MASTERS=1 every
// session adds a fresh master pair and removes it when done.
//
// Set-up for one session key is single-flight: concurrent first calls for the
// same key wait for the one that sets the devices up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/process_identity.hpp"
#include "kiv/platform/error.hpp"
#include "x11/connection.hpp"

namespace kiv::platform::input {

struct MpxDevices {
  std::int32_t master_pointer = 0;
  std::int32_t master_keyboard = 0;
  // The slave that feeds the master pointer: the uinput pointer, or the
  // master's own XTEST pointer.
  std::int32_t slave_pointer = 0;
  bool operator==(const MpxDevices&) const = default;
};

struct InputDevice {
  std::int32_t id = 0;
  std::uint16_t use = 0;  // 1 master pointer, 2 master keyboard, 3 slave pointer, 4 slave keyboard, 5 floating
  std::int32_t attachment = 0;
  std::string name;
};
Result<std::vector<InputDevice>> list_input_devices(const x11::XConnection& conn);
// Master pointers with a name.
Result<std::vector<InputDevice>> list_master_pointers(const x11::XConnection& conn);

// "v1.<scope digest>.<pid and start time>" (42 characters).
std::string holder_token(const ProcessIdentity& identity);
// Decodes the parts of a holder token (C, the counter, optional); none when a
// part has the wrong length or the pid is not in 1..2^31-1.
std::optional<ProcessIdentity> parse_holder_parts(std::string_view a, std::string_view b,
                                                  std::optional<std::string_view> c = std::nullopt);

enum class HolderState { free, held, unknown };
struct Holder {
  HolderState state = HolderState::unknown;
  ProcessIdentity identity;
};
// Classifies a master from its holder property (none when absent) and its X
// name.
Holder classify_holder(const std::optional<std::string>& property, std::string_view master_name);

// Whether the pool is off (KIV_DRIVER_RS_REMOVE_MPX_MASTERS is exactly "1").
bool remove_mode();

// The session's devices, set up on first use.
Result<MpxDevices> acquire_session_master(const std::string& session_key);
// Gives the session's master back (park or remove) and forgets it.
void release_session_mpx(const std::string& session_key);
// The recorded devices of a session, without any X request.
std::optional<MpxDevices> session_master(const std::string& session_key);

// Pool steps on a caller's connection (the claim must run under the grab).
struct ClaimedMaster {
  std::string name;  // the master pointer's X name
  std::int32_t master_pointer = 0;
  std::int32_t master_keyboard = 0;
};
Result<ClaimedMaster> add_mpx_master(const x11::XConnection& conn, const std::string& base_name);
Result<ClaimedMaster> claim_pooled_master(const x11::XConnection& conn, xcb_atom_t holder_atom,
                                          const std::optional<ProcessIdentity>& own, const std::string& holder_text,
                                          const std::string& base_name);
Result<Done> park_or_remove_master(bool remove, const x11::XConnection& conn, std::int32_t master_pointer,
                                   const std::string& expected_name);
Result<Done> remove_mpx_master(const x11::XConnection& conn, std::int32_t master_pointer,
                               const std::string& expected_name);
Result<Done> set_mpx_holder(const x11::XConnection& conn, std::int32_t master_pointer, xcb_atom_t holder_atom,
                            std::string_view text);
// The holder property's bytes; none when absent or not STRING/8.
std::optional<std::string> read_mpx_holder(const x11::XConnection& conn, std::int32_t master_pointer,
                                           xcb_atom_t holder_atom);

// Holds a server grab; ungrabs (and syncs) when it goes, on every path.
class ServerGrab {
 public:
  explicit ServerGrab(const x11::XConnection& conn);
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  const x11::XConnection& conn_;
};

}  // namespace kiv::platform::input
