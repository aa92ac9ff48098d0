// The integrated title bar's native half on this system, behind the commands
// titlebar_appearance, titlebar_install, titlebar_set_max_button and
// titlebar_max_hovered. Here the window either keeps the desktop's caption or
// is built without one, with the page as its caption; which, is read from the
// setting `titlebar` once at start, before the window is shown, so a change
// shows from the next start. There are no snap layouts here: nothing is
// stored for the page's maximise button and the pointer is never over a
// native one.
//
// Plain C++; the shell records what it built (shell/caption.h).
#pragma once

#include <optional>
#include <string>

#include "base/app.h"

namespace tomel {

// The integrated title bar is this system's default (titlebar_default).
inline constexpr bool kTitlebarIntegratedByDefault = true;

// The mode the window is built in: the stored `titlebar` when it is "system"
// or "integrated", otherwise the default. Never fails; an unreadable file
// counts as no choice.
bool titlebar_integrated_at_start(App& app);

// The TitlebarAppearance record as compact JSON: platform "linux", style
// "system", the desktop's button layout, no icons, corner radius 0.
std::string titlebar_appearance_json();

// None when the window was built with the page as its caption; otherwise the
// sentence that says it keeps the desktop's until the next start.
std::optional<std::string> titlebar_install_check();

}  // namespace tomel
