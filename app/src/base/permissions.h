// What the window "main" may ask of the shell itself: one capability, the
// shell's read-only defaults plus the window, zoom, dialog, process and
// updater operations the page's modules use. Everything else is refused.
#pragma once

#include <string>
#include <vector>

#include "shell/permissions.h"

namespace tomel {

// One grant of the capability and the operations it brings.
struct GrantSource {
    std::string name;
    std::vector<std::string> operations;
};

const std::vector<GrantSource>& main_window_grants();

// The resolved authority: every granted operation with one entry per grant.
shell::PermissionAuthority build_permissions();

}  // namespace tomel
