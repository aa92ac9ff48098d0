#include "files/bases.h"

#include <openssl/evp.h>

#include "base/lock.h"
#include "zirn/file_stamp.h"
#include "zirn/watcher.h"

namespace tomel {

namespace {

std::array<unsigned char, 32> sha256_of(std::string_view bytes) {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

}  // namespace

void record_base(Bases& bases, const DocumentId& id, const FingerprintPass& pass) {
    DocumentBase base;
    base.opened = pass.fingerprint;
    base.disk = pass.fingerprint;
    base.disk_stamp = FileStamp{pass.size, pass.modified_ms};
    bases.map.insert_or_assign(id, base);
}

void renew_disk_base(DocumentBase& base, std::string_view written, const FileStamp& written_stamp) {
    renew_disk_base(base, Fingerprint{sha256_of(written), written.size()}, written_stamp);
}

void renew_disk_base(DocumentBase& base, const Fingerprint& written, const FileStamp& written_stamp) {
    base.disk_stamp = written_stamp;
    base.disk = written;
}

Result<std::vector<DocumentId>> write_over_open_documents(Bases& bases, zirn::Watcher& watcher, const std::string& path,
                                                          uint64_t size, const zirn::DigestingWriter& write) {
    using R = Result<std::vector<DocumentId>>;
    auto guard = bases.mu.lock();
    if (!guard) return R::fail(kPoisonedLock);
    zirn::PathWriteOutcome out = zirn::write_watched_path(watcher, path, write);
    if (!out.outcome) return R::fail(out.outcome.error);
    const zirn::WrittenFile& file = *out.outcome.file;
    std::vector<DocumentId> renewed;
    // Without the digest no document accepted the write: the next check tells it.
    if (!file.sha256) return R::ok(std::move(renewed));
    for (const std::string& id : out.ids)
        if (auto it = bases.map.find(id); it != bases.map.end()) {
            renew_disk_base(it->second, Fingerprint{*file.sha256, size}, FileStamp{file.size, file.modified});
            renewed.push_back(id);
        }
    return R::ok(std::move(renewed));
}

void keep_base(Bases& bases, const DocumentId& id, zirn::Watcher& watcher) {
    auto it = bases.map.find(id);
    if (it == bases.map.end()) return;
    std::optional<zirn::WatchState> state = zirn::stored_watch_state(watcher, id);
    if (!state) return;
    it->second.disk_stamp = FileStamp{state->stamp.length, state->stamp.modified};
    it->second.disk = Fingerprint{state->sha256, state->stamp.length};
}

bool starts_with_opened_bytes(std::string_view bytes, const DocumentBase& base) {
    if (bytes.size() < base.opened.length) return false;
    return sha256_of(bytes.substr(0, base.opened.length)) == base.opened.sha256;
}

DiskChange changed_on_disk(const std::string& path, const DocumentBase& base) {
    zirn::WatchState stored;
    stored.stamp = zirn::FileStamp{base.disk_stamp.length, base.disk_stamp.modified_ms};
    stored.sha256 = base.disk.sha256;
    // Untouched since we last knew it: no writer to wait for.
    if (zirn::StampRead now = zirn::file_stamp(path); now.kind == zirn::StampKind::present && now.stamp == stored.stamp)
        return DiskChange::Same;
    switch (zirn::settle_and_compare(path, stored).kind) {
        case zirn::FileChangeKind::changed: return DiskChange::Changed;
        case zirn::FileChangeKind::removed: return DiskChange::Removed;
        case zirn::FileChangeKind::same: break;
    }
    return DiskChange::Same;
}

}  // namespace tomel
