// The native file dialogs, as commands see them: plain C++, so tests supply
// their own answers. The window's implementation shows the system's dialog on
// the main loop; the calling thread (a task, never the main thread) waits.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // "pdf", "PDF", ... or "*" for every file
};

struct OpenDialog {
    bool many = false;
    std::string folder;  // where it starts; empty: the system's choice
    std::vector<FileFilter> filters;
};

struct SaveDialog {
    std::string folder;
    std::vector<FileFilter> filters;
    std::string suggested_name;
};

// A place the dialog answered: a local path, or an address ("file://host/…",
// "content://…") when the system gave no local path.
using Place = std::string;

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen places (empty when cancelled), or none when the dialog could
    // not answer at all.
    virtual std::optional<std::vector<Place>> open(const OpenDialog& d) = 0;
    // The chosen place, an empty text when cancelled, or none when the dialog
    // could not answer at all.
    virtual std::optional<Place> save(const SaveDialog& d) = 0;
};

}  // namespace shell
