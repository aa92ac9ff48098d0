/*
 * Turns the certificate files on disk into the JSON list the page shows, and writes, changes and
 * removes those files. A command body goes through certs_folder first, because the folder path,
 * the followed vault and the keyring hooks are set there. Listing then flows from the sweep
 * through certificate_info, which joins the parsed certificate, its JSON record and the state of
 * its passwords, to cert_infos_json. Writers share one process-wide mutex, while the session and
 * vault locks of Certs are held just for a lookup or a copy. Where a function returns an optional
 * string, a value is the failure sentence and none means success.
 */
#include "certs/certs.h"
#include "sync/state.h"
#include "zirn/profile_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "files/writer.h"
#include "base/folders.h"
#include "shell/request.h"
#include "certs/cert_details.h"
#include "certs/cert_passwords.h"
#include "pdf/mod.h"
#include "zirn/text.h"

namespace tomel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A std::mutex is not recursive, so a function that holds this must not call keep_certificate,
// delete_certificate or set_certificate_sync, which take it themselves.
std::mutex& files_lock() { return certificate_files_mutex(); }

int64_t now_seconds() {
    // A clock set before 1970 gives a negative count, which is clamped to 0.
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// Missing is kept apart from Unreadable because a missing record may be replaced by a default one,
// while an unreadable one must not be.
enum class ReadState { Missing, Unreadable, Read };
ReadState read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        struct stat st;
        // The stream does not say why it failed to open, so stat is asked. ENOENT alone means
        // Missing; a file that exists but may not be opened is Unreadable.
        return ::stat(path.c_str(), &st) != 0 && errno == ENOENT ? ReadState::Missing : ReadState::Unreadable;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return ReadState::Unreadable;
    out = s.str();
    return ReadState::Read;
}

// An absent key and a JSON null both read as none and leave ok alone. A value of another type
// clears ok, which is never set back to true here, so one flag can serve several calls.
std::optional<std::string> optional_text(const json& o, const char* key, bool& ok) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// The record, or none when the text is no record.
std::optional<CertMeta> parse_meta(const std::string& text) {
    json j = zirn::parse_profile_json(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto added = j.find("added");
    if (added == j.end() || !added->is_string()) return std::nullopt;
    CertMeta m;
    m.added = added->get<std::string>();
    bool ok = true;
    // A record without "sync" keeps the defaults: sync on, rev 0, no uuid. When the object is
    // there, both "off" and "rev" are required.
    auto sync = j.find("sync");
    if (sync != j.end()) {
        if (!sync->is_object()) return std::nullopt;
        auto off = sync->find("off");
        auto rev = sync->find("rev");
        // The type test is strict: a JSON value of -1 or 2.5 is not an unsigned number, so it
        // refuses the whole record instead of being converted.
        if (off == sync->end() || !off->is_boolean() || rev == sync->end() || !rev->is_number_unsigned())
            return std::nullopt;
        m.sync.off = off->get<bool>();
        m.sync.rev = rev->get<uint64_t>();
        m.sync.uuid = optional_text(*sync, "uuid", ok);
        m.sync.vault = optional_text(*sync, "vault", ok);
    }
    m.derived = optional_text(j, "derived", ok);
    m.derived_vault = optional_text(j, "derived_vault", ok);
    m.rekey_vault = optional_text(j, "rekey_vault", ok);
    // A field of the wrong type refuses the record instead of being dropped. Otherwise
    // set_certificate_sync could write the record back without its "derived" text.
    if (!ok) return std::nullopt;
    return m;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Pass a std::string as the value: a bare string literal converts to bool before it converts to
// std::string, so it would pick the overload below and write true.
void put(std::string& out, const char* key, const std::string& text) {
    out += shell::json_string(key);
    out += ':';
    out += shell::json_string(text);
}
void put(std::string& out, const char* key, bool b) {
    out += shell::json_string(key);
    out += b ? ":true" : ":false";
}

}  // namespace

// One lock for writing a certificate's files together, for every store.
std::mutex& certificate_files_mutex() {
    // Function-local, so it is built on first use, and the language makes concurrent first calls
    // wait for that.
    static std::mutex mu;
    return mu;
}

Result<Certs*> certs_folder(Certs& certs) {
    try {
        // An exception leaves the once-flag unset, so a failed look-up of the data folder is
        // thrown out of the lambda and turned into a Result below. Returning normally would mark
        // the set-up as done with no folder.
        std::call_once(certs.setup, [&] {
            Result<std::string> data = app_data_folder();
            if (!data) throw std::runtime_error(data.error());
            certs.dir = *data + "/certificates";
            // Certificates from the account count as stranded against the vault sync follows.
            std::optional<std::string> vault = current_vault_id();
            // The vault id was fetched before this lock is taken, so the lock covers just the
            // assignment.
            if (auto g = certs.vault_mu.lock()) certs.vault_id = std::move(vault);
            use_system_keyring_unless_set(certs);
        });
    } catch (const std::runtime_error& e) {
        return Result<Certs*>::fail(e.what());
    }
    return Result<Certs*>::ok(&certs);
}

std::optional<std::string> make_certs_folder(const Certs& store) {
    std::error_code ec;
    fs::path dir(store.dir);
    std::vector<fs::path> missing;
    // Collects the missing folders from the deepest up. With /a present and /a/b/c wanted, the
    // list is /a/b/c, /a/b.
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        // The parent of the root is the root itself, so without this the walk could go on for
        // ever.
        if (p == p.parent_path()) break;
    }
    // Walks the list backwards so each parent exists before its child: /a/b, then /a/b/c. EEXIST
    // is accepted because another process may have made the folder since the check.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return "The certificates folder cannot be made (" + std::string(std::strerror(errno)) + ").";
    // EEXIST is also what mkdir gives when a plain file has the name, so the result is checked to
    // be a folder.
    if (!fs::is_directory(dir, ec))
        return "The certificates folder cannot be made (" + std::string(std::strerror(ENOTDIR)) + ").";
    return std::nullopt;
}

// An id that passes holds hex digits alone, so no slash or dot from it can end up in a path built
// by certificate_path.
std::optional<std::string> check_certificate_id(std::string_view id) {
    if (id.size() != 24 || !std::all_of(id.begin(), id.end(), is_hex)) return kNoSuchCertificate;
    return std::nullopt;
}

// Joins the parts without checking the id, so check_certificate_id has to come first for an id
// that arrives from a caller.
std::string certificate_path(const Certs& store, std::string_view id, std::string_view extension) {
    return store.dir + "/" + std::string(id) + "." + std::string(extension);
}

std::optional<std::string> keep_file(const std::string& path, std::string_view bytes) {
    return keep_file_through(path, bytes, system_writer_calls());
}

std::optional<std::string> keep_file_through(const std::string& path, std::string_view bytes,
                                             const WriterCalls& calls) {
    Result<WrittenFile> w = write_file_atomically(path, bytes, FileAccess::Private, calls);
    if (w) return std::nullopt;
    std::string why = w.error();
    // The writer's sentence is put inside brackets, so its full stop goes: "Disk full." becomes
    // "(Disk full)." and not "(Disk full.).".
    if (!why.empty() && why.back() == '.') why.pop_back();
    return "The certificate could not be kept on this device (" + why + ").";
}

std::optional<std::string> keep_certificate(Certs& store, std::string_view id, std::string_view key_file,
                                            std::string_view certificate_der, const CertMeta& meta,
                                            const WriterCalls& calls) {
    if (auto bad = check_certificate_id(id)) return bad;
    // The mutex is taken before the folder lock. Both are held until return, so the removals in
    // fail also happen under them.
    std::lock_guard lock(files_lock());
    // Another window's sweep waits until all three are there.
    Result<FolderLock> folder = lock_folder_of(certificate_path(store, id, "p12"));
    if (!folder) return folder.error();
    // The key file goes last: a certificate is listed once its key file is
    // there, so a write stopped part-way leaves files no listing shows, and
    // the next sweep takes them. A failure takes back what this call wrote.
    std::vector<std::string> written;
    // Holds the paths finished so far, not the one that failed. The key file is never added, since
    // no step after it can fail.
    auto fail = [&](std::string why) {
        for (const std::string& p : written) ::unlink(p.c_str());
        return std::optional<std::string>(std::move(why));
    };
    std::string key_path = certificate_path(store, id, "p12"), cer_path = certificate_path(store, id, "cer"),
                meta_path = certificate_path(store, id, "json");
    if (auto f = keep_file_through(cer_path, certificate_der, calls)) return fail(*f);
    written.push_back(cer_path);
    if (auto f = keep_file_through(meta_path, certificate_meta_json(meta), calls)) return fail(*f);
    written.push_back(meta_path);
    if (auto f = keep_file_through(key_path, key_file, calls)) return fail(*f);
    return std::nullopt;
}

void sweep_certificate_strays(const Certs& store) {
    // The file name just points lock_folder_of at the folder. The wait of 0 ms means a listing
    // skips the sweep instead of waiting for a writer.
    auto lock = lock_folder_of(store.dir + "/trusted.json", std::chrono::milliseconds(0));
    if (!lock || !lock->holds()) return;  // a write is under way: the next reading sweeps
    std::error_code ec;
    // The names are gathered before anything is unlinked, so the key file look-up below works on
    // one listing and removals do not disturb the iteration.
    std::set<std::string> names;
    for (fs::directory_iterator it(store.dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().native());
    // A set, so several temporaries of one target lead to a single clean-up call for it.
    std::set<std::string> targets{store.dir + "/trusted.json"};
    for (const std::string& name : names) {
        // ".<id>.<ext>.<32 hex>.tomel-part" of a killed write: the writer
        // removes those older than this process.
        if (name.size() > 26 && name[0] == '.' && name[25] == '.' && !check_certificate_id(name.substr(1, 24))) {
            // Recovers the target's name. In ".<id>.p12.<hex>.tomel-part" the id fills positions 1
            // to 24 and the extension starts at 26, so the next dot is at 29 and substr(1, 28)
            // gives "<id>.p12".
            size_t dot = name.find('.', 26);
            if (dot != std::string::npos) targets.insert(store.dir + "/" + name.substr(1, dot - 1));
            continue;
        }
        // A certificate file or record without its key file: a store or a
        // delete stopped part-way, never listed and out of reach of Delete.
        if (name.size() < 25 || name[24] != '.' || check_certificate_id(name.substr(0, 24))) continue;
        // Everything after the id's dot counts as the extension, so a name such as "<id>.cer.bak"
        // gives "cer.bak" and is left alone.
        std::string ext = name.substr(25);
        if ((ext == "cer" || ext == "json") && !names.count(name.substr(0, 24) + ".p12"))
            ::unlink((store.dir + "/" + name).c_str());
    }
    for (const std::string& t : targets) remove_stale_temporaries(t);
}

// A bad id, a missing file and an unreadable one all give the same sentence, so callers also use
// this as their test that the certificate exists.
Result<std::string> read_certificate_der(const Certs& store, std::string_view id) {
    std::string bytes;
    if (check_certificate_id(id) || read_whole(certificate_path(store, id, "cer"), bytes) != ReadState::Read)
        return Result<std::string>::fail(kNoSuchCertificate);
    return Result<std::string>::ok(std::move(bytes));
}

// For showing state, not for writing back: a damaged record hides its "derived" text here, so the
// certificate still lists but as one not from the account.
CertMeta read_certificate_meta(const Certs& store, std::string_view id) {
    Result<CertMeta> m = read_certificate_meta_strict(store, id);
    return m ? *m : CertMeta{};
}

// The id is not checked here; set_certificate_sync gets that check from reading the DER first.
Result<CertMeta> read_certificate_meta_strict(const Certs& store, std::string_view id) {
    std::string text;
    switch (read_whole(certificate_path(store, id, "json"), text)) {
        case ReadState::Missing: return Result<CertMeta>::ok({});
        case ReadState::Unreadable: return Result<CertMeta>::fail(kRecordUnreadable);
        case ReadState::Read: break;
    }
    std::optional<CertMeta> m = parse_meta(text);
    return m ? Result<CertMeta>::ok(std::move(*m)) : Result<CertMeta>::fail(kRecordUnreadable);
}

// Writes just the fields named here, so a new field of CertMeta must be added here and in
// parse_meta, or the next read and write-back loses it. A default record gives
// {"added":"","sync":{"off":false,"rev":0}}.
std::string certificate_meta_json(const CertMeta& m) {
    std::string out = "{";
    put(out, "added", m.added);
    out += ",\"sync\":{";
    put(out, "off", m.sync.off);
    // out += ',' returns out itself, so the comma is in place before put appends the key.
    if (m.sync.uuid) put(out += ',', "uuid", *m.sync.uuid);
    out += ",\"rev\":" + std::to_string(m.sync.rev);
    if (m.sync.vault) put(out += ',', "vault", *m.sync.vault);
    out += '}';
    if (m.derived) put(out += ',', "derived", *m.derived);
    if (m.derived_vault) put(out += ',', "derived_vault", *m.derived_vault);
    if (m.rekey_vault) put(out += ',', "rekey_vault", *m.rekey_vault);
    return out + "}";
}

// Takes no lock, because set_certificate_sync calls it with the files mutex already held.
std::optional<std::string> write_certificate_meta(const Certs& store, std::string_view id, const CertMeta& meta) {
    if (auto bad = check_certificate_id(id)) return bad;
    return keep_file(certificate_path(store, id, "json"), certificate_meta_json(meta));
}

bool is_stranded(Certs& store, const CertMeta& meta) {
    if (meta.derived && meta.rekey_vault) return true;  // a re-key that did not finish
    if (!meta.derived || !meta.derived_vault) return false;
    std::optional<std::string> vault;
    if (auto g = store.vault_mu.lock()) vault = store.vault_id;
    // With no followed vault known nothing is called stranded. A record made under "v1" is
    // stranded while the store follows "v2", and not while it follows "v1".
    return vault && *vault != *meta.derived_vault;
}

Result<CertInfo> certificate_info(Certs& store, std::string_view id) {
    if (auto bad = check_certificate_id(id)) return Result<CertInfo>::fail(*bad);
    Result<std::string> der = read_certificate_der(store, id);
    if (!der) return Result<CertInfo>::fail(der.error());
    Result<SignerCertificate> d = read_certificate_details(*der);
    if (!d) return Result<CertInfo>::fail(d.error());
    CertMeta meta = read_certificate_meta(store, id);
    int64_t now = now_seconds();
    std::string key(id);

    CertInfo c;
    c.id = key;
    c.name = d->name;
    c.email = d->email;
    c.organisation = d->organisation;
    c.self_signed = d->self_signed;
    c.issuer = d->self_signed ? "Self-signed" : d->issuer;
    c.valid_from = format_unix_time(d->not_before);
    c.valid_until = format_unix_time(d->not_after);
    // Both comparisons are strict, so a certificate is still in date in the very second of
    // not_after and already in date in that of not_before.
    c.expired = d->not_after < now;
    c.not_yet_valid = now < d->not_before;
    c.key_type = d->key_type;
    c.fingerprint = d->fingerprint;
    c.subject = d->subject;
    c.stranded = is_stranded(store, meta);
    // The hook may be unset, so it is tested before the call. It runs before the session lock is
    // taken, since a keyring call may wait for a prompt.
    c.remembered = store.keyring_has && store.keyring_has(key);
    c.unlocked = c.remembered;
    if (!c.unlocked)
        if (auto g = store.session_mu.lock()) c.unlocked = store.session_passwords.count(key) > 0;
    // Asked last, and only when neither the keyring nor the session has a password. A stranded
    // certificate is left out because the held key is not the one its password came from, so
    // c.stranded must be set before this.
    if (!c.unlocked && meta.derived && !c.stranded && store.derived_held)
        c.unlocked = store.derived_held(*meta.derived, meta.derived_vault.value_or(""));
    c.added = meta.added;
    c.sync_on = !meta.sync.off;
    // A uuid alone is not enough: while rev is 0 the certificate shows as not synced.
    c.synced = meta.sync.uuid && meta.sync.rev != 0;
    c.from_account = meta.derived.has_value();
    return Result<CertInfo>::ok(std::move(c));
}

std::vector<CertInfo> list_certificates(Certs& store) {
    sweep_certificate_strays(store);
    std::vector<CertInfo> out;
    std::error_code ec;
    // A folder that does not exist yet sets ec, so the loop is skipped and the list is empty.
    fs::directory_iterator it(store.dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = zirn::utf8_lossy(it->path().filename().native());
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".p12") != 0) continue;
        std::string stem = name.substr(0, name.size() - 4);
        if (check_certificate_id(stem)) continue;
        Result<CertInfo> info = certificate_info(store, stem);
        // A key file whose certificate is missing or cannot be parsed is passed over, so one
        // damaged entry does not hide the others.
        if (info) out.push_back(std::move(*info));
    }
    std::stable_sort(out.begin(), out.end(), [](const CertInfo& a, const CertInfo& b) {
        // Compared as text, so an unknown time, the empty string, sorts last.
        if (a.added != b.added) return a.added > b.added;
        return a.name < b.name;
    });
    return out;
}

std::optional<std::string> delete_certificate(Certs& store, std::string_view id) {
    if (auto bad = check_certificate_id(id)) return bad;
    std::string key(id);
    // Done before the files mutex is taken, so a keyring prompt does not hold up other writers.
    keyring_delete_password(store, key);
    session_forget(store, key);
    std::lock_guard lock(files_lock());
    // The first failed removal ends the loop. If the key file stays, its certificate and record
    // stay with it; if a later file stays, the sweep takes it as a stray.
    for (const char* ext : {"p12", "cer", "json"}) {
        std::string path = certificate_path(store, id, ext);
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link with a missing target is still found
        // and unlinked.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (::unlink(path.c_str()) != 0)
            return "The certificate could not be removed (" + std::string(std::strerror(errno)) + ").";
    }
    return std::nullopt;
}

Result<SyncMeta> read_certificate_sync(Certs& store, std::string_view id) {
    Result<std::string> der = read_certificate_der(store, id);
    if (!der) return Result<SyncMeta>::fail(der.error());
    return Result<SyncMeta>::ok(read_certificate_meta(store, id).sync);
}

std::optional<std::string> set_certificate_sync(Certs& store, std::string_view id, const SyncMeta& sync) {
    Result<std::string> der = read_certificate_der(store, id);
    if (!der) return der.error();
    // Held from the read to the write, so two changes in this process cannot overwrite each
    // other's result.
    std::lock_guard lock(files_lock());
    Result<CertMeta> meta = read_certificate_meta_strict(store, id);
    if (!meta) return meta.error();
    // Replaces the sync part alone; the time added and the derived and re-key fields go back as
    // they were read.
    meta->sync = sync;
    return write_certificate_meta(store, id, *meta);
}

std::string cert_info_json(const CertInfo& c) {
    std::string out = "{";
    put(out, "id", c.id);
    put(out += ',', "name", c.name);
    put(out += ',', "email", c.email);
    put(out += ',', "organisation", c.organisation);
    put(out += ',', "issuer", c.issuer);
    put(out += ',', "selfSigned", c.self_signed);
    put(out += ',', "validFrom", c.valid_from);
    put(out += ',', "validUntil", c.valid_until);
    put(out += ',', "expired", c.expired);
    put(out += ',', "notYetValid", c.not_yet_valid);
    put(out += ',', "keyType", c.key_type);
    put(out += ',', "fingerprint", c.fingerprint);
    put(out += ',', "subject", c.subject);
    put(out += ',', "unlocked", c.unlocked);
    put(out += ',', "remembered", c.remembered);
    put(out += ',', "added", c.added);
    put(out += ',', "stranded", c.stranded);
    put(out += ',', "syncOn", c.sync_on);
    put(out += ',', "synced", c.synced);
    put(out += ',', "fromAccount", c.from_account);
    // The key is left out when there is no note, not written as null.
    if (c.note) put(out += ',', "note", *c.note);
    return out + "}";
}

std::string cert_infos_json(const std::vector<CertInfo>& infos) {
    std::string out = "[";
    for (size_t i = 0; i < infos.size(); ++i) {
        // The comma goes before every entry but the first, so an empty list gives "[]".
        if (i) out += ',';
        out += cert_info_json(infos[i]);
    }
    return out + "]";
}

Result<std::string> cert_list_body(Certs& certs) {
    Result<Certs*> store = certs_folder(certs);
    if (!store) return Result<std::string>::fail(store.error());
    return Result<std::string>::ok(cert_infos_json(list_certificates(**store)));
}

std::optional<std::string> cert_delete_body(Certs& certs, std::string_view id) {
    Result<Certs*> store = certs_folder(certs);
    if (!store) return store.error();
    return delete_certificate(**store, id);
}

}  // namespace tomel
