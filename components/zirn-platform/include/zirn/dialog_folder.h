// Where every native open and save dialog starts: the folder of the last file
// picked or saved in this run (memory only), else Documents, else home.
//
// The dialog itself belongs to the shell's dialog facility; this module only
// chooses its starting folder and learns from what the dialog returned.
// Nothing here fails: a missing folder moves the choice to the next one, and a
// poisoned memory counts as empty and learns nothing more.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zirn {

// The first candidate that exists as a directory (links followed), or none.
std::optional<std::string> pick_dialog_folder(const std::vector<std::optional<std::string>>& candidates);

// Remembers the parent folder of the chosen file; a path without one stores nothing.
void remember_dialog_folder(const std::string& chosen_path);

// The completion of every dialog: the first file of several; a cancel (no
// files) keeps what was remembered.
void dialog_returned(const std::vector<std::string>& chosen_paths);

// The folder remembered in this run, if any.
std::optional<std::string> last_dialog_folder();

// Where the next dialog starts: the remembered folder, the Documents folder or
// the home folder, whichever exists first (GLib's user folders); none leaves
// the choice to the system.
std::optional<std::string> dialog_start_folder();

// The same with the platform's two folders given.
std::optional<std::string> dialog_start_folder_with(std::optional<std::string> documents, std::optional<std::string> home);

}  // namespace zirn
