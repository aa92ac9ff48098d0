// The shell's four page scripts (interface, dialogs, process, updater), built
// into the executable from shell/inject/.
#pragma once

#include <string>
#include <vector>

namespace tomel {

std::vector<std::string> embedded_page_scripts();

// The application icon (PNG) for the window.
std::string embedded_window_icon();

}  // namespace tomel
