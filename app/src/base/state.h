// The managed state objects: created empty at start, registered once each
// under its own type, shared by every command until the process ends. Each
// guards its contents with its own lock; the owning modules fill them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/lock.h"
#include "zirn/vault_secret.h"

namespace tomel {

using DocumentId = std::string;  // 32 lower-case hex digits

// What a DocumentId stands for: a path in the system's own bytes (not
// necessarily UTF-8), or a content address ("content://…"), which every file
// operation of the desktop refuses. Which one is fixed when the ref is made:
// a path may well begin "content://".
struct FileRef {
    std::string text;
    bool content = false;

    static FileRef path(std::string p) { return {std::move(p), false}; }
    static FileRef content_address(std::string a) { return {std::move(a), true}; }
    bool is_content_address() const { return content; }
    bool operator==(const FileRef&) const = default;
};

// SHA-256 and length of a file's whole contents.
struct Fingerprint {
    std::array<unsigned char, 32> sha256{};
    uint64_t length = 0;
    bool operator==(const Fingerprint&) const = default;
};

// Compared before any hashing; a modified time before 1970 counts as 0.
struct FileStamp {
    uint64_t length = 0;
    uint64_t modified_ms = 0;
    bool operator==(const FileStamp&) const = default;
};

struct DocumentBase {
    Fingerprint opened;
    FileStamp disk_stamp;
    Fingerprint disk;
};

struct Files {
    PoisonMutex mu;
    std::unordered_map<DocumentId, FileRef> map;
};

struct Bases {
    PoisonMutex mu;
    std::unordered_map<DocumentId, DocumentBase> map;
};

// What book_annotations_read found for an open book (sidecar/sidecar.h).
struct SidecarRecord {
    std::string hash;  // 64 lower-case hex digits: SHA-256 of the book's bytes when read
    std::string name;  // the display name
    std::string path;  // the path as text (U+FFFD for invalid bytes), or the content address
};

struct Sidecars {
    PoisonMutex mu;
    std::unordered_map<DocumentId, SidecarRecord> map;
};

// The certificate store (signing/certs.h), set up on first use.
struct Certs {
    std::once_flag setup;  // a set-up that fails throws, so a later call tries again
    std::string dir;       // written once, inside `setup`
    PoisonMutex session_mu;
    std::unordered_map<std::string, std::string> session_passwords;  // certificate id -> password
    PoisonMutex vault_mu;
    std::optional<std::string> vault_id;  // the sync vault this store follows
    std::optional<std::array<unsigned char, 32>> vault_key;
    // The system keyring's and the sync vault's part in opening, CertInfo and
    // deleting, set at set-up (signing/cert_passwords.h); unset counts as no
    // password. keyring_set answers a sentence when it did not remember.
    std::function<bool(const std::string& id)> keyring_has;
    std::function<std::optional<std::string>(const std::string& id)> keyring_get;
    std::function<std::optional<std::string>(const std::string& id, const std::string& password)> keyring_set;
    std::function<void(const std::string& id)> keyring_forget;
    std::function<bool(const std::string& derived, const std::string& derived_vault)> derived_held;
};

struct PreparedSigning;  // signing/sign_commands.h

// One-time tokens: picked certificate files, prepared signings.
struct Pending {
    PoisonMutex picked_mu;
    std::unordered_map<std::string, std::string> picked;
    PoisonMutex prepared_mu;
    std::unordered_map<std::string, std::shared_ptr<PreparedSigning>> prepared;
};

// Signature sync (sync/vault_key.h). Each member behind its own lock, held
// only to read or replace it; the keys wipe themselves when dropped.
struct Vault {
    PoisonMutex earlier_mu;
    std::optional<std::pair<std::string, zirn::vault::Key32>> earlier;  // the vault followed before, and its key
    PoisonMutex run;  // one sync run at a time
    PoisonMutex key_mu;
    std::optional<zirn::vault::Key32> key;  // the current vault's, while unlocked
};

struct PendingSignIn {
    int listener_fd = -1;  // the loopback listener between begin and await
};

// Registry of state objects by type. Registering a type twice is a start-up fault.
class ManagedState {
public:
    template <class T>
    T& manage(std::unique_ptr<T> object) {
        auto key = std::type_index(typeid(T));
        if (objects_.count(key)) throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
        T& ref = *object;
        objects_.emplace(key, std::shared_ptr<void>(std::move(object)));
        order_.push_back(key);
        return ref;
    }

    template <class T>
    T* find() const {
        auto it = objects_.find(std::type_index(typeid(T)));
        return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    const std::vector<std::type_index>& order() const { return order_; }

private:
    std::map<std::type_index, std::shared_ptr<void>> objects_;
    std::vector<std::type_index> order_;
};

// PendingSignIn is registered inside its mutex.
struct PendingSignInState {
    PoisonMutex mu;
    PendingSignIn value;
};

// Registers the seven objects in their fixed order.
void register_state(ManagedState& state);

}  // namespace tomel
