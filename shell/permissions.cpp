#include "permissions.h"

namespace shell {

std::string PermissionAuthority::check(std::string_view operation, std::string_view window, bool local) const {
    auto it = allowed.find(operation);
    if (it != allowed.end())
        for (const Grant& g : it->second)
            if (g.window == window && (local || !g.local_only)) return {};
    return std::string(operation) + " not allowed: the window \"" + std::string(window) +
           "\" has no permission for it";
}

}  // namespace shell
