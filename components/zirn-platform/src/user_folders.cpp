#include "zirn/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zirn {

namespace {

std::optional<std::string> base(const char* variable, const char* under_home) {
    if (const char* x = std::getenv(variable); x && *x) return std::string(x);
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/" + under_home;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::string(pw->pw_dir) + "/" + under_home;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> user_data_base() { return base("XDG_DATA_HOME", ".local/share"); }
std::optional<std::string> user_config_base() { return base("XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> user_cache_base() { return base("XDG_CACHE_HOME", ".cache"); }

}  // namespace zirn
