// Opening, reading and closing a registered document, and the two commands
// the page's file-change prompts call. Opening decides all the page needs to
// show a document and to know whether it may save over it; a PDF's base is
// recorded for saving, every document is watched and entered in the recent
// lists once the page has shown it. The page never receives a path: bytes come through read_range.
//
// Locks: Files only inside its own lookups; Bases once, after every file read
// (open_document) or for the whole command (file_keep, which takes the
// watcher's save lock and registry inside it). Nothing else is held twice.
// Failures are the texts the page is shown; the certification check, the
// watch and the recent recording never fail an opening.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/app.h"
#include "commands/watcher_slot.h"
#include "files/kinds.h"
#include "base/result.h"
#include "base/state.h"

namespace tomel {

inline constexpr const char* kFileReadOnly = "The file is read-only.";
inline constexpr const char* kFolderUnreadable = "The folder it is in cannot be read.";
inline constexpr const char* kFolderReadOnly = "The folder it is in is read-only.";

struct OpenedFile {
    DocumentId id;
    std::string name;
    uint64_t size = 0;
    uint64_t modified = 0;               // milliseconds since 1970; 0 before
    std::optional<std::string> read_only;  // why it cannot be written in place
    uint64_t signatures = 0;             // "/ByteRange" count of a PDF
    bool certified = false;              // certified with no changes allowed
    std::string location;                // the folder, for display
    DocumentKind kind = DocumentKind::pdf;
    std::string key;                     // the RecentKey
};

// The JSON object the page receives, members in the order above.
std::string serialize_opened_file(const OpenedFile& file);

// Kind, size, time and the read-only sentence; signatures, certified,
// location and key left empty. Fails with "<name> cannot be opened: <clause>",
// the content-address refusal, or "<name> cannot be read (<reason>)".
//
// Read-only means this user cannot write it: a file with no write permission
// for anyone (the safe writer refuses those) or none for this user, or a
// folder this user cannot create the temporary file in.
Result<OpenedFile> describe_file(const DocumentId& id, const FileRef& ref);

// Enters an opened document in the recent lists unless the page's setting
// "/general/rememberRecent" is false; failures are dropped.
void record_opened_document(App& app, const FileRef& ref, const std::string& name);

// open_document: lookup, describe, for a PDF the fingerprint, signatures,
// certification and base, then location, key and watch. It records nothing in
// the recent lists: a file can pass every check here and still fail in the
// page's renderer, and an appended log line cannot be taken back.
Result<OpenedFile> open_document_body(App& app, Files& files, Bases& bases, Watcher& watcher, const DocumentId& id);

// record_shown: the page showed the document, so it enters the recent lists
// (under the same setting as above). None, or the lookup's text.
std::optional<std::string> record_shown_body(App& app, Files& files, const DocumentId& id);

// read_range: bytes [start, start + length), clamped to the end and 16 MiB.
Result<std::string> read_range_body(Files& files, const DocumentId& id, uint64_t start, uint64_t length);

// close_pdf: stops the watch, forgets the id and its side-car record. The
// base stays. Never fails.
void close_document(Files& files, Sidecars& sidecars, Watcher& watcher, const DocumentId& id);

// file_check: checks the file now on this thread; a new change reaches the
// page before this returns. None, or the lookup's or the Bases lock's text.
std::optional<std::string> file_check_body(Files& files, Bases& bases, Watcher& watcher, const DocumentId& id);

// file_keep: accepts the file as it is on disk now, in the watcher and, for a
// PDF, in its base, under the Bases lock. None, or the lookup's or lock's text.
std::optional<std::string> file_keep_body(Files& files, Bases& bases, Watcher& watcher, const DocumentId& id);

}  // namespace tomel
