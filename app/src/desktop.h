// The desktop services as commands and other subsystems use them: opening a
// web address, the dialog starting folder, the software name. The work is
// done by zirn-platform and zirn-about; this is the application's side.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "zirn/browser.h"
#include "zirn/dialog_folder.h"
#include "zirn/software_agent.h"
#include "zirn/text.h"

namespace tomel {

// open_in_browser's body: none when the browser was started, else
// "Only a secure web address can be opened" or "Could not open the browser: …".
std::optional<std::string> open_web_address(std::string_view url);

// A dialog starting in the last picked folder, Documents or home. Hand what
// it returned to zirn::dialog_returned.
zirn::FileDialog start_file_dialog(App& app);

// "Kestrune Tomel 0.8.0": the name written into saved and signed documents.
std::string tomel_software_agent();

}  // namespace tomel
