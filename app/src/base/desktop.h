// The desktop services as commands and other subsystems use them: opening a
// web address, the dialogs' starting folder, the software name. The work is
// done by zirn-platform and zirn-about; this is the application's side.
//
// Every open and save dialog is made with start_open_dialog/start_save_dialog
// and shown with show_open_dialog/show_save_dialog, so it starts in the folder
// of the last file picked or saved in this run (else Documents, else home)
// and teaches that folder to the next one. Show them only off the main
// thread: the caller waits for the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dialogs.h"
#include "base/app.h"
#include "zirn/browser.h"
#include "zirn/dialog_folder.h"
#include "zirn/software_agent.h"
#include "zirn/text.h"

namespace tomel {

// open_in_browser's body: none when the browser was started, else
// "Only a secure web address can be opened" or "Could not open the browser: …".
std::optional<std::string> open_web_address(std::string_view url);

// Dialogs not yet shown, with their starting folder set; the caller adds
// filters and the suggested name.
shell::OpenDialog start_open_dialog(App& app);
shell::SaveDialog start_save_dialog(App& app);

// Shows the dialog through the application's dialog facility and remembers
// the folder of the (first) local file chosen; a cancel changes nothing.
// Answers as shell::Dialogs does; none also when the application has no
// dialog facility.
std::optional<std::vector<shell::Place>> show_open_dialog(App& app, const shell::OpenDialog& dialog);
std::optional<shell::Place> show_save_dialog(App& app, const shell::SaveDialog& dialog);

// "Kestrune Tomel 0.8.0": the name written into saved and signed documents.
std::string tomel_software_agent();

}  // namespace tomel
