// The registry of files the page may use, and the routes that bring candidate
// files in (start-up arguments, drops, the open dialog, the recent list). The
// page only ever sees ids and display names.
//
// Ownership: Files holds id → FileRef until the document is closed; lookups
// hand out copies. Its lock is held for one map operation only: ids and
// names are made before it is taken, and no file is read under it.
// Failures: a poisoned lock fails registering and lookup with
// kFilesUnknown; an unknown id fails lookup with kNotChosen. A candidate the
// kind test refuses never fails a route: it is listed as Refused.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "files/fileref.h"
#include "base/result.h"
#include "base/state.h"

namespace tomel {

inline constexpr const char* kFilesUnknown = "the open files are in an unknown state";
inline constexpr const char* kNotChosen = "that file was not chosen in this window";

struct Chosen {
    DocumentId id;
    std::string name;
};

struct Refused {
    std::string name;
    std::string reason;
};

struct Choice {
    std::vector<Chosen> opened;
    std::vector<Refused> refused;
};

// 32 lower-case hex digits from 16 bytes of the system's secure random
// source; also names one-time tokens and the safe writer's temporary files.
std::string new_random_id();

Result<Chosen> register_open_file(Files& files, const FileRef& ref);
// For files already known to be of a readable kind: no kind test.
Result<Chosen> register_open_file_from_string(Files& files, const std::string& text);
Result<FileRef> lookup_open_file(Files& files, const DocumentId& id);
// An unknown id, or a poisoned lock, is no error.
void forget_open_file(Files& files, const DocumentId& id);

// Each candidate in order: kind-tested, then registered or refused.
Choice open_picked_pdfs(Files& files, const std::vector<FileRef>& refs);
Choice open_recent_pdf_body(Files& files, const std::string& path);
Choice open_launch_paths(Files& files, const std::vector<std::string>& paths);

// The body of launch_pdfs: the first call in the process answers the
// arguments that name existing non-folder files (others dropped silently);
// every later call an empty Choice.
Choice launch_pdfs_body(Files& files, const std::vector<std::string>& args);
// The same with a flag of the caller's own in place of the process's.
Choice launch_pdfs_body(Files& files, const std::vector<std::string>& args, std::atomic<bool>& launched);

std::string serialize_chosen(const Chosen& chosen);
std::string serialize_refused(const Refused& refused);
std::string serialize_choice(const Choice& choice);
// The same JSON as a command's answer bytes.
std::string choice_json_bytes(const Choice& choice);
std::string chosen_json_bytes(const Chosen& chosen);

}  // namespace tomel
