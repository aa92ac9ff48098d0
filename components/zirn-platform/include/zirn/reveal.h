// Showing a file in the desktop's file manager. Two roads, tried in order:
// the file manager's own D-Bus call (org.freedesktop.FileManager1 ShowItems,
// with the file's URI, so it opens with the file selected), then the folder
// handed to the desktop's default handler for folders through GIO. Nothing
// goes through a shell, and the file travels as a file:// URI of an absolute
// path, so no path can become an option of the program that shows it.
//
// Nothing waits for the file manager: a road succeeds once the call is on the
// bus or the handler has been started. Nothing is kept between calls; the
// session bus connection is GLib's shared one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zirn {

inline constexpr const char* kRevealNoLocation = "The file's location is not known.";
inline constexpr const char* kRevealGone = "The file is no longer there.";

// One way of showing a file: its name for the failure sentence, and the
// attempt, true when it started.
struct RevealRoad {
    std::string name;
    std::function<bool(const std::string& path)> run;
};

// Checks the path (absolute, its metadata readable through links), then runs
// the roads in order until one starts. Fails with kRevealNoLocation,
// kRevealGone, or "The folder could not be opened (<the roads' names> did not
// run)." naming every road tried.
std::optional<std::string> reveal_with(const std::string& path, const std::vector<RevealRoad>& roads);

// The two desktop roads, in their order.
std::vector<RevealRoad> desktop_reveal_roads();

// reveal_with the desktop roads.
std::optional<std::string> reveal_path(const std::string& path);

}  // namespace zirn
