/*
 * Keeps the list of trusted signers in a JSON file and answers the commands that show and change
 * it. Both changes go through change_trusted, which takes the locks, reads the list strictly,
 * applies the caller's edit and writes the whole file back. Reading for display takes no lock and
 * turns an unreadable list into an empty one. In the functions that return an optional text, a
 * text is the error and none means success.
 */
#include "certs/trusted.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "files/writer.h"
#include "shell/request.h"
#include "certs/cert_details.h"
#include "certs/certs.h"
#include "pdf/mod.h"
#include "zirn/profile_json.h"

namespace tomel {

namespace {

std::mutex& trust_lock() {
    static std::mutex mu;
    return mu;
}

std::string trusted_path(const Certs& store) { return store.dir + "/trusted.json"; }

// The list; none when the file exists but is no list. A missing file is empty.
std::optional<std::vector<Trusted>> read_strict(const Certs& store) {
    std::string path = trusted_path(store);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The open can fail for other reasons than absence, such as permissions. Only ENOENT
        // counts as an empty list; otherwise a later write would replace entries that merely could
        // not be read.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<Trusted>{};
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    nlohmann::json j = zirn::parse_profile_json(s.str());
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::vector<Trusted> out;
    for (const auto& e : j) {
        // One bad entry refuses the whole list. Skipping it would make the next change write the
        // file back without it.
        if (!e.is_object()) return std::nullopt;
        Trusted t;
        for (auto [key, field] : {std::pair{"fingerprint", &t.fingerprint}, {"name", &t.name}, {"added", &t.added}}) {
            auto it = e.find(key);
            if (it == e.end() || !it->is_string()) return std::nullopt;
            *field = it->get<std::string>();
        }
        out.push_back(std::move(t));
    }
    return out;
}

// The list read, changed and written back while this process's lock and the
// folder's advisory lock are held: another window of the profile changes it
// only before or after, never in between. What a killed write left beside
// the list goes here too.
template <class Change>
std::optional<std::string> change_trusted(Certs& store, Change change) {
    std::lock_guard lock(trust_lock());
    const std::string path = trusted_path(store);
    Result<FolderLock> folder = lock_folder_of(path);
    if (!folder) return folder.error();
    // Runs only once the folder lock is held, so it cannot take away the temporary file of another
    // change that is still writing under that lock.
    remove_stale_temporaries(path);
    std::optional<std::vector<Trusted>> list = read_strict(store);
    if (!list) return kTrustedUnreadable;
    // The edit works on the list in memory and the file is then rewritten, even when the edit
    // changed nothing.
    change(*list);
    return keep_file(path, trusted_file_json(*list));
}

int64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 counts as the epoch.
    return s < 0 ? 0 : s;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + static_cast<size_t>(k)];
            // Padding may fill only the last two places of the last group. Anywhere else '='
            // reaches base64_value, which gives -1 and refuses the text.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return std::nullopt;  // a letter after padding
            v[k] = base64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four letters of 6 bits make 24 bits, or three bytes, less one per padding sign. "TWE="
        // has the values 19, 22, 4 and 0, so n is 0x4D6100 and the output is "Ma".
        uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                     (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

std::string trusted_file_json(const std::vector<Trusted>& list) {
    if (list.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < list.size(); ++i) {
        const Trusted& t = list[i];
        out += "  {\n    \"fingerprint\": " + shell::json_string(t.fingerprint) + ",\n    \"name\": " +
               shell::json_string(t.name) + ",\n    \"added\": " + shell::json_string(t.added) + "\n  }";
        out += i + 1 < list.size() ? ",\n" : "\n";
    }
    return out + "]";
}

std::vector<Trusted> read_trusted_signers(const Certs& store) {
    std::optional<std::vector<Trusted>> list = read_strict(store);
    // Drops the difference between no list and an unreadable one, so this must not feed a write;
    // change_trusted uses read_strict for that.
    return list ? std::move(*list) : std::vector<Trusted>{};
}

std::optional<std::string> trust_signer(Certs& store, std::string_view der) {
    // The folder is made first because the list and its lock live there. The certificate is read
    // before any lock is taken.
    if (auto failed = make_certs_folder(store)) return failed;
    Result<SignerCertificate> d = read_certificate_details(der);
    if (!d) return d.error();
    return change_trusted(store, [&](std::vector<Trusted>& list) {
        bool known = false;
        // The fingerprint alone decides whether a signer is known. Trusting one again keeps the
        // name and date of the first time.
        for (const Trusted& t : list) known = known || t.fingerprint == d->fingerprint;
        if (!known) list.push_back({d->fingerprint, d->name, format_unix_time(now_seconds())});
    });
}

std::optional<std::string> untrust_signer(Certs& store, std::string_view fingerprint) {
    // Without this check the change would try to lock a folder that is not there. A fingerprint
    // that is not in the list is no error.
    struct stat st;
    if (::stat(store.dir.c_str(), &st) != 0) return std::nullopt;  // nothing was ever trusted
    return change_trusted(store, [&](std::vector<Trusted>& list) {
        std::erase_if(list, [&](const Trusted& t) { return t.fingerprint == fingerprint; });
    });
}

std::set<std::string> trusted_fingerprints(Certs& store) {
    std::set<std::string> out;
    // The set merges a certificate found in both places. When the trusted list is unreadable, the
    // store's own certificates still count.
    for (const Trusted& t : read_trusted_signers(store)) out.insert(t.fingerprint);
    for (const CertInfo& c : list_certificates(store)) out.insert(c.fingerprint);
    return out;
}

Result<std::string> signers_trusted_body(Certs& certs) {
    Result<Certs*> store = certs_folder(certs);
    if (!store) return Result<std::string>::fail(store.error());
    // Compact JSON for the page, unlike the indented file form; an empty list gives "[]".
    std::string out = "[";
    bool first = true;
    for (const Trusted& t : read_trusted_signers(**store)) {
        if (!first) out += ',';
        first = false;
        out += "{\"fingerprint\":" + shell::json_string(t.fingerprint) + ",\"name\":" + shell::json_string(t.name) +
               ",\"added\":" + shell::json_string(t.added) + "}";
    }
    return Result<std::string>::ok(out + "]");
}

std::optional<std::string> signer_trust_body(Certs& certs, std::string_view certificate_base64) {
    // Decoding comes first, so malformed base64 is refused without touching the folder. Empty text
    // decodes to empty bytes and is left to the certificate reader.
    std::optional<std::string> der = decode_base64_strict(certificate_base64);
    if (!der) return kNotACertificate;
    Result<Certs*> store = certs_folder(certs);
    if (!store) return store.error();
    return trust_signer(**store, *der);
}

std::optional<std::string> signer_untrust_body(Certs& certs, std::string_view fingerprint) {
    Result<Certs*> store = certs_folder(certs);
    if (!store) return store.error();
    return untrust_signer(**store, fingerprint);
}

}  // namespace tomel
