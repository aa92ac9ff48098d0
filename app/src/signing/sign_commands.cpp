#include "signing/sign_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "files/bases.h"
#include "files/dialogs.h"
#include "files/fileref_ops.h"
#include "files/files.h"
#include "base/desktop.h"
#include "base/lock.h"
#include "save/recovery.h"
#include "save/save.h"
#include "certs/cert_passwords.h"
#include "certs/certs.h"
#include "certs/key_policy.h"
#include "signing/pades.h"
#include "verify/verify.h"
#include "zirn/watcher.h"

namespace tomel {
namespace {

// Under the prepared-signing lock.
void drop_expired(Pending& pending, std::chrono::steady_clock::time_point now) {
    for (auto it = pending.prepared.begin(); it != pending.prepared.end();)
        it = now - it->second->made >= kPreparedLifetime ? pending.prepared.erase(it) : std::next(it);
}

// The signature that covers the whole copy must be intact in these bytes.
std::optional<std::string> check_signed_copy(std::string_view bytes) {
    auto check = verify_all_signatures(bytes, {});
    if (!check) return check.error();
    for (const SignatureReport& r : check->signatures)
        if (r.covers_whole) {
            if (r.integrity == "intact") return std::nullopt;
            return r.problem.empty() ? r.integrity : r.problem;
        }
    return std::string("the new signature was not found");
}

std::string failed_check_sentence(const std::string& why) {
    return "The signed copy did not pass Tomel's own check, so it was not saved (" + why + ").";
}

// What is signed must be what the window shows: the saves' "changed:"
// refusal (an unanswered report of the watcher, or a file that no longer
// holds what the window last read, saved or kept). `read`, when given, is
// the file's content about to be signed, and must be that content exactly.
std::optional<std::string> changed_since_shown(App& app, const DocumentId& id, const FileRef& ref,
                                               const std::string* read) {
    Bases* bases = app.state.find<Bases>();
    Watcher* watcher = app.state.find<Watcher>();
    if (!bases || !watcher) return std::string(kNotOpenedHere);
    auto guard = bases->mu.lock();
    if (!guard) return std::string(kPoisonedLock);
    auto found = bases->map.find(id);
    if (found == bases->map.end()) return std::string(kNotOpenedHere);
    const DocumentBase& base = found->second;
    if (zirn::watch_status(*watcher, id) == zirn::FileChangeKind::changed) return std::string(kSaveChanged);
    if (!ref.is_content_address() && changed_on_disk(ref.text, base) == DiskChange::Changed)
        return std::string(kSaveChanged);
    if (read) {
        const std::string_view piece = *read;
        if (Fingerprint{zirn::hash_pieces(std::span(&piece, 1)), read->size()} != base.disk)
            return std::string(kSaveChanged);
    }
    return std::nullopt;
}

// The copy is checked as it lies on the disk before it takes the chosen
// name, so a copy that fails leaves an earlier file of that name as it was.
// The folder lock keeps other windows' sweeps off the temporary file and
// lets this one sweep what killed writes of that name left. A copy over a
// file open in another tab is that document's own write, as for save_copy.
std::optional<std::string> write_checked_copy(App& app, const std::string& target,
                                              std::span<const std::string_view> pieces, const WriterCalls& calls) {
    Result<FolderLock> folder = lock_folder_of(target);
    if (!folder) return folder.error();
    if (folder->holds()) remove_stale_temporaries(target);
    const WrittenCheck check = [](const std::string& temporary) -> std::optional<std::string> {
        auto bytes = read_whole_file(FileRef::path(temporary));
        if (!bytes) return failed_check_sentence(bytes.error());
        if (auto failed = check_signed_copy(*bytes)) return failed_check_sentence(*failed);
        return std::nullopt;
    };
    Bases* bases = app.state.find<Bases>();
    Watcher* watcher = app.state.find<Watcher>();
    if (!bases || !watcher) {
        auto written = write_file_atomically(target, pieces, FileAccess::Document, calls, check);
        return written ? std::nullopt : std::optional<std::string>(written.error());
    }
    uint64_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    auto renewed = write_over_open_documents(*bases, *watcher, target, size, [&](const std::string& p) {
        return write_document(p, pieces, calls, check);
    });
    return renewed ? std::nullopt : std::optional<std::string>(renewed.error());
}

}  // namespace

Result<UnlockedSigner> unlock_for_signing(Certs& store, std::string_view id, const std::optional<std::string>& password) {
    using R = Result<UnlockedSigner>;
    if (auto bad = check_certificate_id(id)) return R::fail(*bad);
    std::optional<std::string_view> given;
    if (password) given = *password;
    Result<OpenedCertificate> opened = open_certificate(store, id, given);
    if (!opened) return R::fail(opened.error());
    Result<SigningKey> key = classify_signing_key(opened->key.view());
    if (!key) return R::fail(key.error());
    if (opened->chain.empty()) return R::fail(kNoSuchCertificate);
    // The password that opened it: a given empty one stood for the store's own.
    if (password) session_put(store, std::string(id), opened->password.text());
    return R::ok(UnlockedSigner{std::move(opened->chain), std::move(*key)});
}

bool same_file_ref(const FileRef& a, const FileRef& b) {
    if (a.is_content_address() || b.is_content_address())
        return a.is_content_address() && b.is_content_address() && a.text == b.text;
    if (std::filesystem::path(a.text) == std::filesystem::path(b.text)) return true;
    // Another spelling of the same file ("..", a link) would still overwrite the original.
    struct stat sa {}, sb {};
    return ::stat(a.text.c_str(), &sa) == 0 && ::stat(b.text.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

Result<std::string> sign_prepare_body(Certs& certs, Pending& pending, const Prepare& prepare) {
    using R = Result<std::string>;
    auto request = read_sign_request(*prepare.request);
    if (!request) return R::fail("invalid args `prepare` for command `sign_prepare`: field `request`: " + request.error());
    Result<Certs*> store = certs_folder(certs);
    if (!store) return R::fail(store.error());
    Result<UnlockedSigner> signer = unlock_for_signing(**store, prepare.certificate, prepare.password);
    if (!signer) return R::fail(signer.error());
    if (prepare.password && prepare.remember)
        (void)unlock_certificate(**store, prepare.certificate, *prepare.password, true);
    const std::string token = new_random_id();
    auto entry = std::make_shared<PreparedSigning>(
        PreparedSigning{std::move(*request), std::move(*signer), prepare.name, std::chrono::steady_clock::now()});
    auto g = pending.prepared_mu.lock();
    if (!g) return R::fail(kPoisonedLock);
    drop_expired(pending, entry->made);
    pending.prepared[token] = std::move(entry);
    return R::ok(token);
}

Result<pdf::WrittenUpdate> signing_task(std::string_view document, const PreparedSigning& prepared,
                                        const std::string& software_name) {
    const std::time_t now = std::time(nullptr);
    return pades_sign(document, prepared.request, prepared.signer, now < 0 ? 0 : static_cast<int64_t>(now),
                      software_name);
}

Result<std::optional<SignedCopy>> sign_pdf_body(App& app, Files& files, Pending& pending, const std::string& id,
                                                const std::string& token, std::string_view body,
                                                const WriterCalls* calls) {
    using R = Result<std::optional<SignedCopy>>;
    std::shared_ptr<PreparedSigning> prepared;
    {
        auto g = pending.prepared_mu.lock();
        if (!g) return R::fail(kPoisonedLock);
        drop_expired(pending, std::chrono::steady_clock::now());
        auto it = pending.prepared.find(token);
        if (it == pending.prepared.end()) return R::fail(kStartAgain);
        prepared = std::move(it->second);
        pending.prepared.erase(it);
    }
    Result<FileRef> own = lookup_open_file(files, id);
    if (!own) return R::fail(own.error());
    std::string from_disk;
    std::string_view document = body;
    if (body.empty()) {
        auto read = read_whole_file(*own);
        if (!read) return R::fail("The file cannot be read (" + read.error() + ").");
        from_disk = std::move(*read);
        document = from_disk;
    }
    if (auto changed = changed_since_shown(app, id, *own, body.empty() ? &from_disk : nullptr))
        return R::fail(*changed);

    auto signed_file = signing_task(document, *prepared, tomel_software_agent());
    const std::string suggested = prepared->name;
    prepared.reset();  // the key is not needed any more
    if (!signed_file) return R::fail(signed_file.error());

    auto place = ask_save_target(app, suggested, {"PDF documents", {"pdf"}});
    if (!place) return R::fail(place.error());
    if (!*place) return R::ok(std::nullopt);
    const FileRef& target = **place;
    if (same_file_ref(target, *own)) return R::fail(kSameFile);
    if (target.is_content_address()) {
        const std::string whole = signed_file->joined();
        if (auto failed = check_signed_copy(whole)) return R::fail(failed_check_sentence(*failed));
        auto written = write_file_ref(target, whole);
        if (!written) return R::fail(written.error());
    } else {
        const std::string_view pieces[] = {signed_file->head, signed_file->tail};
        if (auto failed = write_checked_copy(app, target.text, pieces, calls ? *calls : system_writer_calls()))
            return R::fail(*failed);
    }
    Result<Chosen> chosen = register_open_file(files, target);
    if (!chosen) return R::fail(chosen.error());
    return R::ok(SignedCopy{*chosen});
}

}  // namespace tomel
