// Sync records and items: what the certificate store and the sync run share.
// A style's "sync" record and every item plaintext are JSON values whose
// objects keep their members in key order (nlohmann::json's default map), so
// the same style always hashes and seals to the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "certs/certs.h"
#include "certs/key_file.h"
#include "zirn/vault.h"
#include "zirn/vault_store.h"

namespace tomel {

struct AppearanceSync {
    bool off = false;
    std::optional<std::string> uuid;
    uint64_t rev = 0;
    std::optional<std::string> vault;
    std::string hash;
    bool operator==(const AppearanceSync&) const = default;
};

// The default record for a style without a readable "sync".
AppearanceSync parse_appearance_sync(const nlohmann::json& style);
nlohmann::json write_appearance_sync(const nlohmann::json& style, const AppearanceSync& sync);
nlohmann::json style_without_sync(const nlohmann::json& style);
std::string appearance_hash(const nlohmann::json& style);
nlohmann::json appearance_plaintext(const nlohmann::json& style);
std::string style_id(const nlohmann::json& style);
bool has_style_with_id(const std::vector<nlohmann::json>& styles, const std::string& id);

// A record naming another vault counts as never synced into the current one.
uint64_t base_revision(uint64_t rev, const std::optional<std::string>& vault,
                       const std::optional<std::string>& current);

Result<std::string> seal_item_json(const zirn::vault::Key32& key, const std::string& kind, const std::string& id,
                                   uint64_t revision, const nlohmann::json& value);
// The decrypted bytes are wiped once parsed, also when parsing fails.
Result<nlohmann::json> open_item_json(const zirn::vault::Key32& key, const std::string& kind, const std::string& id,
                                      uint64_t revision, const std::string& envelope);
zirn::RemoteResult<uint64_t> upload_appearance(const zirn::vault::Key32& key, zirn::VaultRemote& remote,
                                               uint64_t base, const nlohmann::json& style, const std::string& id);

struct KeyAndChain {
    KeySecret pkcs8;
    std::vector<std::string> chain;  // DER, signer first, never empty
};

Result<KeyAndChain> open_certificate_for_sync(Certs& store, const std::string& id);
zirn::RemoteError identity_unlock_error(const std::string& text);
zirn::RemoteResult<std::string> upload_identity(const zirn::vault::Key32& key, const std::string& id,
                                                const std::string& name, const std::string& valid_from,
                                                const std::string& valid_until, const KeyAndChain& kc);
zirn::RemoteResult<uint64_t> put_identity(zirn::VaultRemote& remote, const std::string& id,
                                          const std::string& envelope);
Result<KeyAndChain> import_identity_item(const nlohmann::json& value);
std::optional<std::string> download_identity(const zirn::vault::Key32& key, const std::string& item_id, Certs& store,
                                             const std::string& local_id, bool off, const std::string& current_vault,
                                             const zirn::RemoteItem& item);
std::optional<std::string> link_or_store_identity(Certs& store, const SyncMeta& sync, const KeyAndChain& kc);
Result<CertInfo> store_account_certificate(Certs& store, const KeyAndChain& kc, const SyncMeta& sync);

// (certificate id, vault id) of each certificate, in list order, whose key
// is kept under a password derived from a vault other than the one the
// store follows; those naming no vault are left out.
std::vector<std::pair<std::string, std::string>> stranded_certificates(Certs& store, const std::vector<CertInfo>& list);

std::string item_note_text(const zirn::RemoteError& error);

struct SyncOutcome {
    std::string state = "ok";
    std::string message;
    std::vector<nlohmann::json> appearances;
    std::map<std::string, std::string> status;
    uint64_t sent = 0, received = 0, removed = 0, copies = 0;
    bool certificates_changed = false;
};
void outcome_error(SyncOutcome& outcome, const zirn::RemoteError& error);
// Compact, keys in the record's order.
std::string sync_outcome_json(const SyncOutcome& outcome);

}  // namespace tomel
