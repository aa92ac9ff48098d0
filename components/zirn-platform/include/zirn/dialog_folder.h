// Where every native open and save dialog starts: the folder of the last file
// picked or saved in this run (memory only), else Documents, else home.
//
// The dialog itself belongs to the shell's dialog facility; this module only
// fills in its starting folder and learns from what the dialog returned.
// Nothing here fails: a missing folder moves the choice to the next one, and a
// poisoned memory counts as empty and learns nothing more.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zirn {

// A dialog not yet shown. The caller adds its title, filters and suggested
// name, shows it, and hands what it returned to `dialog_returned`.
struct FileDialog {
    std::optional<std::string> start_folder;  // none: the system's own choice
    std::string title;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
    std::string suggested_name;
};

// The first candidate that exists as a directory (links followed), or none.
std::optional<std::string> pick_dialog_folder(const std::vector<std::optional<std::string>>& candidates);

// Remembers the parent folder of the chosen file; a path without one stores nothing.
void remember_dialog_folder(const std::string& chosen_path);

// The completion of every dialog: the first file of several; a cancel (no
// files) keeps what was remembered.
void dialog_returned(const std::vector<std::string>& chosen_paths);

// The folder remembered in this run, if any.
std::optional<std::string> last_dialog_folder();

// A new dialog starting in the remembered folder, the Documents folder or the
// home folder, whichever exists first (GLib's user folders).
FileDialog start_file_dialog();

// The same with the platform's two folders given, for callers that know them.
FileDialog start_file_dialog_with(std::optional<std::string> documents, std::optional<std::string> home);

}  // namespace zirn
