/*
 * Writes a stored certificate to a place chosen in the save dialog. Both bodies find the store and
 * prepare the complete bytes first, so a wrong password or a missing certificate is reported
 * before the user is asked for a place. save_exported then does the dialog and the writing for
 * both; they differ in the access they ask for, Private for a file with a key and Document for a
 * bare certificate.
 */
#include "certs/cert_export.h"

#include <variant>

#include "files/records.h"
#include "files/dialogs.h"
#include "files/fileref.h"
#include "files/fileref_ops.h"
#include "certs/key_file.h"

namespace tomel {

namespace {

// Key files are private; a public certificate is an ordinary new file. An
// export killed at its rename left its temporary file (a key file, for a
// private export) beside the chosen name: it goes at the next export there,
// under the folder lock as a save's do.
Result<std::string> save_exported(App& app, const std::string& suggested_name, shell::FileFilter filter,
                                  std::string_view bytes, FileAccess access, const WriterCalls& calls) {
    using R = Result<std::string>;
    Result<std::optional<FileRef>> place = ask_save_target(app, suggested_name, std::move(filter));
    if (!place) return R::fail(place.error());
    // A cancelled dialog is a success whose JSON is null, kept apart from a dialog that failed.
    if (!*place) return R::ok("null");
    const FileRef& ref = **place;
    Result<WrittenFile> written = Result<WrittenFile>::fail("");
    // A content address is not a path, so there is no folder to lock or to tidy beside it.
    if (ref.is_content_address()) {
        written = write_file_ref(ref, bytes, access);
    } else {
        // The lock object stays in scope until the write has finished. Tidying needs a lock that
        // is really held, since a temporary file could otherwise belong to a running writer; the
        // write itself goes ahead either way.
        Result<FolderLock> folder = lock_folder_of(ref.text);
        if (!folder) return R::fail(folder.error());
        if (folder->holds()) remove_stale_temporaries(ref.text);
        written = write_file_atomically(ref.text, bytes, access, calls);
    }
    if (!written) return R::fail(written.error());
    std::string out;
    serialize_saved_file(out, SavedFile{suggested_file_name(**place)});
    return R::ok(std::move(out));
}

}  // namespace

Result<std::string> export_pkcs12(Certs& store, std::string_view id, const std::optional<std::string>& password,
                                  const SecretText& export_password) {
    using R = Result<std::string>;
    // Characters are counted, not bytes: four accented letters may fill eight bytes and are still
    // refused. The check comes before the stored key is opened.
    if (scalar_count(export_password.text()) < 8) return R::fail(kExportPasswordShort);
    Result<OpenedCertificate> opened = open_certificate(store, id, password);
    if (!opened) return R::fail(opened.error());
    auto file = write_key_file(opened->key.view(), opened->chain, export_password.text());
    if (auto* bytes = std::get_if<std::string>(&file)) return R::ok(std::move(*bytes));
    const KeyFileError& e = std::get<KeyFileError>(file);
    // Only an encryption fault gets a sentence around it; the reasons for the other faults are
    // passed on as they are.
    if (e.fault == KeyFileFault::CannotEncrypt) return R::fail("the export could not be encrypted (" + e.reason + ")");
    return R::fail(e.reason);
}

Result<std::string> cert_export_body(App& app, Certs& certs, std::string_view id,
                                     const std::optional<std::string>& password, SecretText export_password,
                                     const std::string& name, const WriterCalls& calls) {
    using R = Result<std::string>;
    Result<Certs*> store = certs_folder(certs);
    if (!store) return R::fail(store.error());
    Result<std::string> bytes = export_pkcs12(**store, id, password, export_password);
    if (!bytes) return bytes;
    return save_exported(app, name + ".p12", {"Certificate with its key", {"p12"}}, *bytes, FileAccess::Private, calls);
}

Result<std::string> cert_export_public_body(App& app, Certs& certs, std::string_view id, const std::string& name) {
    using R = Result<std::string>;
    Result<Certs*> store = certs_folder(certs);
    if (!store) return R::fail(store.error());
    // Only the certificate's DER is read, so no password is asked for and no key is opened.
    Result<std::string> der = read_certificate_der(**store, id);
    if (!der) return der;
    return save_exported(app, name + ".cer", {"Certificate", {"cer", "crt"}}, *der, FileAccess::Document, system_writer_calls());
}

}  // namespace tomel
