/*
 * Splits, joins and normalises slash-separated paths as plain text, without asking the disk
 * whether they exist, and turns folder names into paths for the current user. The text functions
 * share one splitter that drops empty pieces. Joining ends in normalising, and resolving is a join
 * with the current directory put first. A missing extension or an unknown folder is thrown as
 * std::runtime_error, which run_operation turns into an error answer.
 */
#include "paths.h"

#include <glib.h>

#include <optional>
#include <stdexcept>

#include "zirn/user_folders.h"

namespace shell {

namespace {

// The pieces are views into `path`, so its text must outlive them. Repeated and outer slashes
// leave no empty piece: "//a//b/" gives "a" and "b". The leading slash is lost, so callers that
// need it ask path_is_absolute.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string under(const char* base, std::string_view leaf) {
    // A missing base gives empty text and not "/leaf", so known_folder can report the folder as
    // absent.
    if (!base || !*base) return {};
    return std::string(base) + "/" + std::string(leaf);
}

// The application's own folders follow the native side's rule, read afresh.
std::string under(const std::optional<std::string>& base, std::string_view leaf) {
    return base ? under(base->c_str(), leaf) : std::string();
}

std::string special(GUserDirectory which) {
    // GLib returns null for a folder that is not set up, and std::string must not be built from
    // null. The string belongs to GLib and is not freed.
    const char* d = g_get_user_special_dir(which);
    return d ? d : "";
}

std::string executable_folder() {
    // On Linux this link names the running program. If it cannot be read the result is empty,
    // which known_folder reports.
    gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
    if (!exe) return {};
    gchar* dir = g_path_get_dirname(exe);
    std::string out = dir;
    g_free(dir);
    g_free(exe);
    return out;
}

}  // namespace

std::string path_basename(std::string_view path, std::string_view ext) {
    auto parts = components(path);
    if (parts.empty()) return "";
    std::string name(parts.back());
    // `ext` is matched as written, dot included: "a.txt" with ".txt" gives "a", with "txt" gives
    // "a.". A name equal to `ext` is kept whole.
    if (!ext.empty() && name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        name.resize(name.size() - ext.size());
    return name;
}

std::string path_dirname(std::string_view path) {
    bool absolute = path_is_absolute(path);
    auto parts = components(path);
    // With nothing above the last piece, "a" and "" give "." while "/a" and "/" give "/".
    if (parts.size() <= 1) return absolute ? "/" : ".";
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i + 1 < parts.size(); ++i) out += (i ? "/" : "") + std::string(parts[i]);
    return out;
}

std::string path_extname(std::string_view path) {
    std::string name = path_basename(path);
    size_t dot = name.rfind('.');
    // Refuses a name without a dot, one whose only dot leads it, such as ".profile", and one that
    // ends in a dot. "x.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        throw std::runtime_error("the path \"" + std::string(path) + "\" has no extension");
    return name.substr(dot + 1);
}

bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string path_normalise(std::string_view path) {
    bool absolute = path_is_absolute(path);
    std::vector<std::string_view> kept;
    for (std::string_view c : components(path)) {
        if (c == ".") continue;
        if (c == "..") {
            // ".." removes the piece before it, unless that is itself a kept "..". With nothing to
            // remove, a relative path keeps it and an absolute one drops it: "a/../../b" becomes
            // "../b", "/a/../../b" becomes "/b".
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(c);
            continue;
        }
        kept.push_back(c);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + std::string(kept[i]);
    if (out.empty()) out = ".";
    return out;
}

std::string path_join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& p : parts) {
        if (p.empty()) continue;
        // An absolute part starts over: "a", "/b", "c" gives "/b/c". Empty parts are skipped, and
        // with no parts left the result is ".".
        if (path_is_absolute(p) || joined.empty())
            joined = p;
        else
            joined += "/" + p;
    }
    return path_normalise(joined);
}

std::string path_resolve(const std::vector<std::string>& parts) {
    gchar* cwd = g_get_current_dir();
    // The current directory goes first, so relative parts land beneath it and an absolute part
    // replaces it.
    std::vector<std::string> all{cwd};
    g_free(cwd);
    all.insert(all.end(), parts.begin(), parts.end());
    return path_join(all);
}

const std::vector<std::string_view>& known_folder_names() {
    // Each name here has a branch in known_folder; change the two together.
    static const std::vector<std::string_view> names = {
        "appCache", "appConfig", "appData", "appLocalData", "appLog", "audio", "cache", "config", "data",
        "desktop", "document", "download", "executable", "font", "home", "localData", "picture", "public",
        "resource", "runtime", "template", "temp", "video"};
    return names;
}

std::string known_folder(std::string_view name, const std::string& app_id) {
    std::string out;
    if (name == "appCache") out = under(zirn::user_cache_base(), app_id);
    else if (name == "appConfig") out = under(zirn::user_config_base(), app_id);
    else if (name == "appData" || name == "appLocalData") out = under(zirn::user_data_base(), app_id);
    else if (name == "appLog") out = under(zirn::user_data_base(), app_id + "/logs");
    else if (name == "audio") out = special(G_USER_DIRECTORY_MUSIC);
    else if (name == "cache") out = g_get_user_cache_dir();
    else if (name == "config") out = g_get_user_config_dir();
    else if (name == "data" || name == "localData") out = g_get_user_data_dir();
    else if (name == "desktop") out = special(G_USER_DIRECTORY_DESKTOP);
    else if (name == "document") out = special(G_USER_DIRECTORY_DOCUMENTS);
    else if (name == "download") out = special(G_USER_DIRECTORY_DOWNLOAD);
    else if (name == "executable") out = under(g_get_home_dir(), ".local/bin");
    else if (name == "font") out = under(g_get_user_data_dir(), "fonts");
    else if (name == "home") out = g_get_home_dir();
    else if (name == "picture") out = special(G_USER_DIRECTORY_PICTURES);
    else if (name == "public") out = special(G_USER_DIRECTORY_PUBLIC_SHARE);
    else if (name == "resource") out = executable_folder();
    else if (name == "runtime") out = g_get_user_runtime_dir();
    else if (name == "template") out = special(G_USER_DIRECTORY_TEMPLATES);
    else if (name == "temp") out = g_get_tmp_dir();
    else if (name == "video") out = special(G_USER_DIRECTORY_VIDEOS);
    else throw std::runtime_error("\"" + std::string(name) + "\" is not a folder this system knows");
    // Tells a known name with no folder on this system apart from an unknown name, which has
    // already thrown above.
    if (out.empty()) throw std::runtime_error("this system names no " + std::string(name) + " folder");
    return out;
}

}  // namespace shell
