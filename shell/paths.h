// The path operations the page may ask the shell for: lexical work on path
// texts, and the known folders as this system names them (GLib's user
// folders, under the application identifier for the application's own).
// Plain C++ over GLib, no GTK. Every function fails by throwing
// std::runtime_error with a sentence the page can show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The last component ("" for "/"); with `ext`, that ending is cut when the
// name is longer than it.
std::string path_basename(std::string_view path, std::string_view ext = {});
// Everything before the last component: "/" for "/a", "." for "a".
std::string path_dirname(std::string_view path);
// The last component's extension without its dot; fails when it has none.
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);
// Joined with "/", then normalised; an absolute part starts over.
std::string path_join(const std::vector<std::string>& parts);
// "." and repeated slashes gone, ".." folded lexically (never above the root
// of an absolute path); "" becomes ".".
std::string path_normalise(std::string_view path);
// path_join onto the current folder: always absolute.
std::string path_resolve(const std::vector<std::string>& parts);

// The folder a known name stands for ("appConfig", "appData", "document",
// "home", ...), as GLib reads it; fails naming the folder when the system
// names none or the name is unknown.
std::string known_folder(std::string_view name, const std::string& app_id);
// The names known_folder understands, in a fixed order.
const std::vector<std::string_view>& known_folder_names();

}  // namespace shell
