// Saving a PDF: in place over the document's file (save_pdf), and as copies
// where the user chooses (save_copy with the page's bytes, save_copy_unchanged
// with the file as it is on disk).
//
// A save in place writes only when nothing can be lost: the file is still
// the one the window last read, saved or kept; its place can be written; and
// the new bytes begin with exactly the bytes the window opened. One more
// update with fresh Info and XMP is added first (meta.h), on a copy in memory.
// Bases is held from the base lookup to the renewed base, and inside it the
// watcher's save lock for the write, so two saves of a window run one after
// the other and the window's own write never reports as a change.
//
// Failures are the page's messages: "readonly:", "changed:" and "unsafe:"
// (and on the content-address road "failed:") say which kind; a failed save
// of a path changes nothing, not the file, the base or the watcher. Saves in
// place take the folder's cross-process lock (files/writer.h) before Bases.
// A copy written over a file that is open here is written as that
// document's save is (folder lock, Bases, its save lock) and becomes its
// state on disk, so it is never told as an outside change; other copies
// touch no document, base or draft.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app.h"
#include "commands/watcher_slot.h"
#include "files/content.h"
#include "files/writer.h"
#include "save/meta.h"
#include "base/result.h"
#include "base/state.h"

namespace tomel {

inline constexpr const char* kSaveChanged = "changed:The file was changed outside Tomel since it was opened.";
inline constexpr const char* kSaveUnsafe =
    "unsafe:Tomel could not keep the original file intact, so it was not saved over. Save a copy instead.";

struct SaveResult {
    uint64_t size = 0;
    uint64_t modified = 0;  // milliseconds since 1970
};

// {"size":…,"modified":…}
std::string serialize_save_result(const SaveResult& r);

// save_pdf after its headers and body were read. With `update_after` the
// body is only an update to follow that many bytes of the document as
// opened (the header "tomel-update-after"): they are taken from the file,
// which must still begin with them, so a large document never crosses from
// the page.
Result<SaveResult> save_pdf_body(Files& files, Bases& bases, Watcher& watcher, const DocumentId& id,
                                 std::string_view body, const SaveIdentity& who,
                                 ContentProvider& provider = content_provider(),
                                 std::optional<uint64_t> update_after = std::nullopt);

// The safe writer over a document's file, answering as the watcher wants:
// the written file's stamp and the digest of the bytes, taken while writing.
zirn::WriteOutcome write_document(const std::string& path, std::span<const std::string_view> pieces,
                                  const WriteConfirm& confirm = {});
zirn::WriteOutcome write_document(const std::string& path, std::string_view bytes);
// The same through these system calls, with a check of the temporary file
// before it takes the name.
zirn::WriteOutcome write_document(const std::string& path, std::span<const std::string_view> pieces,
                                  const WriterCalls& calls, const WrittenCheck& check);

// What a save writes: the page's bytes (borrowed from the request) and the
// metadata update after them (empty when none is added), kept apart so a
// large document is never copied; `parts` views both, in order (so the value
// never moves).
struct DocumentBytes {
    std::string_view body;
    std::string update;
    std::array<std::string_view, 2> parts;

    DocumentBytes(std::string_view b, std::string u) : body(b), update(std::move(u)), parts{body, update} {}
    DocumentBytes(const DocumentBytes&) = delete;
    DocumentBytes& operator=(const DocumentBytes&) = delete;
    uint64_t size() const { return body.size() + update.size(); }
    std::string joined() const;
};
DocumentBytes with_metadata(std::string_view body, const SaveIdentity& who);

// A copy's answer: the name written and the open documents whose file it
// was written over (their state on disk from now on), or none when the dialog
// was cancelled.
struct CopyWritten {
    std::string name;
    std::vector<DocumentId> documents;
};
using CopyAnswer = std::optional<CopyWritten>;

// save_copy: the page's bytes, with the same metadata update, to the place
// the save dialog answers for the suggested name.
Result<CopyAnswer> save_copy_body(App& app, const std::string& suggested_name, std::string_view body,
                                  const SaveIdentity& who);

// save_copy_unchanged: the document's file as it is on disk, byte for byte.
Result<CopyAnswer> save_copy_unchanged_body(App& app, Files& files, const DocumentId& id,
                                            const std::string& suggested_name);

// {"name":…,"documents":[id…]}, or null.
std::string serialize_copy_answer(const CopyAnswer& answer);

}  // namespace tomel
