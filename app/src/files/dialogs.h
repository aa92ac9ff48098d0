// The two document dialogs and pick_pdfs: the open dialog with the document
// filters, the save dialog with one filter chosen by the suggested name's
// extension, and the places they answer turned into FileRefs. Both start in
// the folder lib/desktop.h chooses and teach it the folder of what was chosen.
//
// Show them only off the main thread: the caller waits for the user. A dialog
// facility that closes without answering fails with kClosedChannel; a save
// place that names neither a path nor a content address with kCannotWrite.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dialogs.h"
#include "base/app.h"
#include "files/files.h"
#include "base/result.h"
#include "base/state.h"

namespace tomel {

inline constexpr const char* kClosedChannel = "receiving on a closed channel";
inline constexpr const char* kCannotWrite = "that place cannot be written";

// The six filters of the open dialog, in their order.
const std::vector<shell::FileFilter>& open_dialog_filters();

// The save dialog's one filter for a suggested name (its text after the last
// ".", ASCII case ignored; PDF documents for any other or none).
shell::FileFilter save_dialog_filter(std::string_view suggested_name);

// A path stays a path; a "content:" address stays whole; a "file:" address
// becomes the local path it names. None for anything else, including a file
// address on another host, which names no local file here.
std::optional<FileRef> file_ref_from_place(const shell::Place& place);

// The chosen files in the dialog's order (places that name none dropped);
// empty when cancelled.
Result<std::vector<FileRef>> ask_open_paths(App& app, bool many);

// The chosen place, or none when cancelled.
Result<std::optional<FileRef>> ask_save_path(App& app, const std::string& suggested_name);
// The same with the caller's one filter.
Result<std::optional<FileRef>> ask_save_target(App& app, const std::string& suggested_name, shell::FileFilter filter);

// pick_pdfs: several files through the open dialog, each kind-tested and
// registered or refused; an empty Choice when cancelled.
Result<Choice> pick_pdfs_body(App& app, Files& files);

}  // namespace tomel
