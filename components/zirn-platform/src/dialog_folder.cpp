#include "zirn/dialog_folder.h"

#include <glib.h>
#include <sys/stat.h>

#include <exception>
#include <mutex>

namespace zirn {

namespace {

// The remembered folder. A holder that faults while it holds the lock leaves
// it poisoned: from then on nothing is read from it or stored in it.
struct LastDialogFolder {
    std::mutex mu;
    bool poisoned = false;
    std::optional<std::string> folder;
};

LastDialogFolder& memory() {
    static LastDialogFolder m;
    return m;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> parent_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    if (slash == 0) return path.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
    return path.substr(0, slash);
}

}  // namespace

std::optional<std::string> pick_dialog_folder(const std::vector<std::optional<std::string>>& candidates) {
    for (const auto& c : candidates)
        if (c && is_directory(*c)) return c;
    return std::nullopt;
}

void remember_dialog_folder(const std::string& chosen_path) {
    std::optional<std::string> parent = parent_of(chosen_path);
    if (!parent) return;
    LastDialogFolder& m = memory();
    std::lock_guard lock(m.mu);
    if (m.poisoned) return;
    try {
        m.folder = std::move(parent);
    } catch (...) {
        m.poisoned = true;
        throw;
    }
}

void dialog_returned(const std::vector<std::string>& chosen_paths) {
    if (!chosen_paths.empty()) remember_dialog_folder(chosen_paths.front());
}

std::optional<std::string> last_dialog_folder() {
    LastDialogFolder& m = memory();
    std::lock_guard lock(m.mu);
    if (m.poisoned) return std::nullopt;
    return m.folder;
}

std::optional<std::string> dialog_start_folder_with(std::optional<std::string> documents, std::optional<std::string> home) {
    return pick_dialog_folder({last_dialog_folder(), std::move(documents), std::move(home)});
}

std::optional<std::string> dialog_start_folder() {
    std::optional<std::string> documents, home;
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) documents = d;
    if (const char* h = g_get_home_dir()) home = h;
    return dialog_start_folder_with(std::move(documents), std::move(home));
}

}  // namespace zirn
