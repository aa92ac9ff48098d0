// The two copy commands: the dialog is asked only after the bytes are ready,
// so a cancel costs nothing but the metadata update already made.
#include "files/dialogs.h"
#include "files/fileref.h"
#include "files/fileref_ops.h"
#include "files/files.h"
#include "commands/records.h"
#include "save/save.h"

namespace tomel {

namespace {

Result<CopyAnswer> write_copy(App& app, const std::string& suggested_name, std::string_view bytes) {
    auto place = ask_save_path(app, suggested_name);
    if (!place) return Result<CopyAnswer>::fail(place.error());
    if (!*place) return Result<CopyAnswer>::ok(std::nullopt);
    const FileRef& target = **place;
    auto written = write_file_ref(target, bytes);
    if (!written) return Result<CopyAnswer>::fail(written.error());
    return Result<CopyAnswer>::ok(suggested_file_name(target));
}

}  // namespace

Result<CopyAnswer> save_copy_body(App& app, const std::string& suggested_name, std::string_view body,
                                  const SaveIdentity& who) {
    std::optional<std::string> updated = write_document_metadata(body, who);
    return write_copy(app, suggested_name, updated ? std::string_view(*updated) : body);
}

Result<CopyAnswer> save_copy_unchanged_body(App& app, Files& files, const DocumentId& id,
                                            const std::string& suggested_name) {
    auto ref = lookup_open_file(files, id);
    if (!ref) return Result<CopyAnswer>::fail(ref.error());
    auto bytes = read_whole_file(*ref);
    if (!bytes) return Result<CopyAnswer>::fail(bytes.error());
    return write_copy(app, suggested_name, *bytes);
}

std::string serialize_copy_answer(const CopyAnswer& answer) {
    if (!answer) return "null";
    std::string out;
    serialize_saved_file(out, SavedFile{*answer});
    return out;
}

}  // namespace tomel
