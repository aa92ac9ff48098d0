// The two copy commands: the dialog is asked only after the bytes are ready,
// so a cancel costs nothing but the metadata update already made.
#include "files/bases.h"
#include "files/dialogs.h"
#include "files/fileref.h"
#include "files/fileref_ops.h"
#include "files/files.h"
#include "files/records.h"
#include "files/writer.h"
#include "base/lock.h"
#include "save/save.h"
#include "zirn/watcher.h"

namespace tomel {

namespace {

// A copy over a file this window has open is that document's new state on
// disk, not an outside change.
// Answers the ids of the documents whose state it became.
Result<std::vector<DocumentId>> write_copy_over_path(App& app, const std::string& path,
                                                     std::span<const std::string_view> pieces) {
    using R = Result<std::vector<DocumentId>>;
    // Without both states there is no document record to renew, so the copy is a plain atomic
    // write and no ids are answered.
    Watcher* watcher = app.state.find<Watcher>();
    Bases* bases = app.state.find<Bases>();
    if (!watcher || !bases) {
        auto written = write_file_atomically(path, pieces, FileAccess::Document);
        return written ? R::ok({}) : R::fail(written.error());
    }
    // Taken before the call below and held until it returns, the same order as a save in place:
    // folder first, then Bases.
    Result<FolderLock> folder = lock_folder_of(path);
    if (!folder) return R::fail(folder.error());
    // The size is the sum over the pieces: a body of 1000 bytes and an update of 200 give 1200.
    uint64_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    return write_over_open_documents(*bases, *watcher, path, size,
                                     [&](const std::string& p) { return write_document(p, pieces); });
}

Result<CopyAnswer> write_copy(App& app, const std::string& suggested_name, std::span<const std::string_view> pieces) {
    auto place = ask_save_path(app, suggested_name);
    if (!place) return Result<CopyAnswer>::fail(place.error());
    // Two layers: a failed result is an error of the dialog, while an empty value inside a good
    // one is a cancel, answered as none and not as a failure.
    if (!*place) return Result<CopyAnswer>::ok(std::nullopt);
    const FileRef& target = **place;
    CopyWritten answer{suggested_file_name(target), {}};
    if (target.is_content_address()) {
        // write_file_ref is given one buffer, so the pieces are joined in order here. `documents`
        // stays empty on this branch.
        std::string whole;
        for (std::string_view piece : pieces) whole.append(piece);
        auto written = write_file_ref(target, whole);
        if (!written) return Result<CopyAnswer>::fail(written.error());
    } else {
        auto renewed = write_copy_over_path(app, target.text, pieces);
        if (!renewed) return Result<CopyAnswer>::fail(renewed.error());
        answer.documents = std::move(*renewed);
    }
    return Result<CopyAnswer>::ok(std::move(answer));
}

}  // namespace

Result<CopyAnswer> save_copy_body(App& app, const std::string& suggested_name, std::string_view body,
                                  const SaveIdentity& who) {
    // `parts` views the update held inside `bytes`, so this value must outlive the write_copy
    // call.
    const DocumentBytes bytes = with_metadata(body, who);
    return write_copy(app, suggested_name, bytes.parts);
}

Result<CopyAnswer> save_copy_unchanged_body(App& app, Files& files, const DocumentId& id,
                                            const std::string& suggested_name) {
    auto ref = lookup_open_file(files, id);
    if (!ref) return Result<CopyAnswer>::fail(ref.error());
    // The whole file is read before the dialog opens, so a read failure is reported without asking
    // for a place, and choosing the document's own file cannot disturb the source.
    auto bytes = read_whole_file(*ref);
    if (!bytes) return Result<CopyAnswer>::fail(bytes.error());
    const std::string_view whole = *bytes;
    return write_copy(app, suggested_name, std::span<const std::string_view>(&whole, 1));
}

// A comma precedes each id but the first: name a.pdf with ids x and y gives
// {"name":"a.pdf","documents":["x","y"]}.
std::string serialize_copy_answer(const CopyAnswer& answer) {
    if (!answer) return "null";
    std::string out = "{\"name\":";
    append_json_text(out, answer->name);
    out += ",\"documents\":[";
    for (size_t i = 0; i < answer->documents.size(); ++i) {
        if (i) out += ',';
        append_json_text(out, answer->documents[i]);
    }
    return out + "]}";
}

}  // namespace tomel
