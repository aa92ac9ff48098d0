/*
 * Turns a fixed table of named grants into the shell's authority, which lists for an operation the
 * entries that allow it. The table spells operations as area.name, partly through small list
 * helpers, and build_permissions walks it and files one entry for every operation of every grant.
 * Grants overlap, so one operation can collect several entries, and removing it from one grant
 * does not take it away while another still lists it.
 */
#include "base/permissions.h"

namespace tomel {

namespace {

// Prefixes each name with its area and a dot, keeping the order: "event" with "emit" becomes
// "event.emit".
std::vector<std::string> in_area(const std::string& area, std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(area + "." + n);
    return out;
}

// Appends the lists in order and keeps duplicates; nothing is merged or sorted.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The window queries every page may make; they come with the core default.
const std::initializer_list<const char*> kWindowQueries = {
    "activityName", "availableMonitors", "currentMonitor", "cursorPosition", "listWindows", "innerPosition",
    "innerSize", "isAlwaysOnTop", "isClosable", "isDecorated", "isEnabled", "isFocused", "isFullscreen",
    "isMaximisable", "isMaximised", "isMinimisable", "isMinimised", "isResizable", "isVisible", "monitorFromPoint",
    "outerPosition", "outerSize", "primaryMonitor", "scaleFactor", "sceneIdentifier", "theme", "title",
    "internalToggleMaximise"};

}  // namespace

// The table is built on the first call and kept until the process ends, so the returned reference
// stays valid. C++ runs that first build once even when threads call together. A name added to
// kWindowQueries reaches both core:default and core:window:default.
const std::vector<GrantSource>& main_window_grants() {
    static const std::vector<GrantSource> grants = {
        {"core:default",
         joined({
             in_area("app", {"bundleType", "identifier", "name", "version", "shellVersion", "supportsMultipleWindows",
                             "registerListener", "removeListener"}),
             in_area("event", {"emit", "emitTo", "listen", "unlisten"}),
             in_area("image", {"fromBytes", "fromPath", "new", "rgba", "size"}),
             in_area("menu", {"append", "createDefault", "get", "insert", "isChecked", "isEnabled", "items", "new",
                              "popup", "prepend", "remove", "removeAt", "setAccelerator", "setAsAppMenu",
                              "setAsHelpMenuForApp", "setAsWindowMenu", "setAsWindowsMenuForApp", "setChecked",
                              "setEnabled", "setIcon", "setText", "text"}),
             in_area("path", {"basename", "dirname", "extname", "isAbsolute", "join", "normalise", "resolve",
                              "resolveDirectory"}),
             in_area("resources", {"close"}),
             in_area("tray", {"getById", "new", "removeById", "setIcon", "setIconAsTemplate", "setIconWithTemplate",
                              "setMenu", "setShowMenuOnLeftClick", "setTempFolder", "setTitle", "setTooltip",
                              "setVisible"}),
             in_area("webview", {"list", "position", "size", "toggleDevtools"}),
             in_area("window", kWindowQueries),
         })},
        {"core:event:default", in_area("event", {"emit", "emitTo", "listen", "unlisten"})},
        {"core:window:default", in_area("window", kWindowQueries)},
        {"core:window:allow-close", {"window.close"}},
        {"core:window:allow-destroy", {"window.destroy"}},
        {"core:window:allow-minimise", {"window.minimise"}},
        {"core:window:allow-set-title", {"window.setTitle"}},
        {"core:window:allow-start-dragging", {"window.startDragging"}},
        {"core:window:allow-start-resize-dragging", {"window.startResizeDragging"}},
        {"core:window:allow-toggle-maximise", {"window.toggleMaximise"}},
        {"core:window:allow-set-fullscreen", {"window.setFullscreen", "window.isFullscreen", "window.isMaximised"}},
        {"core:window:allow-set-background-colour", {"window.setBackgroundColour"}},
        {"core:webview:allow-set-zoom", {"webview.setZoom"}},
        {"core:webview:allow-print", {"webview.print"}},
        {"dialog:default", in_area("dialog", {"message", "open", "save"})},
        {"process:default", in_area("process", {"exit", "restart"})},
        {"process:allow-restart", {"process.restart"}},
        {"updater:default", in_area("updater", {"check", "download", "install", "downloadAndInstall", "site"})},
    };
    return grants;
}

shell::PermissionAuthority build_permissions() {
    shell::PermissionAuthority auth;
    // The first grant that names an operation starts its list, and later ones add to it in table
    // order. So "process.restart" ends with two entries, from process:default and
    // process:allow-restart, "window.isFullscreen" with three, and "window.close" with one.
    for (const GrantSource& g : main_window_grants())
        for (const std::string& op : g.operations) auth.allowed[op].push_back({"main", true});
    return auth;
}

}  // namespace tomel
