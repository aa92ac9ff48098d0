// The records sent to the page, written as compact JSON with their members in
// a fixed order and every member present. `Chosen`, `Refused` and `Choice`
// and their writers are files/files.h's; the other four are here.
//
// Names come from the file system and may not be UTF-8: they are written with
// every broken sequence replaced by U+FFFD, so a record never fails; ids and
// tokens are written exactly. Writing cannot fail.
#pragma once

#include <string>
#include <string_view>

#include "files/files.h"

namespace tomel {

// The watcher's verdict on one document; only changed and removed reach the page.
enum class FileChangeKind { Same, Changed, Removed };

struct FileChange {
    DocumentId id;
    FileChangeKind change = FileChangeKind::Changed;
};

struct PickedFile {
    std::string token;
    std::string name;
};

struct SavedFile {
    std::string name;
};

struct SignedCopy {
    Chosen chosen;
};

// A JSON string of the text, with only the escapes JSON requires; invalid
// UTF-8 becomes U+FFFD.
void append_json_text(std::string& out, std::string_view text);

const char* file_change_text(FileChangeKind kind);  // "same", "changed", "removed"

// Each appends one record to `out`.
void serialize_file_change(std::string& out, const FileChange& f);
void serialize_picked_file(std::string& out, const PickedFile& p);
void serialize_saved_file(std::string& out, const SavedFile& s);
void serialize_signed_copy(std::string& out, const SignedCopy& s);

}  // namespace tomel
