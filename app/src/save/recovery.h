// Recovery drafts: the page's unsaved edits of an open PDF, kept in the
// application's data folder (never beside the document) so that they outlive
// a crash, and offered back at the next start. Also the copy of a document's
// bytes kept before a content-addressed rewrite.
//
// Files in "<data folder>/recovery" (folders 0700, files 0600, each written
// whole by the safe writer, whose ".tomel-part" temporaries are never listed):
//   <key>-<doc>.json      one open document's draft (DraftFile)
//   <key>.json            a draft written before drafts were kept per document
//   <key>-original.pdf    a kept copy, with <key>-original.json (OriginalNote)
// <key> is recovery_key of the document's location text and <doc> that of its
// DocumentId: every window and tab keeps its own draft of one file, so one
// saving never removes another's unsaved work. Keys that come from the page
// are hexadecimal (one "-" between two hexadecimal parts, or "-original"
// after one) or refused, so no name the page gives reaches outside the folder.
//
// A window holds "<data folder>/recovery-locks/<stem>.lock" (flock) from
// before its first draft of a document until it discards that draft or ends:
// other windows do not list, restore or discard a draft whose lock is held.
//
// Locks: write_recovery holds Bases until its draft is written, so a draft
// never pairs its edits with the base of a save still under way; the others
// touch Files only through the registry's own calls. Failures are the texts
// the page is shown, returned as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"
#include "base/result.h"
#include "base/state.h"
#include "files/writer.h"

namespace tomel {

inline constexpr const char* kNoDraft = "no such draft";
inline constexpr const char* kNoDraftNamed = "no draft named";
inline constexpr const char* kNotOpenedHere = "that document was not opened in this window";
inline constexpr const char* kDraftOfAnOpenWindow = "that draft belongs to a Tomel window that is still open";

// "<data folder>/recovery", created 0700 with any missing parents.
Result<std::string> recovery_folder();

// The stem of an open document's draft: the location's key, "-", the id's.
std::string draft_stem(std::string_view location, const DocumentId& id);

// The FileRef as text: a path as registered (invalid UTF-8 replaced by
// U+FFFD), or the whole content address.
std::string location_text(const FileRef& ref);

// 20 lower-case hex digits: the first 10 bytes of the text's SHA-256.
std::string recovery_key(std::string_view location);

struct DraftFile {
    std::string path;      // location text
    std::string name;      // display name
    std::string base_sha;  // 64 hex digits: the base's on-disk SHA-256
    uint64_t saved = 0;    // milliseconds since 1970
    std::string draft;     // the page's text, never looked into
};

struct OriginalNote {
    std::string name;
    std::string place;
    uint64_t saved = 0;
};

// Compact JSON, members in the order above.
std::string draft_file_json(const DraftFile& d);
std::string original_note_json(const OriginalNote& n);
// Every member required and named once; other members ignored. The failure
// is the reader's text.
Result<DraftFile> parse_draft_file(std::string_view text);
Result<OriginalNote> parse_original_note(std::string_view text);

struct RecoveryRow {
    std::string key;  // file name without ".json"
    std::string name;
    uint64_t saved = 0;
    bool missing = false;  // the document (or the kept .pdf) is no regular file now
    bool changed = false;  // it exists but no longer holds what the draft was written against
    bool damaged = false;  // the record cannot be read or parsed; kept until discarded
};

struct RestoredDraft {
    Chosen chosen;
    std::string draft;  // empty for a kept copy
};

std::string serialize_recovery_rows(const std::vector<RecoveryRow>& rows);
std::string serialize_restored_draft(const RestoredDraft& r);

// The four commands' bodies. write and discard answer none when done.
// write_recovery writes through `calls` (the system's by default), so tests
// can stop a writer between its flush and its rename.
std::optional<std::string> write_recovery(Files& files, Bases& bases, const DocumentId& id, const std::string& draft,
                                          const WriterCalls& calls = system_writer_calls());
// Newest first; rows of equal time in the folder listing's order. A record
// under one of our keys that cannot be read or parsed is listed as damaged,
// named by what can still be read of it (else by its file name), timed by
// the file; other files are left out.
Result<std::vector<RecoveryRow>> list_recoveries();
Result<RestoredDraft> restore_recovery(Files& files, const std::string& key);
// By id when given (the document's draft only), else by key.
std::optional<std::string> discard_recovery(Files& files, const std::optional<std::string>& id,
                                            const std::optional<std::string>& key);

// Before a content-addressed rewrite: the bytes to <key>-original.pdf and
// its note; answers the .pdf's path.
Result<std::string> keep_original_copy(const FileRef& ref, const std::string& name, std::string_view bytes);
// Removes a kept .pdf and its .json note; failures are ignored.
void remove_kept_copy(const std::string& pdf_path);

}  // namespace tomel
