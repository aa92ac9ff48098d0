// The certificate store: the user's signing certificates in the folder
// "certificates" of the data folder (0700; files 0600). Each certificate is
// three files named by its id: <id>.p12 (key and chain), <id>.cer (DER) and
// <id>.json (its record). The folder is made by the writers, not at set-up.
// A certificate exists once its key file does: it is written last and
// deleted first, and reading the list sweeps what a killed write or delete
// left (a certificate file or record without its key file, temporary files
// of an earlier process).
//
// Every file of the folder goes through keep_file: the safe writer, each
// write under a temporary name of its own, so two writers never truncate
// each other's temporary file and a reader never sees half a file. A
// certificate's three files are written together under the store's lock and
// the folder's advisory lock (keep_certificate), so concurrent stores of one
// id leave three files of one writer and no other window sweeps them
// half-written.
//
// Failures are sentences for the page. A record that is missing reads as the
// default record; one that exists but cannot be read is reported by the
// strict reader and never overwritten from the default (it holds what
// unlocks a key from the account).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/writer.h"
#include "base/result.h"
#include "base/state.h"

namespace tomel {

inline constexpr const char* kNoSuchCertificate = "There is no such certificate.";
inline constexpr const char* kRecordUnreadable =
    "The certificate's record on this device cannot be read, so Tomel left it as it is.";

struct SyncMeta {
    bool off = false;
    std::optional<std::string> uuid;
    uint64_t rev = 0;
    std::optional<std::string> vault;
    bool operator==(const SyncMeta&) const = default;
};

struct CertMeta {
    std::string added;  // format_unix_time text, "" when unknown
    SyncMeta sync;
    std::optional<std::string> derived, derived_vault;
    // Set while a re-key to another vault is under way: the vault it moves
    // the key file to ("" for none). Until it is cleared the key file may be
    // under either vault's key, so the certificate counts as stranded and a
    // re-key with the old vault's key finishes the move.
    std::optional<std::string> rekey_vault{};
    bool operator==(const CertMeta&) const = default;
};

struct CertInfo {
    std::string id, name, email, organisation, issuer;
    bool self_signed = false;
    std::string valid_from, valid_until;
    bool expired = false, not_yet_valid = false;
    std::string key_type, fingerprint, subject;
    bool unlocked = false, remembered = false;
    std::string added;
    bool stranded = false, sync_on = true, synced = false, from_account = false;
    std::optional<std::string> note;
};

// The set-up store: its folder resolved on the first call (concurrent first
// calls wait for it); a failure is the data folder's sentence and leaves the
// store unset for a later call.
Result<Certs*> certs_folder(Certs& certs);

// Makes the certificates folder (0700) with any missing parents.
std::optional<std::string> make_certs_folder(const Certs& store);

// kNoSuchCertificate unless the id is 24 hex digits (either case).
std::optional<std::string> check_certificate_id(std::string_view id);

std::string certificate_path(const Certs& store, std::string_view id, std::string_view extension);

// The whole file through the safe writer (0600); the folder must exist.
// "The certificate could not be kept on this device (<reason>)."
std::optional<std::string> keep_file(const std::string& path, std::string_view bytes);
// The same through these system calls of the writer (kill tests stop them at a rename).
std::optional<std::string> keep_file_through(const std::string& path, std::string_view bytes,
                                             const WriterCalls& calls);

// Held by whoever writes more than one of a certificate's files, or reads a
// record to write it back.
std::mutex& certificate_files_mutex();

// A certificate's three files, written together under the store's locks,
// the key file last; a failure removes the ones this call had written.
std::optional<std::string> keep_certificate(Certs& store, std::string_view id, std::string_view key_file,
                                            std::string_view certificate_der, const CertMeta& meta,
                                            const WriterCalls& calls = system_writer_calls());

// Removes what killed writes and deletes left in the folder, unless a write
// holds the folder's lock now. list_certificates calls it.
void sweep_certificate_strays(const Certs& store);

Result<std::string> read_certificate_der(const Certs& store, std::string_view id);

// The default record for a missing, unreadable or malformed record file.
CertMeta read_certificate_meta(const Certs& store, std::string_view id);
// The default record only for a missing file; kRecordUnreadable otherwise.
Result<CertMeta> read_certificate_meta_strict(const Certs& store, std::string_view id);
std::optional<std::string> write_certificate_meta(const Certs& store, std::string_view id, const CertMeta& meta);
std::string certificate_meta_json(const CertMeta& meta);

bool is_stranded(Certs& store, const CertMeta& meta);
Result<CertInfo> certificate_info(Certs& store, std::string_view id);
// Certificates with a key file and a readable certificate, newest added
// first, then by name byte-wise; never fails.
std::vector<CertInfo> list_certificates(Certs& store);
// Forgets the passwords, then removes .p12, .cer, .json in that order; a
// missing file is no failure.
std::optional<std::string> delete_certificate(Certs& store, std::string_view id);

Result<SyncMeta> read_certificate_sync(Certs& store, std::string_view id);
std::optional<std::string> set_certificate_sync(Certs& store, std::string_view id, const SyncMeta& sync);

std::string cert_info_json(const CertInfo& info);
std::string cert_infos_json(const std::vector<CertInfo>& infos);

// The commands' bodies.
Result<std::string> cert_list_body(Certs& certs);
std::optional<std::string> cert_delete_body(Certs& certs, std::string_view id);

}  // namespace tomel
