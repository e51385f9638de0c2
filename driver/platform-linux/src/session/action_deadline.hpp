// The action deadline lives in the action scope; this header keeps the
// older include path working for the desktop-session queries.
#pragma once

#include "session/action_scope.hpp"
