#include "save/identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib/desktop.h"
#include "zirn/text.h"

namespace tomel {

namespace {

// A name made only of white space names nobody.
std::optional<std::string> usable(std::string_view raw) {
    std::string text = zirn::utf8_lossy(raw);
    if (zirn::trim_unicode_space(text).empty()) return std::nullopt;
    return text;
}

std::optional<std::string> account_gecos() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found || !found->pw_gecos) return std::nullopt;
    return std::string(found->pw_gecos);
}

}  // namespace

std::optional<std::string> author_name_from(const std::optional<std::string>& gecos,
                                            const std::function<const char*(const char*)>& env) {
    // The gecos field's later comma-separated parts are office and telephone.
    if (gecos)
        if (auto name = usable(std::string_view(*gecos).substr(0, gecos->find(',')))) return name;
    for (const char* var : {"USER", "LOGNAME", "USERNAME"})
        if (const char* v = env(var); v && *v)
            if (auto name = usable(v)) return name;
    return std::nullopt;
}

std::optional<std::string> system_author_name() {
    return author_name_from(account_gecos(), [](const char* var) { return std::getenv(var); });
}

SaveIdentity save_identity() { return {tomel_software_agent(), system_author_name()}; }

}  // namespace tomel
