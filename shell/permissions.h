// The shell's own operations are answered only when a grant admits the calling
// window and a page from the application's own origin. The application's
// commands never pass through here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Grant {
    std::string window;  // label the grant admits
    bool local_only = true;
};

struct PermissionAuthority {
    // operation ("area.name") -> the grants that allow it
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;

    // Empty when allowed, else the refusal text naming the operation.
    std::string check(std::string_view operation, std::string_view window, bool local) const;
};

}  // namespace shell
