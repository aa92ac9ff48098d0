#include "zirn/software_agent.h"

#include "zirn/text.h"

namespace zirn {

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string software_agent(std::string_view name, std::string_view version) {
    std::string_view n = trim_unicode_space(name);
    if (n.size() >= 5 && n.substr(0, 4) == "Zirn" && n[4] >= 'A' && n[4] <= 'Z') n.remove_prefix(4);
    std::string kept_name;
    for (char c : n)
        if (ascii_alnum(c)) kept_name += c;
    std::string kept_version;
    for (char c : trim_unicode_space(version))
        if (ascii_alnum(c) || c == '.' || c == '+' || c == '-') kept_version += c;
    if (kept_name.empty()) return "Kestrune";
    if (kept_version.empty()) return "Kestrune " + kept_name;
    return "Kestrune " + kept_name + " " + kept_version;
}

}  // namespace zirn
