#include "save/save.h"

#include <future>

#include "files/bases.h"
#include "files/documents.h"
#include "files/files.h"
#include "lib/lock.h"
#include "save/recovery.h"
#include "save/save_content.h"
#include "files/writer.h"
#include "zirn/watcher.h"

namespace tomel {

namespace {

Result<SaveResult> failed(std::string message) { return Result<SaveResult>::fail(std::move(message)); }

}  // namespace

// The digest is taken while the bytes are written, so what this process
// wrote is known without reading the file back.
zirn::WriteOutcome write_document(const std::string& path, std::string_view bytes) {
    auto digest = std::async(std::launch::async, [bytes] { return zirn::hash_bytes(bytes); });
    auto written = write_file_atomically(path, bytes, FileAccess::Document);
    zirn::Sha256 sha = digest.get();
    if (!written) return {std::nullopt, written.error()};
    return {zirn::WrittenFile{written->size, written->modified_ms, sha}, {}};
}

std::string serialize_save_result(const SaveResult& r) {
    return "{\"size\":" + std::to_string(r.size) + ",\"modified\":" + std::to_string(r.modified) + "}";
}

Result<SaveResult> save_pdf_body(Files& files, Bases& bases, Watcher& watcher, const DocumentId& id,
                                 std::string_view body, const SaveIdentity& who, ContentProvider& provider) {
    std::optional<std::string> updated = write_document_metadata(body, who);
    const std::string_view bytes = updated ? std::string_view(*updated) : body;

    auto ref = lookup_open_file(files, id);
    if (!ref) return failed(ref.error());
    // Another process's save of this folder finishes before this one checks the disk.
    Result<FolderLock> folder = ref->is_content_address() ? Result<FolderLock>::ok(FolderLock())
                                                          : lock_folder_of(ref->text);
    if (!folder) return failed(folder.error());
    if (folder->holds()) remove_stale_temporaries(ref->text);
    auto guard = bases.mu.lock();
    if (!guard) return failed(kPoisonedLock);
    auto found = bases.map.find(id);
    if (found == bases.map.end()) return failed(kNotOpenedHere);
    DocumentBase& base = found->second;

    // A description that fails (file gone, unreadable, no longer a PDF) is
    // left to the checks and the write below.
    if (auto described = describe_file(id, *ref); described && described->read_only)
        return failed("readonly:" + *described->read_only);

    if (!ref->is_content_address()) {
        if (watch_status(watcher, id) == zirn::FileChangeKind::changed) return failed(kSaveChanged);
        // The prefix is hashed while the file is given time to settle; the
        // changed check still answers first.
        auto intact = std::async(std::launch::async, [&] { return starts_with_opened_bytes(bytes, base); });
        const bool changed = changed_on_disk(ref->text, base) == DiskChange::Changed;
        const bool starts_right = intact.get();
        if (changed) return failed(kSaveChanged);
        if (!starts_right) return failed(kSaveUnsafe);
        zirn::WriteOutcome written = zirn::write_watched_file(watcher, id, ref->text, bytes, write_document);
        if (!written) return failed(written.error);
        FileStamp stamp{written.file->size, written.file->modified};
        renew_disk_base(base, Fingerprint{*written.file->sha256, bytes.size()}, stamp);
        return Result<SaveResult>::ok({stamp.length, stamp.modified_ms});
    }
    if (!starts_with_opened_bytes(bytes, base)) return failed(kSaveUnsafe);
    if (auto refused =
            save_over_content_address(ref->text, bytes, base.disk, *ref, suggested_file_name(*ref), provider))
        return failed(*refused);
    auto after = provider.content_address_after_save(ref->text);
    if (!after) return failed(after.error());
    FileStamp stamp{bytes.size(), after->modified_ms};
    renew_disk_base(base, bytes, stamp);
    return Result<SaveResult>::ok({stamp.length, stamp.modified_ms});
}

}  // namespace tomel
