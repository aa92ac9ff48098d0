/*
 * Brings a key file into the store in two calls joined by a token. cert_pick_body shows the dialog
 * and files the chosen place in Pending under a random token; cert_import_body turns the token
 * back into a place, reads the bytes within a size limit and passes them to import_pkcs12. That
 * parses the file, checks key, certificate and duplicates, and ends in store_locked, which writes
 * a new key file. store_certificate and store_certificate_as reach the same function for keys that
 * come from elsewhere. store_locked relies on its caller to hold storing_lock.
 */
#include "certs/cert_import.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <variant>

#include "files/dialogs.h"
#include "files/fileref.h"
#include "files/fileref_ops.h"
#include "files/files.h"
#include "base/desktop.h"
#include "certs/cert_details.h"
#include "certs/cert_passwords.h"
#include "certs/key_file.h"
#include "certs/key_policy.h"
#include "pdf/mod.h"

namespace tomel {

namespace {

// Held from the duplicate check to the last file of a store, so two imports
// of one file cannot both pass the check.
std::mutex& storing_lock() {
    // This mutex is not recursive. Code that already holds it must call store_locked and not
    // store_certificate, which would lock it a second time.
    static std::mutex mu;
    return mu;
}

std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The certificate's public key is the key pair's own.
bool key_matches_certificate(const SigningKey& key, const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    EVP_PKEY* pub = x ? X509_get0_pubkey(x.get()) : nullptr;
    // EVP_PKEY_eq answers 1 for equal keys, 0 for different ones and a negative number when the
    // two cannot be compared, so only 1 may count as a match.
    bool same = pub && EVP_PKEY_eq(pub, key.key.get()) == 1;
    ERR_clear_error();
    return same;
}

// Twelve random bytes give an id of 24 hex digits. There is no weaker fallback when the random
// generator fails; the caller gets nothing and must stop.
std::optional<std::string> new_certificate_id() {
    unsigned char b[12];
    if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
    return hex(b, sizeof b);
}

// The caller must hold storing_lock. The key is encrypted afresh under the password, and the cache
// and the keyring are touched only after the files are kept, so a failed store leaves no password
// behind for an id that does not exist.
Result<CertInfo> store_locked(Certs& store, const std::string& id, std::string_view key,
                              const std::vector<std::string>& chain, const std::string& password, bool remember,
                              const CertMeta& meta) {
    using R = Result<CertInfo>;
    if (auto f = make_certs_folder(store)) return R::fail(*f);
    if (chain.empty()) return R::fail("there is no certificate for this key");
    auto file = write_key_file(key, chain, password);
    if (auto* e = std::get_if<KeyFileError>(&file)) {
        switch (e->fault) {
            case KeyFileFault::KeyUnreadable: return R::fail("the key cannot be stored (" + e->reason + ")");
            case KeyFileFault::CertificateUnreadable: return R::fail("the certificate cannot be stored (" + e->reason + ")");
            case KeyFileFault::CannotEncrypt: return R::fail("the certificate could not be encrypted (" + e->reason + ")");
        }
    }
    // The first certificate of the chain is the one stored as the key's own, so chains must be
    // passed leaf first.
    if (auto f = keep_certificate(store, id, std::get<std::string>(file), chain.front(), meta)) return R::fail(*f);
    // A derived password is not cached, because open_certificate can compute it again from the
    // vault key.
    if (!meta.derived) session_put(store, id, password);
    std::optional<std::string> note;
    // A keyring refusal does not undo the import. The certificate is already stored, so the
    // refusal travels back as a note on a successful result.
    if (remember) note = keyring_set_password(store, id, password);
    Result<CertInfo> info = certificate_info(store, id);
    if (info) info->note = note;
    return info;
}

}  // namespace

CertMeta new_certificate_meta() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    CertMeta m;
    // A clock set before 1970 is recorded as 0 and not as a negative time.
    m.added = format_unix_time(now < 0 ? 0 : now);
    return m;
}

Result<CertInfo> store_certificate_as(Certs& store, const std::string& id, std::string_view key,
                                      const std::vector<std::string>& chain, const std::string& password,
                                      bool remember, const CertMeta& meta) {
    std::lock_guard lock(storing_lock());
    return store_locked(store, id, key, chain, password, remember, meta);
}

Result<CertInfo> store_certificate(Certs& store, std::string_view key, const std::vector<std::string>& chain,
                                   const std::string& password, bool remember, const CertMeta& meta) {
    std::optional<std::string> id = new_certificate_id();
    if (!id) return Result<CertInfo>::fail("no random numbers");
    return store_certificate_as(store, *id, key, chain, password, remember, meta);
}

Result<CertInfo> import_pkcs12(Certs& store, std::string_view pkcs12, const std::string& password, bool remember) {
    using R = Result<CertInfo>;
    Result<std::vector<KeyFileEntry>> entries = read_key_file(pkcs12, password);
    if (!entries) {
        // The "wrong-password:" prefix is a signal as well as text: cert_import_body looks for it
        // to decide whether the token survives.
        if (entries.error() == kWrongPasswordReason)
            return R::fail("wrong-password:The password is not right for this file.");
        return R::fail("This file is not a certificate with its key that Tomel can read (" + entries.error() + ").");
    }
    // The first entry holding a key is imported, and further entries are ignored.
    auto with_key = std::find_if(entries->begin(), entries->end(), [](const KeyFileEntry& e) { return e.key.has_value(); });
    if (with_key == entries->end())
        return R::fail("This file has no private key, so it cannot sign. Import a .p12 or .pfx that has one.");
    if (with_key->chain.empty()) return R::fail("This file has a key but no certificate for it.");
    // The key is classified before anything is written, and the parsed key that comes back serves
    // the comparison with the certificate.
    Result<SigningKey> policy = classify_signing_key(with_key->key->view());
    if (!policy) return R::fail(policy.error());
    if (!key_matches_certificate(*policy, with_key->chain.front())) return R::fail(kKeyNotOfCertificate);

    unsigned char digest[SHA256_DIGEST_LENGTH];
    const std::string& leaf = with_key->chain.front();
    SHA256(reinterpret_cast<const unsigned char*>(leaf.data()), leaf.size(), digest);
    std::string fingerprint = hex(digest, sizeof digest);

    // Held from here until store_locked returns. If it were released after the search, a second
    // import of the same file could pass the search before the first had written its record.
    std::lock_guard lock(storing_lock());
    for (const CertInfo& c : list_certificates(store))
        if (c.fingerprint == fingerprint)
            return R::fail("This certificate is already on this device, as \u201c" + c.name + "\u201d.");
    // The file's own password becomes the password of the stored copy, so the minimum applies to
    // it. Coming after the duplicate search, it lets a certificate that is already stored be
    // reported as such even when its password is short.
    if (scalar_count(password) < 8) return R::fail(kShortPassword);
    std::optional<std::string> id = new_certificate_id();
    if (!id) return R::fail("no random numbers");
    return store_locked(store, *id, with_key->key->view(), with_key->chain, password, remember, new_certificate_meta());
}

Result<std::optional<PickedFile>> cert_pick_body(App& app, Pending& pending) {
    using R = Result<std::optional<PickedFile>>;
    shell::OpenDialog dialog = start_open_dialog(app);
    dialog.many = false;
    dialog.filters = {{"Certificates with their keys", {"p12", "pfx", "P12", "PFX"}}};
    std::optional<std::vector<shell::Place>> places = show_open_dialog(app, dialog);
    // No value means the dialog gave no answer at all, which is a failure; an empty list means the
    // user cancelled.
    if (!places) return R::fail(kClosedChannel);
    if (places->empty()) return R::ok(std::nullopt);
    std::optional<FileRef> ref = file_ref_from_place(places->front());
    if (!ref) return R::fail("That file cannot be read.");
    PickedFile picked{new_random_id(), suggested_file_name(*ref)};
    auto g = pending.picked_mu.lock();
    if (!g) return R::fail(kPoisonedLock);
    // The place stays on this side. The caller gets the token and a file name, and has to hand the
    // token back to import.
    pending.picked[picked.token] = ref->text;
    return R::ok(std::move(picked));
}

Result<CertInfo> cert_import_body(Certs& certs, Pending& pending, const std::string& token,
                                  const std::string& password, bool remember) {
    using R = Result<CertInfo>;
    std::string place;
    {
        // The block releases the lock before the slow file read, so the place is copied out of the
        // map first.
        auto g = pending.picked_mu.lock();
        if (!g) return R::fail(kPoisonedLock);
        auto it = pending.picked.find(token);
        if (it == pending.picked.end()) return R::fail("Choose the file again.");
        place = it->second;
    }
    FileRef ref = file_ref_from_string(place);
    // Asking for the size first avoids loading a huge file. Content addresses skip this, and the
    // size check after the read covers them, as it does a file that grew in between.
    if (!ref.is_content_address())
        if (Result<uint64_t> size = file_size_of(ref); size && *size > kMaxCertificateFile)
            return R::fail("This file is too large to be a certificate.");
    Result<std::string> bytes = read_whole_file(ref);
    if (!bytes) {
        std::string why = bytes.error();
        const std::string prefix = "the file cannot be read (";
        // Unwraps a reason that already has this form, so the sentence is not nested in itself:
        // "the file cannot be read (no access)" has 35 characters, and removing the 25 of the
        // prefix and the closing bracket leaves "no access". A match on the prefix also guarantees
        // that why is not empty when back() is called.
        if (why.rfind(prefix, 0) == 0 && why.back() == ')') why = why.substr(prefix.size(), why.size() - prefix.size() - 1);
        return R::fail("The file cannot be read (" + why + ").");
    }
    if (bytes->size() > kMaxCertificateFile) return R::fail("This file is too large to be a certificate.");
    Result<Certs*> store = certs_folder(certs);
    if (!store) return R::fail(store.error());
    Result<CertInfo> answer = import_pkcs12(**store, *bytes, password, remember);
    // After a wrong password the token stays, so the user can try again without choosing the file
    // anew. Any other answer from the import, good or bad, uses it up. The earlier returns for an
    // unreadable or oversized file leave it in place too.
    if (!answer && answer.error().rfind("wrong-password:", 0) == 0) return answer;
    auto g = pending.picked_mu.lock();
    if (!g) return R::fail(kPoisonedLock);
    pending.picked.erase(token);
    return answer;
}

}  // namespace tomel
