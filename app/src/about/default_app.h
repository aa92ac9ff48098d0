// Which application opens PDFs, making this one the default, and whether a
// system package manager installed this copy. On this desktop the answers
// come from GIO: the default handler of "application/pdf", this program's
// desktop entry when its .desktop file is installed, and the user's
// mimeapps.list, which GIO writes when the default is set.
#pragma once

#include <optional>
#include <string>

#include "commands/outcome.h"

namespace tomel {

struct DefaultAppStatus {
    std::string platform = "linux";
    std::optional<std::string> current;  // a desktop id; none when no application is set
    std::optional<bool> is_default;
    std::optional<std::string> entry;  // this program's desktop id, when installed
    std::string action = "open-settings";  // "set" when entry is known
};

// "<application id>.desktop".
std::string own_desktop_id();

// Never fails: what GIO cannot tell is left out.
DefaultAppStatus default_app_status(const std::string& desktop_id);

// Sets desktop_id as the default for PDFs and answers the new status; fails
// when the entry is not installed or GIO refuses.
Expected<DefaultAppStatus> make_default_app(const std::string& desktop_id);

std::string default_app_status_json(const DefaultAppStatus& s);

// KESTRUNE_PACKAGE_MANAGED exactly "1" once trimmed, or a marker entry under
// root (empty: the real root) at usr/share/kestrune/package-managed or
// etc/kestrune/package-managed. A failure to look counts as not managed.
bool is_package_managed(const std::string& root = "");

}  // namespace tomel
