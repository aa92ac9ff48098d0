#include "dispatch.h"

namespace tomel {

// The command table is not wired yet: every name is declined.
bool dispatch_command(App&, shell::Request&) { return false; }

}  // namespace tomel
