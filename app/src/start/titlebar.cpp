/*
 * Chooses the window's title bar from the stored setting, describes its look to the page and
 * reports whether the window was built with the page as its caption.
 */
#include "start/titlebar.h"

#include <nlohmann/json.hpp>

#include "shell/caption.h"
#include "settings/settings_cmds.h"

namespace tomel {

bool titlebar_integrated_at_start(App& app) {
    nlohmann::json stored = read_setting(app, "titlebar");
    if (stored == "system") return false;
    if (stored == "integrated") return true;
    // A missing value, another word or a value that is not a string ends here.
    return kTitlebarIntegratedByDefault;
}

std::string titlebar_appearance_json() {
    // The layout holds only button names, commas and a colon: nothing to escape.
    return R"({"platform":"linux","style":"system","layout":")" + shell::caption_layout() +
           R"(","icons":{},"cornerRadius":0})";
}

std::optional<std::string> titlebar_install_check() {
    // Asks what was built, not what is stored now.
    if (shell::caption_integrated()) return std::nullopt;
    return "This window opened with the system's title bar; the integrated one shows from the next start.";
}

}  // namespace tomel
